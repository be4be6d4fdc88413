// Stopping a video-platform download: the downloader and what it started are
// stopped and its partial files removed. The downloader is a stand-in script
// that behaves like the real one at the start of a download and then waits,
// since the real one cannot be made to hang at a chosen moment.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "library/download.hpp"
#include "media/run_context.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

bool alive(int pid) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(DownloadCancel, StopsTheDownloaderAndRemovesItsPartialFiles) {
    test::TempDir dir("dl_cancel");
    const fs::path folder = dir / "Memes";
    fs::create_directories(folder);
    std::ofstream(folder / "gato.mp4") << "a finished meme of the user's";
    std::ofstream(folder / "gato.fun.mp4") << "another one";
    const fs::path helper_pid = dir / "helper.pid";
    const fs::path fake = dir / "fake-downloader.sh";
    {
        // "--paths FOLDER" comes as an argument pair; the name printed is FOLDER/clip.mp4.
        std::ofstream s(fake);
        s << "#!/bin/sh\n"
             "while [ \"$1\" != \"--paths\" ]; do shift; done; out=\"$2\"\n"
             "echo \"movelira-name $out/clip.mp4\"\n"
             "echo x > \"$out/clip.mp4.part\"; echo x > \"$out/clip.mp4.ytdl\"\n"
             "echo x > \"$out/clip.f137.mp4.part\"; echo x > \"$out/clip.f140.m4a\"\n"
             "sleep 30 & echo $! > '" << helper_pid.string() << "'\n"
             "echo 'movelira-progress downloading 10 100 NA'\n"
             "wait\n";
    }
    fs::permissions(fake, fs::perms::owner_all);

    CancelToken token;
    RunContext context;
    context.cancel = &token;
    const RunScope scope(context);
    DownloadSettings settings;
    settings.platform_program = fake.string();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(download_from_platform("https://youtube.com/watch?v=x", folder,
                                        [&](double) { token.cancel(); },  // once it is under way
                                        settings),
                 Cancelled);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"gato.fun.mp4", "gato.mp4"}));
    const int helper = std::stoi(test::read_file(helper_pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(alive(helper)) << "what the downloader started is stopped too";
}

}  // namespace
}  // namespace movelira
