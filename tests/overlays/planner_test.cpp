#include "overlays/planner.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "gui_app.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// A renderer that always succeeds with a made-up path and records what it was asked.
struct FakeRenderer {
    // One entry per request, in order; an empty list proves that no picture was asked for.
    std::vector<std::pair<std::string, int>> calls;
    // The returned function holds a pointer to this object, so the renderer must outlive it and
    // stay where it is. The call is recorded before the path is built, so the first picture is
    // emoji_1.png.
    EmojiRenderer fn() {
        return [this](const std::string& emoji, int size) -> std::optional<fs::path> {
            calls.emplace_back(emoji, size);
            return fs::path("/tmp/emoji_" + std::to_string(calls.size()) + ".png");
        };
    }
};

// Stands for a picture that cannot be drawn. The planner must then leave out the emoji and carry
// on with the memes.
const EmojiRenderer kNoPicture = [](const std::string&, int) -> std::optional<fs::path> { return std::nullopt; };

// The part of an event that the timing tests compare. The media path is left out because it may be
// random or temporary.
struct Expected {
    double start, end;
    const char* pos;
    int scale_w;
    bool emoji;
};

// The size check ends this helper early, because the loop indexes both lists. It does not end the
// calling test, which goes on with its next statement.
void expect_events(const std::vector<OverlayEvent>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        // Ends are sums such as 20.0 + 2.2, which binary doubles round, so times are compared with
        // a tolerance.
        EXPECT_NEAR(got[i].start_s, want[i].start, 1e-9);
        EXPECT_NEAR(got[i].end_s, want[i].end, 1e-9);
        EXPECT_EQ(got[i].pos, want[i].pos);
        EXPECT_EQ(got[i].scale_w, want[i].scale_w);
        EXPECT_EQ(got[i].is_emoji, want[i].emoji);
        // One expected flag serves both checks: an emoji picture is a temporary file, while a meme
        // is a file from the given list and must not be marked for deletion.
        EXPECT_EQ(got[i].is_temp, want[i].emoji);
    }
}

// Holds the segments that must be passed over as well as those that count. "Que legal!" starts at
// 0.0, "nossa" comes 1.8 s after the emoji that ends at 2.7, "hmm" is a confused text and the
// segment at 16.0 is blank.
const Transcript kWorkedExample = {
    {0.0, 2.0, "Que legal!"}, {0.5, 4.0, "kkkk"},  {4.5, 6.0, "nossa"},  {6.0, 7.5, "deu certo"},
    {12.0, 13.0, "droga"},    {14.0, 15.0, "hmm"}, {16.0, 20.0, "  "},   {20.0, 25.0, "Caramba"},
};

// No renderer is given here, so the default one draws real files, and ensure_gui_app has to come
// first.
TEST(Planner, WorkedExampleWithRealEmojiPictures) {
    test::ensure_gui_app();
    const std::vector<std::string> memes = {"/memes/whatever.png"};
    const auto plan = plan_overlays(kWorkedExample, memes);
    // An emoji lasts 2.2 s or until its segment ends: 0.5 gives 2.7, but 6.0 stops at 7.5. A meme
    // lasts 3 s and needs more than 10 s since the last one: 6.0 and 12.0 are 2.5 and 8.5 s after
    // 3.5, so they get none, while 20.0 is 16.5 s after it. Where both start together, the emoji
    // comes first.
    expect_events(plan, {{0.5, 2.7, "top_right", 110, true},
                         {0.5, 3.5, "bottom_right", 300, false},
                         {6.0, 7.5, "top_right", 110, true},
                         {12.0, 13.0, "top_right", 110, true},
                         {20.0, 22.2, "top_right", 110, true},
                         {20.0, 23.0, "top_right", 300, false}});
    for (const auto& ev : plan) {
        if (ev.is_emoji) {
            EXPECT_EQ(ev.media_path.extension(), ".png");
            EXPECT_TRUE(fs::exists(ev.media_path));
            // The pictures still exist after planning, so whoever uses the plan has to delete
            // them; here that is the test.
            fs::remove(ev.media_path);
        } else {
            EXPECT_EQ(ev.media_path, "/memes/whatever.png");
        }
    }
}

