// The captions of a run with only the motion stage on, through the real
// pipeline and the real ffmpeg, with a transcript handed in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "captions/motion.hpp"
#include "captions/subtitle_path.hpp"
#include "helpers.hpp"
#include "pipeline/pipeline.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// Each test gets its own folder and a record of the temporary files present at its start. run()
// sets output_, and expect_no_temp_files_left() looks in that file's folder, so the check belongs
// after a run.
class MotionRun : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensure_gui_app();
        // Members are constructed before SetUp, so anything dir_ created already exists when this
        // list is taken and does not count as a leftover.
        before_ = test::movelira_temp_files();
    }
    void expect_no_temp_files_left() {
        EXPECT_EQ(test::movelira_temp_files(), before_);
        for (const auto& e : fs::directory_iterator(output_.parent_path()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".movelira-")) << "working folder left: " << e.path();
    }

    // Turns off the silence and equaliser stages, so changes in timing or picture come from the
    // motion stage. Exceptions pass through to the caller, which the refusal tests rely on.
    PipelineResults run(const fs::path& input, const MotionOptions& options, const Transcript& transcript,
                        const std::string& name = "out.mp4") {
        // Stored before the pipeline starts, so a test can still check the output path and its
        // folder after a throw.
        output_ = dir_ / "saida" / name;
        fs::create_directories(output_.parent_path());
        PipelineRequest request;
        request.video_path = input;
        request.output_path = output_;
        request.do_silence = false;
        request.do_eq = false;
        request.do_motion = true;
        request.motion_options = options;
        request.transcript = transcript;
        return run_pipeline(request);
    }

    test::TempDir dir_{"motion"};
    fs::path output_;
    std::vector<fs::path> before_;
};

TEST_F(MotionRun, DrawsCaptionsInTheirTimeAndWritesTheSubtitleFiles) {
    const auto input = dir_ / "in.mp4";
    test::make_flat_video(input, 4.0, 320, 240);
    // The second line holds a colon, percent sign, backslash and apostrophe, characters that
    // filter or script syntax may treat specially. The SRT text expected below carries them
    // unchanged.
    const Transcript speech = {{1.0, 2.0, "Primeira fala"}, {2.5, 3.5, "segunda: 100% \\ it's"}};
    const PipelineResults r = run(input, MotionOptions{}, speech);

    // An assertion and not an expectation, because the lines below dereference the optional
    // result.
    ASSERT_TRUE(r.motion);
    EXPECT_EQ(r.motion->segments, 2);
    EXPECT_EQ(r.motion->style, "Legendas Clássicas");
    EXPECT_EQ(r.motion->srt_path, dir_ / "saida" / "out.srt");
    EXPECT_TRUE(r.motion->ass_path.empty()) << "the styled track only when asked for";
    EXPECT_EQ(test::read_file(r.motion->srt_path),
              "1\n00:00:01,000 --> 00:00:02,000\nPrimeira fala\n\n2\n00:00:02,500 --> 00:00:03,500\n"
              "segunda: 100% \\ it's\n");
    expect_no_temp_files_left();

    EXPECT_NEAR(test::media_duration(output_), 4.0, 0.1);
    const std::string streams = test::media_streams(output_);
    EXPECT_NE(streams.find("Video: h264"), std::string::npos);
    EXPECT_NE(streams.find("Audio: aac"), std::string::npos);

    // At 0.5 s no caption has started, so this frame serves as the background. The others fall
    // inside the first cue (1.5), in the gap from 2.0 to 2.5 (2.25), and inside the second cue
    // (3.0).
    const auto blank = test::frame_at(output_, 0.5, 320, 240);
    EXPECT_GT(test::changed_pixels(test::frame_at(output_, 1.5, 320, 240), blank, 150, 240), 100);
    EXPECT_EQ(test::changed_pixels(test::frame_at(output_, 2.25, 320, 240), blank, 0, 240), 0) << "between captions";
    EXPECT_GT(test::changed_pixels(test::frame_at(output_, 3.0, 320, 240), blank, 150, 240), 100);
}

