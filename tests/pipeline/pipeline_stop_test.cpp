// A run's progress never goes backwards, and a cancelled run stops at the next
// report, leaving neither output nor working folder.
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>

#include "pipeline/pipeline.hpp"
#include "pipeline/summary.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

class PipelineStop : public ::testing::Test {
protected:
    // Writes a small text as the input video, which lets a test tell later whether the input was
    // copied or changed. The callback points into the fixture, so the request must not outlive it.
    PipelineRequest request() {
        PipelineRequest r;
        r.video_path = dir / "entrada.mov";
        std::ofstream(r.video_path) << "video";
        r.output_path = dir / "final.mp4";
        r.do_silence = true;
        r.do_eq = true;
        r.progress_cb = [this](double p) { reports.push_back(p); };
        return r;
    }
    // An extraction and a render that only write their files.
    static PipelineStages quiet_steps() {
        // Neither stage reports progress, so the numbers a test sees come from the stages it sets
        // itself and from the pipeline.
        PipelineStages s;
        s.extract = [](const fs::path&, const fs::path& wav, const ProgressCallback&) { std::ofstream(wav) << "a"; };
        s.render = [](const RenderPlan&, const fs::path& out, const ProgressCallback&) {
            std::ofstream(out) << "r";
            return RenderResult{};
        };
        return s;
    }
    test::TempDir dir{"pipeline_stop"};
    // The overall progress as the caller receives it, from 0 to 1, after the pipeline has mapped
    // each stage into its share.
    std::vector<double> reports;
    // The stages that were entered, in order.
    std::vector<std::string> ran;
};

TEST_F(PipelineStop, OverallProgressNeverGoesBackwards) {
    PipelineStages stages = quiet_steps();
    stages.silence = [&](const fs::path&, const fs::path&, const fs::path& out, const SilenceSettings&,
                         const ProgressCallback& cb) {
        // 0.3 falls behind 0.5 and must be held back, so four of these five reports get through.
        for (double p : {0.1, 0.5, 0.3, 0.6, 1.0}) report(cb, p);  // a step that restarts its count
        std::ofstream(out) << "s";
        return SilenceResult{1.0, 1.0, 0.0, 1, 0, {{0, 1000}}};
    };
    stages.eq = [&](const fs::path&, const fs::path& out, const EqSettings&, const ProgressCallback& cb) {
        for (double p : {0.2, 0.1, 1.0}) report(cb, p);
        std::ofstream(out) << "e";
        return EqResult{};
    };
    stages.render = [](const RenderPlan&, const fs::path& out, const ProgressCallback& cb) {
        for (double p : {0.5, 0.4, 1.0}) report(cb, p);
        std::ofstream(out) << "r";
        return RenderResult{};
    };
    run_pipeline(request(), stages);
    // Four from the silence stage, two from the equalizer and two from the render: the 0.3, the
    // 0.1 and the 0.4 are dropped.
    EXPECT_EQ(reports.size(), 8u) << "every report that goes forward gets through";
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    // The list is already sorted, so equal neighbours are the only form a repeated value could
    // take.
    EXPECT_EQ(std::adjacent_find(reports.begin(), reports.end()), reports.end()) << "nothing reported twice";
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
}

