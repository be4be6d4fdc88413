// Dispatch of one URL: trimming, the empty URL, the folder, the service test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// Compares the order as well as the members, so adding, removing or moving a service must be
// matched here.
TEST(VideoPlatforms, AreTheElevenServiceDomainsInOrder) {
    const std::vector<std::string_view> expected = {"youtube.com", "youtu.be",   "tiktok.com", "instagram.com",
                                                    "twitter.com", "x.com",      "facebook.com", "reddit.com",
                                                    "twitch.tv",   "vimeo.com",  "dailymotion.com"};
    EXPECT_EQ(std::vector<std::string_view>(VIDEO_PLATFORMS.begin(), VIDEO_PLATFORMS.end()), expected);
}

// The check is a plain search for text, not a comparison of hosts. A host, path or query holding
// one of the fragments is enough, and upper case in the URL makes no difference.
TEST(VideoPlatforms, AnyFragmentAnywhereInTheLowerCasedUrl) {
    struct Case {
        std::string url;
        bool expected;
    };
    // The false cases mark the edge: "tiktok.co" is one letter short of "tiktok.com", and the
    // empty URL contains no fragment.
    const std::vector<Case> cases = {
        {"https://www.youtube.com/watch?v=abc", true},
        {"HTTPS://YOUTU.BE/ABC", true},
        {"https://www.TikTok.com/@u/video/1", true},
        {"https://instagram.com/reel/x", true},
        {"https://twitter.com/u/status/1", true},
        {"https://x.com/u/status/1", true},
        {"https://m.facebook.com/watch/?v=1", true},
        {"https://old.reddit.com/r/memes", true},
        {"https://www.twitch.tv/videos/1", true},
        {"https://vimeo.com/123", true},
        {"https://www.dailymotion.com/video/x1", true},
        {"https://dropbox.com/s/cat.png", true},            // a host ending in "x.com"
        {"https://cdn.example.org/youtube.com/a.png", true},  // in the path
        {"https://example.org/a.png?from=vimeo.com", true},   // in the query
        {"https://i.imgur.com/cat.png", false},
        {"https://media.giphy.com/media/x/giphy.gif", false},
        {"https://example.org/tiktok.co", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_video_platform_url(c.url), c.expected) << c.url;
}

TEST(DownloadUrl, BlankUrlsAreRefusedBeforeAnyFolderIsMade) {
    TempDir dir("blank");
    const fs::path target = dir / "not_made";
    // "\xc2\xa0" is the UTF-8 form of the no-break space, so trimming has to know more than the
    // ASCII blanks for that case to count as empty.
    for (const std::string url : {"", "   ", " \t\r\n ", "\xc2\xa0"}) {
        const auto r = download_url(url, target);
        EXPECT_FALSE(r.path.has_value());
        EXPECT_EQ(r.error, "URL vazia.");
    }
    // One check after the loop covers all four URLs, since a folder made by any of them would
    // still be there.
    EXPECT_FALSE(fs::exists(target));
}

TEST(DownloadUrl, TrimsTheUrlAndMakesTheFolderWithItsParents) {
    TempDir dir("trim");
    const fs::path target = dir / "a" / "b" / "Memes";
    // Blanks are put on both ends and three folder levels are missing. The saved name, cat.png, is
    // the last segment of the URL's path, so a "\r\n" left on would show up in the compared path.
    const auto r = download_url("  \t" + loopback_server().url("/bytes/32/cat.png") + "\r\n", target);
    EXPECT_EQ(r.error, "");
    ASSERT_TRUE(r.path.has_value());
    EXPECT_EQ(*r.path, target / "cat.png");
    EXPECT_TRUE(fs::is_regular_file(*r.path));
}

TEST(DownloadUrl, AFolderThatCannotBeMadeRaises) {
    TempDir dir("nofolder");
    std::ofstream(dir / "plain_file") << "x";
    // A regular file stands where a parent folder is needed, so creating "Memes" below it must
    // fail. Unlike a blank URL, which comes back as text in r.error, this failure leaves as an
    // exception.
    EXPECT_THROW(download_url(loopback_server().url("/bytes/32/cat.png"), dir / "plain_file" / "Memes"),
                 fs::filesystem_error);
    // Here the target itself is the regular file: existing is not enough, it has to be a folder.
    EXPECT_THROW(download_url(loopback_server().url("/bytes/32/cat.png"), dir / "plain_file"), fs::filesystem_error);
}

TEST(DownloadUrl, ServiceUrlsGoToThePlatformDownloaderAndOthersAreFetchedDirectly) {
    // A downloader program that does not exist tells which way a URL went.
    DownloadSettings settings;
    settings.platform_program = "/nonexistent/bin/yt-dlp";
    TempDir dir("dispatch");
    // The host is the loopback server, yet "YouTube.com" in the path matches once lower-cased. The
    // URL therefore goes to the missing program, and the error names yt-dlp.
    const auto to_platform = download_url(loopback_server().url("/bytes/32/YouTube.com/cat.png"), dir.path(), {}, settings);
    EXPECT_FALSE(to_platform.path.has_value());
    EXPECT_NE(to_platform.error.find("yt-dlp não foi encontrado"), std::string::npos) << to_platform.error;
    // With the same settings and no service name in the URL, the missing program plays no part and
    // the file arrives.
    const auto direct = download_url(loopback_server().url("/bytes/32/cat.png"), dir.path(), {}, settings);
    EXPECT_EQ(direct.error, "");
    EXPECT_TRUE(direct.path.has_value());
}

}  // namespace
}  // namespace movelira
