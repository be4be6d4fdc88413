// The motion graphics stage run for real, with a transcript handed in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "captions/motion.hpp"
#include "captions/subtitle_path.hpp"
#include "helpers.hpp"
#include "media/tool_failure.hpp"
#include "support/fixtures.hpp"
#include "support/progress_checks.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// Stands in for the transcription: fixed segments, reporting as it does.
Transcriber fixed(const Transcript& segments) {
    return [segments](const fs::path& video, const std::string&, const ProgressCallback& cb) {
        EXPECT_TRUE(fs::exists(video));
        for (double p : {0.05, 0.2, 0.8, 1.0}) report(cb, p);
        return segments;
    };
}

// The stage's milestones in order, with the encode's live reports between them.
void expect_fractions(const std::vector<double>& got, const std::vector<double>& want) {
    EXPECT_TRUE(test::reports_hold_in_order(got, want));
    ASSERT_FALSE(got.empty());
    EXPECT_NEAR(got.back(), want.back(), 1e-9) << "nothing past the last milestone";
}

class MotionStage : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensure_gui_app();
        before_ = test::movelira_temp_files();
    }
    void expect_no_temp_files_left() { EXPECT_EQ(test::movelira_temp_files(), before_); }

    test::TempDir dir_{"motion"};
    std::vector<fs::path> before_;
};

TEST_F(MotionStage, BurnsCaptionsWritesTheSubtitleFileAndCleansUp) {
    const auto input = dir_ / "in.mp4", output = dir_ / "out.mp4";
    test::make_flat_video(input, 4.0, 320, 240);
    std::vector<double> fractions;
    const Transcript speech = {{1.0, 2.0, "Primeira fala"}, {2.5, 3.5, "segunda: 100% \\ it's"}};
    const MotionResult r = render_motion_graphics(input, output, MotionOptions{}, [&](double p) { fractions.push_back(p); },
                                                  fixed(speech));

    expect_fractions(fractions, {0.02, 0.0432, 0.1128, 0.3912, 0.484, 0.513, 0.542, 0.6, 1.0});
    expect_no_temp_files_left();
    EXPECT_EQ(r.segments, 2);
    EXPECT_EQ(r.style, "Legendas Clássicas");
    EXPECT_EQ(r.srt_path, dir_ / "out.srt");
    ASSERT_EQ(r.segment_data.size(), 2u);
    EXPECT_DOUBLE_EQ(r.segment_data[0].start, 1.0);
    EXPECT_EQ(test::read_file(dir_ / "out.srt"),
              "1\n00:00:01,000 --> 00:00:02,000\nPrimeira fala\n\n2\n00:00:02,500 --> 00:00:03,500\n"
              "segunda: 100% \\ it's\n");

    EXPECT_NEAR(test::media_duration(output), 4.0, 0.1);
    const std::string streams = test::media_streams(output);
    EXPECT_NE(streams.find("Video: h264"), std::string::npos);
    EXPECT_NE(streams.find("Audio: aac"), std::string::npos);

    const auto blank = test::frame_at(output, 0.5, 320, 240);
    EXPECT_GT(test::changed_pixels(test::frame_at(output, 1.5, 320, 240), blank, 150, 240), 100);
    EXPECT_GT(test::changed_pixels(test::frame_at(output, 3.0, 320, 240), blank, 150, 240), 100);
}

