#include "overlays/meme_stage.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "gui_app.hpp"
#include "media/tool_failure.hpp"
#include "overlay_media.hpp"
#include "support/fixtures.hpp"
#include "support/progress_checks.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// On this 320x240 frame a meme is 300 x 240/1080 = 67 pixels wide, 4 from the
// edges: its middle column.
constexpr int kBoxX = 320 - 67 - 4 + 33;

class MemeStage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::ensure_gui_app();
        dir_ = new test::TempDir("memestage");
        test::make_black_video(video(), 8.0);
        fs::create_directories(*dir_ / "memes");
        fs::create_directories(*dir_ / "empty");
        fs::create_directories(*dir_ / "broken");
        test::make_gif(*dir_ / "memes" / "a.gif", "blue", "blue", true);
        test::make_clip(*dir_ / "memes" / "b.mp4", "green", "green");
        std::ofstream(*dir_ / "memes" / "notes.txt") << "not media";
        std::ofstream(*dir_ / "broken" / "bad.gif") << "not a gif";
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path video() { return *dir_ / "in.mp4"; }
    static std::string folder(const std::string& name) { return (*dir_ / name).string(); }

    void SetUp() override {
        input_size_ = fs::file_size(video());
        input_time_ = fs::last_write_time(video());
    }
    void TearDown() override {
        EXPECT_TRUE(test::movelira_temp_files().empty()) << "temporary files left behind";
        EXPECT_EQ(fs::file_size(video()), input_size_) << "the input is only read";
        EXPECT_EQ(fs::last_write_time(video()), input_time_);
    }

    static test::TempDir* dir_;
    std::uintmax_t input_size_ = 0;
    fs::file_time_type input_time_;
};
test::TempDir* MemeStage::dir_ = nullptr;

// Two strong sentences: each gets an emoji, and with a 1-second gap each gets a meme.
const Transcript kTwoStrong = {{1.0, 2.0, "kkkk"}, {5.5, 6.5, "caramba"}};

TEST_F(MemeStage, NothingToPlaceGivesACopyAndZeroCounts) {
    struct Case {
        const char* name;
        Transcript segments;
        bool emojis, memes;
    };
    const std::vector<Case> cases = {{"both switches clear", kTwoStrong, false, false},
                                     {"empty transcript", {}, true, true},
                                     {"neutral sentences only", {{2.0, 3.0, "bom dia"}}, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir out("out");
        std::vector<double> reports;
        const MemeResult r = process_meme_overlay(video(), out / "o.mp4", c.segments, folder("memes"), c.emojis,
                                                  c.memes, 1.0, [&](double p) { reports.push_back(p); });
        EXPECT_EQ(r.emoji_count, 0);
        EXPECT_EQ(r.meme_count, 0);
        EXPECT_EQ(r.total, 0);
        EXPECT_EQ(reports, (std::vector<double>{0.05, 0.12, 0.2}));
        EXPECT_EQ(fs::file_size(out / "o.mp4"), fs::file_size(video()));
    }
}

TEST_F(MemeStage, EmojisAndMemesInThreePasses) {
    test::TempDir out("out");
    std::vector<double> reports;
    const MemeResult r = process_meme_overlay(video(), out / "o.mp4", kTwoStrong, folder("memes"), true, true, 1.0,
                                              [&](double p) { reports.push_back(p); });
    EXPECT_EQ(r.emoji_count, 2);
    EXPECT_EQ(r.meme_count, 2);
    EXPECT_EQ(r.total, 4);
    // The image pass with both emojis, then one pass per meme (GIF or clip).
    EXPECT_TRUE(test::reports_hold_in_order(reports, {0.05, 0.12, 0.2, 0.2 + 0.8 / 3, 0.2 + 1.6 / 3, 1.0}));
    EXPECT_NEAR(test::media_duration(out / "o.mp4", "v:0"), 8.0, 0.05);
    // The first meme sits at the bottom right during 1.0-4.0 and nowhere before.
    const auto seen = test::colours_at(out / "o.mp4", {0.5, 2.0}, kBoxX, {240 - 4 - 5});
    EXPECT_EQ(seen[0][0], "black");
    EXPECT_NE(seen[1][0], "black");
}

TEST_F(MemeStage, MemesNeedTheSwitchAndAFolderWithMedia) {
    struct Case {
        const char* name;
        std::optional<std::string> folder;
        bool memes;
    };
    const std::vector<Case> cases = {{"memes off", folder("memes"), false},
                                     {"no folder", std::nullopt, true},
                                     {"empty text", std::string(), true},
                                     {"empty folder", folder("empty"), true},
                                     {"missing folder", folder("missing"), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir out("out");
        const MemeResult r = process_meme_overlay(video(), out / "o.mp4", kTwoStrong, c.folder, true, c.memes, 1.0);
        EXPECT_EQ(r.emoji_count, 2);
        EXPECT_EQ(r.meme_count, 0);
        EXPECT_EQ(r.total, 2);
        EXPECT_TRUE(fs::exists(out / "o.mp4"));
    }
}

TEST_F(MemeStage, FailedPassLeavesNothingAndRaises) {
    test::TempDir out("out");
    std::vector<double> reports;
    EXPECT_THROW(process_meme_overlay(video(), out / "o.mp4", kTwoStrong, folder("broken"), true, true, 1.0,
                                      [&](double p) { reports.push_back(p); }),
                 ToolFailure);
    EXPECT_FALSE(fs::exists(out / "o.mp4"));
    // 0.05, 0.12, 0.2 and the image pass of three; nothing past it.
    EXPECT_TRUE(test::reports_hold_in_order(reports, {0.05, 0.12, 0.2, 0.2 + 0.8 / 3}));
    EXPECT_NEAR(reports.back(), 0.2 + 0.8 / 3, 1e-9);
    EXPECT_TRUE(fs::exists(*dir_ / "broken" / "bad.gif"));
}

TEST_F(MemeStage, MissingInputRaisesBeforeAnything) {
    test::TempDir out("out");
    std::vector<double> reports;
    EXPECT_THROW(process_meme_overlay(*dir_ / "nope.mp4", out / "o.mp4", kTwoStrong, folder("memes"), true, true, 1.0,
                                      [&](double p) { reports.push_back(p); }),
                 fs::filesystem_error);
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace movelira