TEST(Planner, AsksForEmojiOfTheEmotionAtSize100) {
    FakeRenderer renderer;
    // The arguments after the files are: emojis on, memes on, the gap between memes, the longest
    // emoji time, the meme time and the renderer. With no meme files, one emoji is all that can
    // come out.
    const auto plan = plan_overlays({{5.0, 6.0, "kkk"}}, {}, true, true, 10.0, 2.2, 3.0, renderer.fn());
    ASSERT_EQ(renderer.calls.size(), 1u);
    // The emoji is drawn at random from the four of the funny row, so any of them is right.
    const std::set<std::string> funny = {"\U0001F602", "\U0001F923", "\U0001F604", "\U0001F606"};
    EXPECT_TRUE(funny.count(renderer.calls[0].first));
    EXPECT_EQ(renderer.calls[0].second, 100);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].media_path, "/tmp/emoji_1.png");
}

// The third transcript has strong words but starts at 0.0, and that alone keeps it out.
TEST(Planner, EmptyOrBlankOrStartingAtZeroGivesNothing) {
    FakeRenderer renderer;
    const std::vector<std::string> memes = {"a.gif"};
    for (const Transcript& t : {Transcript{}, Transcript{{1.0, 2.0, ""}, {5.0, 6.0, " \t "}},
                                Transcript{{0.0, 3.0, "kkkk caramba"}}}) {
        EXPECT_TRUE(plan_overlays(t, memes, true, true, 10.0, 2.2, 3.0, renderer.fn()).empty());
    }
    // The renderer must not even be asked, or pictures would be drawn that no event refers to.
    EXPECT_TRUE(renderer.calls.empty());
}

TEST(Planner, SwitchesAndMissingFilesOrPictures) {
    FakeRenderer renderer;
    // A 1 s segment tells the two lengths apart: the emoji is cut at 6.0 with its segment, while
    // the meme runs its full 3 s to 8.0.
    const Transcript t = {{5.0, 6.0, "kkk"}};
    const std::vector<std::string> memes = {"a.gif"};
    // Memes on but no files: emojis only.
    expect_events(plan_overlays(t, {}, true, true, 10.0, 2.2, 3.0, renderer.fn()),
                  {{5.0, 6.0, "top_right", 110, true}});
    // Emojis off: memes only.
    expect_events(plan_overlays(t, memes, false, true, 10.0, 2.2, 3.0, renderer.fn()),
                  {{5.0, 8.0, "bottom_right", 300, false}});
    // Memes off: emojis only.
    expect_events(plan_overlays(t, memes, true, false, 10.0, 2.2, 3.0, renderer.fn()),
                  {{5.0, 6.0, "top_right", 110, true}});
    // No picture can be drawn: memes keep their timing.
    expect_events(plan_overlays(kWorkedExample, memes, true, true, 10.0, 2.2, 3.0, kNoPicture),
                  {{0.5, 3.5, "bottom_right", 300, false}, {20.0, 23.0, "top_right", 300, false}});
}

// The segments start well after 0.0 and lie 15 s apart, so neither the start rule nor a gap can be
// what leaves the plan empty.
TEST(Planner, ConfusedAndNeutralNeverGetOverlays) {
    FakeRenderer renderer;
    const auto plan = plan_overlays({{5.0, 6.0, "hmm, não sei"}, {20.0, 21.0, "bom dia"}}, {"a.png"}, true, true,
                                    10.0, 2.2, 3.0, renderer.fn());
    EXPECT_TRUE(plan.empty());
    EXPECT_TRUE(renderer.calls.empty());
}

