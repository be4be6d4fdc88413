// Overlays as the render draws them: pictures, GIFs and clips over the
// picture in their windows, layered in a fixed order, never changing the
// video's length, and read only as the local media their names say.
#include "render/overlay_graph.hpp"
#include "render/render.hpp"
#include "media/tool_failure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "overlay_media.hpp"
#include "support/fixtures.hpp"
#include "support/progress_checks.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;
using test::colours_at;

// Centres of the two 60-pixel overlay boxes on a 320x240 video.
constexpr int kBoxX = 320 - 60 - 20 + 30;
constexpr int kTopY = 20 + 30;
constexpr int kBottomY = 240 - 60 - 20 + 30;

TEST(Classes, ByLowerCasedExtensionOrEmojiFlag) {
    struct Case {
        const char* path;
        bool emoji;
        bool image, gif, clip;
    };
    for (const Case c : {Case{"/m/a.jpg", false, true, false, false}, Case{"/m/a.JPEG", false, true, false, false},
                         Case{"/m/a.Png", false, true, false, false}, Case{"/m/a.webp", false, true, false, false},
                         Case{"/m/a.GIF", false, false, true, false}, Case{"/m/a.mp4", false, false, false, true},
                         Case{"/m/a.MOV", false, false, false, true}, Case{"/m/a.webm", false, false, false, true},
                         Case{"/m/a.avi", false, false, false, true}, Case{"/m/a.txt", false, false, false, false},
                         Case{"/m/.png", false, false, false, false}, Case{"/tmp/x_emoji", true, true, false, false},
                         Case{"/m/odd.gif", true, true, true, false}}) {
        const OverlayEvent ev{c.path, 1.0, 2.0, "bottom_right", 300, c.emoji, false};
        EXPECT_EQ(_is_image(ev), c.image) << c.path;
        EXPECT_EQ(_is_gif(ev), c.gif) << c.path;
        EXPECT_EQ(_is_video_file(ev), c.clip) << c.path;
    }
}

TEST(SecondsText, ThreeDecimalsInFixedPoint) {
    for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{
             {3.0, "3.000"}, {2.2, "2.200"}, {0.5, "0.500"}, {12.3456, "12.346"}, {0.0, "0.000"}, {125.0, "125.000"}})
        EXPECT_EQ(_seconds_text(value), text);
}

TEST(OverlayGraph, ReadsEachMediaOnlyAsTheLocalFileItsNameSays) {
    // Every overlay input is read only as a local file of the kind its extension
    // names; a picture is never a sequence pattern; a relative name never a protocol.
    const std::vector<OverlayEvent> events = {{"/tmp/e.png", 0.5, 2.7, "top_right", 110, true, true},
                                              {"memes:fav/m 100%d.png", 0.5, 3.5, "bottom_right", 300, false, false},
                                              {"/memes/g.gif", 12.0, 15.0, "top_right", 300, false, false},
                                              {"/memes/c.mp4", 0.5, 3.5, "bottom_right", 300, false, false}};
    const OverlayGraph g = overlay_graph(events, 1, "0:v", "out");
    const std::vector<std::string> inputs = {
        "-protocol_whitelist", "file", "-max_pixels", "35389440", "-f", "image2", "-pattern_type", "none",
        "-i", "/tmp/e.png",
        "-protocol_whitelist", "file", "-max_pixels", "35389440", "-f", "image2", "-pattern_type", "none",
        "-i", "./memes:fav/m 100%d.png",
        "-stream_loop", "-1", "-ignore_loop", "0",
        "-protocol_whitelist", "file", "-max_pixels", "35389440", "-f", "gif", "-i", "/memes/g.gif",
        "-protocol_whitelist", "file", "-max_pixels", "35389440", "-f", "mov", "-i", "/memes/c.mp4"};
    EXPECT_EQ(g.inputs, inputs);
    EXPECT_EQ(g.count, 4);
    // Pictures first, then the GIF from its window's start, then the clip; the
    // moving media pass the picture under them through once they end.
    EXPECT_EQ(g.graph,
              "[1:v]scale=110:-1[m0];[0:v][m0]overlay=W-110-20:20:enable='between(t,0.500,2.700)'[ov0];"
              "[2:v]scale=300:-1[m1];[ov0][m1]overlay=W-300-20:H-h-20:enable='between(t,0.500,3.500)'[ov1];"
              "[3:v]scale=300:-1,trim=duration=4.000,settb=AVTB,setpts=PTS-STARTPTS+12.000/TB[m2];"
              "[ov1][m2]overlay=W-300-20:20:eof_action=pass:enable='between(t,12.000,15.000)'[ov2];"
              "[4:v]scale=300:-1,trim=duration=4.000,settb=AVTB,setpts=PTS-STARTPTS+0.500/TB[m3];"
              "[ov2][m3]overlay=W-300-20:H-h-20:eof_action=pass:enable='between(t,0.500,3.500)'[out]");
}