TEST_F(MotionStage, TitleCardPutsEverythingOnTheOutputTimeline) {
    const auto input = dir_ / "in.mp4", output = dir_ / "out.mp4";
    test::make_flat_video(input, 5.0, 320, 240);
    MotionOptions options;
    options.add_title_card = true;
    options.title_text = "Aula";
    options.style_name = "Estilo que não existe";
    Transcript speech = {{1.0, 2.0, "Olá você"}};
    speech[0].words = {{"Olá", 1.0, 1.4}, {"você", 1.5, 2.0}};
    const MotionResult r = render_motion_graphics(input, output, options, {}, fixed(speech));

    expect_no_temp_files_left();
    EXPECT_EQ(r.style, "Estilo que não existe");
    EXPECT_NEAR(test::media_duration(output), 8.0, 0.15);
    ASSERT_EQ(r.segment_data.size(), 1u);
    EXPECT_DOUBLE_EQ(r.segment_data[0].start, 4.0);
    EXPECT_DOUBLE_EQ(r.segment_data[0].end, 5.0);
    EXPECT_EQ(test::read_file(r.srt_path), "1\n00:00:04,000 --> 00:00:05,000\nOlá você\n");
    ASSERT_EQ(r.segment_data[0].words.size(), 2u);
    EXPECT_DOUBLE_EQ(r.segment_data[0].words[1].start, 4.5);
    EXPECT_EQ(r.vtt_path, dir_ / "out.vtt");
    EXPECT_EQ(test::read_file(r.vtt_path), "WEBVTT\n\n1\n00:00:04.000 --> 00:00:05.000\nOlá <00:00:04.500>você\n");

    // The card covers the first 3 s; the caption belongs to 4.0-5.0 s.
    const auto card = test::frame_at(output, 1.5, 320, 240);
    const auto plain = test::frame_at(output, 6.0, 320, 240);
    const auto caption = test::frame_at(output, 4.5, 320, 240);
    EXPECT_EQ(test::bright_pixels(card, 150, 240), 0);
    EXPECT_GT(test::bright_pixels(test::frame_at(output, 1.5, 320, 240), 0, 150), 50);  // the title
    EXPECT_EQ(test::bright_pixels(plain, 150, 240), 0);
    // A 320x240 frame draws the caption at 240/1080 of its 1080p size: small,
    // so it shows as a change from the plain picture more than as white.
    EXPECT_GT(test::changed_pixels(caption, plain, 150, 240), 20);
    // After the card the input's picture is intact (the join decodes cleanly).
    EXPECT_EQ(test::changed_pixels(plain, test::frame_at(input, 3.0, 320, 240), 0, 240), 0);
}

TEST_F(MotionStage, SubtitleFormatChoosesTheFilesWritten) {
    const auto input = dir_ / "in.mp4";
    test::make_flat_video(input, 1.0, 160, 120);
    struct Case {
        const char* format;
        bool srt, vtt;
    };
    for (const Case c : {Case{"srt", true, false}, Case{"vtt", false, true}, Case{"both", true, true}}) {
        SCOPED_TRACE(c.format);
        const auto output = dir_ / (std::string(c.format) + ".mp4");
        MotionOptions options;
        options.subtitle_format = c.format;
        const MotionResult r = render_motion_graphics(input, output, options, {}, fixed({{0.2, 0.8, "Oi"}}));
        EXPECT_EQ(fs::exists(dir_ / (std::string(c.format) + ".srt")), c.srt);
        EXPECT_EQ(fs::exists(dir_ / (std::string(c.format) + ".vtt")), c.vtt);
        EXPECT_EQ(r.srt_path.empty(), !c.srt);
        EXPECT_EQ(r.vtt_path.empty(), !c.vtt);
    }
    expect_no_temp_files_left();

    MotionOptions bad;
    bad.subtitle_format = "ass";
    try {
        render_motion_graphics(input, dir_ / "bad.mp4", bad, {}, fixed({{0.2, 0.8, "Oi"}}));
        ADD_FAILURE() << "an unknown subtitle format is refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Formato de legenda desconhecido"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir_ / "bad.mp4"));
    expect_no_temp_files_left();
}

TEST_F(MotionStage, TitleCardInFrontOfAnotherCodecKeepsTheWholeVideo) {
    // An MPEG-4 Part 2 picture cannot follow the H.264 card clip by stream copy.
    const auto input = dir_ / "in.mp4", output = dir_ / "out.mp4";
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=0x204060:s=160x120:r=25:d=4", "-f", "lavfi", "-i", "sine=d=4",
                  "-c:v", "mpeg4", "-q:v", "2", "-c:a", "aac", input.string()});
    MotionOptions options;
    options.add_title_card = true;
    options.title_text = "T";
    render_motion_graphics(input, output, options, {}, fixed({{0.5, 1.0, "oi"}}));
    expect_no_temp_files_left();
    EXPECT_NEAR(test::media_duration(output, "v:0"), 7.0, 0.15);
    const auto after_card = test::frame_at(output, 6.0, 160, 120);
    EXPECT_LT(test::changed_pixels(after_card, test::frame_at(input, 3.0, 160, 120), 0, 120), 20);
}