// The gap is counted from the end of the last emoji, not from its start. With an end at 7.2, a
// start at 8.1 is 0.9 s later and 10.2 is about 3.0, both too soon; 10.3 is 3.1 s later and
// passes.
TEST(Planner, EmojiGapIsStrictlyMoreThanThreeSeconds) {
    struct Case {
        double second_start;
        bool gets_emoji;
    };
    // The first emoji runs 5.0-7.2 (2.2 s of a 5 s segment).
    for (const Case c : {Case{8.1, false}, Case{10.2, false}, Case{10.3, true}}) {
        FakeRenderer renderer;
        const auto plan = plan_overlays({{5.0, 10.0, "kkk"}, {c.second_start, c.second_start + 1, "kkk"}}, {},
                                        true, false, 10.0, 2.2, 3.0, renderer.fn());
        EXPECT_EQ(plan.size(), c.gets_emoji ? 2u : 1u) << c.second_start;
    }
    // Exactly 3.0 s after an end that is exactly representable.
    FakeRenderer renderer;
    // The case of 10.2 depends on how 7.2 and 10.2 are rounded. Here the first emoji is cut at 2.0
    // by its segment, so 5.0 - 2.0 is exactly 3.0 and a comparison with "or equal" would fail.
    EXPECT_EQ(plan_overlays({{1.0, 2.0, "kkk"}, {5.0, 6.0, "kkk"}}, {}, true, false, 10.0, 2.2, 3.0, renderer.fn())
                  .size(),
              1u);
}

// The meme outlasts its 1 s segment, so the gap counts from 4.0: with a gap of 10, 14.0 is refused
// and 14.01 accepted. With 60, 63.0 is only 59 s later, though 62 s after the first start.
TEST(Planner, MemeGapIsStrictlyMoreThanTheChosenGap) {
    struct Case {
        double gap;
        double second_start;
        bool gets_meme;
    };
    // The first meme runs 1.0-4.0.
    for (const Case c : {Case{10.0, 14.0, false}, Case{10.0, 14.01, true}, Case{5.0, 9.0, false},
                         Case{5.0, 9.5, true}, Case{60.0, 63.0, false}, Case{60.0, 64.5, true}}) {
        const auto plan = plan_overlays({{1.0, 2.0, "kkk"}, {c.second_start, c.second_start + 1, "kkk"}},
                                        {"m.gif"}, false, true, c.gap, 2.2, 3.0, kNoPicture);
        EXPECT_EQ(plan.size(), c.gets_meme ? 2u : 1u) << c.gap << " " << c.second_start;
    }
}

TEST(Planner, MemePositionsAlternateWhateverTheEmotion) {
    // Four different emotions, each start more than 10 s after the previous meme's end, so that
    // all four get a meme.
    const Transcript t = {{1.0, 2.0, "kkk"}, {20.0, 21.0, "caramba"}, {40.0, 41.0, "droga"}, {60.0, 61.0, "bug"}};
    const auto plan = plan_overlays(t, {"m.png"}, false, true, 10.0, 2.2, 3.0, kNoPicture);
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(plan[0].pos, "bottom_right");
    EXPECT_EQ(plan[1].pos, "top_right");
    EXPECT_EQ(plan[2].pos, "bottom_right");
    EXPECT_EQ(plan[3].pos, "top_right");
}

TEST(OverlayEventTest, PositionExpressions) {
    // Only path and times are given, which pins the defaults: bottom right, 300 wide, with a
    // margin of 20.
    const OverlayEvent bottom{"m.png", 0.5, 3.5};
    EXPECT_EQ(bottom.pos, "bottom_right");
    EXPECT_EQ(bottom.scale_w, 300);
    // The expressions use the names of ffmpeg's overlay filter: W and H are the video's size and h
    // is the overlay's height. The width is known from the event, but the height is left to
    // ffmpeg, which is why the bottom position needs h and the top one just the margin.
    EXPECT_EQ(bottom.x_expr(), "W-300-20");
    EXPECT_EQ(bottom.y_expr(), "H-h-20");
    const OverlayEvent top{"e.png", 0.5, 2.7, "top_right", 110, true, true};
    EXPECT_EQ(top.x_expr(), "W-110-20");
    EXPECT_EQ(top.y_expr(), "20");
}

