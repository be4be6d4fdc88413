// A full run through the real command line encodes the picture once and the
// sound once, and that one output holds everything the stages decided: the
// cut, the title card in front, the captions and the overlays.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <tuple>

#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kW = 640, kH = 360;

// One frame at `t` seconds as packed RGB.
std::vector<unsigned char> frame_at(const fs::path& video, double t) {
    const auto r = run_process({FFMPEG(), "-v", "error", "-ss", std::to_string(t), "-i", video.string(), "-frames:v",
                                "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    return {r.out.begin(), r.out.end()};
}

struct Look {
    int white = 0;         // light grey pixels (caption text)
    int coloured = 0;      // strongly coloured pixels (emojis, memes, the card's accent bar)
    int white_bottom = 0;  // light grey pixels in the lower third
};

Look look(const std::vector<unsigned char>& rgb) {
    Look l;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const size_t i = (size_t(y) * kW + x) * 3;
            if (i + 2 >= rgb.size()) return l;
            const int r = rgb[i], g = rgb[i + 1], b = rgb[i + 2];
            const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
            if (hi - lo > 80) ++l.coloured;
            else if (lo > 120) {
                ++l.white;
                if (y > kH * 2 / 3) ++l.white_bottom;
            }
        }
    return l;
}

class OneRender : public ::testing::Test {
protected:
    void SetUp() override {
        // A black picture over 0.5 s of quiet, 2 s of voice, 3 s of quiet and 2 s of voice.
        test::ffmpeg({"-f", "lavfi", "-i", "color=black:size=640x360:rate=25:duration=7.5", "-f", "lavfi", "-i",
                      "sine=f=300:sample_rate=44100:duration=7.5,volume='if(between(t,0.5,2.5)+between(t,5.5,7.5),"
                      "0.5,0)':eval=frame",
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                      video.string()});
        std::ofstream(transcript) << "1\n00:00:00,600 --> 00:00:02,400\nOlá pessoal, que incrível kkkk\n\n"
                                     "2\n00:00:05,600 --> 00:00:07,400\nIsso é muito engraçado kkkk\n";
        fs::create_directories(memes);
        test::ffmpeg({"-f", "lavfi", "-i", "color=red:size=200x150", "-frames:v", "1", (memes / "vermelho.png").string()});
        // Wrappers that log every call of the tools, then run the real ones.
        for (const auto& [script, tool, file] : {std::tuple{wrapper, FFMPEG(), log}, {probe_wrapper, FFPROBE(), probe_log}}) {
            std::ofstream w(script);
            w << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << file.string() << "'\nexec '" << tool << "' \"$@\"\n";
            w.close();
            fs::permissions(script, fs::perms::owner_all);
        }
    }

    static std::vector<std::string> lines_of(const fs::path& file) {
        std::vector<std::string> lines;
        std::istringstream in(test::read_file(file));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    std::vector<std::string> logged() const { return lines_of(log); }

    // The real program with the logging wrappers as its tools.
    ProcessOutput cli(std::vector<std::string> args) const {
        args.insert(args.begin(), {"env", "MOVELIRA_FFMPEG=" + wrapper.string(), "MOVELIRA_FFPROBE=" + probe_wrapper.string(),
                                   MOVELIRA_CLI_PATH});
        return run_process(args);
    }

    test::TempDir dir{"one_render"};
    fs::path video = dir / "aula.mp4", transcript = dir / "aula.srt", memes = dir / "memes";
    fs::path wrapper = dir / "ffmpeg-log.sh", log = dir / "ffmpeg.log";
    fs::path probe_wrapper = dir / "ffprobe-log.sh", probe_log = dir / "ffprobe.log";
};

TEST_F(OneRender, AFullRunEncodesOnceAndTheOutputHoldsEveryDecision) {
    const fs::path out = dir / "saida.mkv";
    const auto r = cli({video.string(), "-o", out.string(), "--motion", "--transcript", transcript.string(), "--title",
                        "Aula de hoje", "--memes", "--meme-folder", memes.string(), "--min-meme-gap-s", "1", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);

    // The picture is encoded once, straight into the output's container, with
    // the sound that was encoded (and measured) before it copied in; the sound
    // alone is encoded again only when the file would miss its figures.
    int x264 = 0, aac = 0;
    for (const auto& line : logged()) {
        if (line.find("libx264") != std::string::npos) {
            ++x264;
            EXPECT_NE(line.find("-c:a copy"), std::string::npos) << "the encoded sound copied in: " << line;
        }
        if (line.find("-c:a aac") != std::string::npos) {
            ++aac;
            EXPECT_NE(line.find(" -vn "), std::string::npos) << "the sound encoded without the picture: " << line;
        }
    }
    EXPECT_EQ(x264, 1) << test::read_file(log);
    EXPECT_GE(aac, 1) << test::read_file(log);
    EXPECT_LE(aac, 5) << test::read_file(log);
    const auto format = run_process({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                                     "default=nw=1:nk=1", out.string()});
    EXPECT_NE(format.out.find("matroska"), std::string::npos) << format.out;

    // The cut behind a 3-second card: the picture and the sound both that long.
    const double cut_s = j["silence"]["output_duration_s"];
    EXPECT_LT(cut_s, 7.0);
    EXPECT_NEAR(test::media_duration(out, "v:0"), 3.0 + cut_s, 0.1);
    EXPECT_NEAR(test::media_duration(out, "a:0"), 3.0 + cut_s, 0.1);
    EXPECT_GE(j["memes"]["total"].get<int>(), 1);

    // The card: its accent bar is the only colour and nothing of the video shows.
    const Look card = look(frame_at(out, 1.0));
    EXPECT_GT(card.coloured, kW / 2) << "the accent bar";
    EXPECT_GT(card.white, 0) << "the title";
    EXPECT_EQ(card.white_bottom, 0) << "no caption under the card";

    // The first caption on the cut's timeline, after the card: white text low in the frame.
    const Look caption = look(frame_at(out, 3.0 + 1.2));
    EXPECT_GT(caption.white_bottom, 20);
    // Somewhere after the card an overlay shows (colour on a black picture).
    int coloured_frames = 0;
    for (double t = 3.2; t < 3.0 + cut_s; t += 0.4) coloured_frames += look(frame_at(out, t)).coloured > 50;
    EXPECT_GT(coloured_frames, 0);
    // The cut: the silence between the two captions is shortened, so the
    // second caption comes less than 5 s after the first.
    std::istringstream srt(test::read_file(fs::path(out).replace_extension(".srt")));
    std::vector<double> starts;
    for (std::string line; std::getline(srt, line);) {
        int h, m, s, ms;
        if (std::sscanf(line.c_str(), "%d:%d:%d,%d -->", &h, &m, &s, &ms) == 4)
            starts.push_back(h * 3600 + m * 60 + s + ms / 1000.0);
    }
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NEAR(starts[0], 3.0 + 0.6, 0.2) << "the short lead-in is kept";
    EXPECT_LT(starts[1] - starts[0], 5.0 - 0.5);
    EXPECT_GT(look(frame_at(out, starts[1] + 0.5)).white_bottom, 20) << "the second caption where the SRT says";
}

TEST_F(OneRender, ARunThatOnlyTreatsTheSoundCopiesThePicture) {
    const fs::path out = dir / "som.mp4";
    const auto r = cli({video.string(), "-o", out.string(), "--no-silence"});
    ASSERT_EQ(r.status, 0) << r.err;
    int x264 = 0, aac = 0;
    for (const auto& line : logged()) {
        x264 += line.find("libx264") != std::string::npos;
        aac += line.find("-c:a aac") != std::string::npos;
    }
    EXPECT_EQ(x264, 0) << test::read_file(log);
    EXPECT_GE(aac, 1) << test::read_file(log);
    EXPECT_LE(aac, 5) << test::read_file(log);
    auto picture_md5 = [](const fs::path& f) {
        return run_process({FFMPEG(), "-v", "error", "-i", f.string(), "-map", "0:v:0", "-c", "copy", "-f", "md5", "-"})
            .out;
    };
    EXPECT_EQ(picture_md5(out), picture_md5(video)) << "the picture's packets as they were";
    EXPECT_NEAR(test::measure_loudness(out).integrated_lufs, -14.0, 1.0) << "the sound was levelled";
}

TEST_F(OneRender, AFullRunAsksTheToolsAboutItsInputOnce) {
    const auto r = cli({video.string(), "-o", (dir / "uma.mp4").string(), "--motion", "--transcript",
                        transcript.string(), "--title", "Aula de hoje", "--memes", "--meme-folder", memes.string(),
                        "--min-meme-gap-s", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto naming_input = [&](const std::vector<std::string>& lines) {
        int n = 0;
        for (const auto& line : lines) n += line.find(video.filename().string()) != std::string::npos;
        return n;
    };
    // One question, by ffprobe; then FFmpeg reads it twice for work: the
    // sound's extraction and the render.
    EXPECT_EQ(naming_input(lines_of(probe_log)), 1) << test::read_file(probe_log);
    EXPECT_EQ(naming_input(logged()), 2) << test::read_file(log);
}

// The decoded frames and sound of a full run (the cut, the sound chain,
// captions behind a title card, a meme), encoded losslessly so the figures do
// not depend on the encoder's threads. They pin the output down: moving code
// between rooms must not change a pixel or a sample. (The picture's figure is
// that of the captions drawn by the subtitle renderer.)
TEST_F(OneRender, AFullRunGivesTheSameFramesAndSoundAsBefore) {
    const fs::path out = dir / "mesma.mp4";
    const auto r = cli({video.string(), "-o", out.string(), "--motion", "--transcript", transcript.string(), "--title",
                        "Aula de hoje", "--memes", "--no-emojis", "--meme-folder", memes.string(), "--min-meme-gap-s",
                        "1", "--crf", "0", "--preset", "ultrafast"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto md5_of = [&](const char* stream) {
        return run_process({FFMPEG(), "-v", "error", "-i", out.string(), "-map", stream, "-f", "md5", "-"}).out;
    };
    EXPECT_EQ(md5_of("0:v"), "MD5=c921c49f9ff250851683999fd81b9a4e\n");
    EXPECT_EQ(md5_of("0:a"), "MD5=b32431b900d9d6e8f858de6d939fd2de\n");
}

}  // namespace
}  // namespace movelira
