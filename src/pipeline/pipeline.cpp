#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <system_error>

#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "pipeline/request_fields.hpp"
#include "speech/model_store.hpp"
#include "timeline/cut_preview.hpp"

namespace movelira {
namespace fs = std::filesystem;

PipelineStages PipelineStages::real() {
    PipelineStages s;
    s.silence = process_silence_removal;
    s.eq = process_audio_equalization;
    s.motion = render_motion_graphics;
    s.transcribe = movelira::transcribe;
    s.memes = process_meme_overlay;
    s.preload_models = [](const std::vector<std::string>& models) -> std::shared_ptr<void> {
        auto held = std::make_shared<std::vector<std::unique_ptr<ModelPreload>>>();
        for (const auto& m : models) held->push_back(std::make_unique<ModelPreload>(m));
        return held;
    };
    return s;
}

StageFailure::StageFailure(std::string step_, fs::path file_, std::string reason_, int status_,
                           std::vector<std::string> command_, std::string stderr_text_)
    : std::runtime_error("A etapa \"" + step_ + "\" falhou ao processar \"" + file_.string() + "\"" +
                         (reason_.empty() ? std::string(" (o FFmpeg terminou com o código ") + std::to_string(status_) +
                                                ")."
                                          : ": " + reason_)),
      step(std::move(step_)),
      file(std::move(file_)),
      reason(std::move(reason_)),
      status(status_),
      command(std::move(command_)),
      stderr_text(std::move(stderr_text_)) {}

fs::path output_folder(const fs::path& output_path) {
    const fs::path parent = output_path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::vector<std::string> models_needed(const PipelineRequest& request) {
    std::vector<std::string> models;
    if (request.transcript) return models;
    if (request.do_motion) models.push_back(std::get<std::string>(request_field("whisper_model").get(request)));
    else if (request.do_memes) models.push_back(std::get<std::string>(request_field("meme_whisper_model").get(request)));
    return models;
}

namespace {

constexpr double kMemesTranscriptShare = 0.5;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Two paths that name one file: the same spelling once made absolute and
// normal, a link to it, or another hard link.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::weakly_canonical(fs::absolute(a), ec) == fs::weakly_canonical(fs::absolute(b), ec) && !ec) return true;
    ec.clear();
    const bool same = fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
    return same && !ec;
}

// A stage that failed because a volume filled up says so, naming the user's
// folder rather than the run's working folder inside it.
void rethrow_disk_full(const fs::path& output_dir, const fs::path& work) {
    try {
        throw;
    } catch (const DiskFullError& e) {
        if (e.folder.native().starts_with(work.native())) throw DiskFullError(output_dir);
        throw;
    } catch (const Cancelled&) {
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

// The reason with our working copies named as the user's file they stand for.
std::string with_user_file(std::string reason, const fs::path& user_file) {
    const std::string temp = (fs::temp_directory_path() / "movelira_").string();
    static const std::regex copy_name(R"([0-9a-f]+[A-Za-z0-9_.]*)");
    for (size_t at = reason.find(temp); at != std::string::npos; at = reason.find(temp, at)) {
        std::smatch m;
        const std::string rest = reason.substr(at + temp.size());
        const size_t len = std::regex_search(rest, m, copy_name, std::regex_constants::match_continuous)
                               ? temp.size() + m.length(0)
                               : temp.size();
        reason.replace(at, len, user_file.filename().string());
        at += user_file.filename().string().size();
    }
    return reason;
}

// Runs one step; a failing tool becomes a StageFailure naming the step and the user's file.
template <typename F>
auto step(const char* name, const fs::path& user_file, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const ToolFailure& e) {
        throw StageFailure(name, user_file, with_user_file(tool_reason(e.stderr_text), user_file), e.status,
                           e.command, e.stderr_text);
    }
}

// Extensions that name one container family: a copy between them keeps the data right.
bool same_container(const fs::path& a, const fs::path& b) {
    auto family = [](const fs::path& p) {
        const std::string e = lower(p.extension().string());
        if (e == ".mp4" || e == ".mov" || e == ".m4v") return std::string("iso");
        if (e == ".mkv" || e == ".webm") return std::string("matroska");
        return e;
    };
    return family(a) == family(b);
}

// The final file in the output's container: stage files are MP4; a .mov or
// .mkv output gets the same streams remuxed, never MP4 data under another name.
fs::path in_output_container(const fs::path& file, const fs::path& output_path, const fs::path& work) {
    const std::string want = lower(output_path.extension().string());
    if (lower(file.extension().string()) == want) return file;
    const fs::path remuxed = work / ("final" + want);
    _run({FFMPEG(), "-y", "-v", "error", "-i", file.string(), "-map", "0", "-c", "copy", remuxed.string()});
    return remuxed;
}

// The cut a run makes (or would make) of its input, for the timeline export:
// taken from the silence stage's record when the stage ran, else worked out
// from the input itself.
CutPlan run_cut_plan(const PipelineRequest& request, const PipelineResults& results) {
    if (results.silence && !results.silence->kept_ms.empty()) {
        CutPlan plan;
        plan.length_ms = std::llround(results.silence->original_duration_s * 1000.0);
        plan.fps = results.silence->frame_rate;
        plan.segments_kept = results.silence->segments_kept;
        plan.kept_ms = results.silence->kept_ms;
        return plan;
    }
    return request.do_silence ? plan_video_cut(request.video_path, request) : whole_track_plan(request.video_path);
}

PipelineResults run_stages(const PipelineRequest& request, const PipelineStages& stages, const fs::path& work,
                           const std::optional<TimelineFormat>& timeline_format);

}  // namespace

void check_request(const PipelineRequest& request) {
    try {
        validate_request(request);
    } catch (const std::invalid_argument& e) {
        throw RequestError(e.what());
    }
    std::error_code ec;
    if (!fs::is_regular_file(request.video_path, ec))
        throw RequestError("Arquivo não encontrado: " + request.video_path.string());
    if (request.output_path.empty()) throw RequestError("Informe o arquivo de saída.");
    const std::string ext = lower(request.output_path.extension().string());
    const auto& allowed = output_extensions();
    if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end())
        throw RequestError("O arquivo de saída precisa terminar em .mp4, .mov ou .mkv: " +
                           request.output_path.string());
    if (same_file(request.output_path, request.video_path))
        throw RequestError("O arquivo de saída é o próprio vídeo de entrada (" + request.output_path.string() +
                           "). Escolha outro nome para não perder o original.");
    if (!request.transcript_path.empty() && same_file(request.output_path, request.transcript_path))
        throw RequestError("O arquivo de saída é o arquivo de legendas informado (" + request.output_path.string() +
                           "). Escolha outro nome.");
    if (fs::is_directory(request.output_path, ec))
        throw RequestError("O arquivo de saída é uma pasta: " + request.output_path.string());
}

void check_input_media(const PipelineRequest& request) {
    // "ffmpeg -i FILE" with no output lists the streams and always exits 1.
    ProcessOutput probe;
    try {
        probe = run_process({FFMPEG(), "-hide_banner", "-nostdin", "-i", request.video_path.string()});
    } catch (const std::system_error& e) {
        throw RequestError(std::string("Não foi possível executar o FFmpeg: ") + e.what());
    }
    const std::string& listing = probe.err;
    bool has_video = false, has_audio = false;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Stream #") == std::string::npos) continue;
        // A cover picture is no picture track.
        if (line.find(": Video: ") != std::string::npos && line.find("(attached pic)") == std::string::npos)
            has_video = true;
        if (line.find(": Audio: ") != std::string::npos) has_audio = true;
    }
    const std::string name = request.video_path.string();
    if (!has_video && !has_audio) {
        std::string reason = tool_reason(listing);
        for (const char* filler : {" — At least one output file must be specified", "At least one output file must be specified"})
            if (const auto at = reason.find(filler); at != std::string::npos) reason.erase(at, std::string(filler).size());
        throw RequestError("O FFmpeg não consegue ler o vídeo \"" + name + "\"" + (reason.empty() ? "." : ": " + reason));
    }
    if (!has_video) throw RequestError("O arquivo \"" + name + "\" não tem imagem: escolha um vídeo.");
    // Every stage carries the sound through (and most work on it).
    const bool any_stage = request.do_silence || request.do_eq || request.do_motion || request.do_memes;
    if (any_stage && !has_audio)
        throw RequestError("O vídeo \"" + name + "\" não tem som: as etapas trabalham sobre a fala do vídeo.");
}

