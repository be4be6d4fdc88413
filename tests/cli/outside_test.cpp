// Through the real program: what comes from outside (downloads, subtitle
// files, links and other runs in the output folder, a full disk) can neither
// read, overwrite nor stall anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>

#include "library/test_server.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "cli_run.hpp"

// Each test runs the built program as a child process and judges it by its exit status, its
// printed text and the names left in a folder. Tests that must act while the program is still
// working start it with start_cli, poll with wait_for_entry until a file shows how far it has got,
// and collect it with wait_status. The others call cli and look at the finished run. Outside gives
// a test its own temporary folder, and OutputFolder adds an output folder inside it.
extern char** environ;

namespace movelira {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::cli;

// movelira-cli started without waiting, its output thrown away.
pid_t start_cli(const std::vector<std::string>& args) {
    std::vector<std::string> all = {MOVELIRA_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers lead into the strings of `all`, so `all` must stay unchanged and alive until
    // posix_spawn returns.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] has to be a usable path. It returns the error
    // number instead of setting errno, which is why rc is what gets checked.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    // A signal arriving in this process can interrupt waitpid with EINTR; only then is the wait
    // repeated. The result is the raw status, to be read with the WIF... macros.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Waits up to 20 s for something matching `found` in a folder.
bool wait_for_entry(const fs::path& folder, const std::function<bool(const std::string&)>& found) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        // With an error code, opening a folder that does not exist yet yields an empty listing
        // instead of throwing, so the loop simply tries again.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (found(e.path().filename().string())) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets callers compare with a fixed list. Hidden
    // names, links and subfolders are listed too, so a leftover of any kind breaks the comparison.
    std::sort(names.begin(), names.end());
    return names;
}

class Outside : public ::testing::Test {
protected:
    test::TempDir dir{"outside"};
};

TEST_F(Outside, InterruptedDownloadLeavesNothingAndEndsByItsSignal) {
    auto& server = test::loopback_server();
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const fs::path folder = dir / ("memes" + std::to_string(sig));
        fs::create_directories(folder);
        // The server sends the first bytes, then nothing: the hidden file is there.
        const pid_t pid = start_cli({"download", server.url("/stall/headers/gato.png"), "--to", folder.string()});
        // The signal must land while the partial file exists. Without this wait, the empty-folder
        // check below could pass just because nothing had been written yet.
        ASSERT_TRUE(wait_for_entry(folder, [](const std::string& n) { return n.starts_with(".gato.png.part-"); }));
        ::kill(pid, sig);
        const int status = wait_status(pid);
        // WIFSIGNALED is false for a process that calls exit, even with a code such as 130. The
        // program therefore has to clean up and still die by the signal itself.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(names_in(folder).empty());
    }
}

TEST_F(Outside, DownloadLimitsAreOptionsAndPagesAreRefused) {
    auto& server = test::loopback_server();
    const auto help = cli({"download", "--help"});
    EXPECT_NE(help.out.find("--max-size-mb"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--time-limit-min"), std::string::npos) << help.out;

    const fs::path folder = dir / "memes";
    // The bound of 0.1 MB lies between the 200000-byte and the 20000-byte picture. The good file
    // comes last, so its arrival shows that earlier refusals do not stop the list, while the
    // status still reports 1.
    const auto r = cli({"download", server.url("/bytes/200000/grande.png"), server.url("/status/200/pagina.png"),
                        server.url("/bytes/20000/pequeno.png"), "--to", folder.string(), "--max-size-mb", "0.1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("limite"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("não enviou uma imagem"), std::string::npos) << r.out;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"pequeno.png"});

    // 0.03 min is 1.8 s, so the stalled transfer ends quickly. The folder must then hold the same
    // single file, with no partial one beside it.
    const auto slow = cli({"download", server.url("/stall/headers/lento.png"), "--to", folder.string(),
                           "--time-limit-min", "0.03"});
    EXPECT_EQ(slow.status, 1);
    EXPECT_NE(slow.out.find("tempo limite"), std::string::npos) << slow.out;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"pequeno.png"});

    // A limit of zero is a usage error, status 2, unlike the 1 of a failed download.
    EXPECT_EQ(cli({"download", server.url("/bytes/10/x.png"), "--to", folder.string(), "--max-size-mb", "0"}).status, 2);
}

TEST_F(Outside, SubtitleFilesThatAreNoFileOrHoldNothingAreRefusedBeforeWork) {
    const auto video = dir / "v.mp4";
    test::make_video(video, 1.0);
    std::ofstream(dir / "vazio.srt").close();
    // /dev/zero never reaches an end, so it has to be refused by its file type before anything
    // tries to read it whole.
    for (const auto& [file, message] : std::vector<std::pair<std::string, std::string>>{
             {"/dev/zero", "não é um arquivo comum"}, {(dir / "vazio.srt").string(), "não contém nenhuma legenda"}}) {
        const auto r = cli({video.string(), "--no-silence", "--no-eq", "--motion", "--transcript", file});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "v_processado.mp4"));
}

// The output folder: a small tmpfs where this process may mount one (root in
// CI), so the working files cross file systems and the disk can fill up;
// elsewhere the full-disk case is skipped and the others use a plain folder.
class OutputFolder : public Outside {
protected:
    fs::path out_dir = dir / "saida";
    bool mounted = false;
    void SetUp() override {
        fs::create_directories(out_dir);
        // Room for two short runs at once: each holds its sound three or four
        // times over while it encodes and measures it.
        mounted = ::mount("tmpfs", out_dir.c_str(), "tmpfs", 0, "size=32m") == 0;
    }
    // Runs before the members are destroyed, so the mount is gone when `dir` goes. MNT_DETACH
    // works even if something still holds the folder open.
    void TearDown() override {
        if (mounted) ::umount2(out_dir.c_str(), MNT_DETACH);
    }
    fs::path speech_video(const std::string& name, double seconds_of_pause) {
        const fs::path video = dir / name;
        test::make_video_with_pieces(video, {{0.5, 0}, {1.0, 440}, {seconds_of_pause, 0}, {1.0, 440}});
        return video;
    }
};

TEST_F(OutputFolder, PlantedLinksAreReplacedNeverWrittenThrough) {
    const fs::path victim = dir / "alheio.mp4";
    std::ofstream(victim) << "intacto";
    // The working folder's name is taken by a link to the folder holding the source video. The
    // final listing expects that link still there and nothing added beside it.
    fs::create_directory_symlink(dir.path(), out_dir / "_pipeline_tmp");
    fs::create_symlink(victim, out_dir / "final.mp4");
    const auto video = speech_video("fala.mp4", 2.0);
    const auto r = cli({video.string(), "--no-eq", "-o", (out_dir / "final.mp4").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(victim), "intacto");
    EXPECT_FALSE(fs::is_symlink(out_dir / "final.mp4"));
    EXPECT_GT(test::media_duration(out_dir / "final.mp4"), 1.5);
    EXPECT_EQ(names_in(out_dir), (std::vector<std::string>{"_pipeline_tmp", "final.mp4"}));
}

TEST_F(OutputFolder, TwoRunsIntoOneFolderBothFinishAndOneOutputHasOneRun) {
    const auto video = speech_video("fala.mp4", 3.0);
    const fs::path a = out_dir / "a.mp4";
    const pid_t first = start_cli({video.string(), "-o", a.string()});
    // Once the lock file shows, the first run owns a.mp4; starting the second earlier would leave
    // the winner to chance.
    ASSERT_TRUE(wait_for_entry(out_dir, [](const std::string& n) { return n == "a.mp4.lock"; }));

    const auto same = cli({video.string(), "--no-eq", "-o", a.string()});
    const auto other = cli({video.string(), "--no-eq", "-o", (out_dir / "b.mp4").string()});
    const int status = wait_status(first);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(same.status, 1);
    // start_cli spawns the program directly, with no shell between, so `first` is the very process
    // number the message must give.
    EXPECT_NE(same.err.find("processo " + std::to_string(first)), std::string::npos) << same.err;
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(names_in(out_dir), (std::vector<std::string>{"a.mp4", "b.mp4"}));
    EXPECT_GT(test::media_duration(a), 1.5);
}

TEST_F(OutputFolder, FullDiskSaysSoNamesTheFolderAndKeepsTheOldOutput) {
    if (!mounted) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    ::umount2(out_dir.c_str(), MNT_DETACH);
    // The tiny disk takes the place of the one from SetUp, and TearDown's single unmount removes
    // it. The old output is written only afterwards, since mounting over it would hide it.
    ASSERT_EQ(::mount("tmpfs", out_dir.c_str(), "tmpfs", 0, "size=64k"), 0);
    std::ofstream(out_dir / "final.mp4") << "versão anterior";
    const fs::path video = dir / "grande.mp4";
    test::make_video(video, 4.0, 320, 240);
    const auto r = cli({video.string(), "--no-silence", "-o", (out_dir / "final.mp4").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Disco cheio"), std::string::npos) << r.err;
    // The closing quote right after the path makes sure the folder itself is named, not a file
    // inside it.
    std::string quoted = "\"";
    quoted.append(out_dir.string()).append("\"");
    EXPECT_NE(r.err.find(quoted), std::string::npos) << r.err;
    EXPECT_EQ(test::read_file(out_dir / "final.mp4"), "versão anterior");
    EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"final.mp4"});
}

}  // namespace
}  // namespace movelira