TEST(Planner, SizesAndMarginsFollowTheFrame) {
    // Made for 1080p; a 4K frame doubles them, a 320x240 one takes 240/1080.
    int asked = 0;
    const EmojiRenderer picture = [&](const std::string&, int size) -> std::optional<fs::path> {
        // Keeps the size of the latest request; each plan below asks for one picture.
        asked = size;
        return fs::path("e.png");
    };
    struct Case {
        double scale;
        int picture, emoji_w, meme_w;
        const char *emoji_x, *emoji_y, *meme_x, *meme_y;
    };
    // Each length is scaled and rounded on its own. At 240/1080 the picture is 22.2, so 22, the
    // emoji 24.4, so 24, the meme 66.7, so 67, and the margin 4.4, so 4.
    const Case cases[] = {{1.0, 100, 110, 300, "W-110-20", "20", "W-300-20", "H-h-20"},
                          {2.0, 200, 220, 600, "W-220-40", "40", "W-600-40", "H-h-40"},
                          {240.0 / 1080, 22, 24, 67, "W-24-4", "4", "W-67-4", "H-h-4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        const auto plan = plan_overlays({{1.0, 2.0, "kkk"}}, {"m.png"}, true, true, 10.0, 2.2, 3.0, picture, c.scale);
        ASSERT_EQ(plan.size(), 2u);
        EXPECT_EQ(asked, c.picture);
        EXPECT_EQ(plan[0].scale_w, c.emoji_w);
        EXPECT_EQ(plan[0].x_expr(), c.emoji_x);
        EXPECT_EQ(plan[0].y_expr(), c.emoji_y);
        EXPECT_EQ(plan[1].scale_w, c.meme_w);
        EXPECT_EQ(plan[1].x_expr(), c.meme_x);
        EXPECT_EQ(plan[1].y_expr(), c.meme_y);
    }
}

// The width is the smallest of three: the one asked for, the frame's width less two margins, and
// the width at which the media's height fits between the margins. For the 1000x100 media in the
// 200x1000 frame, 200 - 40 = 160 decides.
TEST(OverlayEventTest, FitWidthKeepsTheMediaInsideTheFrameWithItsMargins) {
    struct Case {
        int width;
        FrameSize media, frame;
        int margin, fitted;
    };
    const Case cases[] = {
        {300, {400, 300}, {1920, 1080}, 20, 300},  // fits as it is
        {300, {100, 400}, {1920, 1080}, 20, 260},  // 1:4 portrait: held by the height, 1040 / 4
        {300, {100, 400}, {1080, 1920}, 20, 300},  // the same on a vertical frame: room enough
        {67, {100, 400}, {320, 240}, 4, 58},       // 232 / 4
        {300, {1000, 100}, {200, 1000}, 20, 160},  // wider than a narrow frame: held by its width
        {300, {0, 0}, {200, 1000}, 20, 160},       // size unknown: held by the width only
        {300, {100, 400}, {10, 10}, 20, 1},        // no room at all: one pixel, never nothing
    };
    for (const auto& c : cases) {
        const int w = fit_width(c.width, c.media, c.frame, c.margin);
        EXPECT_EQ(w, c.fitted) << c.media.width << "x" << c.media.height << " on " << c.frame.width << "x"
                               << c.frame.height;
    }
}

TEST(Planner, ATallMemeIsNarrowedToStayInsideTheFrame) {
    // A real 1:4 portrait picture, its size read as the overlay will read it.
    test::TempDir dir{"tall"};
    // The blank in the name checks that the path reaches the size reader whole.
    const fs::path tall = dir / "tall lol.png";
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=100x400", "-frames:v", "1", tall.string()});
    const EmojiRenderer picture = [](const std::string&, int) -> std::optional<fs::path> { return fs::path("e.png"); };
    struct Case {
        FrameSize frame;
        int meme_w, emoji_w;
    };
    // The frame's shorter side sets the scale, then the height narrows the meme. At 1280x720 the
    // scale is 2/3 and the margin 13, so (720 - 26) / 4 = 173.5 gives 173, rounded down to stay
    // inside. On the vertical frame 1880 / 4 = 470 leaves the 300 alone.
    const Case cases[] = {{{320, 240}, 58, 24},     // 67 wide would be 268 tall
                          {{1280, 720}, 173, 73},   // 200 wide would be 800 tall
                          {{1920, 1080}, 260, 110}, // 300 wide would be 1200 tall
                          {{1080, 1920}, 300, 110}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frame.width) + "x" + std::to_string(c.frame.height));
        const auto plan = plan_overlays({{1.0, 2.0, "kkk"}}, {tall.string()}, true, true, 10.0, 2.2, 3.0, picture,
                                        c.frame);
        ASSERT_EQ(plan.size(), 2u);
        EXPECT_EQ(plan[0].scale_w, c.emoji_w);
        EXPECT_EQ(plan[1].scale_w, c.meme_w);
        // The picture is four times as tall as wide, so this is its height against the room
        // between the margins: 692 against 694 at 1280x720.
        EXPECT_LE(plan[1].scale_w * 4, c.frame.height - 2 * plan[1].margin);
    }
    // Knowing only the scale, the square of the shorter side is the room.
    const auto by_scale = plan_overlays({{1.0, 2.0, "kkk"}}, {tall.string()}, false, true, 10.0, 2.2, 3.0, picture,
                                        240.0 / 1080);
    ASSERT_EQ(by_scale.size(), 1u);
    EXPECT_EQ(by_scale[0].scale_w, 58);
    // A file that cannot be read keeps its width.
    const auto unknown = plan_overlays({{1.0, 2.0, "kkk"}}, {(dir / "gone.png").string()}, false, true, 10.0, 2.2,
                                       3.0, picture, FrameSize{320, 240});
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].scale_w, 67);
}