fs::path subtitle_target(const PipelineRequest& request) {
    const fs::path first = fs::path(request.output_path).replace_extension(".srt");
    if (request.transcript_path.empty() || !same_file(first, request.transcript_path)) return first;
    const fs::path stem = fs::path(request.output_path).replace_extension();
    for (int n = 1;; ++n) {
        fs::path candidate = stem;
        candidate += "_";
        candidate += std::to_string(n);
        candidate += ".srt";
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec)) && !same_file(candidate, request.transcript_path))
            return candidate;
    }
}

PipelineResults run_pipeline(const PipelineRequest& request, const PipelineStages& stages) {
    check_request(request);
    std::optional<TimelineFormat> timeline_format;
    if (!request.export_timeline.empty()) timeline_format = parse_timeline_format(request.export_timeline);
    if (timeline_format && request.export_only) {
        // Only the timeline: the input is analysed, nothing is rendered.
        PipelineResults results;
        results.timeline =
            export_cut_timeline(request.video_path, request.output_path, *timeline_format, run_cut_plan(request, {}));
        report(request.progress_cb, 1.0);
        return results;
    }

    const fs::path output_dir = output_folder(request.output_path);
    fs::create_directories(output_dir);
    // One run per output at a time; each run works in a fresh folder of its own.
    const OutputLock output_lock(request.output_path);
    const RunFolder work(output_dir);
    try {
        return run_stages(request, stages, work.path(), timeline_format);
    } catch (...) {
        rethrow_disk_full(output_dir, work.path());
        throw;
    }
}

