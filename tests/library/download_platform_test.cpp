// Video-service pages through the real yt-dlp, fed by the loopback server
// (its generic downloader takes a plain link to an MP4).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "library/download.hpp"
#include "support/fixtures.hpp"
#include "test_server.hpp"

namespace movelira {
namespace {

namespace fs = std::filesystem;
using test::loopback_server;
using test::TempDir;

// The one-second clip is made on the first call and reused afterwards. It lies in the server's
// media folder, so a test must call this before asking for the link.
const fs::path& served_clip() {
    static const fs::path clip = [] {
        const fs::path p = loopback_server().media_dir() / "clip.mp4";
        test::make_video(p, 1.0, 160, 120);
        return p;
    }();
    return clip;
}

TEST(PlatformDownload, SavesTheVideoUnderItsTitleAndReportsProgress) {
    served_clip();
    // The second folder holds "%" and "%(id)s", which yt-dlp would expand in an output template.
    // The folder must be taken literally. The test creates neither folder beforehand.
    const std::vector<std::string> folders = {"Memes", "100% memes %(id)s"};
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder);
        TempDir dir("platform");
        std::vector<double> reports;
        const auto r = download_url(loopback_server().url("/media/youtube.com/clip.mp4"), dir / folder,
                                    [&](double f) { reports.push_back(f); });
        ASSERT_EQ(r.error, "");
        ASSERT_TRUE(r.path.has_value());
        EXPECT_EQ(*r.path, dir / folder / "clip.mp4");
        EXPECT_EQ(fs::file_size(*r.path), fs::file_size(served_clip()));
        ASSERT_GE(reports.size(), 2u);
        EXPECT_EQ(reports.back(), 1.0);
        // Every report but the last must lie between 0 and 0.9 and never go down. Writing the
        // bound as i + 1 avoids subtracting from an unsigned size.
        for (size_t i = 0; i + 1 < reports.size(); ++i) {
            EXPECT_GE(reports[i], 0.0);
            EXPECT_LE(reports[i], 0.9);
            if (i > 0) {
                EXPECT_GE(reports[i], reports[i - 1]);
            }
        }
        EXPECT_DOUBLE_EQ(reports[reports.size() - 2], 0.9);  // the whole file, before the final 1.0
    }
}

TEST(PlatformDownload, TheDownloadersFailureIsTheResultText) {
    TempDir dir("platform_fail");
    const auto r = download_from_platform(loopback_server().url("/status/404/youtube.com/gone.mp4"), dir.path());
    EXPECT_FALSE(r.path.has_value());
    // rfind with position 0 matches only at the very start, so the text must begin with "ERROR:".
    EXPECT_EQ(r.error.rfind("ERROR:", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("404"), std::string::npos) << r.error;
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PlatformDownload, TheUrlIsNeverReadAsAnOption) {
    TempDir dir("platform_option");
    // Read as an option, "--version" would print a version and succeed. Failing with "ERROR:"
    // shows that it was handled as a link.
    const auto r = download_from_platform("--version", dir.path());
    EXPECT_FALSE(r.path.has_value());
    EXPECT_NE(r.error.find("ERROR:"), std::string::npos) << r.error;
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PlatformDownload, AMissingDownloaderIsAFailureThatSaysSo) {
    TempDir dir("platform_missing");
    TempDir empty_path("empty_path");
    struct Case {
        std::string program;
        std::optional<std::string> path_env;
    };
    // A program given with slashes is not searched for, so PATH stays as it is. The bare name is
    // looked up, and PATH then names only an empty folder.
    const std::vector<Case> cases = {
        {"/nonexistent/bin/yt-dlp", std::nullopt},
        {"yt-dlp", empty_path.path().string()},  // not on PATH
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // The value is copied because setenv may invalidate the pointer that getenv returned.
        const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        if (c.path_env) setenv("PATH", c.path_env->c_str(), 1);
        DownloadSettings settings;
        settings.platform_program = c.program;
        const auto r = download_from_platform("https://www.youtube.com/watch?v=x", dir.path(), {}, settings);
        // PATH is restored before the checks, so later cases and tests can find their programs
        // again.
        setenv("PATH", old_path.c_str(), 1);
        EXPECT_FALSE(r.path.has_value());
        EXPECT_NE(r.error.find("yt-dlp não foi encontrado"), std::string::npos) << r.error;
    }
}

}  // namespace
}  // namespace movelira