class Compositing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("compositing");
        test::make_black_video(video(), 10.0);
        test::make_picture(media("red.png"), "red");
        test::make_gif(media("once.gif"), "blue", "yellow", false);
        test::make_gif(media("forever.gif"), "cyan", "cyan", true);
        test::make_clip(media("clip.mp4"), "green", "magenta");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path video() { return *dir_ / "black10.mp4"; }
    static fs::path media(const std::string& name) { return *dir_ / name; }

    // An emoji-like temporary picture in the temp folder, as the planner makes them.
    static fs::path temp_picture(const std::string& colour) {
        const fs::path png = temp_name("_emoji.png");
        test::make_picture(png, colour);
        return png;
    }

    // The overlays of `events` drawn over `input` by one render; the plan's
    // temporary pictures go with the holder, as in a run.
    static void draw(const fs::path& input, const fs::path& out, const std::vector<OverlayEvent>& events,
                     const ProgressCallback& progress = {}) {
        OverlayPlan overlays;
        overlays.events = events;
        RenderPlan plan;
        plan.input = input;
        plan.overlays = events;
        render(plan, out, progress);
    }

    void TearDown() override { EXPECT_TRUE(test::movelira_temp_files().empty()) << "temporary files left behind"; }

    static test::TempDir* dir_;
};
test::TempDir* Compositing::dir_ = nullptr;

TEST_F(Compositing, PicturesGifsAndClipsLayeredInAFixedOrder) {
    const fs::path emoji = temp_picture("orange");
    // Plan order deliberately puts the clip first and the picture after the GIF.
    const std::vector<OverlayEvent> plan = {
        {media("clip.mp4"), 5.0, 8.0, "top_right", 60, false, false},
        {media("once.gif"), 1.0, 4.0, "top_right", 60, false, false},
        {media("red.png"), 1.0, 4.0, "top_right", 60, false, false},
        {emoji, 1.0, 4.0, "bottom_right", 60, true, true},
        {media("forever.gif"), 5.0, 8.0, "top_right", 60, false, false},
    };
    test::TempDir out_dir("out");
    const fs::path out = out_dir / "out.mp4";
    std::vector<double> reports;
    draw(video(), out, plan, [&](double p) { reports.push_back(p); });

    EXPECT_TRUE(test::reports_hold_in_order(reports, {1.0}));
    EXPECT_FALSE(fs::exists(emoji)) << "temporary pictures are deleted";
    EXPECT_NEAR(test::media_duration(out, "v:0"), 10.0, 0.05);
    EXPECT_NEAR(test::media_duration(out, "a:0"), 10.0, 0.05);

    struct Sample {
        double t;
        const char* top;
        const char* bottom;
    };
    const std::vector<Sample> samples = {
        {0.5, "black", "black"},
        {1.2, "blue", "orange"},    // the GIF from its first frame, over the red picture
        {1.7, "yellow", "orange"},
        {2.2, "blue", "orange"},    // a GIF that plays once loops while its window lasts
        {3.7, "yellow", "orange"},
        {4.5, "black", "black"},    // nothing outside the windows
        {5.2, "green", "black"},    // the clip from its first second, over the endless GIF
        {6.5, "magenta", "black"},
        {7.5, "cyan", "black"},     // the clip has ended: the GIF under it shows
        {8.5, "black", "black"},
        {9.8, "black", "black"},
    };
    std::vector<double> times;
    for (const auto& s : samples) times.push_back(s.t);
    const auto seen = colours_at(out, times, kBoxX, {kTopY, kBottomY});
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(seen[i][0], samples[i].top) << "top right at " << samples[i].t;
        EXPECT_EQ(seen[i][1], samples[i].bottom) << "bottom right at " << samples[i].t;
    }
    // Left of the boxes the video is untouched.
    EXPECT_EQ(colours_at(out, {2.0}, 100, {kTopY})[0][0], "black");
}

