// Captions, the title card and the overlays fit every frame: runs of the real
// program on small and large, landscape, portrait and rotated videos, checked
// by the pixels of what it delivers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string_view>
#include <utility>

#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// One decoded picture, 8-bit RGB.
struct Picture {
    int width = 0, height = 0;
    // Three bytes per pixel, row after row from the top, without padding.
    std::string rgb;
    // The byte offset is (y * width + x) * 3; in a 320-wide picture, pixel (2, 1) starts at 966.
    // There is no range check, so x and y must lie inside the picture, and the pointer is good
    // only while rgb is unchanged. The unsigned type keeps bright values from turning negative.
    const unsigned char* at(int x, int y) const {
        return reinterpret_cast<const unsigned char*>(rgb.data()) + (size_t(y) * width + x) * 3;
    }
};

// Has one frame written to standard output as raw RGB. Since -ss stands after -i, ffmpeg decodes
// up to the time instead of jumping to it. ffmpeg also turns rotated video upright, so width and
// height must be the size as shown, not as stored.
Picture picture_at(const fs::path& video, double t, int width, int height) {
    const auto r = run_process({FFMPEG(), "-hide_banner", "-loglevel", "error", "-i", video.string(), "-ss",
                                std::to_string(t), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    Picture p{width, height, r.out};
    EXPECT_EQ(p.rgb.size(), size_t(width) * height * 3) << video << " at " << t;
    // Filling the buffer keeps later reads in range after a failed decode. The black it uses does
    // not count as background, so edge checks on such a picture fail as well.
    if (p.rgb.size() != size_t(width) * height * 3) p.rgb.assign(size_t(width) * height * 3, '\0');
    return p;
}

// The flat background of the fixture videos, 0x204060.
bool background(const unsigned char* px) {
    // Compression shifts colours a little, so each channel may be off by up to 39. That accepts
    // red 0-71, green 25-103 and blue 57-135; black falls outside because of its green and blue.
    return std::abs(px[0] - 0x20) < 40 && std::abs(px[1] - 0x40) < 40 && std::abs(px[2] - 0x60) < 40;
}

// Counts the pixels in a rectangle that are not background. x1 and y1 are not included, and the
// rectangle must lie inside the picture.
int drawn_pixels(const Picture& p, int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (!background(p.at(x, y))) ++n;
    return n;
}

struct Frame {
    const char* name;
    int width, height;  // as stored
    int rotation;       // degrees in the stream's display matrix
    // A quarter turn, 90 or 270, swaps the sides: 1920x1080 stored with 90 is shown as 1080x1920.
    // With 0 or 180 the remainder is zero and the size stays.
    int shown_width() const { return rotation % 180 ? height : width; }
    int shown_height() const { return rotation % 180 ? width : height; }
};

// The first caption has a word too long to sit easily on a narrow line and no space to break it
// at. The second is laughter, which gives the memes stage something to react to. Both end before
// the 3 s of the test videos.
constexpr const char* kSrt =
    "1\n00:00:00,200 --> 00:00:01,400\n"
    "Hoje nós aprendemos a organizar a rotina de estudos com paralelepipedoextraordinariamente muitas ideias "
    "simples e práticas para todo mundo\n\n"
    "2\n00:00:01,600 --> 00:00:02,800\nkkkk hahaha que piada engraçada demais\n";

class FrameFit : public ::testing::Test {
protected:
    test::TempDir dir{"fit"};

    // Standard output and error come back apart, so JSON can be parsed while messages are shown on
    // a failure.
    ProcessOutput cli(std::vector<std::string> args) {
        args.insert(args.begin(), MOVELIRA_CLI_PATH);
        return run_process(args);
    }
};

TEST_F(FrameFit, CaptionsTitleCardAndOverlaysStayInsideEveryFrame) {
    const Frame frames[] = {{"1080p", 1920, 1080, 0},     {"720p", 1280, 720, 0},  {"small", 320, 240, 0},
                            {"vertical", 1080, 1920, 0}, {"rotated", 1920, 1080, 90}, {"4k", 3840, 2160, 0}};
    const fs::path srt = dir / "fala.srt";
    std::ofstream(srt) << kSrt;
    fs::create_directories(dir / "Memes");
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=400x300", "-frames:v", "1", (dir / "Memes" / "lol.png").string()});

    for (const Frame& f : frames) {
        SCOPED_TRACE(f.name);
        // The size as a viewer sees it. All pixel checks below use it, which is what makes the
        // rotated video a test of its own.
        const int W = f.shown_width(), H = f.shown_height();
        const fs::path coded = dir / (std::string(f.name) + "_coded.mp4");
        const fs::path input = dir / (std::string(f.name) + ".mp4");
        test::ffmpeg({"-f", "lavfi", "-i",
                      "color=c=0x204060:s=" + std::to_string(f.width) + "x" + std::to_string(f.height) + ":r=5:d=3",
                      "-f", "lavfi", "-i", "sine=d=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                      "yuv420p", "-c:a", "aac", "-shortest", coded.string()});
        // The rotation is only metadata, so it is added in a second pass that copies the streams
        // without encoding them again. Frames without rotation just take the final name.
        if (f.rotation)
            test::ffmpeg({"-i", coded.string(), "-c", "copy", "-metadata:s:v:0",
                          "rotate=" + std::to_string(f.rotation), input.string()});
        else
            fs::rename(coded, input);

        // Two per cent of the width at each side must stay free: 6 pixels at 320 and 76 at 3840.
        const int edge = std::max(1, int(0.02 * W));
        // First makes sure that something is drawn at all, since an empty frame would pass both
        // edge checks. It looks at the left and right sides; the top and bottom are checked
        // separately where they matter.
        auto expect_clear_edges = [&](const fs::path& out, double t) {
            const Picture p = picture_at(out, t, W, H);
            EXPECT_GT(drawn_pixels(p, 0, W, 0, H), 0) << "no caption at " << t;
            EXPECT_EQ(drawn_pixels(p, 0, edge, 0, H), 0) << "left edge at " << t;
            EXPECT_EQ(drawn_pixels(p, W - edge, W, 0, H), 0) << "right edge at " << t;
        };
        const std::vector<std::string> common = {input.string(), "--no-silence", "--no-eq", "--motion",
                                                 "--transcript", srt.string()};

        // Sentences behind a three-line title card, with an emoji and a meme.
        {
            const fs::path out = dir / "sentences.mp4";
            auto args = common;
            // The line breaks in the title force three lines. The card plays before the video, so
            // captions appear later than in the SRT file: 1.5 s falls in the card, 3.5 and 4.0 s
            // in the first caption and 5.0 s in the second.
            args.insert(args.end(), {"-o", out.string(), "--style", "Títulos Dramáticos", "--title",
                                     "Como organizar\nsua rotina\nde estudos", "--subtitle",
                                     "Aula 3 — organização pessoal", "--memes", "--meme-folder",
                                     (dir / "Memes").string(), "--json"});
            const auto r = cli(args);
            ASSERT_EQ(r.status, 0) << r.err;
            const auto json = nlohmann::json::parse(r.out);
            EXPECT_EQ(json["memes"]["meme_count"], 1);
            for (double t : {3.5, 4.0}) expect_clear_edges(out, t);

            // The card: title rows, then the accent bar, then the subtitle, none touching.
            const Picture card = picture_at(out, 1.5, W, H);
            std::vector<int> title_rows, bar_rows, lower_rows;
            for (int y = 0; y < H; ++y) {
                bool white = false, bar = false, other = false;
                for (int x = 0; x < W; ++x) {
                    const unsigned char* px = card.at(x, y);
                    // White is the title, a strong green-blue with little red is the bar, and any
                    // other pixel with more red than the background can have counts as other.
                    if (px[0] > 220 && px[1] > 220 && px[2] > 220) white = true;
                    else if (px[1] > 170 && px[2] > 130 && px[0] < 90) bar = true;
                    else if (px[0] > 90) other = true;
                }
                // A row goes into one list at most, the bar before the title. Other pixels count
                // only in the lower half, where the subtitle stands.
                if (bar) bar_rows.push_back(y);
                else if (white) title_rows.push_back(y);
                else if (other && y > H / 2) lower_rows.push_back(y);
            }
            // Besides showing that each part was drawn, these checks guard front() and back()
            // below, which must not be called on an empty vector.
            ASSERT_FALSE(title_rows.empty());
            ASSERT_FALSE(bar_rows.empty());
            ASSERT_FALSE(lower_rows.empty());
            EXPECT_LT(title_rows.back(), bar_rows.front());
            EXPECT_GT(lower_rows.front(), bar_rows.back());
            int runs = 0;
            // A new run starts wherever a row does not directly follow the one before: 10, 11, 12,
            // 20, 21 makes two. The test asks for at least three, as the dot of an "i" can form a
            // run of its own.
            for (size_t i = 0; i < title_rows.size(); ++i)
                if (i == 0 || title_rows[i] != title_rows[i - 1] + 1) ++runs;
            EXPECT_GE(runs, 3) << "three title lines, apart";

            // The meme (red) and the emoji inside the frame, off its edges.
            const Picture with_overlays = picture_at(out, 5.0, W, H);
            int red = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    const unsigned char* px = with_overlays.at(x, y);
                    if (px[0] > 180 && px[1] < 80 && px[2] < 80) ++red;
                }
            // The limits are 0.25% and 10% of the frame, so they grow with it: 192 and 7680 pixels
            // at 320x240.
            EXPECT_GT(red, W * H / 400) << "the meme is there, in proportion";
            EXPECT_LT(red, W * H / 10) << "and not a large part of the frame";
            // Overlays may come closer to the border than captions do, so only the outermost
            // column and rows must be free.
            EXPECT_EQ(drawn_pixels(with_overlays, W - 1, W, 0, H), 0);
            EXPECT_EQ(drawn_pixels(with_overlays, 0, W, 0, 1), 0);
            EXPECT_EQ(drawn_pixels(with_overlays, 0, W, H - 1, H), 0);
        }
        // Word by word.
        {
            const fs::path out = dir / "words.mp4";
            auto args = common;
            args.insert(args.end(), {"-o", out.string(), "--style", "Títulos Dramáticos", "--kinetic"});
            const auto r = cli(args);
            ASSERT_EQ(r.status, 0) << r.err;
            // There is no title card here, so the times are those of the SRT file, and all four
            // lie in the first caption, 0.2-1.4 s.
            for (double t : {0.3, 0.7, 0.9, 1.1}) expect_clear_edges(out, t);
        }
        // Keywords, in the largest style.
        {
            const fs::path out = dir / "keywords.mp4";
            auto args = common;
            args.insert(args.end(), {"-o", out.string(), "--style", "Keyword Impact", "--keywords-only"});
            const auto r = cli(args);
            ASSERT_EQ(r.status, 0) << r.err;
            for (double t : {0.5, 1.1}) expect_clear_edges(out, t);
        }
        // A paragraph-long sentence where its lines could outgrow the frame's
        // height: smaller lines, all inside, off the top and bottom rows too.
        if (std::string_view(f.name) == "small" || std::string_view(f.name) == "vertical") {
            const fs::path long_srt = dir / "longa.srt";
            std::string paragraph;
            // The sentence is repeated four times inside one caption, so all of it has to be shown
            // at once.
            for (int i = 0; i < 4; ++i)
                paragraph += "Hoje nós vamos falar sobre como organizar a rotina de estudos de um jeito simples, com "
                             "pausas curtas, metas pequenas e muita paciência, porque ninguém aprende tudo de uma vez. ";
            std::ofstream(long_srt) << "1\n00:00:00,200 --> 00:00:02,800\n" << paragraph << "\n";
            const fs::path out = dir / "long.mp4";
            const auto r = cli({input.string(), "--no-silence", "--no-eq", "--motion", "--transcript",
                                long_srt.string(), "-o", out.string(), "--style", "Títulos Dramáticos"});
            ASSERT_EQ(r.status, 0) << r.err;
            expect_clear_edges(out, 1.5);
            const Picture p = picture_at(out, 1.5, W, H);
            // The shared check covers just the sides, and lines that grow too many would leave the
            // frame at the top or bottom.
            EXPECT_EQ(drawn_pixels(p, 0, W, 0, 1), 0) << "the top row";
            EXPECT_EQ(drawn_pixels(p, 0, W, H - 1, H), 0) << "the bottom row";
        }
    }
}

TEST_F(FrameFit, ATallMemeStaysInsideSmallAndWideFrames) {
    // A 1:4 portrait picture, as wide as the corner's meme width allows, would
    // stand taller than these frames; it is narrowed until it fits.
    const fs::path srt = dir / "fala.srt";
    std::ofstream(srt) << "1\n00:00:00,200 --> 00:00:01,400\nkkkk hahaha que piada\n";
    fs::create_directories(dir / "Memes");
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=100x400", "-frames:v", "1", (dir / "Memes" / "lol.png").string()});
    for (const auto& [W, H] : {std::pair{320, 240}, std::pair{1280, 720}}) {
        SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H));
        const fs::path input = dir / "in.mp4", out = dir / "out.mp4";
        test::ffmpeg({"-f", "lavfi", "-i", "color=c=0x204060:s=" + std::to_string(W) + "x" + std::to_string(H) + ":r=5:d=3",
                      "-f", "lavfi", "-i", "sine=d=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                      "yuv420p", "-c:a", "aac", "-shortest", input.string()});
        const auto r = cli({input.string(), "-o", out.string(), "--no-silence", "--no-eq", "--memes", "--meme-folder",
                            (dir / "Memes").string(), "--transcript", srt.string(), "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(nlohmann::json::parse(r.out)["memes"]["meme_count"], 1);
        // 1.0 s lies inside the caption that brings the meme in. Captions are not burned in here
        // because --motion is off.
        const Picture p = picture_at(out, 1.0, W, H);
        // The start values lie outside the picture on the far side, so the first red pixel
        // replaces them all. If none is found, bottom stays -1, which the check after the loop
        // catches.
        int top = H, bottom = -1, right = -1;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const unsigned char* px = p.at(x, y);
                if (px[0] > 180 && px[1] < 80 && px[2] < 80) {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                    right = std::max(right, x);
                }
            }
        ASSERT_GE(bottom, 0) << "the meme is there";
        // The margin is 20 pixels at a height of 1080 and shrinks with the frame: 4 at 240 and 13
        // at 720.
        const int margin = std::max(1, int(std::lround(20.0 * H / 1080)));
        // One pixel of slack is allowed, because scaling and compression can blur the border of
        // the picture.
        EXPECT_GE(top, margin - 1) << "not cut at the top";
        EXPECT_LE(bottom, H - margin) << "nor at the bottom";
        EXPECT_LE(right, W - margin);
        // Being inside is not enough, as a tiny meme would be too. At a height of 240 the room is
        // 232 rows and the red area must span more than 208 of them.
        EXPECT_GT(bottom - top, int(0.9 * (H - 2 * margin))) << "as tall as the room, no smaller";
    }
}

}  // namespace
}  // namespace movelira