namespace {

PipelineResults run_stages(const PipelineRequest& request, const PipelineStages& stages, const fs::path& work,
                           const std::optional<TimelineFormat>& timeline_format) {
    PipelineResults results;
    const int enabled = int(request.do_silence) + int(request.do_eq) + int(request.do_motion) + int(request.do_memes);
    if (enabled == 0) {
        // Nothing to do: the output is a copy of the input, which stays where it is.
        if (same_container(request.video_path, request.output_path)) {
            copy_file_with_times(request.video_path, request.output_path);
        } else {
            const fs::path remuxed =
                step("Cópia", request.video_path, [&] { return in_output_container(request.video_path, request.output_path, work); });
            move_file(remuxed, request.output_path);
        }
        return results;
    }

    // Every stage, tool run and the speech engine see the run's cancel flag,
    // encoder settings and the user's file through the thread's run context.
    const RunScope run_scope(
        RunContext{request.cancel.get(), static_cast<const EncoderSettings&>(request), request.video_path});

    // A missing or damaged model fails here, before any stage has run.
    std::shared_ptr<void> models;
    if (stages.preload_models) {
        const auto needed = models_needed(request);
        if (!needed.empty()) models = stages.preload_models(needed);
    }

    int completed = 0;
    double last_overall = 0.0;
    // Stage reports become overall ones that never go backwards; every report
    // is also a point where a cancelled run stops.
    const ProgressCallback step_cb = [&](double p) {
        throw_if_cancelled();
        const double overall = (completed + p) / enabled;
        if (!request.progress_cb || overall < last_overall) return;
        last_overall = overall;
        request.progress_cb(overall);
    };

    const fs::path& user_file = request.video_path;
    fs::path current = request.video_path;
    auto finish_stage = [&](const fs::path& stage_file) {
        current = stage_file;
        ++completed;
    };

    // A transcript handed in is on the input's timeline; the stages after a cut
    // need it on the cut's.
    std::optional<Transcript> transcript = request.transcript;

    if (request.do_silence) {
        const auto stage_file = work / "step1_silence.mp4";
        results.silence =
            step("Corte de silêncios", user_file, [&] { return stages.silence(current, stage_file, request, step_cb); });
        if (transcript) transcript = map_to_cut_timeline(*transcript, results.silence->kept_ms);
        finish_stage(stage_file);
    }
    if (request.do_eq) {
        const auto stage_file = work / "step2_eq.mp4";
        results.eq =
            step("Equalização do áudio", user_file, [&] { return stages.eq(current, stage_file, request, step_cb); });
        finish_stage(stage_file);
    }
    if (request.do_motion) {
        const auto stage_file = work / "step3_motion.mp4";
        const Transcriber transcriber = transcript ? fixed_transcript(*transcript) : Transcriber{};
        results.motion = step("Legendas animadas", user_file, [&] {
            return stages.motion(current, stage_file, request.motion_options.value_or(MotionOptions{}), step_cb,
                                 transcriber);
        });
        finish_stage(stage_file);
    }
    if (request.do_memes) {
        const auto stage_file = work / "step4_memes.mp4";
        const MemeOptions options = request.meme_options.value_or(MemeOptions{});
        ProgressCallback memes_cb = step_cb;
        Transcript segments;
        if (results.motion) {
            segments = results.motion->segment_data;
        } else if (transcript) {
            segments = *transcript;
        } else {
            // The transcription is most of this stage's time: it fills the first
            // half of the stage's share, the overlays the second.
            segments = step("Transcrição", user_file, [&] {
                return stages.transcribe(current, options.whisper_model.value_or("base"),
                                         scaled_progress(step_cb, 0.0, kMemesTranscriptShare));
            });
            memes_cb = scaled_progress(step_cb, kMemesTranscriptShare, 1.0 - kMemesTranscriptShare);
        }
        results.memes = step("Memes e emojis", user_file, [&] {
            return stages.memes(current, stage_file, segments, options.meme_folder,
                                options.enable_emojis.value_or(true), options.enable_memes.value_or(true),
                                options.min_meme_gap_s.value_or(10.0), memes_cb);
        });
        finish_stage(stage_file);
    }

    throw_if_cancelled();
    current = step("Gravação do arquivo final", user_file,
                   [&] { return in_output_container(current, request.output_path, work); });

    // The subtitle file outlives the run: it goes beside the final output,
    // never over the transcript the user handed in.
    fs::path srt_target;
    if (results.motion && !results.motion->srt_path.empty() && fs::exists(results.motion->srt_path)) {
        srt_target = subtitle_target(request);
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
        if (timeline_format) {
            results.timeline = export_cut_timeline(request.video_path, request.output_path, *timeline_format,
                                                   run_cut_plan(request, results));
        }
        move_file(current, request.output_path);
    } catch (...) {
        if (!srt_target.empty()) remove_quietly(srt_target);
        if (results.timeline) remove_quietly(*results.timeline);
        if (!vtt_target.empty()) remove_quietly(vtt_target);
        throw;
    }
    return results;
}

}  // namespace

}  // namespace movelira
