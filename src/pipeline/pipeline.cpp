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

fs::path output_folder(const fs::path& output_path) {
    const fs::path parent = output_path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

namespace {

// A stage that failed because a volume filled up says so, naming the user's
// folder rather than the run's working folder inside it.
void rethrow_disk_full(const fs::path& output_dir, const fs::path& work) {
    try {
        throw;
    } catch (const DiskFullError& e) {
        if (e.folder.native().starts_with(work.native())) throw DiskFullError(output_dir);
        throw;
    } catch (const std::exception&) {
        const fs::path full = full_folder({output_dir, fs::temp_directory_path()});
        if (!full.empty()) throw DiskFullError(full);
        throw;
    }
}

// A transcriber that hands back a transcript given in advance, reporting as
// the real transcription does.
Transcriber fixed_transcript(const Transcript& segments) {
    return [segments](const fs::path&, const std::string&, const ProgressCallback& cb) {
        for (double p : {0.05, 0.2, 0.8}) report(cb, p);
        report(cb, 1.0);
        return segments;
    };
}

PipelineResults run_stages(const PipelineRequest& request, const PipelineStages& stages, const fs::path& work);

}  // namespace

PipelineResults run_pipeline(const PipelineRequest& request, const PipelineStages& stages) {
    validate_request(request);

    const fs::path output_dir = output_folder(request.output_path);
    fs::create_directories(output_dir);
    // One run per output at a time; each run works in a fresh folder of its own.
    const OutputLock output_lock(request.output_path);
    const RunFolder work(output_dir);
    try {
        return run_stages(request, stages, work.path());
    } catch (...) {
        rethrow_disk_full(output_dir, work.path());
        throw;
    }
}

namespace {

PipelineResults run_stages(const PipelineRequest& request, const PipelineStages& stages, const fs::path& work) {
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
        const auto stage_file = work / "step1_silence.mp4";
        results.silence = stages.silence(current, stage_file, request, step_cb);
        finish_stage(stage_file);
    }
    if (request.do_eq) {
        const auto stage_file = work / "step2_eq.mp4";
        results.eq = stages.eq(current, stage_file, request, step_cb);
        finish_stage(stage_file);
    }
    if (request.do_motion) {
        const auto stage_file = work / "step3_motion.mp4";
        const Transcriber transcriber = request.transcript ? fixed_transcript(*request.transcript) : Transcriber{};
        results.motion = stages.motion(current, stage_file, request.motion_options.value_or(MotionOptions{}), step_cb,
                                       transcriber);
        finish_stage(stage_file);
    }
    if (request.do_memes) {
        const auto stage_file = work / "step4_memes.mp4";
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
    try {
        move_file(current, request.output_path);
    } catch (...) {
        if (!srt_target.empty()) remove_quietly(srt_target);
        throw;
    }
    return results;
}

}  // namespace
}  // namespace movelira
