/*
 * Runs the pipeline with the memes stage switched on and checks what it placed, what it warned
 * about and what the finished video shows. The suite builds one black input and a few meme folders
 * once, and the tests share them while writing their output to temporary folders of their own.
 * Tests go through one helper that turns its arguments into a pipeline request, then compare the
 * returned counts with the pixels, length or bytes of the written file. Around each test the
 * fixture also checks that the shared input is unchanged and that no temporary files remain.
 */
#include "overlays/meme_stage.hpp"
#include "pipeline/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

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

// The input and the meme folders are made once for the whole suite, so a test must not change
// them: a file planted in one of them would be seen by the tests that run after it.
class MemeStage : public ::testing::Test {
protected:
    // The GUI application comes first because painting text with Qt needs it. dir_ is set before
    // the media are made because video() and the folder paths are built from it, and the
    // subfolders come before their files because opening a stream for writing creates no parent
    // folders.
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

    // Taken afresh before each test and compared in TearDown. The time catches a rewrite that
    // happens to leave the size the same.
    void SetUp() override {
        input_size_ = fs::file_size(video());
        input_time_ = fs::last_write_time(video());
    }
    void TearDown() override {
        EXPECT_TRUE(test::movelira_temp_files().empty()) << "temporary files left behind";
        EXPECT_EQ(fs::file_size(video()), input_size_) << "the input is only read";
        EXPECT_EQ(fs::last_write_time(video()), input_time_);
    }

    // Static because gtest builds a new fixture object for each test while the media must outlive
    // them all; the two values below belong to a single test.
    static test::TempDir* dir_;
    std::uintmax_t input_size_ = 0;
    fs::file_time_type input_time_;
};
test::TempDir* MemeStage::dir_ = nullptr;

// The memes stage alone in a real run, on a transcript handed in: its
// overlays drawn by the one render.
MemeResult place(const fs::path& video, const fs::path& out, const Transcript& segments,
                 const std::optional<std::string>& folder, bool emojis, bool memes, double gap,
                 const ProgressCallback& progress = {}) {
    // The dereference at the end relies on the run having filled memes, which is what do_memes
    // asks for. When the run throws, the exception passes straight through to the test and there
    // is no MemeResult.
    PipelineRequest r = test::stage_request(video, out);
    r.do_memes = true;
    r.transcript = segments;
    // Filled by position: emojis comes before memes, and swapping the two bools would still
    // compile.
    r.meme_options = MemeOptions{folder, emojis, memes, gap, std::nullopt};
    r.progress_cb = progress;
    return *run_pipeline(r).memes;
}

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
        // A new folder for each case, so an o.mp4 left by the previous case cannot satisfy the
        // comparison below.
        test::TempDir out("out");
        std::vector<double> reports;
        const MemeResult r = place(video(), out / "o.mp4", c.segments, folder("memes"), c.emojis,
                                                  c.memes, 1.0, [&](double p) { reports.push_back(p); });
        EXPECT_EQ(r.emoji_count, 0);
        EXPECT_EQ(r.meme_count, 0);
        EXPECT_EQ(r.total, 0);
        EXPECT_TRUE(test::reports_hold_in_order(reports, {1.0}));
        // Comparing bytes is stricter than comparing lengths: a new encode of the same pictures
        // would fail here.
        EXPECT_EQ(test::read_file(out / "o.mp4"), test::read_file(video())) << "the input as it was";
    }
}