TEST_F(PipelineStop, TheMemesStagesOwnTranscriptionFillsMostOfItsShare) {
    auto req = request();
    req.do_silence = req.do_eq = false;
    req.do_memes = true;
    PipelineStages stages = quiet_steps();
    stages.transcribe = [](const fs::path&, const std::string&, const ProgressCallback& cb) {
        for (double p : {0.2, 0.6, 1.0}) report(cb, p);  // per window, say
        return Transcript{{1.0, 2.0, "kkkk"}};
    };
    // The overlay plan is left as it came, so there is nothing for the render to draw.
    stages.memes = [](const fs::path&, const Transcript&, const std::optional<std::string>&, bool, bool, double,
                      const ProgressCallback& cb, OverlayPlan&) {
        for (double p : {0.05, 1.0}) report(cb, p);
        return MemeResult{};
    };
    run_pipeline(req, stages);
    // Nothing to draw: the output is the input, and the bar still ends at 1.
    const auto steps = active_steps(req);
    ASSERT_EQ(steps.size(), 2u);
    // The memes step is the first one, so its end is also the whole of its share.
    const double share = steps[0].end;
    // Three from the transcription, two from the memes stage and the closing 1.0.
    ASSERT_EQ(reports.size(), 6u);
    // The transcription's 0.2 is scaled to 95% of the share; the last 5% belong to the memes
    // stage, whose 1.0 lands on the share's end.
    EXPECT_NEAR(reports[0], 0.2 * 0.95 * share, 1e-12);
    EXPECT_NEAR(reports[2], 0.95 * share, 1e-12) << "the transcription ends at 95% of the stage's share";
    EXPECT_NEAR(reports[4], share, 1e-12);
    EXPECT_DOUBLE_EQ(reports[5], 1.0);
    EXPECT_EQ(test::read_file(req.output_path), "video");
}

TEST_F(PipelineStop, ACancelledRunStopsAtTheNextReportAndLeavesNothing) {
    auto req = request();
    // The token is shared by pointer, so a cancel made through this request reaches the running
    // pipeline.
    req.cancel = std::make_shared<CancelToken>();
    PipelineStages stages = quiet_steps();
    stages.silence = [&](const fs::path&, const fs::path&, const fs::path& out, const SilenceSettings&,
                         const ProgressCallback& cb) {
        ran.push_back("silence");
        // A half-written file in the working folder, so that the clean-up has something to remove.
        std::ofstream(out) << "half";
        report(cb, 0.5);
        req.cancel->cancel();  // as the button does, meanwhile
        // This report throws Cancelled from inside the stage, so the next line is not reached and
        // the equalizer does not start.
        report(cb, 0.6);
        ran.push_back("past the cancel");
        return SilenceResult{};
    };
    stages.eq = [&](const fs::path&, const fs::path&, const EqSettings&, const ProgressCallback&) {
        ran.push_back("eq");
        return EqResult{};
    };
    try {
        run_pipeline(req, stages);
        FAIL() << "no Cancelled";
    } catch (const Cancelled& e) {
        EXPECT_STREQ(e.what(), "Processamento cancelado.");
    }
    EXPECT_EQ(ran, std::vector<std::string>{"silence"});
    // Just the 0.5 arrived; the report that met the cancel did not reach the callback.
    ASSERT_EQ(reports.size(), 1u);
    const auto steps = active_steps(req);
    // The silence stage's own progress fills the last 60% of its step, so 0.5 stands at 0.4 + 0.3
    // = 0.7 of it.
    EXPECT_NEAR(reports[0], steps[0].end * (0.4 + 0.6 * 0.5), 1e-12);
    EXPECT_FALSE(fs::exists(req.output_path));
    EXPECT_FALSE(fs::exists(dir / "_pipeline_tmp"));
    EXPECT_EQ(test::read_file(req.video_path), "video");
}

// Each case spoils one field of a valid request. The CRF values lie just outside 0 to 51, and the
// message must name the field so that the user knows which setting to change.
TEST_F(PipelineStop, EncoderSettingsAreRefusedBeforeAnyWork) {
    struct Case {
        const char* field;
        std::function<void(PipelineRequest&)> set;
    };
    const std::vector<Case> cases = {
        {"crf", [](PipelineRequest& r) { r.crf = 52; }},
        {"crf", [](PipelineRequest& r) { r.crf = -1; }},
        {"preset", [](PipelineRequest& r) { r.preset = "rapidinho"; }},
        {"audio_bitrate", [](PipelineRequest& r) { r.audio_bitrate = 0; }},
        {"audio_bitrate", [](PipelineRequest& r) { r.audio_bitrate = 1000; }},
    };
    for (const auto& c : cases) {
        auto req = request();
        c.set(req);
        try {
            run_pipeline(req, PipelineStages{});
            FAIL() << c.field;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
        }
    }
    // No case got as far as a progress report.
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace movelira
