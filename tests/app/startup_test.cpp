/*
 * Checks what the program does as it starts: giving missing output streams a log file, finding its
 * own folder and placing the window on the screen. The stream tests work in a forked child,
 * because closing descriptors 1 and 2 here would silence the test program itself. Results come
 * back as the child's exit status and as the log's contents. The window placement is plain
 * arithmetic on rectangles, so it is checked from a table without opening a window.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/startup.hpp"
#include "support/fixtures.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

// Runs attach_missing_streams in a child process started without the given
// streams, writes one line to each, and returns the child's exit status.
int run_child(bool close_out, bool close_err, const fs::path& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        // Streams that stay open lead nowhere, so the test's own output stays clean.
        const int null_fd = ::open("/dev/null", O_WRONLY);
        // null_fd was opened before these closes. Opened after them it would take the lowest free
        // number, 1 or 2, and the stream would not be missing any more.
        if (close_out) ::close(1);
        else ::dup2(null_fd, 1);
        if (close_err) ::close(2);
        else ::dup2(null_fd, 2);
        ::close(null_fd);
        // An exception must not leave the child, or it would carry on as a second copy of the test
        // program. _exit also skips the exit handlers and stdio buffers inherited from the parent.
        // Status 3 marks a failed attach.
        try {
            attach_missing_streams(log);
        } catch (...) {
            _exit(3);
        }
        (void)!::write(1, "saida\n", 6);
        (void)!::write(2, "erro\n", 5);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status; -1 keeps that apart from both 0 and 3.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Startup, AMissingStreamWritesToTheTruncatedLogFile) {
    struct Case {
        bool close_out, close_err;
        const char* expected;
    };
    // With both streams missing the two lines must follow one another in one file. Separate file
    // positions would let "erro" overwrite the start of "saida".
    const Case cases[] = {{true, false, "saida\n"}, {false, true, "erro\n"}, {true, true, "saida\nerro\n"}};
    for (const auto& c : cases) {
        TempDir dir("app_log");
        const fs::path log = dir / "app.log";
        std::ofstream(log) << "conteúdo antigo\n";
        ASSERT_EQ(run_child(c.close_out, c.close_err, log), 0);
        EXPECT_EQ(read_file(log), c.expected);
    }
}

TEST(Startup, WithBothStreamsNoLogFileIsMade) {
    TempDir dir("app_log");
    ASSERT_EQ(run_child(false, false, dir / "app.log"), 0);
    EXPECT_FALSE(fs::exists(dir / "app.log"));
}

TEST(Startup, TheLogsFolderIsMadeButALogThatCannotBeOpenedFailsTheStart) {
    TempDir dir("app_log");
    ASSERT_EQ(run_child(true, false, dir / "nova" / "pasta" / "app.log"), 0);
    EXPECT_EQ(read_file(dir / "nova" / "pasta" / "app.log"), "saida\n");
    std::ofstream(dir / "arquivo") << "não é pasta\n";
    // "arquivo" is an ordinary file, so no folder can be made under that name and the log cannot
    // be opened.
    EXPECT_EQ(run_child(true, false, dir / "arquivo" / "app.log"), 3);
}

TEST(Startup, ProgramFolderHoldsTheRunningProgram) {
    EXPECT_TRUE(fs::is_directory(program_folder()));
}

// Where the window goes: its frame inside the work area whenever the minimum
// allows, its title bar in view always.
TEST(Startup, TheWindowAndItsFrameFitTheWorkArea) {
    const QSize wanted(1480, 920), minimum(960, 600);
    struct Case {
        const char* screen;
        QRect work;
        QMargins frame;
        QRect expected;  // the window's own geometry
    };
    // Third row: the frame takes 2 pixels across and 27 down, leaving 438 and 93 spare. Half of
    // each plus the frame's left and top gives 219 + 1 = 220 and 46 + 22 = 68. In the first row
    // the wanted size does not fit, so the window gets 1366 - 2 = 1364 by 728 - 27 = 701.
    const Case cases[] = {
        {"1366x768, panel below", {0, 0, 1366, 728}, {1, 22, 1, 5}, {1, 22, 1364, 701}},
        {"1280x720, panel above", {0, 32, 1280, 688}, {0, 37, 0, 0}, {0, 69, 1280, 651}},
        {"1920x1080, room to spare: centred", {0, 0, 1920, 1040}, {1, 22, 1, 5}, {220, 68, 1480, 920}},
        {"second screen to the right", {1366, 0, 1920, 1080}, {4, 30, 4, 4}, {1586, 93, 1480, 920}},
        {"smaller than the minimum: title bar at the top left", {0, 0, 800, 560}, {1, 22, 1, 5}, {1, 22, 960, 600}},
    };
    for (const Case& c : cases) {
        const QRect got = fitted_geometry(c.work, c.frame, wanted, minimum);
        EXPECT_EQ(got, c.expected) << c.screen;
        const QRect outer = got.marginsAdded(c.frame);
        // A window held at its minimum may be larger than the work area, as in the last row, so
        // containment is not asked of it. The top and left edges are still checked below.
        if (got.size() != minimum) {
            EXPECT_TRUE(c.work.contains(outer)) << c.screen;
        }
        EXPECT_GE(outer.top(), c.work.top()) << c.screen;
        EXPECT_GE(outer.left(), c.work.left()) << c.screen;
    }
}

}  // namespace
}  // namespace movelira::test
