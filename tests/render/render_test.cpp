// The one render of a run: a cut of many ranges keeps exactly the frames
// inside them, each where the sound cut at the same milliseconds puts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "media/wav_clip.hpp"
#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "media/run_context.hpp"
#include "render/overlay_graph.hpp"
#include "render/render.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// The MD5 of every decoded frame, in order.
std::vector<std::string> frame_md5s(const fs::path& video, const std::string& filter = "null") {
    const auto r = run_process({FFMPEG(), "-v", "error", "-i", video.string(), "-map", "0:v", "-vf", filter,
                                "-f", "framemd5", "-"});
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
    return out;
}

TEST(Render, HundredsOfKeptRangesKeepExactlyTheirFrames) {
    test::TempDir dir("render");
    const fs::path input = dir / "entrada.mkv", wav = dir / "som.wav", cut = dir / "corte.wav";
    // 60 s at 10 fps, every frame different, stored losslessly.
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=60", "-f", "lavfi", "-i",
                  "sine=f=440:sample_rate=44100:duration=60", "-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p",
                  "-c:a", "pcm_s16le", input.string()});
    extract_audio(input, wav);
    // 300 ranges of one frame each: the frames 0, 2, 4, ... 598.
    std::vector<std::pair<int64_t, int64_t>> kept;
    for (int64_t k = 0; k < 300; ++k) kept.emplace_back(k * 200, k * 200 + 100);
    write_wav_slices(cut, read_wav(wav), kept);

    EncoderSettings lossless;
    lossless.crf = 0;
    lossless.preset = "ultrafast";
    const RunScope scope(RunContext{nullptr, lossless, input, {}});
    RenderPlan plan;
    plan.input = input;
    plan.kept_ms = kept;
    plan.audio = cut;
    const fs::path out = dir / "saida.mkv";
    render(plan, out);

    const auto expected = frame_md5s(input, "select=not(mod(n\\,2))");
    ASSERT_EQ(expected.size(), 300u);
    EXPECT_EQ(frame_md5s(out), expected) << "every kept frame once, in order, none of the others";
    EXPECT_NEAR(test::media_duration(out, "a:0"), 30.0, 0.05);  // AAC pads its last frame
    EXPECT_NEAR(test::media_duration(out, "v:0"), 30.0, 0.11);
}

// The red in the top-right corner of the frame at `t` (a 160x120 picture).
bool red_corner_at(const fs::path& video, double t) {
    const auto r = run_process({FFMPEG(), "-v", "error", "-ss", std::to_string(t), "-i", video.string(), "-frames:v",
                                "1", "-vf", "crop=10:10:140:12", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (r.out.size() < 3) return false;
    const auto px = reinterpret_cast<const unsigned char*>(r.out.data()) + (5 * 10 + 5) * 3;
    return px[0] > 180 && px[1] < 80 && px[2] < 80;
}

TEST(Render, ThePictureShownManyTimesIsReadOnce) {
    test::TempDir dir("render_pictures");
    const fs::path input = dir / "entrada.mp4";
    test::ffmpeg({"-f", "lavfi", "-i", "color=black:size=160x120:rate=25:duration=4", "-f", "lavfi", "-i",
                  "anullsrc=sample_rate=44100:channel_layout=stereo", "-t", "4", "-c:v", "libx264", "-preset",
                  "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", input.string()});
    // The same picture under two names (as every emoji of one kind is drawn), three times.
    for (const char* name : {"a.png", "b.png"})
        test::ffmpeg({"-f", "lavfi", "-i", "color=red:size=40x40", "-frames:v", "1", (dir / name).string()});
    std::vector<OverlayEvent> events = {{dir / "a.png", 0.5, 1.0, "top_right", 20, false, false, 4},
                                        {dir / "b.png", 1.5, 2.0, "top_right", 20, false, false, 4},
                                        {dir / "a.png", 2.5, 3.0, "top_right", 20, false, false, 4}};
    const OverlayGraph graph = overlay_graph(events, 1, "0:v", "out");
    EXPECT_EQ(std::count(graph.inputs.begin(), graph.inputs.end(), std::string("-i")), 1) << "one input for one picture";
    EXPECT_NE(graph.graph.find("split=3"), std::string::npos) << graph.graph;

    RenderPlan plan;
    plan.input = input;
    plan.overlays = events;
    const fs::path out = dir / "saida.mp4";
    render(plan, out);
    const std::vector<std::pair<double, bool>> expected = {{0.2, false}, {0.7, true},  {1.2, false},
                                                           {1.7, true},  {2.2, false}, {2.7, true}, {3.5, false}};
    for (const auto& [t, red] : expected) EXPECT_EQ(red_corner_at(out, t), red) << "at " << t << " s";
}

}  // namespace
}  // namespace movelira
