// A run's progress never goes backwards, and a cancelled run stops at the next
// report, leaving neither output nor working folder.
#include <gtest/gtest.h>

#include <fstream>

#include "pipeline/pipeline.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

class PipelineStop : public ::testing::Test {
protected:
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
    test::TempDir dir{"pipeline_stop"};
    std::vector<double> reports;
    std::vector<std::string> ran;
};

TEST_F(PipelineStop, OverallProgressNeverGoesBackwards) {
    PipelineStages stages;
    stages.silence = [&](const fs::path&, const fs::path& out, const SilenceSettings&, const ProgressCallback& cb) {
        for (double p : {0.1, 0.5, 0.3, 0.6, 1.0}) report(cb, p);  // a step that restarts its count
        std::ofstream(out) << "s";
        return SilenceResult{};
    };
    stages.eq = [&](const fs::path&, const fs::path& out, const EqSettings&, const ProgressCallback& cb) {
        for (double p : {0.2, 0.1, 1.0}) report(cb, p);
        std::ofstream(out) << "e";
        return EqResult{};
    };
    run_pipeline(request(), stages);
    EXPECT_EQ(reports, (std::vector<double>{0.05, 0.25, 0.3, 0.5, 0.6, 1.0}));
}

TEST_F(PipelineStop, TheMemesStagesOwnTranscriptionFillsTheFirstHalfOfItsShare) {
    auto req = request();
    req.do_silence = req.do_eq = false;
    req.do_memes = true;
    PipelineStages stages;
    stages.transcribe = [](const fs::path&, const std::string&, const ProgressCallback& cb) {
        for (double p : {0.2, 0.6, 1.0}) report(cb, p);  // per window, say
        return Transcript{{1.0, 2.0, "kkkk"}};
    };
    stages.memes = [](const fs::path&, const fs::path& out, const Transcript&, const std::optional<std::string>&, bool,
                      bool, double, const ProgressCallback& cb) {
        for (double p : {0.05, 1.0}) report(cb, p);
        std::ofstream(out) << "m";
        return MemeResult{};
    };
    run_pipeline(req, stages);
    EXPECT_EQ(reports, (std::vector<double>{0.1, 0.3, 0.5, 0.525, 1.0}));
}

TEST_F(PipelineStop, ACancelledRunStopsAtTheNextReportAndLeavesNothing) {
    auto req = request();
    req.cancel = std::make_shared<CancelToken>();
    PipelineStages stages;
    stages.silence = [&](const fs::path&, const fs::path& out, const SilenceSettings&, const ProgressCallback& cb) {
        ran.push_back("silence");
        std::ofstream(out) << "half";
        report(cb, 0.5);
        req.cancel->cancel();  // as the button does, meanwhile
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
    EXPECT_EQ(reports, std::vector<double>{0.25});
    EXPECT_FALSE(fs::exists(req.output_path));
    EXPECT_FALSE(fs::exists(dir / "_pipeline_tmp"));
    EXPECT_EQ(test::read_file(req.video_path), "video");
}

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
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace movelira
