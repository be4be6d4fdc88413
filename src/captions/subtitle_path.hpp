// Where the motion stage writes its subtitle file.
#pragma once
#include <filesystem>

namespace movelira {

// The output path with every ".mp4" replaced by ".srt" (case-sensitive). When
// that changes nothing, the output's extension becomes ".srt" instead (or
// ".srt" is appended), so the subtitle file never takes the video's own path.
std::filesystem::path subtitle_path_for(const std::filesystem::path& output_path);

}  // namespace movelira
