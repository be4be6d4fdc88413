// Through the real program: a run killed outright (kill -9) leaves no tool
// running on, and the next run into the same folder clears what it left.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "media/process.hpp"
#include "support/fixtures.hpp"

extern char** environ;

namespace movelira {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t start_cli(const std::vector<std::string>& args) {
    std::vector<std::string> all = {MOVELIRA_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The processes whose parent is `pid`, read from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test::read_file(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
            out.push_back(std::stoi(name));
    }
    return out;
}

// Alive and not a zombie waiting for its new parent to reap it.
bool running(pid_t pid) {
    const std::string stat = test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The run's working folder in `folder` (".movelira-XXXXXX"), once it exists;
// never the hidden file a run makes for a moment to see that it can write
// there (".movelira-check.part-...").
fs::path run_folder_in(const fs::path& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".movelira-") && name.size() == 16 && e.is_directory(ec)) return e.path();
    }
    return {};
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

class KilledRun : public ::testing::Test {
protected:
    test::TempDir dir{"killed"};
};

// Two moments: while the sound is read (the first tool of the run), and while
// the picture is encoded (the render's file exists in the working folder).
TEST_F(KilledRun, LeavesNoToolRunningAndTheNextRunClearsItsFolder) {
    const fs::path video = dir / "longo.mp4";
    test::make_video_with_pieces(video, {{6.0, 440}, {1.0, 0}, {6.0, 660}, {1.0, 0}, {6.0, 550}}, 640, 360);
    const fs::path out = dir / "saida";
    fs::create_directories(out);
    struct Moment {
        const char* name;
        std::function<bool(const fs::path& work)> reached;
    };
    const Moment moments[] = {
        {"leitura do som", [](const fs::path& work) { return !work.empty(); }},
        {"gravação", [](const fs::path& work) {
             std::error_code ec;
             return !work.empty() && fs::exists(work / "render.mp4", ec) && fs::file_size(work / "render.mp4", ec) > 0;
         }},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.name);
        const pid_t pid = start_cli({video.string(), "-o", (out / "final.mp4").string()});
        std::vector<pid_t> tools;
        ASSERT_TRUE(wait_until([&] {
            tools = children_of(pid);
            return m.reached(run_folder_in(out)) && !tools.empty();
        })) << "the moment never came";
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        for (const pid_t tool : tools)
            EXPECT_TRUE(wait_until([&] { return !running(tool); }, 5s)) << "tool " << tool << " runs on";
        EXPECT_FALSE(run_folder_in(out).empty()) << "the killed run's folder is what the next run must clear";
    }
    // The next run into that folder clears what the killed runs left.
    const fs::path small = dir / "curto.mp4";
    test::make_video(small, 1.0);
    const auto r = run_process({MOVELIRA_CLI_PATH, small.string(), "-o", (out / "outro.mp4").string(), "--no-silence"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(run_folder_in(out).empty()) << run_folder_in(out);
    EXPECT_FALSE(fs::exists(out / "final.mp4.lock")) << "the killed run's claim on its output is left";
}

// A folder another run is working in is never taken for a stale one.
TEST_F(KilledRun, AFolderOfARunThatIsAliveIsKept) {
    const fs::path video = dir / "longo.mp4";
    test::make_video_with_pieces(video, {{8.0, 440}, {1.0, 0}, {8.0, 660}}, 640, 360);
    const fs::path out = dir / "saida";
    fs::create_directories(out);
    const pid_t pid = start_cli({video.string(), "-o", (out / "a.mp4").string()});
    ASSERT_TRUE(wait_until([&] { return !run_folder_in(out).empty(); }));
    const fs::path busy = run_folder_in(out);
    const fs::path small = dir / "curto.mp4";
    test::make_video(small, 0.5);
    const auto r = run_process({MOVELIRA_CLI_PATH, small.string(), "-o", (out / "b.mp4").string(), "--no-silence"});
    EXPECT_EQ(r.status, 0) << r.err;
    const bool still_there = fs::exists(busy) || fs::exists(out / "a.mp4");
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(still_there);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first run was disturbed";
    EXPECT_TRUE(fs::exists(out / "a.mp4"));
}

}  // namespace
}  // namespace movelira
