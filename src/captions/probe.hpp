// Frame size of a video, read from the stream description ffmpeg prints.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace movelira {

struct FrameSize {
    int width = 1920;
    int height = 1080;
};

// Reads the frame size from ffmpeg's stream description (its error output).
// Only lines holding "Video:" and "x" count; on such a line the first
// comma-separated piece that reads as WIDTHxHEIGHT followed by more text (an
// aspect-ratio note) gives the size, and a later such line replaces an earlier
// one. A bare "1280x720" piece is passed over. Without any, 1920 by 1080.
FrameSize parse_frame_size(std::string_view probe_output);

// True when the first video stream described (cover pictures aside) is 8-bit
// 4:2:0 H.264, the only picture a clip encoded by libx264 from it can be joined
// to by stream copy.
bool joins_by_stream_copy(std::string_view probe_output);

// What "ffmpeg -i video" prints to its error output (exit status ignored), as
// valid UTF-8; empty when ffmpeg cannot be started.
std::string probe_output(const std::filesystem::path& video);

// Runs the probe and parses what it prints. Never fails: anything unreadable
// leaves 1920 by 1080.
FrameSize probe_frame_size(const std::filesystem::path& video);

}  // namespace movelira
