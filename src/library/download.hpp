// Downloads of meme media: pages of video services and direct links.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "library/http.hpp"
#include "media/progress.hpp"

namespace movelira {

// The saved file's path (absent on failure) and an error text (empty on success).
struct DownloadResult {
    std::optional<std::filesystem::path> path;
    std::string error;
};

// Domain fragments of the video services whose pages go to the video-platform
// downloader. A URL belongs to a service when a fragment occurs anywhere in it.
inline constexpr std::array<std::string_view, 11> VIDEO_PLATFORMS = {
    "youtube.com", "youtu.be",     "tiktok.com", "instagram.com", "twitter.com",    "x.com",
    "facebook.com", "reddit.com", "twitch.tv",  "vimeo.com",     "dailymotion.com",
};

// How the downloads reach the outside world. The defaults are the product's;
// tests shorten the time-outs or point at another downloader program.
struct DownloadSettings {
    HttpOptions http;                     // direct links: time-outs and request headers
    std::string platform_program = "yt-dlp";  // the video-platform downloader (looked up on PATH)
    std::uint64_t max_bytes = 500ull * 1024 * 1024;  // the largest file one download may bring
    std::chrono::milliseconds time_limit{10 * 60 * 1000};  // one download, from start to end
};

// Downloads one URL into output_dir (created when missing). Returns failures as
// a result; raises only when output_dir cannot be created, and Cancelled when
// the current run (media/run_context.hpp) is cancelled while the video-platform
// downloader works (it is stopped and its partial files are removed).
DownloadResult download_url(const std::string& url, const std::filesystem::path& output_dir,
                            const ProgressCallback& progress_cb = {});
DownloadResult download_url(const std::string& url, const std::filesystem::path& output_dir,
                            const ProgressCallback& progress_cb, const DownloadSettings& settings);

// True when any VIDEO_PLATFORMS fragment occurs in the lower-cased URL (host,
// path or query alike).
bool is_video_platform_url(const std::string& url);

// Every download works under a hidden name in output_dir (a ".name.part-XXXX"
// file or a ".movelira-XXXXXX" folder) and takes its final name only when it is
// complete and its first bytes are those of a picture, GIF or video; otherwise,
// and on any failure, the size or time limit, or a signal recorded by an
// InterruptWatch, nothing is left in output_dir.

// Fetches a video-service page's media with the video-platform downloader into
// output_dir, preferring an MP4 of at most 720 lines. Progress: the download's
// fraction times 0.9 while it runs, 1.0 when the file is there. Raises only
// Cancelled, after stopping the downloader and removing its partial files.
DownloadResult download_from_platform(const std::string& url, const std::filesystem::path& output_dir,
                                      const ProgressCallback& progress_cb = {},
                                      const DownloadSettings& settings = {});

// Fetches a direct link with an HTTP GET and saves the body under a name made
// from the URL (a free one: "_1", "_2", ... are added when taken). A body that
// is not media (an HTML page, say) is refused. Never raises; reports no progress.
DownloadResult download_direct_url(const std::string& url, const std::filesystem::path& output_dir,
                                   const DownloadSettings& settings = {});

}  // namespace movelira
