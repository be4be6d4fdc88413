// What a run knows about a media file: its streams, the picture's stored and
// displayed size, frame rate, sample aspect and pixel format, the length, the
// sound's rate and channels, and a start timecode. Read with one ffprobe call
// and remembered while the file stays as it was, so a run asks about its input
// once and every stage reads the same answer. A file that cannot be read is an
// error naming the file and the tool, never a guess.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "media/tool_failure.hpp"

namespace movelira {

struct FrameSize {
    int width = 1920;
    int height = 1080;
    bool operator==(const FrameSize&) const = default;

    // Every pixel size of the captions, the title card and the overlays is
    // made for a 1920x1080 frame; other frames scale it by their shorter side
    // over 1080.
    double scale() const;
};

struct MediaInfo {
    bool has_video = false;  // a picture stream that is not an attached cover
    bool has_audio = false;

    // The first picture stream (cover pictures aside).
    FrameSize stored;             // as the stream stores it
    double rotation_deg = 0.0;    // the display matrix's (or the "rotate" tag's) turn
    FrameSize display;            // as it is shown: a quarter turn swaps width and height
    std::string frame_rate;       // the rate FFmpeg runs the picture at, a rational ("30000/1001");
                                  // empty when the stream states none
    std::string average_rate;     // the frames' average rate, a rational; empty when unknown
    std::string sample_aspect = "1";  // a rational, "4/3"
    std::string pixel_format;     // "yuv420p"; empty when unknown
    std::string video_codec;      // "h264"

    std::optional<double> duration_s;  // the container's length, seconds

    // The first sound stream.
    int sample_rate = 0;  // Hz; 0 without sound
    int channels = 0;

    // The source timecode of the first frame ("10:00:00:00"), from the
    // container or a timecode track; empty when the file carries none.
    std::string start_timecode;

    // The frames per second the picture keeps on the whole (the average rate,
    // else the stated one), as a number; 0 when unknown.
    double fps() const;
};

// The facts of `file`, read with ffprobe. A file whose path, size and
// modification time are unchanged since it was last read is not read again.
// Raises ToolFailure (step "leitura do vídeo", naming the file and the tool's
// reason) when ffprobe cannot be run or cannot read the file.
MediaInfo probe(const std::filesystem::path& file);

// The same facts from ffprobe's JSON (-show_streams -show_format).
// Raises std::invalid_argument when the text is no such JSON.
MediaInfo parse_probe_json(std::string_view json);

// "30000/1001" for a positive rational written "30000/1001" or "30000:1001";
// nothing for anything else ("0/0", "N/A").
std::optional<std::string> positive_rational(std::string_view text);

// The value of such a rational; 0 for anything else.
double rational_value(std::string_view rational);

}  // namespace movelira
