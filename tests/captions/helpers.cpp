/*
 * Runs ffmpeg as a child process to make or decode flat test videos, and measures the resulting
 * frames in memory. The frame functions assemble inputs, filters and a seek time, then hand them
 * to grab or grab_rgb, which ask for a single raw frame on stdout. The counting functions walk
 * that buffer, so tests compare numbers and need no reference images. Raw video has no header, so
 * the width and height passed in must match what ffmpeg emits.
 */
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <fstream>

#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"

namespace movelira::test {
namespace fs = std::filesystem;

void ensure_gui_app() {
    // Qt allows one application object per process, so repeated calls stop here, as does a call
    // made after someone else created one.
    if (QCoreApplication::instance()) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt keeps a reference to argc and the argv pointer for the application's whole life, so all
    // three must be static; locals would dangle once this function returns.
    static int argc = 1;
    static char arg0[] = "test_captions";
    static char* argv[] = {arg0, nullptr};
    new QGuiApplication(argc, argv);  // lives until the process ends
}

namespace {
GreyFrame grab(const std::vector<std::string>& args, int width, int height) {
    std::vector<std::string> argv = {FFMPEG(), "-hide_banner", "-loglevel", "error"};
    // The caller's inputs, filters and seek go before the output options, because ffmpeg applies
    // options to the next file named. The final "-" names stdout as the output.
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* a : {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"}) argv.emplace_back(a);
    const ProcessOutput r = run_process(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    GreyFrame f{width, height, r.out};
    // A wrong size is recorded as a failure but does not stop the test. The resize then pads with
    // zero bytes or cuts, so at() stays inside the buffer; 320x240 needs 76800 bytes.
    EXPECT_EQ(f.pixels.size(), size_t(width) * size_t(height));
    f.pixels.resize(size_t(width) * size_t(height));
    return f;
}
}  // namespace

GreyFrame render_chain_frame(const std::string& chain, int width, int height) {
    const TempFile graph("_test_vf.txt");
    {
        // The inner scope closes the stream, which flushes the graph to disk before ffmpeg opens
        // the file by its path.
        std::ofstream out(graph.path(), std::ios::binary);
        out << "[0:v]" << chain << "[vout]";
    }
    std::vector<std::string> args = {
        "-f", "lavfi", "-i",
        "color=c=0x204060:s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=25:d=1"};
    for (auto& a : filter_graph_file_args(graph.path())) args.push_back(a);
    // Selects the labelled end of the graph, so the frame comes from the filtered picture and not
    // from the raw source.
    args.insert(args.end(), {"-map", "[vout]"});
    return grab(args, width, height);
}

namespace {
RgbFrame grab_rgb(const std::vector<std::string>& args, int width, int height) {
    std::vector<std::string> argv = {FFMPEG(), "-hide_banner", "-loglevel", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const char* a : {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}) argv.emplace_back(a);
    const ProcessOutput r = run_process(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    RgbFrame f{width, height, r.out};
    EXPECT_EQ(f.pixels.size(), size_t(width) * size_t(height) * 3);
    // Three bytes per pixel here, so 320x240 needs 230400 bytes.
    f.pixels.resize(size_t(width) * size_t(height) * 3);
    return f;
}
}  // namespace

RgbFrame render_rgb_frame(const std::string& chain, int width, int height, double seconds) {
    const TempFile graph("_test_vf.txt");
    {
        std::ofstream out(graph.path(), std::ios::binary);
        out << "[0:v]" << chain << "[vout]";
    }
    // The source runs one second past the requested time, so a frame exists at that time: 2.0
    // gives a 3 s source.
    std::vector<std::string> args = {
        "-f", "lavfi", "-i",
        "color=c=0x204060:s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=25:d=" +
            std::to_string(seconds + 1.0)};
    for (auto& a : filter_graph_file_args(graph.path())) args.push_back(a);
    // Placed after the input, -ss discards output frames up to that time instead of seeking the
    // source, so the filters still run from time zero and time-dependent captions appear when they
    // should.
    args.insert(args.end(), {"-map", "[vout]", "-ss", std::to_string(seconds)});
    return grab_rgb(args, width, height);
}

RgbFrame rgb_frame_at(const fs::path& video, double seconds, int width, int height) {
    // The -s option scales the frame, so the video may have another size than the one asked for.
    // frame_at does not scale and needs the video's own size.
    return grab_rgb({"-i", video.string(), "-ss", std::to_string(seconds), "-s",
                     std::to_string(width) + "x" + std::to_string(height)},
                    width, height);
}

Box colour_box(const RgbFrame& f, unsigned rgb, int tolerance, int x0, int y0, int x1, int y1) {
    // A negative limit stands for the last column or row. Both limits are inclusive, so a width of
    // 320 gives 319.
    if (x1 < 0) x1 = f.width - 1;
    if (y1 < 0) y1 = f.height - 1;
    const int tr = int(rgb >> 16) & 0xff, tg = int(rgb >> 8) & 0xff, tb = int(rgb) & 0xff;
    // The box starts inside out, so the first matching pixel sets all four edges through min and
    // max.
    Box box{f.width, f.height, -1, -1, 0};
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (std::abs(f.r(x, y) - tr) <= tolerance && std::abs(f.g(x, y) - tg) <= tolerance &&
                std::abs(f.b(x, y) - tb) <= tolerance) {
                box.x0 = std::min(box.x0, x);
                box.y0 = std::min(box.y0, y);
                box.x1 = std::max(box.x1, x);
                box.y1 = std::max(box.y1, y);
                ++box.count;
            }
    // Without a match the edges still hold the inside-out start values, so they are replaced by
    // the default empty box.
    if (box.count == 0) box = Box{};
    return box;
}

GreyFrame frame_at(const fs::path& video, double seconds, int width, int height) {
    return grab({"-i", video.string(), "-ss", std::to_string(seconds)}, width, height);
}

int changed_pixels(const GreyFrame& frame, const GreyFrame& base, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < frame.width; ++x)
            if (std::abs(frame.at(x, y) - base.at(x, y)) > 40) ++n;
    return n;
}

int bright_pixels(const GreyFrame& frame, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < frame.width; ++x)
            if (frame.at(x, y) > 200) ++n;
    return n;
}

int bright_row_runs(const GreyFrame& frame) {
    int runs = 0;
    bool in_run = false;
    for (int y = 0; y < frame.height; ++y) {
        bool bright = false;
        for (int x = 0; x < frame.width && !bright; ++x) bright = frame.at(x, y) > 200;
        // Only a bright row after a dark one opens a run: bright, bright, dark, bright counts as
        // 2.
        if (bright && !in_run) ++runs;
        in_run = bright;
    }
    return runs;
}

void make_flat_video(const fs::path& out, double seconds, int width, int height, bool with_audio) {
    const std::string d = std::to_string(seconds);
    std::vector<std::string> args = {
        "-f", "lavfi", "-i",
        "color=c=0x204060:s=" + std::to_string(width) + "x" + std::to_string(height) + ":r=25:d=" + d};
    // The tone must be added as a second input before any encoder option, since options after the
    // last input belong to the output.
    if (with_audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + d});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (with_audio) args.insert(args.end(), {"-c:a", "aac"});
    args.push_back(out.string());
    ffmpeg(args);
}

}  // namespace movelira::test
