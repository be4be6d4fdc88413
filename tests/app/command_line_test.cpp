// The window's own command line: the files the desktop hands it (one is
// chosen, several wait in the queue), --version and --help without a window,
// and where its log goes when it starts without console streams.
#include <QDir>
#include <QListWidget>
#include <QPushButton>
#include <QUrl>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/qt_text.hpp"
#include "app/startup.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

class CommandLineTest : public WindowTest {
protected:
    TempDir dir{"app_command_line"};
};

TEST_F(CommandLineTest, TheCommandLineNamesFilesAndKeepsOptionsApart) {
    const QString here = QDir::currentPath();
    const auto named = command_line_files(
        {"movelira", "aula.mp4", "file://" + from_path(dir / "ção b.mov").replace(" ", "%20"), "--bogus", "--",
         "-começa-com-hífen.mkv", "--version"});
    EXPECT_EQ(named.files, QStringList({here + "/aula.mp4", from_path(dir / "ção b.mov"),
                                        here + "/-começa-com-hífen.mkv", here + "/--version"}));
    EXPECT_EQ(named.unknown, QStringList({"--bogus"}));
    EXPECT_TRUE(command_line_files({"movelira"}).files.isEmpty());
}

TEST_F(CommandLineTest, OneFileIsChosenAndSeveralWaitInTheQueue) {
    make_tiny_video(dir / "um.mp4");
    make_tiny_video(dir / "dois.mov");
    // What main() does with the words the desktop gives it.
    app->open_files(command_line_files({"movelira", from_path(dir / "um.mp4")}).files);
    drain_events();
    EXPECT_EQ(app->video_path->get(), from_path(dir / "um.mp4"));
    EXPECT_TRUE(app->_queue.isEmpty());
    EXPECT_TRUE(app->exec_btn->isEnabled());

    app->open_files(command_line_files({"movelira", from_path(dir / "um.mp4"), from_path(dir / "dois.mov")}).files);
    drain_events();
    EXPECT_EQ(app->_queue, QStringList({from_path(dir / "um.mp4"), from_path(dir / "dois.mov")}));
    EXPECT_TRUE(app->queue_panel->isVisible());
    EXPECT_EQ(app->queue_list->count(), 2);
    EXPECT_TRUE(dialogs->calls.empty()) << dialogs->calls.front().text.toStdString();

    // A name that is no file is said so, as when it is chosen in the dialog.
    app->open_files({from_path(dir / "sumiu.mp4")});
    drain_events();
    ASSERT_NE(dialogs->last("error"), nullptr);
    EXPECT_TRUE(dialogs->last("error")->text.contains("sumiu.mp4"));
}

// The real program, started by the test.
ProcessOutput run_window(const std::vector<std::string>& args) {
    std::vector<std::string> argv{MOVELIRA_APP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);  // on the offscreen platform, as this test program
}

TEST_F(CommandLineTest, TheProgramAnswersVersionAndHelpAndRefusesUnknownOptions) {
    auto r = run_window({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("movelira ") + MOVELIRA_VERSION + "\n");
    r = run_window({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Uso: movelira [ARQUIVO ...]"), std::string::npos) << r.out;
    r = run_window({"--inventada", "aula.mp4"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Opção desconhecida: --inventada"), std::string::npos) << r.err;
}

TEST_F(CommandLineTest, TheProgramStaysOpenWithTheFilesItWasGiven) {
    make_tiny_video(dir / "um.mp4");
    make_tiny_video(dir / "dois.mp4");
    // Still running when `timeout` stops it: the window came up with both files.
    const auto r =
        run_process({"timeout", "3", MOVELIRA_APP_PATH, (dir / "um.mp4").string(), (dir / "dois.mp4").string()});
    EXPECT_EQ(r.status, 124) << r.err;
}

// ---- the log of a start without console streams

TEST(AppLog, BesideAProgramInItsOwnFolderElseInTheUsersStateFolder) {
    TempDir dir("app_log_place");
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "casa");
    EnvVar home("HOME", (dir / "casa").string());
    {
        EnvVar state("XDG_STATE_HOME", std::nullopt);
        EXPECT_EQ(app_log_file(dir / "bin"), dir / "bin" / "app.log");
        // Installed: never beside the program, even when root could write there.
        EXPECT_EQ(app_log_file(installed_program_folder()), dir / "casa" / ".local" / "state" / "movelira" / "app.log");
    }
    {
        EnvVar state("XDG_STATE_HOME", (dir / "estado").string());
        EXPECT_EQ(app_log_file(installed_program_folder()), dir / "estado" / "movelira" / "app.log");
        // A folder that cannot be written: a read-only folder of our own, or one
        // the kernel refuses even to root.
        fs::path locked = "/proc/1";
        if (::geteuid() != 0) {
            locked = dir / "trancada";
            fs::create_directories(locked);
            fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        }
        EXPECT_EQ(app_log_file(locked), dir / "estado" / "movelira" / "app.log");
    }
    {
        EnvVar state("XDG_STATE_HOME", "relativa");  // not absolute: ignored, as the XDG rules say
        EXPECT_EQ(app_log_file(installed_program_folder()), dir / "casa" / ".local" / "state" / "movelira" / "app.log");
    }
}

TEST(AppLog, TheRealProgramStartedWithoutStreamsWritesItsLogBesideItself) {
    // A copy of the program in a folder of its own, as a build is: its
    // version, written with standard output closed, lands in app.log there.
    TempDir dir("app_log_real");
    fs::copy_file(MOVELIRA_APP_PATH, dir / "movelira");
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(1);
        const std::string program = (dir / "movelira").string();
        ::execl(program.c_str(), program.c_str(), "--version", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(dir / "app.log"), std::string("movelira ") + MOVELIRA_VERSION + "\n");
}

}  // namespace
}  // namespace movelira::test
