#include "pipeline/pipeline.hpp"

#include <system_error>

#include "media/files.hpp"
#include "pipeline/request_fields.hpp"

namespace movelira {
namespace fs = std::filesystem;

PipelineStages PipelineStages::real() {
    PipelineStages s;
    s.silence = process_silence_removal;
    s.eq = process_audio_equalization;
    s.motion = render_motion_graphics;
    s.transcribe = movelira::transcribe;
    s.memes = process_meme_overlay;
    return s;
}

fs::path working_folder(const fs::path& output_path) {
    const fs::path parent = output_path.parent_path();
    return (parent.empty() ? fs::path(".") : parent) / "_pipeline_tmp";
}

namespace {

// Removes the working folder however the run ends; errors are ignored.
struct WorkingFolder {
    fs::path path;
    ~WorkingFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A transcriber that hands back a transcript given in advance, reporting as
// the real transcription does.
Transcriber fixed_transcript(const Transcript& segments) {
    return [segments](const fs::path&, const std::string&, const ProgressCallback& cb) {
        for (double p : {0.05, 0.2, 0.8}) report(cb, p);
        report(cb, 1.0);
        return segments;
    };
}

}  // namespace

PipelineResults run_pipeline(const PipelineRequest& request, const PipelineStages& stages) {
    validate_request(request);

    WorkingFolder work{working_folder(request.output_path)};
    fs::create_directories(work.path);

    PipelineResults results;
    const int enabled = int(request.do_silence) + int(request.do_eq) + int(request.do_motion) + int(request.do_memes);
    if (enabled == 0) {
        // Nothing to do: the output is a copy of the input, which stays where it is.
        copy_file_with_times(request.video_path, request.output_path);
        return results;
    }

    int completed = 0;
    ProgressCallback step_cb;
    if (request.progress_cb) {
        step_cb = [&](double p) { request.progress_cb((completed + p) / enabled); };
    }

    fs::path current = request.video_path;
    auto finish_stage = [&](const fs::path& stage_file) {
        current = stage_file;
        ++completed;
    };

    if (request.do_silence) {
        const auto stage_file = work.path / "step1_silence.mp4";
        results.silence = stages.silence(current, stage_file, request, step_cb);
        finish_stage(stage_file);
    }
    if (request.do_eq) {
        const auto stage_file = work.path / "step2_eq.mp4";
        results.eq = stages.eq(current, stage_file, request, step_cb);
        finish_stage(stage_file);
    }
    if (request.do_motion) {
        const auto stage_file = work.path / "step3_motion.mp4";
        const Transcriber transcriber = request.transcript ? fixed_transcript(*request.transcript) : Transcriber{};
        results.motion = stages.motion(current, stage_file, request.motion_options.value_or(MotionOptions{}), step_cb,
                                       transcriber);
        finish_stage(stage_file);
    }
    if (request.do_memes) {
        const auto stage_file = work.path / "step4_memes.mp4";
        const MemeOptions options = request.meme_options.value_or(MemeOptions{});
        Transcript segments;
        if (results.motion) {
            segments = results.motion->segment_data;
        } else if (request.transcript) {
            segments = *request.transcript;
        } else {
            segments = stages.transcribe(current, options.whisper_model.value_or("base"), {});
        }
        results.memes = stages.memes(current, stage_file, segments, options.meme_folder,
                                     options.enable_emojis.value_or(true), options.enable_memes.value_or(true),
                                     options.min_meme_gap_s.value_or(10.0), step_cb);
        finish_stage(stage_file);
    }

    // The subtitle file outlives the run: it goes beside the final output.
    fs::path srt_target;
    if (results.motion && !results.motion->srt_path.empty() && fs::exists(results.motion->srt_path)) {
        srt_target = fs::path(request.output_path).replace_extension(".srt");
        move_file(results.motion->srt_path, srt_target);
        results.motion->srt_path = srt_target;
    }
    fs::path vtt_target;
    if (results.motion && !results.motion->vtt_path.empty() && fs::exists(results.motion->vtt_path)) {
        vtt_target = fs::path(request.output_path).replace_extension(".vtt");
        move_file(results.motion->vtt_path, vtt_target);
        results.motion->vtt_path = vtt_target;
    }
    try {
        move_file(current, request.output_path);
    } catch (...) {
        if (!srt_target.empty()) remove_quietly(srt_target);
        if (!vtt_target.empty()) remove_quietly(vtt_target);
        throw;
    }
    return results;
}

}  // namespace movelira