// The pick is random among the files whose name holds a tag of the emotion, or among all files if
// none does. An empty list gives no value.
TEST(PickMeme, PrefersFilesWhoseNameHoldsATag) {
    EXPECT_FALSE(_pick_meme({}, "funny").has_value());
    struct Case {
        std::vector<std::string> files;
        const char* emotion;
        std::set<std::string> allowed;
    };
    const std::vector<Case> cases = {
        // Lower-cased names: "lol" and "reaction" match LOL_reaction.PNG.
        {{"/m/LOL_reaction.PNG", "/m/cat.gif"}, "funny", {"/m/LOL_reaction.PNG"}},
        {{"/m/LOL_reaction.PNG", "/m/cat.gif"}, "surprised", {"/m/LOL_reaction.PNG"}},
        // Tags match anywhere in the name.
        {{"/m/dinossauro.gif", "/m/nope.mp4", "/m/yay.png"}, "frustrated", {"/m/dinossauro.gif", "/m/nope.mp4"}},
        {{"/m/this_is_fine.gif", "/m/ok.png"}, "error", {"/m/this_is_fine.gif"}},
        // Only the file name counts, not the folder.
        {{"/lol/cat.png", "/x/lolcat.gif"}, "funny", {"/x/lolcat.gif"}},
        // No name holds a tag: any file.
        {{"/m/a.png", "/m/b.gif", "/m/c.mp4"}, "success", {"/m/a.png", "/m/b.gif", "/m/c.mp4"}},
        {{"/m/a.png", "/m/b.gif"}, "neutral", {"/m/a.png", "/m/b.gif"}},
    };
    for (const auto& c : cases) {
        std::set<std::string> seen;
        // Enough draws to see every allowed file: with three files picked evenly, the chance of
        // missing one is 3 * (2/3)^200, far too small to matter. One file outside the allowed set
        // fails the case too.
        for (int i = 0; i < 200; ++i) {
            const auto pick = _pick_meme(c.files, c.emotion);
            ASSERT_TRUE(pick.has_value());
            seen.insert(*pick);
        }
        EXPECT_EQ(seen, c.allowed) << c.emotion << " " << c.files.front();
    }
}

// "confused" and "neutral" are absent from the set, which is what keeps them without overlays. The
// order of the positions matters, as memes take them in turn from the first.
TEST(Constants, StrongEmotionsAndPositions) {
    EXPECT_EQ(STRONG_EMOTIONS,
              (std::set<std::string, std::less<>>{"funny", "surprised", "error", "success", "excited", "frustrated"}));
    EXPECT_EQ(POSITIONS[0], "bottom_right");
    EXPECT_EQ(POSITIONS[1], "top_right");
}

}  // namespace
}  // namespace movelira
