#include "pipeline/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <system_error>

#include "media/environment.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/probe.hpp"
#include "pipeline/request_fields.hpp"
#include "pipeline/summary.hpp"
#include "speech/model_store.hpp"
#include "speech/transcribe.hpp"
#include "timeline/cut_preview.hpp"

namespace movelira {
namespace fs = std::filesystem;

PipelineStages PipelineStages::real() {
    PipelineStages s;
    s.inspect = [](const fs::path& video) { (void)probe(video); };
    s.extract = [](const fs::path& video, const fs::path& wav, const ProgressCallback& cb) {
        extract_audio(video, wav, cb);
    };
    s.silence = plan_silence_removal;
    s.eq = plan_audio_equalization;
    s.motion = plan_motion_graphics;
    s.transcribe = [](const fs::path& speech, const std::string& model, const ProgressCallback& cb) {
        return transcribe_with(speech, model, cb, {});
    };
    s.memes = plan_meme_overlay;
    s.render = movelira::render;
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

SideFileError::SideFileError(const fs::path& video_, const std::string& why)
    : std::runtime_error("O vídeo foi salvo em \"" + video_.string() +
                         "\", mas um arquivo que vai ao lado dele não pôde ser gravado: " + why),
      video(video_) {}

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

// The memes stage's own transcription, when it makes one, against its planning.
constexpr double kMemesTranscriptShare = 0.95;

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

// The transcriber (the motion stage's own when none is given), then the
// caller's review of what it heard.
Transcriber reviewed(Transcriber base, std::function<Transcript(Transcript, const fs::path&)> review) {
    return [base, review](const fs::path& speech, const std::string& model, const ProgressCallback& cb) {
        Transcript heard = base ? base(speech, model, cb) : transcribe_with_words(speech, model, cb);
        return review(std::move(heard), speech);
    };
}

// The reason with our working copies, and the user's file itself (which the
// message names in full already), named by the file's name alone.
std::string with_user_file(std::string reason, const fs::path& user_file) {
    const std::string full = user_file.string(), name = user_file.filename().string();
    if (!full.empty() && full != name)
        for (size_t at = reason.find(full); at != std::string::npos; at = reason.find(full, at + name.size()))
            reason.replace(at, full.size(), name);
    static const std::regex copy_name(R"([0-9a-f]+[A-Za-z0-9_.]*)");
    std::vector<std::string> places = {(fs::temp_directory_path() / "movelira_").string()};
    if (!current_run().work_folder.empty()) places.push_back((current_run().work_folder / "movelira_").string());
    for (const std::string& temp : places)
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
        StageFailure failure(name, user_file, with_user_file(e.reason, user_file), e.status, e.command,
                             e.stderr_text);
        failure.graph_text = e.graph_text;
        throw failure;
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
    try {
        _run({FFMPEG(), "-y", "-v", "error", "-i", file.string(), "-map", "0", "-c", "copy", remuxed.string()});
    } catch (const ToolFailure&) {
        // A sound the output's container cannot carry as it is (PCM from a
        // .mkv into .mp4): the picture copied, the sound encoded.
        std::vector<std::string> args = {FFMPEG(), "-y", "-v", "error", "-i", file.string(), "-map", "0:v",
                                         "-map", "0:a?", "-c:v", "copy"};
        for (auto& a : audio_encoder_args()) args.push_back(std::move(a));
        args.push_back(remuxed.string());
        _run(args);
    }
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
        plan.threshold = results.silence->threshold;
        return plan;
    }
    return request.do_silence ? plan_video_cut(request.video_path, request) : whole_track_plan(request.video_path);
}

PipelineResults run_stages(const PipelineRequest& request, const PipelineStages& stages, const fs::path& work,
                           const std::optional<TimelineFormat>& timeline_format);

}  // namespace

