// Helpers of the caption tests: a Qt GUI application for fonts, and frames
// rendered or decoded with the real ffmpeg as 8-bit grey pictures.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace movelira::test {

// Creates the process's QGuiApplication (offscreen platform) on first use.
void ensure_gui_app();

struct GreyFrame {
    int width = 0;
    int height = 0;
    std::string pixels;  // width * height bytes, row by row
    int at(int x, int y) const { return static_cast<unsigned char>(pixels[size_t(y) * size_t(width) + size_t(x)]); }
};

// The first frame of a flat 0x204060 picture after the filter chain `chain`
// (read from a filter file the way the motion stage hands it over).
GreyFrame render_chain_frame(const std::string& chain, int width, int height);

// The frame of `video` at `seconds`.
GreyFrame frame_at(const std::filesystem::path& video, double seconds, int width, int height);

// Pixels in rows [y0, y1) whose grey level differs from `base` by more than 40.
int changed_pixels(const GreyFrame& frame, const GreyFrame& base, int y0, int y1);

// Pixels in rows [y0, y1) brighter than 200.
int bright_pixels(const GreyFrame& frame, int y0, int y1);

// Runs of consecutive rows that hold a pixel brighter than 200 (text lines).
int bright_row_runs(const GreyFrame& frame);

struct RgbFrame {
    int width = 0;
    int height = 0;
    std::string pixels;  // width * height * 3 bytes
    int r(int x, int y) const { return static_cast<unsigned char>(pixels[(size_t(y) * size_t(width) + size_t(x)) * 3]); }
    int g(int x, int y) const { return static_cast<unsigned char>(pixels[(size_t(y) * size_t(width) + size_t(x)) * 3 + 1]); }
    int b(int x, int y) const { return static_cast<unsigned char>(pixels[(size_t(y) * size_t(width) + size_t(x)) * 3 + 2]); }
};

// The frame at `seconds` of a flat 0x204060 picture after the filter chain
// `chain` (written to a filter file), as RGB.
RgbFrame render_rgb_frame(const std::string& chain, int width, int height, double seconds = 0.0);

// The frame of `video` at `seconds`, as RGB (at the size given).
RgbFrame rgb_frame_at(const std::filesystem::path& video, double seconds, int width, int height);

// The bounding box of the pixels within `tolerance` (per channel) of the colour 0xRRGGBB.
struct Box {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // inclusive; empty when x1 < x0
    int count = 0;
    bool empty() const { return x1 < x0; }
};
Box colour_box(const RgbFrame& frame, unsigned rgb, int tolerance = 40, int x0 = 0, int y0 = 0, int x1 = -1,
               int y1 = -1);

// A flat 0x204060 picture with a 440 Hz tone (or without sound).
void make_flat_video(const std::filesystem::path& out, double seconds, int width, int height,
                     bool with_audio = true);

}  // namespace movelira::test
