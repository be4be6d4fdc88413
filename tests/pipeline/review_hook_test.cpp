// The caller's review of the captions' cues: what it returns is what a real
// run burns and writes beside the output; a review that cancels stops the run.
#include <gtest/gtest.h>

#include "pipeline/pipeline.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

class ReviewHook : public ::testing::Test {
protected:
    PipelineRequest request() {
        test::make_video(dir / "fala.mp4", 3.0, 160, 120);
        PipelineRequest r;
        r.video_path = dir / "fala.mp4";
        r.output_path = dir / "fala_processado.mp4";
        r.do_silence = false;
        r.do_eq = false;
        r.do_motion = true;
        r.motion_options = MotionOptions{};
        r.motion_options->subtitle_format = "srt";
        // Handed in, so no Whisper model is needed; the review sees it all the same.
        r.transcript = Transcript{{0.2, 1.0, "primeira fala"}, {1.4, 2.4, "segunda fala"}};
        return r;
    }
    test::TempDir dir{"review_hook"};
};

TEST_F(ReviewHook, TheReviewedCuesAreTheOnesWrittenBesideTheOutput) {
    PipelineRequest r = request();
    Transcript seen;
    bool sound_there = false;
    r.review_transcript = [&](Transcript cues, const fs::path& speech) {
        seen = cues;
        sound_there = fs::is_regular_file(speech);
        cues[0].text = "fala corrigida";
        cues[0].words.clear();
        cues.pop_back();
        return cues;
    };
    const PipelineResults results = run_pipeline(r);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].text, "segunda fala");
    EXPECT_TRUE(sound_there) << "the review can play the sound it was heard in";
    ASSERT_TRUE(results.motion);
    EXPECT_EQ(results.motion->segments, 1);
    const std::string srt = test::read_file(dir / "fala_processado.srt");
    EXPECT_NE(srt.find("fala corrigida"), std::string::npos) << srt;
    EXPECT_EQ(srt.find("segunda"), std::string::npos) << srt;
    EXPECT_EQ(srt.find("primeira"), std::string::npos) << srt;
    EXPECT_TRUE(fs::is_regular_file(r.output_path));
}

TEST_F(ReviewHook, AReviewThatCancelsStopsTheRunWithNothingWritten) {
    PipelineRequest r = request();
    r.review_transcript = [](Transcript, const fs::path&) -> Transcript { throw Cancelled(); };
    EXPECT_THROW(run_pipeline(r), Cancelled);
    EXPECT_FALSE(fs::exists(r.output_path));
    EXPECT_FALSE(fs::exists(dir / "fala_processado.srt"));
}

}  // namespace
}  // namespace movelira
