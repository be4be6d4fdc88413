// The one render of a run: a cut of many ranges keeps exactly the frames
// inside them, each where the sound cut at the same milliseconds puts it.
#include <gtest/gtest.h>

#include <sstream>

#include "audio/wav_clip.hpp"
#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "media/run_context.hpp"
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
    const RunScope scope(RunContext{nullptr, lossless, input});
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

}  // namespace
}  // namespace movelira