TEST_F(MemeStage, EmojisAndMemesInOneRender) {
    test::TempDir out("out");
    std::vector<double> reports;
    const MemeResult r = place(video(), out / "o.mp4", kTwoStrong, folder("memes"), true, true, 1.0,
                                              [&](double p) { reports.push_back(p); });
    // Two sentences with two kinds of overlay each make 4. The sentences start 4.5 seconds apart,
    // well beyond the gap of 1.0.
    EXPECT_EQ(r.emoji_count, 2);
    EXPECT_EQ(r.meme_count, 2);
    EXPECT_EQ(r.total, 4);
    // Both emojis and both memes drawn in one render.
    EXPECT_TRUE(test::reports_hold_in_order(reports, {1.0}));
    // The second meme stays until the video ends, so this also shows that an overlay does not
    // stretch it. The tolerance is little more than one frame, which lasts 0.04 seconds at 25 fps.
    EXPECT_NEAR(test::media_duration(out / "o.mp4", "v:0"), 8.0, 0.05);
    // The first meme sits at the bottom right during 1.0-4.0 and nowhere before.
    const auto seen = test::colours_at(out / "o.mp4", {0.5, 2.0}, kBoxX, {240 - 4 - 5});
    // seen[0] is the moment 0.5 and seen[1] the moment 2.0, both at row 231, just above the meme's
    // lower edge. The folder holds a blue GIF and a green clip, so the check accepts either one.
    EXPECT_EQ(seen[0][0], "black");
    EXPECT_NE(seen[1][0], "black");
}