TEST_F(Compositing, ShortClipShowsOnlyInItsWindowAndNeverChangesTheLength) {
    // A 2-second clip in a 3-second window, and a GIF whose window runs past the video's end.
    const std::vector<OverlayEvent> plan = {
        {media("clip.mp4"), 3.0, 6.0, "bottom_right", 60, false, false},
        {media("forever.gif"), 9.0, 12.0, "top_right", 60, false, false},
    };
    test::TempDir out_dir("out");
    const fs::path out = out_dir / "out.mp4";
    draw(video(), out, plan);
    EXPECT_NEAR(test::media_duration(out, "v:0"), 10.0, 0.05);
    EXPECT_NEAR(test::media_duration(out, "a:0"), 10.0, 0.05);
    const std::vector<double> times = {2.8, 3.2, 4.5, 5.5, 6.5, 8.8, 9.5};
    const std::vector<std::vector<std::string>> expected = {
        {"black", "black"}, {"black", "green"}, {"black", "magenta"}, {"black", "black"},
        {"black", "black"}, {"black", "black"}, {"cyan", "black"}};
    EXPECT_EQ(colours_at(out, times, kBoxX, {kTopY, kBottomY}), expected);
}

TEST_F(Compositing, EmojisShowInTheirWindowsOnly) {
    const std::vector<OverlayEvent> plan = {{temp_picture("orange"), 0.5, 2.7, "top_right", 60, true, true},
                                            {temp_picture("red"), 4.0, 5.0, "top_right", 60, true, true}};
    test::TempDir out_dir("out");
    draw(video(), out_dir / "out.mp4", plan);
    EXPECT_EQ(colours_at(out_dir / "out.mp4", {1.0, 3.5, 4.5}, kBoxX, {kTopY}),
              (std::vector<std::vector<std::string>>{{"orange"}, {"black"}, {"red"}}));
}

TEST_F(Compositing, MediaThatCannotBeReadFailsTheRenderAndLeavesNothingBehind) {
    std::ofstream(media("broken.gif")) << "this is not a gif";
    const fs::path emoji = temp_picture("orange");
    const std::vector<OverlayEvent> plan = {{emoji, 0.5, 2.7, "top_right", 60, true, true},
                                            {media("broken.gif"), 1.0, 4.0, "bottom_right", 60, false, false},
                                            {media("clip.mp4"), 1.0, 4.0, "bottom_right", 60, false, false}};
    test::TempDir out_dir("out");
    EXPECT_THROW(draw(video(), out_dir / "out.mp4", plan), ToolFailure);
    EXPECT_FALSE(fs::exists(out_dir / "out.mp4"));
    EXPECT_FALSE(fs::exists(emoji));
    EXPECT_TRUE(fs::exists(media("broken.gif"))) << "meme files are the user's";
}

TEST_F(Compositing, PlaylistNamedAsAClipNeverReadsTheVideoItPointsTo) {
    // A playlist saved as .mp4 naming a video elsewhere: read as MP4, as its
    // name says, it is no media at all, and the pass fails instead of showing it.
    const fs::path playlist = media("lista.mp4");
    std::ofstream(playlist) << "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:2,\n" << media("clip.mp4").string()
                            << "\n#EXT-X-ENDLIST\n";
    const fs::path out = media("lista_out.mp4");
    EXPECT_THROW(draw(video(), out, {{playlist, 1.0, 3.0, "top_right", 60, false, false}}), ToolFailure);
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace movelira
