// Downloads of meme media: pages of video services and direct links.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "media/progress.hpp"

namespace movelira {

// The saved file's path (absent on failure) and an error text (empty on success).
struct DownloadResult {
    std::optional<std::filesystem::path> path;
    std::string error;
};

// Downloads one URL into output_dir (created when missing). Returns failures as
// a result; raises only when output_dir cannot be created.
DownloadResult download_url(const std::string& url, const std::filesystem::path& output_dir,
                            const ProgressCallback& progress_cb = {});

}  // namespace movelira
