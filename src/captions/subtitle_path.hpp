// Where the motion stage writes its subtitle file.
#pragma once
#include <filesystem>

namespace movelira {

// The output path with the file's own extension replaced by ".srt" (the folders
// on the way are left as they are); ".srt" is appended to a path that already
// ends in it, so the subtitle file never takes the video's own path.
std::filesystem::path subtitle_path_for(const std::filesystem::path& output_path);

}  // namespace movelira
