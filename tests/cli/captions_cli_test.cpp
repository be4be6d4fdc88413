// Captions through the real movelira-cli: the highlight mode moving across a
// sentence the user corrected, the styled subtitle track beside the video
// drawing what the video shows, and a transcript of 100,000 cues rendered
// within a bounded address space.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "cli_run.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

using test::cli;

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A flat 0x204060 picture with a tone.
void flat_video(const fs::path& out, double seconds, const std::string& size, int fps = 25) {
    const std::string d = std::to_string(seconds);
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=0x204060:s=" + size + ":r=" + std::to_string(fps) + ":d=" + d, "-f",
                  "lavfi", "-i", "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()});
}

struct Rgb {
    int width = 0, height = 0;
    std::string pixels;
    int at(int x, int y, int c) const {
        return static_cast<unsigned char>(pixels[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c)]);
    }
};

Rgb frame(const std::vector<std::string>& input_args, double seconds, int width, int height) {
    std::vector<std::string> argv = {FFMPEG(), "-hide_banner", "-loglevel", "error"};
    argv.insert(argv.end(), input_args.begin(), input_args.end());
    for (const std::string& a : std::vector<std::string>{"-ss", std::to_string(seconds), "-frames:v", "1", "-f",
                                                          "rawvideo", "-pix_fmt", "rgb24", "-"})
        argv.push_back(a);
    const ProcessOutput r = run_process(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    Rgb f{width, height, r.out};
    f.pixels.resize(size_t(width) * size_t(height) * 3);
    return f;
}

struct Box {
    int x0 = 1 << 30, x1 = -1, count = 0;
};

// Where the pixels near the colour 0xRRGGBB are.
Box colour_box(const Rgb& f, unsigned rgb, int tolerance = 45) {
    Box b;
    const int want[3] = {int(rgb >> 16) & 0xff, int(rgb >> 8) & 0xff, int(rgb) & 0xff};
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            bool near = true;
            for (int c = 0; c < 3 && near; ++c) near = std::abs(f.at(x, y, c) - want[c]) <= tolerance;
            if (!near) continue;
            b.x0 = std::min(b.x0, x);
            b.x1 = std::max(b.x1, x);
            ++b.count;
        }
    return b;
}

class CaptionsCli : public ::testing::Test {
protected:
    test::TempDir dir{"captions_cli"};
};

constexpr unsigned kAccent = 0xffd400;  // "Legendas Clássicas" lights words in this colour

