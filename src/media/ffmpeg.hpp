// The FFmpeg runner: where the tool is, what it can do, and the two fixed
// commands the silence and audio stages share.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "media/process.hpp"
#include "media/tool_failure.hpp"

namespace movelira {

// Full path of the ffmpeg executable, found once on first use: the setting
// MOVELIRA_FFMPEG (environment), then an "ffmpeg" beside this program, then PATH.
// When none is found the bare name "ffmpeg" is returned, so a run raises the
// operating system's error for a missing program.
const std::string& FFMPEG();

// The ffprobe that comes with that ffmpeg: MOVELIRA_FFPROBE (environment), or
// the ffmpeg path with "ffprobe" in place of "ffmpeg" in its file name.
const std::string& FFPROBE();

// Major version of that ffmpeg (probed once with "-version"); 0 when unknown.
int ffmpeg_major_version();

// The option pair that makes ffmpeg read a filter graph from a file:
// {"-/filter_complex", file} on FFmpeg 7 and later, {"-filter_complex_script",
// file} on older builds, which lack the file-valued option form.
std::vector<std::string> filter_graph_file_args(const std::filesystem::path& file);

// Runs one command (argv[0] is the program). Returns the captured output when
// the exit status is 0; raises ToolFailure otherwise, and the system's error
// when the program cannot start.
ProcessOutput _run(const std::vector<std::string>& command);

// The path in a form ffmpeg can open whatever characters it holds. On Windows the
// 8.3 short form when it is pure ASCII; elsewhere the path unchanged. Never fails.
std::string _short_path(const std::filesystem::path& path);

// Writes the default audio stream of video_path as 16-bit PCM WAV, 44100 Hz stereo.
void extract_audio(const std::filesystem::path& video_path, const std::filesystem::path& audio_path);

// Writes the first video stream of video_path (copied) with the first audio
// stream of audio_path (encoded to AAC) to output_path, ending with the shorter.
void merge_audio_video(const std::filesystem::path& video_path,
                       const std::filesystem::path& audio_path,
                       const std::filesystem::path& output_path);

}  // namespace movelira