// Emojis stay switched on throughout, so the count of 2 shows that having no memes to place does
// not stop them.
TEST_F(MemeStage, MemesNeedTheSwitchAndAFolderWithMedia) {
    struct Case {
        const char* name;
        std::optional<std::string> folder;
        bool memes;
    };
    // The folder "empty" exists without contents, while "missing" is never created by the suite
    // set-up.
    const std::vector<Case> cases = {{"memes off", folder("memes"), false},
                                     {"no folder", std::nullopt, true},
                                     {"empty text", std::string(), true},
                                     {"empty folder", folder("empty"), true},
                                     {"missing folder", folder("missing"), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir out("out");
        const MemeResult r = place(video(), out / "o.mp4", kTwoStrong, c.folder, true, c.memes, 1.0);
        EXPECT_EQ(r.emoji_count, 2);
        EXPECT_EQ(r.meme_count, 0);
        EXPECT_EQ(r.total, 2);
        EXPECT_TRUE(fs::exists(out / "o.mp4"));
    }
}

TEST_F(MemeStage, FailedPassLeavesNothingAndRaises) {
    // An input without sound fails every pass.
    test::TempDir out("out");
    test::make_black_video(out / "mudo.mp4", 8.0, false);
    std::vector<double> reports;
    EXPECT_THROW(place(out / "mudo.mp4", out / "o.mp4", kTwoStrong, folder("memes"), true, true, 1.0,
                                      [&](double p) { reports.push_back(p); }),
                 StageFailure);
    EXPECT_FALSE(fs::exists(out / "o.mp4"));
    // An empty list counts as sorted, so the run may fail before its first report; reports that
    // were made must not go backwards.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
}

TEST_F(MemeStage, ContentsThatAreNotMediaAreLeftOutWithOneWarning) {
    test::TempDir out("out");
    const MemeResult r = place(video(), out / "o.mp4", kTwoStrong, folder("broken"), true, true, 1.0);
    EXPECT_EQ(r.meme_count, 0);
    EXPECT_EQ(r.emoji_count, 2);
    // The quotes are part of the searched text, so the warning has to give the file's exact name.
    // It is the folder's sole entry, which is why no meme is placed.
    EXPECT_NE(r.warning.find("\"bad.gif\""), std::string::npos) << r.warning;
    EXPECT_EQ(r.warning.find('\n'), std::string::npos) << "one line";
    EXPECT_TRUE(fs::exists(*dir_ / "broken" / "bad.gif")) << "the user's file stays";
}

// Meme folders holding one real green picture beside something hostile: every
// run succeeds, inserts only the real picture and never shows a pixel of the
// magenta video kept outside the folder.
TEST_F(MemeStage, HostileMemeFoldersNeverFailTheRunNorReachOutside) {
    test::TempDir work("hostil");
    const fs::path secret = work / "fora" / "segredo.mp4";
    fs::create_directories(secret.parent_path());
    test::make_clip(secret, "magenta", "magenta");
    const fs::path green = work / "verde.png";
    test::make_picture(green, "green");
    auto text = [](const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; };
    // The playlist names the magenta clip by its path, so a reader that followed it would leave
    // the meme folder and bring that clip into the picture.
    const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + secret.string() + "\n#EXT-X-ENDLIST\n";

    struct Case {
        std::string name;
        std::string folder;  // relative to the work folder
        // Called once the case's folder exists, with that folder's path. The lambdas hold
        // references to text, playlist and green, so those must outlive the list.
        std::function<void(const fs::path&)> plant;
        std::string skipped;  // the name the warning must give; empty: nothing is left out
    };
    const std::vector<Case> cases = {
        {"playlist named .mp4", "m1", [&](const fs::path& d) { text(d / "lista.mp4", playlist); }, "lista.mp4"},
        {"percent sequence in a name", "m2", [&](const fs::path& d) { fs::copy_file(green, d / "funny 100%done.png"); }, ""},
        {"zero bytes", "m3", [&](const fs::path& d) { text(d / "vazio.png", ""); }, "vazio.png"},
        {"text named .png", "m4", [&](const fs::path& d) { text(d / "texto.png", "isto não é imagem\n"); }, "texto.png"},
        {"dangling link", "m5", [&](const fs::path& d) { fs::create_symlink(d / "sumiu.gif", d / "quebrado.gif"); }, "quebrado.gif"},
        {"folder named x.png", "m6", [&](const fs::path& d) { fs::create_directory(d / "x.png"); }, "x.png"},
        {"colon in the relative folder name", "memes:fav", [&](const fs::path& d) { text(d / "lista.mp4", playlist); }, "lista.mp4"},
    };
    // The folders are handed over as relative names, so the working directory must be their
    // parent. An absolute path would put a slash ahead of "memes:fav", and the colon would no
    // longer follow what looks like a protocol name.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(work.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(work / c.folder);
        // With nothing to skip, no real.png is added: the planted picture is then the only one,
        // and green on screen proves that the file with the percent sign was itself read.
        if (!c.skipped.empty()) fs::copy_file(green, work / c.folder / "real.png");
        c.plant(work / c.folder);
        // c is a reference into the vector, so its distance from the start is the case's index,
        // giving o_0.mp4 to o_6.mp4. With a copy of the element the subtraction would be
        // meaningless.
        const fs::path result = work / ("o_" + std::to_string(&c - cases.data()) + ".mp4");
        MemeResult r;
        ASSERT_NO_THROW(r = place(video(), result, kTwoStrong, c.folder, false, true, 1.0));
        // One usable picture serves both sentences, so the same file is placed twice.
        EXPECT_EQ(r.meme_count, 2);
        if (c.skipped.empty()) {
            EXPECT_TRUE(r.warning.empty()) << r.warning;
        } else {
            EXPECT_NE(r.warning.find("\"" + c.skipped + "\""), std::string::npos) << r.warning;
        }
        // Both memes, at the bottom right during 1-4 s and the top right during 5.5-8 s, are the green picture.
        const auto seen = test::colours_at(result, {2.0, 7.0}, kBoxX, {240 - 20 - 10, 20 + 10});
        // The first index is the moment and the second the row: 2.0 s at row 210, then 7.0 s at
        // row 30.
        EXPECT_EQ(seen[0][0], "green");
        EXPECT_EQ(seen[1][1], "green");
    }
    fs::current_path(old_cwd);
}

// A missing input is a RequestError, not the StageFailure of a pass that broke, and it comes
// before the first progress report.
TEST_F(MemeStage, MissingInputRaisesBeforeAnything) {
    test::TempDir out("out");
    std::vector<double> reports;
    EXPECT_THROW(place(*dir_ / "nope.mp4", out / "o.mp4", kTwoStrong, folder("memes"), true, true, 1.0,
                                      [&](double p) { reports.push_back(p); }),
                 RequestError);
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace movelira
