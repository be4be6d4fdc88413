// Frame size of a video, read from the stream description ffmpeg prints.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace movelira {

struct FrameSize {
    int width = 1920;
    int height = 1080;

    // Every pixel size of the captions, the title card and the overlays is
    // made for a 1920x1080 frame; other frames scale it by their shorter side
    // over 1080.
    double scale() const;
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

// The size at which the first video stream (cover pictures aside) is shown,
// from ffprobe's JSON (stream width, height, the display matrix's rotation or
// the older "rotate" tag): a quarter turn swaps width and height. Nothing when
// the text holds no such stream.
std::optional<FrameSize> parse_display_size(std::string_view ffprobe_json);

// The rotation in degrees that ffmpeg's stream description reports for the
// first video stream ("displaymatrix: rotation of -90.00 degrees"), 0 without.
double parse_rotation(std::string_view probe_output);

// The displayed frame size of a video: ffprobe's answer, or else the size in
// ffmpeg's stream description (`probe_output`, when given) turned by its
// rotation. Never fails; 1920 by 1080 when nothing can be read.
FrameSize probe_display_size(const std::filesystem::path& video, std::string_view probe_output = {});

}  // namespace movelira