TEST_F(CaptionsCli, DestaqueLightsEachWordOfTheCorrectedSentenceAsItIsSpoken) {
    const auto video = dir / "aula.mp4";
    flat_video(video, 4.0, "1280x720");
    // A cue the user corrected by hand: no word times, so the words share its time.
    write(dir / "corrigida.srt", "1\n00:00:00,500 --> 00:00:03,500\nprimeira segunda terceira\n");
    const auto out = dir / "destaque.mp4";
    const auto r = cli({video.string(), "-o", out.string(), "--no-silence", "--no-eq", "--motion", "--destaque",
                        "--transcript", (dir / "corrigida.srt").string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["settings"]["destaque"], true) << r.out;

    const Rgb first = frame({"-i", out.string()}, 1.0, 1280, 720), last = frame({"-i", out.string()}, 3.0, 1280, 720);
    const Box sentence = colour_box(first, 0xffffff);
    const Box lit_first = colour_box(first, kAccent), lit_last = colour_box(last, kAccent);
    ASSERT_GT(lit_first.count, 40);
    ASSERT_GT(lit_last.count, 40);
    ASSERT_GT(sentence.count, 40);
    const int middle = (sentence.x0 + sentence.x1) / 2;
    // "primeira" is lit at 1.0 s, left of the still-white rest of the sentence...
    EXPECT_LT(lit_first.x1, middle);
    EXPECT_GT(sentence.x1, lit_first.x1 + 50);
    // ...and "terceira" at 3.0 s, on the right, while "primeira" is white again.
    EXPECT_GT(lit_last.x0, middle);
    EXPECT_LT(colour_box(last, 0xffffff).x0, lit_last.x0 - 50);

    // With word times from a WebVTT transcript the light follows them, not the even share.
    write(dir / "tempos.vtt", "WEBVTT\n\n00:00.500 --> 00:03.500\nprimeira <00:00:03.000>terceira\n");
    const auto timed = dir / "tempos.mp4";
    const auto t = cli({video.string(), "-o", timed.string(), "--no-silence", "--no-eq", "--motion", "--destaque",
                        "--transcript", (dir / "tempos.vtt").string()});
    ASSERT_EQ(t.status, 0) << t.err;
    const Rgb at_2_5 = frame({"-i", timed.string()}, 2.5, 1280, 720);
    const Box lit = colour_box(at_2_5, kAccent), all = colour_box(at_2_5, 0xffffff);
    ASSERT_GT(lit.count, 40);
    EXPECT_LT(lit.x1, (all.x0 + all.x1) / 2) << "the first word still speaks at 2.5 s";
}

TEST_F(CaptionsCli, StyledSubtitleTrackDrawsWhatTheVideoShows) {
    const auto video = dir / "aula.mp4";
    flat_video(video, 3.0, "960x540");
    write(dir / "falas.srt",
          "1\n00:00:00,300 --> 00:00:02,700\n<i>Oi</i>, {\\fs200}tudo bem? 😀\n");
    const auto out = dir / "saida.mp4";
    const auto r = cli({video.string(), "-o", out.string(), "--no-silence", "--no-eq", "--motion", "--style",
                        "Neon Pop", "--subtitle-format", "ass", "--transcript", (dir / "falas.srt").string(),
                        "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto ass = dir / "saida.ass";
    ASSERT_TRUE(fs::exists(ass));
    EXPECT_FALSE(fs::exists(dir / "saida.srt"));
    EXPECT_EQ(nlohmann::json::parse(r.out)["motion"]["ass_path"].get<std::string>(), ass.string());
    const std::string script = test::read_file(ass);
    EXPECT_NE(script.find("\\{\\\u2060fs200\\}tudo bem?"), std::string::npos) << script;

    // The track read back by FFmpeg's subtitle renderer over the original
    // picture gives the frame the video holds (up to the encode's noise).
    const std::string filter = "subtitles=filename='" + ass.string() + "'";
    for (double t : {1.0, 2.0}) {
        SCOPED_TRACE(t);
        const Rgb rendered = frame({"-i", out.string()}, t, 960, 540);
        const Rgb read_back = frame({"-i", video.string(), "-vf", filter}, t, 960, 540);
        const Box a = colour_box(rendered, 0x00ffff), b = colour_box(read_back, 0x00ffff);
        ASSERT_GT(b.count, 100);
        EXPECT_NEAR(a.count, b.count, b.count / 10);
        EXPECT_NEAR(a.x0, b.x0, 1);
        // The line ends in the emoji's thin outline, whose colour the encode's
        // halved chroma dims at the edge.
        EXPECT_NEAR(a.x1, b.x1, 4);
        double diff = 0.0;
        for (size_t i = 0; i < rendered.pixels.size(); ++i)
            diff += std::abs(int(static_cast<unsigned char>(rendered.pixels[i])) -
                             int(static_cast<unsigned char>(read_back.pixels[i])));
        EXPECT_LT(diff / double(rendered.pixels.size()), 2.0);
    }
}

TEST_F(CaptionsCli, AHundredThousandCuesRenderInABoundedAddressSpace) {
    const auto video = dir / "longa.mp4";
    flat_video(video, 2000.0, "320x180", 1);
    std::string srt;
    srt.reserve(6 << 20);
    auto stamp = [](long long ms) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                      ms % 1000);
        return std::string(buf);
    };
    for (long long i = 0; i < 100000; ++i)
        srt += std::to_string(i + 1) + "\n" + stamp(i * 20 + 10) + " --> " + stamp(i * 20 + 30) + "\nfala " +
               std::to_string(i) + "\n\n";
    write(dir / "cem_mil.srt", srt);
    // Every ffmpeg of the run is held to 1 GB of address space (drawing each
    // caption with a filter of its own took over 10 GB).
    const fs::path tools = dir / "tools";
    fs::create_directories(tools);
    write(tools / "ffmpeg", "#!/bin/sh\nulimit -v 1000000\nMALLOC_ARENA_MAX=2 exec '" + FFMPEG() + "' \"$@\"\n");
    fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
    fs::create_symlink(FFPROBE(), tools / "ffprobe");
    const test::EnvVar wrapper("MOVELIRA_FFMPEG", (tools / "ffmpeg").string());
    const auto out = dir / "longa_legendada.mp4";
    const auto r = cli({video.string(), "-o", out.string(), "--no-silence", "--no-eq", "--motion", "--style",
                        "Keyword Impact", "--transcript", (dir / "cem_mil.srt").string(), "--subtitle-format", "srt",
                        "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["motion"]["segments"], 100000);
    EXPECT_NEAR(test::media_duration(out), 2000.0, 1.0);
    // The caption around 1000 s is on the picture then.
    const Rgb at = frame({"-i", out.string()}, 1000.0, 320, 180);
    EXPECT_GT(colour_box(at, 0xffffff, 60).count, 50);
}

}  // namespace
}  // namespace movelira