namespace {

// What stands at a path, for a refusal: a folder, a pipe, a device...; empty
// for a regular file, a link (replaced, never followed) and nothing at all.
std::string odd_entry(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st) || fs::is_regular_file(st) || fs::is_symlink(st)) return {};
    if (fs::is_directory(st)) return "uma pasta";
    if (fs::is_fifo(st)) return "um pipe (FIFO)";
    if (fs::is_block_file(st) || fs::is_character_file(st)) return "um dispositivo";
    if (fs::is_socket(st)) return "um socket";
    return "algo que não é um arquivo comum";
}

// Every file the run writes besides the side files that take a free name:
// the video, and the timeline (with the further parts a long EDL may need).
void check_written_paths(const PipelineRequest& request) {
    std::vector<fs::path> paths;
    if (!request.export_only) paths.push_back(request.output_path);
    if (!request.export_timeline.empty()) {
        const fs::path timeline = timeline_path(request.output_path, parse_timeline_format(request.export_timeline));
        paths.push_back(timeline);
        if (timeline.extension() == ".edl")
            for (size_t part = 1; part < 100; ++part) paths.push_back(edl_part_path(timeline, part));
    }
    for (const fs::path& path : paths)
        if (const std::string what = odd_entry(path); !what.empty())
            throw RequestError("\"" + path.string() + "\" é " + what + ", não um arquivo que a execução possa " +
                               "substituir: escolha outro arquivo de saída.");
}

}  // namespace

void check_request(const PipelineRequest& request) {
    try {
        validate_request(request);
        check_environment();
    } catch (const std::invalid_argument& e) {
        throw RequestError(e.what());
    }
    // Captions read from a file are not transcribed: a transcription setting
    // given with them would do nothing, so it is refused as a setting of a
    // stage that is off is.
    if (request.transcript) {
        std::vector<std::string> unused;
        const MotionOptions motion = request.motion_options.value_or(MotionOptions{});
        if (request.do_motion && motion.whisper_model) unused.push_back("whisper_model");
        if (request.do_motion && !motion.prompt.value_or("").empty()) unused.push_back("whisper_prompt");
        if (request.do_motion && motion.translate.value_or(false)) unused.push_back("translate");
        if (request.do_memes && request.meme_options && request.meme_options->whisper_model)
            unused.push_back("meme_whisper_model");
        std::string flags;
        for (const auto& name : unused) flags += (flags.empty() ? "" : ", ") + cli_flag_name(request_field(name));
        if (!unused.empty())
            throw RequestError(flags + (unused.size() > 1 ? " não valem" : " não vale") +
                               " com legendas de um arquivo (--transcript): nada é transcrito.");
    }
    std::error_code ec;
    if (fs::is_directory(request.video_path, ec))
        throw RequestError("\"" + request.video_path.string() + "\" é uma pasta, não um vídeo.");
    if (!fs::exists(request.video_path, ec))
        throw RequestError("Arquivo não encontrado: " + request.video_path.string());
    if (!fs::is_regular_file(request.video_path, ec))
        throw RequestError("\"" + request.video_path.string() + "\" não é um arquivo comum (um pipe ou um " +
                           "dispositivo, por exemplo): escolha um arquivo de vídeo.");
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
    check_written_paths(request);
}

void check_input_media(const PipelineRequest& request) {
    const std::string name = request.video_path.string();
    // The request's cancel flag (the window's Cancel) stops the probe too.
    RunContext context = current_run();
    if (request.cancel) context.cancel = request.cancel.get();
    const RunScope scope(context);
    MediaInfo info;
    try {
        info = probe(request.video_path);
    } catch (const ToolFailure& e) {
        if (e.status == 127 || e.status == 124)
            throw RequestError("Não foi possível ler o vídeo \"" + name + "\": " + e.stderr_text + ".");
        throw RequestError("O FFmpeg não consegue ler o vídeo \"" + name + "\"" + (e.reason.empty() ? "." : ": " + e.reason));
    }
    if (!info.has_video && !info.has_audio) throw RequestError("O FFmpeg não consegue ler o vídeo \"" + name + "\".");
    if (!info.has_video) throw RequestError("O arquivo \"" + name + "\" não tem imagem: escolha um vídeo.");
    // Every stage carries the sound through (and most work on it).
    const bool any_stage = request.do_silence || request.do_eq || request.do_motion || request.do_memes;
    if (any_stage && !info.has_audio)
        throw RequestError("O vídeo \"" + name + "\" não tem som: as etapas trabalham sobre a fala do vídeo.");
}