TEST_F(MotionStage, JoinWorksWithAnApostropheInTheTemporaryFolder) {
    const auto input = dir_ / "in.mp4", output = dir_ / "out.mp4";
    test::make_flat_video(input, 3.5, 160, 120);
    const fs::path odd_tmp = dir_ / "it's tmp";
    fs::create_directories(odd_tmp);
    const std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", odd_tmp.c_str(), 1);
    MotionOptions options;
    options.add_title_card = true;
    options.title_text = "T";
    EXPECT_NO_THROW(render_motion_graphics(input, output, options, {}, fixed({{0.5, 1.0, "oi"}})));
    ::setenv("TMPDIR", saved.c_str(), 1);
    EXPECT_NEAR(test::media_duration(output), 6.5, 0.15);
    EXPECT_TRUE(fs::is_empty(odd_tmp));
}

TEST_F(MotionStage, SwitchOnWithEmptyTitleMakesNoCard) {
    const auto input = dir_ / "in.mp4", output = dir_ / "out.mp4";
    test::make_flat_video(input, 2.0, 160, 120);
    MotionOptions options;
    options.add_title_card = true;
    options.keywords_only = true;  // nothing qualifies: the chain is "null"
    const MotionResult r = render_motion_graphics(input, output, options, {}, fixed({{1.0, 1.5, "e aí"}}));
    EXPECT_NEAR(test::media_duration(output), 2.0, 0.1);
    EXPECT_DOUBLE_EQ(r.segment_data[0].start, 1.0);
    expect_no_temp_files_left();
}

TEST_F(MotionStage, EmptyTranscriptStopsWithoutLeavingFiles) {
    const auto input = dir_ / "in.mp4", output = dir_ / "out.mp4";
    test::make_flat_video(input, 1.0, 160, 120);
    std::vector<double> fractions;
    try {
        render_motion_graphics(input, output, MotionOptions{}, [&](double p) { fractions.push_back(p); }, fixed({}));
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Nenhuma fala detectada no vídeo.");
    }
    expect_fractions(fractions, {0.02, 0.0432, 0.1128, 0.3912, 0.484});
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(dir_ / "out.srt"));
    expect_no_temp_files_left();
}

TEST_F(MotionStage, FailedTextPassLeavesNoTemporaryOrSubtitleFile) {
    const auto input = dir_ / "silent.mp4", output = dir_ / "out.mp4";
    test::make_flat_video(input, 1.0, 160, 120, /*with_audio=*/false);  // "-map 0:a" finds nothing
    EXPECT_THROW(render_motion_graphics(input, output, MotionOptions{}, {}, fixed({{0.0, 0.5, "oi"}})), ToolFailure);
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(dir_ / "out.srt"));
    EXPECT_FALSE(fs::exists(dir_ / "out.vtt"));
    expect_no_temp_files_left();
}

TEST(SubtitlePath, OnlyTheFilesExtensionChanges) {
    EXPECT_EQ(subtitle_path_for("/w/_pipeline_tmp/step3_motion.mp4"), fs::path("/w/_pipeline_tmp/step3_motion.srt"));
    EXPECT_EQ(subtitle_path_for("/w/a.mp4.d/b.mp4"), fs::path("/w/a.mp4.d/b.srt"));  // only the file's extension
    EXPECT_EQ(subtitle_path_for("/w/b.MP4"), fs::path("/w/b.srt"));
    EXPECT_EQ(subtitle_path_for("/w/b.mkv"), fs::path("/w/b.srt"));
    EXPECT_EQ(subtitle_path_for("/w/b.srt"), fs::path("/w/b.srt.srt"));  // never the video's own path
    EXPECT_EQ(subtitle_path_for("/w/b"), fs::path("/w/b.srt"));
}

}  // namespace
}  // namespace movelira
