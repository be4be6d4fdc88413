/*
 * Runs run_pipeline() on small text files, with fake steps in place of the sound and picture work,
 * so that a plain string compare shows which steps ran, in what order and on which file. The
 * fixture builds a request and collects the progress values; FakeStages hands out the step
 * callbacks and records their calls. Each step's decision travels in a plan or a result to the
 * render, which spells out what it was given in the output file. The tests then read that file,
 * the records and the folder listing. The last test runs the default stages on a generated video.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>
#include <sstream>

#include "media/files.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/summary.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// Replaces whatever the file held and writes the bytes as given, with no newline translation, so
// that a later read can be compared exactly.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The names in a folder, sorted: what a run left behind.
std::vector<std::string> names_in(const fs::path& folder) {
    // Directory iteration has no fixed order, hence the sort before comparing with a literal list.
    // Dot names are listed too, so a leftover ".movelira-" folder would make a comparison fail.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Fake steps that work on text files as the real ones work on sound and
// pictures: each sound stage appends its name to the sound it was given, the
// render writes what it was handed. They record what they were called with and
// report like the real ones.
struct FakeStages {
    // Step names in call order, with "extract" and "render" among them. The transcribe callback
    // adds nothing here; the fields about transcription show whether it ran.
    std::vector<std::string> calls;
    // Grows in step with calls: inputs[i] is the file that calls[i] was given to work on.
    std::vector<fs::path> inputs;
    Transcript memes_segments;
    // Stays nullopt when the run passes no meme folder.
    std::optional<std::string> memes_folder;
    // Still empty after a run means that the transcribe callback was not called.
    std::string transcribed_model;
    fs::path transcribed_file;
    // The file motion is told to listen to, which differs from the picture file once a sound stage
    // has run.
    fs::path motion_speech;
    // Consulted by the steps that go through stage() and by the render; the extraction ignores it.
    std::string fail_at;  // stage name that throws
    // What motion "hears" when the run gives it no transcriber.
    Transcript motion_transcript = {{1.0, 2.0, "olá"}};

    // Common body of the silence, eq, motion and memes fakes. The call is recorded and the
    // progress sent before the failure check, and the file is written last, so a failing step
    // shows up in calls yet leaves no output. An empty out marks a step that only decides and
    // writes no sound.
    void stage(const std::string& name, const fs::path& in, const fs::path& out, const ProgressCallback& cb,
               const std::vector<double>& reports) {
        calls.push_back(name);
        inputs.push_back(in);
        for (double p : reports) report(cb, p);
        if (fail_at == name) throw std::runtime_error("falhou em " + name);
        // The suffixes pile up in run order: "som de video" becomes "som de video+silence" and
        // then "som de video+silence+eq".
        if (!out.empty()) write(out, test::read_file(in) + "+" + name);
    }

    // The callbacks capture this, so the FakeStages object must outlive the stages and stay at its
    // address. Calling make() again gives callbacks that write to the same records.
    PipelineStages make() {
        PipelineStages s;
        s.extract = [this](const fs::path& video, const fs::path& wav, const ProgressCallback& cb) {
            calls.push_back("extract");
            inputs.push_back(video);
            // Two reports over the extraction's own 0 to 1; the pipeline is expected to squeeze
            // them into the front of the silence share.
            for (double p : {0.5, 1.0}) report(cb, p);
            write(wav, "som de " + test::read_file(video));
        };
        s.silence = [this](const fs::path& video, const fs::path& wav, const fs::path& cut, const SilenceSettings& st,
                           const ProgressCallback& cb) {
            // Matches the value set in request(), which proves that the setting travels from the
            // request to the stage.
            EXPECT_EQ(st.max_silence_ms, 1234);
            EXPECT_EQ(video.filename(), "entrada.mov");
            stage("silence", wav, cut, cb, {0.3, 0.6, 1.0});
            // The figures agree with each other: the ranges keep 2000 ms and 4450 ms, so 6.45 s of
            // the 10 s stay and 3.55 s go. Tests that move a transcript onto the cut depend on
            // these ranges.
            return SilenceResult{10.0, 6.45, 3.55, 2, 1, {{0, 2000}, {5550, 10000}}, 25.0};
        };
        s.eq = [this](const fs::path& in, const fs::path& out, const EqSettings& st, const ProgressCallback& cb) {
            EXPECT_EQ(st.eq_preset, "podcast");
            stage("eq", in, out, cb, {0.5, 1.0});
            return EqResult{-20, -14, 6};
        };
        s.motion = [this](const fs::path& video, const fs::path& speech, const fs::path& base, const MotionOptions& o,
                          const ProgressCallback& cb, const Transcriber& tr, CaptionPlan& plan) {
            motion_speech = speech;
            // A transcript handed in with the request arrives as a callable transcriber, so its
            // cues replace motion_transcript. The size of t becomes the segment count in the
            // result.
            const Transcript t = tr ? tr(speech, "base", {}) : motion_transcript;
            stage("motion", video, {}, cb, {0.5, 1.0});
            // Named after base with the last extension swapped, so an output called final.mp4 gets
            // final.srt.
            auto srt = base;
            srt.replace_extension(".srt");
            write(srt, "1\n00:00:01,000 --> 00:00:02,000\nolá\n");
            // The script name should come back as the render plan's caption_script, where the
            // render fake prints it.
            plan.script = "legendas.ass";
            return MotionResult{static_cast<int>(t.size()), srt, o.style_name.value_or("Legendas Clássicas"), t};
        };
        s.transcribe = [this](const fs::path& file, const std::string& model, const ProgressCallback&) {
            transcribed_file = file;
            transcribed_model = model;
            // Text and times differ from motion_transcript, so the two sources can't be mistaken
            // for each other.
            return Transcript{{5.0, 6.0, "kkkk"}};
        };
        s.memes = [this](const fs::path& video, const Transcript& segs, const std::optional<std::string>& folder, bool,
                         bool, double, const ProgressCallback& cb, OverlayPlan& plan) {
            memes_segments = segs;
            memes_folder = folder;
            stage("memes", video, {}, cb, {0.05, 1.0});
            // One event is enough to give the render "1 overlays".
            plan.events.push_back({"emoji.png", 5.0, 6.0, "top_right", 60, true, false});
            return MemeResult{1, 0, 1, {}};
        };
        s.render = [this](const RenderPlan& plan, const fs::path& out, const ProgressCallback& cb) {
            calls.push_back("render");
            inputs.push_back(plan.input);
            for (double p : {0.25, 0.5, 1.0}) report(cb, p);
            if (fail_at == "render") throw std::runtime_error("falhou em render");
            // Each filled part of the plan adds one " | " section in a fixed order: sound, kept
            // ranges, captions, overlays. Empty parts are left out, so the expected strings also
            // prove what the render was not given.
            std::string text = test::read_file(plan.input);
            if (!plan.audio.empty()) text += " | " + test::read_file(plan.audio);
            if (!plan.kept_ms.empty()) text += " | " + std::to_string(plan.kept_ms.size()) + " trechos";
            if (!plan.caption_script.empty()) text += " | " + plan.caption_script.string();
            if (!plan.overlays.empty()) text += " | " + std::to_string(plan.overlays.size()) + " overlays";
            write(out, text);
            return RenderResult{};
        };
        return s;
    }
};

class Pipeline : public ::testing::Test {
protected:
    // A folder of the test's own, so listings and exists() checks see just what the test and its
    // runs created.
    test::TempDir dir{"pipeline"};
    FakeStages fakes;
    std::vector<double> reports;

    // Writes the input afresh on each call but leaves "saida" uncreated, so a test can tell
    // whether the run made it. The silence limit and the EQ preset are the values the fakes check
    // for.
    PipelineRequest request(bool silence, bool eq, bool motion, bool memes) {
        PipelineRequest r;
        r.video_path = dir / "entrada.mov";
        write(r.video_path, "video");
        r.output_path = dir / "saida" / "final.mp4";
        r.do_silence = silence;
        r.do_eq = eq;
        r.do_motion = motion;
        r.do_memes = memes;
        r.max_silence_ms = 1234;
        r.eq_preset = "podcast";
        // Captures the fixture, so runs that share it append to the same list unless a test clears
        // the callback.
        r.progress_cb = [this](double p) { reports.push_back(p); };
        return r;
    }
};

TEST_F(Pipeline, StagesDecideAndOneRenderWritesTheOutputWithProgressInEachShare) {
    const auto req = request(true, true, false, false);
    const auto results = run_pipeline(req, fakes.make());

    EXPECT_EQ(fakes.calls, (std::vector<std::string>{"extract", "silence", "eq", "render"}));
    EXPECT_EQ(fakes.inputs[0], req.video_path);
    EXPECT_EQ(fakes.inputs[1].filename(), "audio.wav");
    EXPECT_EQ(fakes.inputs[1].parent_path().parent_path(), dir / "saida") << "the run's folder is beside the output";
    // The dot name belongs to the run's working folder; the listing further down proves that it is
    // gone afterwards.
    EXPECT_TRUE(fakes.inputs[1].parent_path().filename().string().starts_with(".movelira-"));
    EXPECT_EQ(fakes.inputs[2].filename(), "cut.wav") << "the sound stage works on the cut sound";
    EXPECT_EQ(fakes.inputs[3], req.video_path) << "the render reads the user's video once";
    EXPECT_EQ(test::read_file(req.output_path), "video | som de video+silence+eq | 2 trechos");
    EXPECT_EQ(names_in(dir / "saida"), std::vector<std::string>{"final.mp4"}) << "no working folder, no lock left";
    EXPECT_TRUE(fs::exists(req.video_path)) << "the input is only read";

    // Extraction fills the first 40% of the silence share; each step reports
    // inside its own share, in order.
    const auto steps = active_steps(req);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps.back().label, "Gravação");
    // Maps a step's own progress p onto the whole bar. A share from 0.2 to 0.6 would put p = 0.5
    // at 0.4.
    auto at = [&](size_t i, double p) { return steps[i].start + p * (steps[i].end - steps[i].start); };
    // Ten values: two from the extraction, three from silence, two from eq, three from the render.
    // Silence gets the last 60% of its share, so its 0.3 lands at 0.4 + 0.6 * 0.3 = 0.58 of it.
    const std::vector<double> expected = {at(0, 0.2),  at(0, 0.4),  at(0, 0.4 + 0.6 * 0.3), at(0, 0.4 + 0.6 * 0.6),
                                          at(0, 1.0),  at(1, 0.5),  at(1, 1.0),             at(2, 0.25),
                                          at(2, 0.5),  1.0};
    ASSERT_EQ(reports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(reports[i], expected[i], 1e-12) << i;

    // Asserted before the dereference below; the steps that were not requested must leave their
    // optional empty.
    ASSERT_TRUE(results.silence && results.eq);
    EXPECT_FALSE(results.motion || results.memes);
    EXPECT_EQ(results.silence->segments_kept, 2);
}

TEST_F(Pipeline, EveryDecisionReachesTheOneRender) {
    auto req = request(true, false, true, true);
    // The two cues fall in different kept ranges, 0 to 2 s and 5.55 to 10 s, so the first keeps
    // its times and the second has to move.
    req.transcript = Transcript{{0.5, 1.5, "um"}, {6.0, 7.0, "dois"}};
    const auto results = run_pipeline(req, fakes.make());
    EXPECT_EQ(fakes.calls, (std::vector<std::string>{"extract", "silence", "motion", "memes", "render"}));
    EXPECT_EQ(test::read_file(req.output_path), "video | som de video+silence | 2 trechos | legendas.ass | 1 overlays");
    // The transcript handed in is carried onto the cut's timeline: 6.0 s of
    // the input is 0.45 s into the second kept range, which starts at 2.0 s.
    ASSERT_TRUE(results.motion);
    ASSERT_EQ(results.motion->segment_data.size(), 2u);
    EXPECT_NEAR(results.motion->segment_data[1].start, 2.45, 1e-9);
    EXPECT_EQ(fakes.memes_segments.size(), 2u);
}

// With no step active the output is a plain copy of the input: no callback is needed and no
// progress is sent.
TEST_F(Pipeline, RunWithoutStagesCopiesTheInputAndNeverReports) {
    const auto req = request(false, false, false, false);
    write(req.output_path.parent_path() / "x", "");  // the folder exists only through the run otherwise
    const auto results = run_pipeline(req, fakes.make());
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(test::read_file(req.output_path), "video");
    EXPECT_EQ(test::read_file(req.video_path), "video") << "the user's video is never moved";
    EXPECT_EQ(names_in(dir / "saida"), std::vector<std::string>{"final.mp4"});
}

// The failure comes in the middle, after two steps have left files behind, so this covers the
// clean-up as well as the stop. Motion comes after eq and is not reached, hence no subtitle.
TEST_F(Pipeline, FailingStageStopsTheRunAndLeavesNoOutput) {
    auto req = request(true, true, true, true);
    fs::create_directories(req.output_path.parent_path());
    // An output from before must survive a failed run untouched.
    write(req.output_path, "older output");
    fakes.fail_at = "eq";
    try {
        run_pipeline(req, fakes.make());
        // Reached only if the run didn't throw; it ends the test there.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "falhou em eq");
    }
    EXPECT_EQ(fakes.calls, (std::vector<std::string>{"extract", "silence", "eq"}));
    EXPECT_EQ(test::read_file(req.output_path), "older output");
    EXPECT_EQ(names_in(dir / "saida"), std::vector<std::string>{"final.mp4"}) << "no working folder, no subtitle";
}

TEST_F(Pipeline, MemesReuseTheMotionTranscriptAndTheSubtitleLandsBesideTheOutput) {
    auto req = request(false, false, true, true);
    // The model named here would be used for a transcription of the memes' own, so an empty
    // transcribed_model shows that motion's cues were taken instead.
    req.meme_options = MemeOptions{};
    req.meme_options->meme_folder = "/memes";
    req.meme_options->whisper_model = "small";
    const auto results = run_pipeline(req, fakes.make());
    EXPECT_TRUE(fakes.transcribed_model.empty()) << "no second transcription";
    ASSERT_EQ(fakes.memes_segments.size(), 1u);
    EXPECT_EQ(fakes.memes_segments[0].text, "olá");
    EXPECT_EQ(fakes.memes_folder, "/memes");
    ASSERT_TRUE(results.motion);
    EXPECT_EQ(results.motion->srt_path, dir / "saida" / "final.srt");
    EXPECT_TRUE(fs::exists(results.motion->srt_path));
    // No sound section in the text: without silence or EQ the render is handed no separate audio
    // file.
    EXPECT_EQ(test::read_file(req.output_path), "video | legendas.ass | 1 overlays");
    EXPECT_EQ(fakes.motion_speech, req.video_path) << "without a sound stage the speech is read from the video";
}

TEST_F(Pipeline, MemesWithoutMotionTranscribeTheSoundAsTheStagesLeftIt) {
    struct Case {
        bool silence;
        std::optional<MemeOptions> options;
        std::string expected_model;
        std::string expected_file;
    };
    // Without options the model falls back to "base" and the video itself is transcribed. After a
    // silence cut it has to be the cut sound, or the cue times would belong to the uncut timeline.
    const Case cases[] = {
        {false, std::nullopt, "base", "entrada.mov"},
        {true, MemeOptions{{}, {}, {}, {}, "tiny"}, "tiny", "cut.wav"},
    };
    for (const auto& c : cases) {
        // Fresh records for each case, so a model or file left by the previous one can't satisfy
        // the checks.
        FakeStages f;
        auto req = request(c.silence, false, false, true);
        req.meme_options = c.options;
        run_pipeline(req, f.make());
        EXPECT_EQ(f.transcribed_model, c.expected_model);
        EXPECT_EQ(f.transcribed_file.filename(), c.expected_file);
        EXPECT_FALSE(f.memes_folder.has_value());
    }
}

TEST_F(Pipeline, HandedInTranscriptFeedsMotionAndMemes) {
    auto req = request(false, false, true, false);
    // No silence stage runs here, so the cues need no shift and the counts alone are checked.
    req.transcript = Transcript{{0.5, 1.5, "um"}, {2.0, 3.0, "dois"}};
    const auto results = run_pipeline(req, fakes.make());
    ASSERT_TRUE(results.motion);
    EXPECT_EQ(results.motion->segments, 2);

    FakeStages f;
    auto memes_only = request(false, false, false, true);
    memes_only.transcript = req.transcript;
    run_pipeline(memes_only, f.make());
    // Memes alone would normally transcribe; the transcript handed in makes that unnecessary.
    EXPECT_TRUE(f.transcribed_model.empty());
    EXPECT_EQ(f.memes_segments.size(), 2u);
}

TEST_F(Pipeline, UnworkableValuesAreRefusedBeforeAnyWork) {
    struct Case {
        std::function<void(PipelineRequest&)> change;
        std::string field;
    };
    // Each case spoils one field of an otherwise workable request, so the field named in the error
    // can only be the spoiled one. The attack is tested with -1, the others with 0.
    const Case cases[] = {
        {[](PipelineRequest& r) { r.max_silence_ms = 0; }, "max_silence_ms"},
        {[](PipelineRequest& r) { r.min_silence_ms = 0; }, "min_silence_ms"},
        {[](PipelineRequest& r) { r.compress_ratio = 0; }, "compress_ratio"},
        {[](PipelineRequest& r) { r.compress_attack_ms = -1; }, "compress_attack_ms"},
        {[](PipelineRequest& r) { r.compress_release_ms = 0; }, "compress_release_ms"},
    };
    for (const auto& c : cases) {
        FakeStages f;
        auto req = request(true, true, false, false);
        c.change(req);
        try {
            run_pipeline(req, f.make());
            // Records the failure without leaving the loop, so the remaining fields are still
            // tried.
            ADD_FAILURE() << c.field;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
        }
        EXPECT_TRUE(f.calls.empty());
        EXPECT_FALSE(fs::exists(dir / "saida")) << "nothing created";
    }
}

TEST_F(Pipeline, PlantedLinksAreReplacedNeverWrittenThrough) {
    // An old shared working folder that is a link, and outputs that are links,
    // all pointing at files of someone else.
    fs::create_directories(dir / "alheio");
    // A run that wrote into the linked folder, or through the linked outputs, would change these
    // two texts.
    write(dir / "alheio" / "step2_eq.mp4", "intacto");
    write(dir / "alheio" / "alvo.mp4", "intacto");
    fs::create_directory_symlink(dir / "alheio", dir / "_pipeline_tmp");
    fs::create_symlink(dir / "alheio" / "alvo.mp4", dir / "final.mp4");
    fs::create_symlink(dir / "alheio" / "alvo.mp4", dir / "copia.mp4");

    // Two runs cover both ways an output comes about: written by the render, and copied when no
    // step is active.
    auto req = request(false, true, false, false);
    req.output_path = dir / "final.mp4";
    run_pipeline(req, fakes.make());
    auto copy = request(false, false, false, false);
    copy.output_path = dir / "copia.mp4";
    run_pipeline(copy, fakes.make());

    EXPECT_FALSE(fs::is_symlink(req.output_path));
    EXPECT_EQ(test::read_file(req.output_path), "video | som de video+eq");
    EXPECT_FALSE(fs::is_symlink(copy.output_path));
    EXPECT_EQ(test::read_file(copy.output_path), "video");
    EXPECT_EQ(test::read_file(dir / "alheio" / "step2_eq.mp4"), "intacto");
    EXPECT_EQ(test::read_file(dir / "alheio" / "alvo.mp4"), "intacto");
    EXPECT_TRUE(fs::is_symlink(dir / "_pipeline_tmp")) << "not ours: left alone";
}

TEST_F(Pipeline, RunsIntoOneFolderShareNothingAndOneOutputHasOneRun) {
    // While the outer run's first stage works, a second run into the same folder
    // (another output) finishes, and a third naming the outer run's output is refused.
    auto outer = request(true, true, false, false);
    outer.output_path = dir / "a.mp4";
    // The original silence callback is copied out before being replaced. The wrapper calls that
    // copy at the end; calling stages.silence there would call itself without end.
    auto stages = fakes.make();
    FakeStages inner_fakes;
    std::string refusal;
    auto silence = stages.silence;
    stages.silence = [&](const fs::path& video, const fs::path& in, const fs::path& out, const SilenceSettings& st,
                         const ProgressCallback& cb) {
        // request() rewrites the shared input with the same text, so the outer run still renders
        // what it expects.
        auto other = request(false, true, false, false);
        other.output_path = dir / "b.mp4";
        // Keeps the inner runs out of the fixture's progress list.
        other.progress_cb = {};
        run_pipeline(other, inner_fakes.make());
        auto same = other;
        same.output_path = outer.output_path;
        try {
            run_pipeline(same, inner_fakes.make());
        } catch (const OutputBusyError& e) {
            refusal = e.what();
        }
        return silence(video, in, out, st, cb);
    };
    run_pipeline(outer, stages);
    EXPECT_EQ(test::read_file(dir / "a.mp4"), "video | som de video+silence+eq | 2 trechos");
    EXPECT_EQ(test::read_file(dir / "b.mp4"), "video | som de video+eq");
    // The refusal names the process that holds the output. Both runs live in this process, so the
    // exclusion must work within one process and the id is our own.
    EXPECT_NE(refusal.find("processo " + std::to_string(::getpid())), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("a.mp4"), std::string::npos) << refusal;
    // Both inner runs record here, so one set of steps means that the refused one stopped before
    // extracting.
    EXPECT_EQ(inner_fakes.calls, (std::vector<std::string>{"extract", "eq", "render"}))
        << "the refused run did no work";
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.mp4", "b.mp4", "entrada.mov"}));
}

TEST_F(Pipeline, RealSilenceStageEndToEnd) {
    PipelineRequest req;
    req.video_path = dir / "fala.mp4";
    // Lengths in seconds, each with a tone frequency, 0 being silence. The 3 s pause between the
    // tones is the one to cut, which leaves two kept segments.
    test::make_video_with_pieces(req.video_path, {{0.5, 0}, {1.0, 440}, {3.0, 0}, {1.0, 440}});
    req.output_path = dir / "out" / "fala_processado.mp4";
    req.do_eq = false;
    req.progress_cb = [this](double p) { reports.push_back(p); };
    // Without a second argument the default stages run, on real media.
    const auto results = run_pipeline(req);
    ASSERT_TRUE(results.silence);
    EXPECT_EQ(results.silence->segments_kept, 2);
    // Compares the length of the written file with the length the stage announced, within 50 ms.
    EXPECT_NEAR(test::media_duration(req.output_path), results.silence->output_duration_s, 0.05);
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
    EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"fala_processado.mp4"});
    EXPECT_TRUE(test::movelira_temp_files().empty());
}

}  // namespace
}  // namespace movelira
