/*
 * Trims a URL, makes sure the target folder exists and passes the download to the video-platform
 * downloader or to a plain HTTP fetch, depending on the address.
 */
#include "library/download.hpp"

#include <QString>

namespace movelira {

DownloadResult download_url(const std::string& url, const std::filesystem::path& output_dir,
                            const ProgressCallback& progress_cb) {
    return download_url(url, output_dir, progress_cb, DownloadSettings{});
}

DownloadResult download_url(const std::string& url, const std::filesystem::path& output_dir,
                            const ProgressCallback& progress_cb, const DownloadSettings& settings) {
    // Trimmed of any white space, Unicode blanks such as a pasted no-break space included.
    const std::string trimmed =
        QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())).trimmed().toStdString();
    // Answered before the folder is created, so a blank URL leaves nothing on disk.
    if (trimmed.empty()) return {std::nullopt, "URL vazia."};

    // The one failure that is raised rather than returned.
    std::filesystem::create_directories(output_dir);

    if (is_video_platform_url(trimmed)) return download_from_platform(trimmed, output_dir, progress_cb, settings);
    return download_direct_url(trimmed, output_dir, settings);
}

bool is_video_platform_url(const std::string& url) {
    const std::string lowered =
        QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())).toLower().toStdString();
    for (const auto fragment : VIDEO_PLATFORMS) {
        // Only the URL is lower-cased, so a fragment has to be lower case itself to match:
        // "YouTu.be/a" is found through "youtu.be".
        if (lowered.find(fragment) != std::string::npos) return true;
    }
    return false;
}

}  // namespace movelira