fs::path subtitle_target(const PipelineRequest& request, const char* extension) {
    // A name that holds a folder, a pipe or a device, or the transcript the
    // user handed in, is passed over for the first free one.
    auto usable = [&](const fs::path& candidate) {
        return odd_entry(candidate).empty() &&
               (request.transcript_path.empty() || !same_file(candidate, request.transcript_path));
    };
    const fs::path first = fs::path(request.output_path).replace_extension(extension);
    if (usable(first)) return first;
    const fs::path stem = fs::path(request.output_path).replace_extension();
    for (int n = 1;; ++n) {
        fs::path candidate = stem;
        candidate += "_";
        candidate += std::to_string(n);
        candidate += extension;
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec)) && usable(candidate)) return candidate;
    }
}

PipelineResults run_pipeline(const PipelineRequest& request, const PipelineStages& stages) {
    // Every tool the run starts, from its first look at the input on, sees
    // the run's cancel flag, encoder settings and file.
    const RunScope run_scope(RunContext{request.cancel.get(), static_cast<const EncoderSettings&>(request),
                                        request.video_path, {}, {}});
    check_request(request);
    std::optional<TimelineFormat> timeline_format;
    if (!request.export_timeline.empty()) timeline_format = parse_timeline_format(request.export_timeline);
    if (timeline_format && request.export_only) {
        // Only the timeline: the input is analysed, nothing is rendered.
        PipelineResults results;
        fs::create_directories(output_folder(request.output_path));
        report(request.progress_cb, 0.0);
        const CutPlan cut = run_cut_plan(request, {});
        report(request.progress_cb, 0.9);
        if (request.do_silence) {
            // The cut's figures, as a run that renders it reports them.
            SilenceResult figures;
            figures.original_duration_s = static_cast<double>(cut.length_ms) / 1000.0;
            figures.output_duration_s = static_cast<double>(cut.output_ms()) / 1000.0;
            figures.removed_s = figures.original_duration_s - figures.output_duration_s;
            figures.segments_kept = cut.segments_kept;
            figures.cuts = cut.cuts();
            figures.kept_ms = cut.kept_ms;
            figures.frame_rate = cut.fps;
            figures.threshold = cut.threshold;
            results.silence = figures;
        }
        results.timeline = export_cut_timeline(request.video_path, request.output_path, *timeline_format, cut);
        report(request.progress_cb, 1.0);
        return results;
    }

    const fs::path output_dir = output_folder(request.output_path);
    fs::create_directories(output_dir);
    // One run per output at a time; each run works in a fresh folder of its own.
    std::optional<OutputLock> output_lock;
    try {
        output_lock.emplace(request.output_path);
    } catch (const ForeignLockError& e) {
        throw RequestError(e.what());  // the person's file: theirs to move, as a setting is
    }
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
        results.copied = true;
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
    // encoder settings and the user's file through the thread's run context,
    // and, once the input has been read, its length, by which the time limits
    // of the tools are sized.
    RunContext context{request.cancel.get(), static_cast<const EncoderSettings&>(request), request.video_path, work, {}};
    std::optional<RunScope> run_scope;
    run_scope.emplace(context);

    // A missing or damaged model fails here, before any stage has run.
    std::shared_ptr<void> models;
    if (stages.preload_models) {
        const auto needed = models_needed(request);
        if (!needed.empty()) models = stages.preload_models(needed);
        // Captions in English need a multilingual model: an English-only one is
        // refused here, before any stage, as a setting that cannot be met.
        const MotionOptions motion = request.motion_options.value_or(MotionOptions{});
        if (request.do_motion && motion.translate.value_or(false) && !request.transcript) {
            TranscribeSettings wanted;
            wanted.translate = true;
            try {
                check_model_can(*shared_model(motion.whisper_model.value_or("base")), wanted);
            } catch (const ModelStoreError& e) {
                throw RequestError(e.what());
            }
        }
    }

    // Each step reports through its share of the bar; overall reports never go
    // backwards, and every report is also a point where a cancelled run stops.
    const std::vector<RunStep> shares = active_steps(request);
    double last_overall = 0.0;
    const ProgressCallback overall_cb = [&](double overall) {
        throw_if_cancelled();
        if (!request.progress_cb || overall < last_overall) return;
        last_overall = overall;
        request.progress_cb(overall);
    };
    size_t next_share = 0;
    auto share_cb = [&]() {
        const RunStep& s = shares.at(next_share++);
        return scaled_progress(overall_cb, s.start, s.end - s.start);
    };

    const fs::path& user_file = request.video_path;
    if (stages.inspect) {
        step("Leitura do vídeo", user_file, [&] { stages.inspect(request.video_path); });
        try {
            context.media_seconds = probe(request.video_path).duration_s;  // read once, remembered
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
        }
        run_scope.reset();
        run_scope.emplace(context);
    }
    // A transcript handed in is on the input's timeline; the stages after a cut
    // need it on the cut's.
    std::optional<Transcript> transcript = request.transcript;

    RenderPlan plan;
    plan.input = request.video_path;
    // The sound as it stands after the stages so far: a WAV file once a stage
    // has worked on it, else the input's own.
    fs::path sound;
    if (request.do_silence || request.do_eq) {
        // The sound is extracted once, in the first sound stage's share.
        const ProgressCallback first = share_cb();
        const fs::path extracted = work / "audio.wav";
        const char* name = request.do_silence ? "Corte de silêncios" : "Equalização do áudio";
        step(name, user_file, [&] { stages.extract(request.video_path, extracted, scaled_progress(first, 0.0, 0.4)); });
        sound = extracted;
        const ProgressCallback rest = scaled_progress(first, 0.4, 0.6);
        if (request.do_silence) {
            const fs::path cut = work / "cut.wav";
            results.silence = step("Corte de silêncios", user_file,
                                   [&] { return stages.silence(request.video_path, sound, cut, request, rest); });
            if (transcript) transcript = map_to_cut_timeline(*transcript, results.silence->kept_ms);
            plan.kept_ms = results.silence->kept_ms;
            sound = cut;
        }
        if (request.do_eq) {
            const fs::path processed = work / "processed.wav";
            const ProgressCallback eq_cb = request.do_silence ? share_cb() : rest;
            results.eq = step("Equalização do áudio", user_file,
                              [&] { return stages.eq(sound, processed, request, eq_cb); });
            if (!results.eq->measured_only) sound = processed;
        }
        // Only a sound a stage changed is encoded again.
        if (sound != extracted) plan.audio = sound;
    }
    // What the speech is read from: the sound as the stages left it.
    const fs::path speech = sound.empty() ? request.video_path : sound;

    CaptionPlan captions;
    if (request.do_motion) {
        Transcriber transcriber = transcript ? fixed_transcript(*transcript) : Transcriber{};
        if (request.review_transcript) transcriber = reviewed(transcriber, request.review_transcript);
        results.motion = step("Legendas animadas", user_file, [&] {
            return stages.motion(request.video_path, speech, work / "captions.mp4",
                                 request.motion_options.value_or(MotionOptions{}), share_cb(), transcriber, captions);
        });
        plan.caption_script = captions.script;
        plan.caption_fonts = captions.fonts_dir;
        if (captions.title_card) plan.title_card = captions.title_card->path();
    }
    OverlayPlan overlays;
    if (request.do_memes) {
        const MemeOptions options = request.meme_options.value_or(MemeOptions{});
        ProgressCallback memes_cb = share_cb();
        Transcript segments;
        if (results.motion) {
            segments = results.motion->segment_data;
        } else if (transcript) {
            segments = *transcript;
        } else {
            // The transcription is most of this stage's time.
            segments = step("Transcrição", user_file, [&] {
                return stages.transcribe(speech, options.whisper_model.value_or("base"),
                                         scaled_progress(memes_cb, 0.0, kMemesTranscriptShare));
            });
            memes_cb = scaled_progress(memes_cb, kMemesTranscriptShare, 1.0 - kMemesTranscriptShare);
        }
        results.memes = step("Memes e emojis", user_file, [&] {
            return stages.memes(request.video_path, segments, options.meme_folder,
                                options.enable_emojis.value_or(true), options.enable_memes.value_or(true),
                                options.min_meme_gap_s.value_or(10.0), memes_cb, overlays);
        });
        plan.overlays = overlays.events;
    }

    // One encode of everything decided above, straight into the output's container.
    throw_if_cancelled();
    const fs::path rendered = work / ("render" + container_extension(request.output_path));
    const ProgressCallback render_cb = share_cb();
    if (results.eq && !results.eq->measured_only) {
        // The loudness asked for, held in the sound as the file carries it
        // (or what the audio stage reached where the peaks stopped it short),
        // and the ceiling. A sound too short or too quiet to measure took no
        // gain, and takes none now.
        if (results.eq->loudness_measured)
            plan.sound_targets.lufs = results.eq->limited_by_peak ? results.eq->integrated_lufs_after : request.target_lufs;
        plan.sound_targets.ceiling_db = std::min(request.true_peak_ceiling_db, 0.0);
    }
    if (plan.changes_picture() || plan.changes_sound()) {
        const RenderResult rendering =
            step("Gravação do vídeo", user_file, [&] { return stages.render(plan, rendered, render_cb); });
        if (results.eq && !results.eq->measured_only && rendering.sound) {
            results.eq->true_peak_dbtp_delivered = rendering.sound->true_peak_dbtp;
            results.eq->integrated_lufs_delivered = rendering.sound->integrated_lufs;
        }
    } else {
        // Nothing to draw and no new sound (memes without a moment for them,
        // a loudness check): the output is the input as it was.
        results.copied = true;
        step("Gravação do arquivo final", user_file, [&] {
            if (same_container(request.video_path, request.output_path))
                copy_file_with_times(request.video_path, rendered);
            else
                move_file(in_output_container(request.video_path, request.output_path, work), rendered);
        });
        report(render_cb, 1.0);
    }
    // What the timeline needs is worked out before anything is put in place
    // (it may read the input again), so a cancel never lands after the video.
    std::optional<CutPlan> timeline_cut;
    if (timeline_format) timeline_cut = run_cut_plan(request, results);
    throw_if_cancelled();

    // The video first: a finished render is never thrown away for a file beside it.
    move_file(rendered, request.output_path);
    try {
        // The subtitle files outlive the run: they go beside the output, never
        // over the transcript the user handed in nor into a folder or a pipe.
        auto place = [&](fs::path& file, const char* extension) {
            if (file.empty() || !fs::exists(file)) return;
            fs::path target = subtitle_target(request, extension);
            try {
                move_file(file, target);
            } catch (const std::exception&) {
                // Something took that name during the run: the next free one.
                target = subtitle_target(request, extension);
                move_file(file, target);
            }
            file = target;
        };
        if (results.motion) {
            place(results.motion->srt_path, ".srt");
            place(results.motion->vtt_path, ".vtt");
            place(results.motion->ass_path, ".ass");
        }
        if (timeline_cut)
            results.timeline =
                export_cut_timeline(request.video_path, request.output_path, *timeline_format, *timeline_cut);
    } catch (const std::exception& e) {
        throw SideFileError(request.output_path, e.what());
    }
    return results;
}

}  // namespace

}  // namespace movelira
