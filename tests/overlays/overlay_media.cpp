/*
 * Makes small test media by running ffmpeg on its built-in colour and tone sources, and reads
 * colours back from finished videos. The makers differ mainly in length, frame rate and encoding,
 * so the tests need no stored media files. For reading, one ffmpeg run picks the wanted frames and
 * sends a narrow strip of raw pixels to memory, where each requested spot is matched to the
 * nearest name in a fixed palette.
 */
#include "overlay_media.hpp"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <climits>

#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "render/overlay_graph.hpp"

namespace movelira::test {
namespace fs = std::filesystem;

void make_black_video(const fs::path& out, double seconds, bool with_audio) {
    const std::string d = _seconds_text(seconds);
    // ffmpeg applies options to the next file named, so both inputs must come before the codec
    // options and the output path must be last. Picture and tone get the same duration text, such
    // as "8.000".
    std::vector<std::string> args = {"-f", "lavfi", "-i", "color=black:size=320x240:rate=25:duration=" + d};
    if (with_audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + d});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (with_audio) args.insert(args.end(), {"-c:a", "aac"});
    args.push_back(out.string());
    ffmpeg(args);
}

void make_picture(const fs::path& out, const std::string& colour) {
    // The colour source has no duration and would run forever; the limit of one frame ends it.
    ffmpeg({"-f", "lavfi", "-i", "color=" + colour + ":size=64x64", "-frames:v", "1", out.string()});
}

void make_gif(const fs::path& out, const std::string& first, const std::string& second, bool loops_forever) {
    // Half a second at 10 fps is 5 frames of each colour. In ffmpeg's GIF writer, 0 means repeat
    // endlessly and -1 means no repeat.
    ffmpeg({"-f", "lavfi", "-i", "color=" + first + ":size=64x64:rate=10:duration=0.5", "-f", "lavfi", "-i",
            "color=" + second + ":size=64x64:rate=10:duration=0.5", "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0",
            "-loop", loops_forever ? "0" : "-1", out.string()});
}

void make_clip(const fs::path& out, const std::string& first, const std::string& second) {
    ffmpeg({"-f", "lavfi", "-i", "color=" + first + ":size=64x64:rate=25:duration=1", "-f", "lavfi", "-i",
            "color=" + second + ":size=64x64:rate=25:duration=1", "-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0",
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
}

namespace {

std::string nearest_colour(int red, int green, int blue) {
    struct Named {
        const char* name;
        int r, g, b;
    };
    static constexpr std::array<Named, 8> palette = {{{"black", 0, 0, 0},
                                                      {"red", 255, 0, 0},
                                                      {"green", 0, 128, 0},
                                                      {"blue", 0, 0, 255},
                                                      {"yellow", 255, 255, 0},
                                                      {"cyan", 0, 255, 255},
                                                      {"magenta", 255, 0, 255},
                                                      {"orange", 255, 165, 0}}};
    const char* best = "?";
    int best_distance = INT_MAX;
    for (const auto& c : palette) {
        // Squared distance, at most 3 * 255 * 255, fits easily in an int.
        const int d = (red - c.r) * (red - c.r) + (green - c.g) * (green - c.g) + (blue - c.b) * (blue - c.b);
        if (d < best_distance) best_distance = d, best = c.name;
    }
    // Encoding shifts colours a little, so near matches count: (250, 160, 10) is 150 from orange.
    // Mid grey (128, 128, 128) is 32768 from green, its nearest, which is over the limit of 4800
    // and gives "?".
    return best_distance < 40 * 40 * 3 ? best : "?";
}

}  // namespace

// Frames come out in video order, so times must be ascending, and each must pick a different frame
// inside the video; otherwise result[i] would not belong to times[i].
std::vector<std::vector<std::string>> colours_at(const fs::path& video, const std::vector<double>& times, int x,
                                                 const std::vector<int>& ys) {
    // Select the frames by number (25 fps) and keep a 2-pixel column of each.
    std::string select;
    for (double t : times) {
        if (!select.empty()) select += "+";
        // Adding 0.5 rounds to the nearest frame: 0.5 s gives 13 and 2.0 s gives 50. The backslash
        // keeps the comma inside the expression, where it would otherwise end the filter.
        select += "eq(n\\," + std::to_string(static_cast<long>(t * 25.0 + 0.5)) + ")";
    }
    // Passthrough keeps just the selected frames instead of filling the gaps between them with
    // repeats. Converting to RGB before the crop lets x be odd as well as even.
    const auto r = run_process({FFMPEG(), "-v", "error", "-i", video.string(), "-vf",
                                "select=" + select + ",format=rgb24,crop=2:ih:" + std::to_string(x) + ":0",
                                "-fps_mode", "passthrough", "-f", "rawvideo", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> result(times.size());
    const size_t row_bytes = 2 * 3;
    // A 240-row strip is 1440 bytes, so row 231 of the second frame starts at 1440 + 1386 = 2826.
    // The max avoids dividing by zero when times is empty.
    const size_t frame_bytes = r.out.size() / std::max<size_t>(times.size(), 1);
    for (size_t i = 0; i < times.size(); ++i) {
        for (int y : ys) {
            const size_t at = i * frame_bytes + static_cast<size_t>(y) * row_bytes;
            // A failed run does not stop the function, so missing pixels get a name of their own
            // and callers can still index every spot.
            if (frame_bytes == 0 || at + 3 > r.out.size()) {
                result[i].push_back("no frame");
                continue;
            }
            // Unsigned, because plain char may be signed and would turn values above 127 negative.
            const auto* p = reinterpret_cast<const unsigned char*>(r.out.data() + at);
            result[i].push_back(nearest_colour(p[0], p[1], p[2]));
        }
    }
    return result;
}

}  // namespace movelira::test
