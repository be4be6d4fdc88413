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
        if (close_out) ::close(1);
        else ::dup2(null_fd, 1);
        if (close_err) ::close(2);
        else ::dup2(null_fd, 2);
        ::close(null_fd);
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Startup, AMissingStreamWritesToTheTruncatedLogFile) {
    struct Case {
        bool close_out, close_err;
        const char* expected;
    };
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
    EXPECT_EQ(run_child(true, false, dir / "arquivo" / "app.log"), 3);
}

TEST(Startup, ProgramFolderHoldsTheRunningProgram) {
    EXPECT_TRUE(fs::is_directory(program_folder()));
}

}  // namespace
}  // namespace movelira::test