TEST_F(MotionRun, TitleCardPutsEverythingOnTheOutputTimeline) {
    const auto input = dir_ / "in.mp4";
    test::make_flat_video(input, 5.0, 320, 240);
    MotionOptions options;
    options.add_title_card = true;
    options.title_text = "Aula";
    options.subtitle_format = "both";
    // These times are on the input's timeline. The card adds 3 s in front, so the cue moves from
    // 1.0-2.0 to 4.0-5.0 and the second word from 1.5 to 4.5.
    Transcript speech = {{1.0, 2.0, "Olá você"}};
    // Word times show up in the VTT as an inline tag before the second word; the first starts with
    // the cue and gets none.
    speech[0].words = {{"Olá", 1.0, 1.4}, {"você", 1.5, 2.0}};
    const PipelineResults r = run(input, options, speech);

    expect_no_temp_files_left();
    ASSERT_TRUE(r.motion);
    EXPECT_EQ(r.motion->style, "Legendas Clássicas");
    // The 5 s input plus the 3 s card, with some slack for frame and audio packet boundaries.
    EXPECT_NEAR(test::media_duration(output_), 8.0, 0.15);
    ASSERT_EQ(r.motion->segment_data.size(), 1u);
    EXPECT_DOUBLE_EQ(r.motion->segment_data[0].start, 4.0);
    EXPECT_EQ(test::read_file(r.motion->srt_path), "1\n00:00:04,000 --> 00:00:05,000\nOlá você\n");
    EXPECT_EQ(test::read_file(r.motion->vtt_path),
              "WEBVTT\n\n1\n00:00:04.000 --> 00:00:05.000\nOlá <00:00:04.500>você\n");

    // The card covers the first 3 s; the caption belongs to 4.0-5.0 s.
    const auto card = test::frame_at(output_, 1.5, 320, 240);
    // One second after the caption ends, and the same moment as 3.0 s of the input, which is why
    // this frame is also compared with the source below.
    const auto plain = test::frame_at(output_, 6.0, 320, 240);
    const auto caption = test::frame_at(output_, 4.5, 320, 240);
    // The lower rows must stay dark while the card shows, so neither a caption nor the title may
    // appear there.
    EXPECT_EQ(test::bright_pixels(card, 150, 240), 0);
    EXPECT_GT(test::bright_pixels(card, 0, 150), 50);  // the title
    EXPECT_EQ(test::bright_pixels(plain, 150, 240), 0);
    EXPECT_GT(test::changed_pixels(caption, plain, 150, 240), 20);
    // After the card the input's picture is intact.
    EXPECT_EQ(test::changed_pixels(plain, test::frame_at(input, 3.0, 320, 240), 0, 240), 0);
}

TEST_F(MotionRun, SubtitleFormatChoosesTheFilesWritten) {
    const auto input = dir_ / "in.mp4";
    test::make_flat_video(input, 1.0, 160, 120);
    // Expected files for each format. "both" means SRT and VTT and leaves out the styled track,
    // which has to be asked for by its own name.
    struct Case {
        const char* format;
        bool srt, vtt, ass;
    };
    for (const Case c : {Case{"srt", true, false, false}, Case{"vtt", false, true, false},
                         Case{"both", true, true, false}, Case{"ass", false, false, true}}) {
        SCOPED_TRACE(c.format);
        MotionOptions options;
        options.subtitle_format = c.format;
        // A separate stem for each format keeps the files of an earlier pass from affecting the
        // existence checks of a later one.
        const std::string stem = c.format;
        const PipelineResults r = run(input, options, {{0.2, 0.8, "Oi"}}, stem + ".mp4");
        EXPECT_EQ(fs::exists(dir_ / "saida" / (stem + ".srt")), c.srt);
        EXPECT_EQ(fs::exists(dir_ / "saida" / (stem + ".vtt")), c.vtt);
        EXPECT_EQ(fs::exists(dir_ / "saida" / (stem + ".ass")), c.ass);
        EXPECT_EQ(r.motion->ass_path.empty(), !c.ass);
        if (c.ass) {
            EXPECT_TRUE(test::read_file(r.motion->ass_path).starts_with("[Script Info]"));
        }
    }
    expect_no_temp_files_left();

    MotionOptions bad;
    bad.subtitle_format = "sub";
    try {
        run(input, bad, {{0.2, 0.8, "Oi"}}, "bad.mp4");
        // Reached only if run() returns normally. It records the failure without leaving the test,
        // so the check for a leftover output still runs.
        ADD_FAILURE() << "an unknown subtitle format is refused";
    } catch (const std::exception& e) {
        // The message has to name the command-line option, so the user can tell which setting was
        // refused.
        EXPECT_NE(std::string(e.what()).find("--subtitle-format"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir_ / "saida" / "bad.mp4"));
}

TEST_F(MotionRun, TitleCardInFrontOfAnotherCodecKeepsTheWholeVideo) {
    const auto input = dir_ / "in.mp4";
    // The probe tests expect stream copy to be refused for mpeg4, so this input covers a card
    // placed before video that cannot simply be joined to it.
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=0x204060:s=160x120:r=25:d=4", "-f", "lavfi", "-i", "sine=d=4",
                  "-c:v", "mpeg4", "-q:v", "2", "-c:a", "aac", input.string()});
    MotionOptions options;
    options.add_title_card = true;
    options.title_text = "T";
    run(input, options, {{0.5, 1.0, "oi"}});
    expect_no_temp_files_left();
    // Measures the first video stream by itself, 4 s plus the 3 s card, so a full-length audio
    // track cannot hide a picture that was cut short.
    EXPECT_NEAR(test::media_duration(output_, "v:0"), 7.0, 0.15);
    const auto after_card = test::frame_at(output_, 6.0, 160, 120);
    // Output time 6.0 is input time 3.0 behind the card. A few differing pixels are allowed, as
    // lossy encoding need not reproduce the source exactly.
    EXPECT_LT(test::changed_pixels(after_card, test::frame_at(input, 3.0, 160, 120), 0, 120), 20);
}

TEST_F(MotionRun, QuotesAndColonsInTheFoldersReachTheCaptionFilter) {
    // The apostrophe and colon are syntax in ffmpeg filter arguments, so a path containing them
    // breaks a graph unless it is escaped.
    const fs::path odd = dir_ / "it's: tmp";
    fs::create_directories(odd);
    const auto input = odd / "in.mp4";
    test::make_flat_video(input, 2.0, 320, 240);
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable. TMPDIR then points to the odd folder, so temporary paths under it contain
    // these characters too.
    const std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", odd.c_str(), 1);
    MotionOptions options;
    options.add_title_card = true;
    options.title_text = "T";
    output_ = odd / "saída d'it: x.mp4";
    // Built by hand because run() puts its output under dir_, while this test needs the output
    // name and folder to be odd as well.
    PipelineRequest request;
    request.video_path = input;
    request.output_path = output_;
    request.do_silence = request.do_eq = false;
    request.do_motion = true;
    request.motion_options = options;
    request.transcript = Transcript{{0.5, 1.5, "Olá, mundo"}};
    // Catches a throw at this point, so the line that restores TMPDIR still runs and later tests
    // are unaffected.
    EXPECT_NO_THROW(run_pipeline(request));
    ::setenv("TMPDIR", saved.c_str(), 1);
    EXPECT_NEAR(test::media_duration(output_), 5.0, 0.15);
    // The card moves the cue from 0.5-1.5 to 3.5-4.5, so 4.8 is past the caption and 4.0 is in its
    // middle.
    const auto blank = test::frame_at(output_, 4.8, 320, 240);
    EXPECT_GT(test::changed_pixels(test::frame_at(output_, 4.0, 320, 240), blank, 120, 240), 50);
}

TEST_F(MotionRun, KeywordsWithNothingToShowLeaveThePictureAndNoCardWithoutTitle) {
    const auto input = dir_ / "in.mp4";
    test::make_flat_video(input, 2.0, 160, 120);
    MotionOptions options;
    // No title text is set, so the request for a card has no effect: the duration stays 2.0
    // instead of 5.0 and the cue keeps its start at 1.0 instead of 4.0.
    options.add_title_card = true;
    options.keywords_only = true;  // nothing qualifies
    const PipelineResults r = run(input, options, {{1.0, 1.5, "e aí"}});
    EXPECT_NEAR(test::media_duration(output_), 2.0, 0.1);
    EXPECT_DOUBLE_EQ(r.motion->segment_data[0].start, 1.0);
    EXPECT_LT(test::changed_pixels(test::frame_at(output_, 1.2, 160, 120), test::frame_at(input, 1.2, 160, 120), 0, 120),
              5);
    expect_no_temp_files_left();
}

TEST_F(MotionRun, EmptyTranscriptStopsWithoutLeavingFiles) {
    const auto input = dir_ / "in.mp4";
    test::make_flat_video(input, 1.0, 160, 120);
    try {
        run(input, MotionOptions{}, {});
        // Returns from the test at once, so the checks after the try block run only when the
        // expected error was thrown.
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Nenhuma fala detectada no vídeo."), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(output_));
    // The subtitle file is checked too, since a stop that removed only the video would still leave
    // a stray file.
    EXPECT_FALSE(fs::exists(dir_ / "saida" / "out.srt"));
    expect_no_temp_files_left();
}

TEST(SubtitlePath, OnlyTheFilesExtensionChanges) {
    EXPECT_EQ(subtitle_path_for("/w/_pipeline_tmp/step3_motion.mp4"), fs::path("/w/_pipeline_tmp/step3_motion.srt"));
    EXPECT_EQ(subtitle_path_for("/w/a.mp4.d/b.mp4"), fs::path("/w/a.mp4.d/b.srt"));  // only the file's extension
    EXPECT_EQ(subtitle_path_for("/w/b.MP4"), fs::path("/w/b.srt"));
    EXPECT_EQ(subtitle_path_for("/w/b.mkv"), fs::path("/w/b.srt"));
    // Replacing the extension would give back the input path and overwrite that file, so here the
    // new extension is appended.
    EXPECT_EQ(subtitle_path_for("/w/b.srt"), fs::path("/w/b.srt.srt"));  // never the video's own path
    EXPECT_EQ(subtitle_path_for("/w/b"), fs::path("/w/b.srt"));
}

}  // namespace
}  // namespace movelira
