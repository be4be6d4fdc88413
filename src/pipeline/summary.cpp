/*
 * Turns a run's request and results into the Portuguese text a user reads: the suggested output
 * name, progress and remaining time, the encoder settings and the closing summary. Before and
 * during a run, active_steps splits the 0 to 1 progress range into labelled steps, which
 * stage_index and progress_status then look up. Afterwards both summary_lines overloads go through
 * stage_lines, which adds lines only for the results that are present. completion_text relies on
 * the headline being the first of those lines. The functions keep no state between calls, so the
 * steps must be handed back in by the caller.
 */
#include "pipeline/summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace movelira {
namespace fs = std::filesystem;

namespace {

std::string two_digits(long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02ld", v);
    return buf;
}

// Both parts are cut down, not rounded, so a clock never shows 60 seconds: 119.9 gives 1 minute
// and 59 seconds, not "1m 60s". Times are expected to be zero or more.
long whole_minutes(double s) { return static_cast<long>(std::floor(s / 60.0)); }
long leftover_seconds(double s) { return static_cast<long>(std::fmod(s, 60.0)); }

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

std::string fmt_time(double seconds) {
    return std::to_string(whole_minutes(seconds)) + "m " + two_digits(leftover_seconds(seconds)) + "s";
}

// Only the last extension is dropped and the folder stays: "aula.final.mkv" becomes
// "aula.final_processado.mp4". The suffix is joined with +=, since /= would make it a file inside
// a folder.
fs::path suggest_output(const fs::path& video_path) {
    fs::path out = video_path;
    out.replace_extension();
    out += "_processado.mp4";
    return out;
}

std::vector<RunStep> active_steps(const PipelineRequest& r) {
    // Rough seconds per minute of a 720p talk on two cores.
    constexpr double kAnalysis = 0.3, kSound = 1.0, kTranscription = 8.0, kPlanning = 0.3, kPictureEncode = 12.0,
                     kSoundEncode = 0.5;
    const bool transcript = r.transcript.has_value();
    std::vector<std::pair<std::string, double>> weights;
    if (r.do_silence) weights.emplace_back("Silêncio", kAnalysis + kSound * 0.3);
    // The 0.3 share of sound work is counted once: under silence when that stage is on, otherwise
    // here.
    if (r.do_eq) weights.emplace_back("EQ", kSound * (r.do_silence ? 1.0 : 1.3));
    if (r.do_motion) weights.emplace_back("Motion", transcript ? kPlanning : kTranscription);
    // Transcription is charged to a single stage. Memes bears it only when no transcript was
    // handed in and Motion, which would already have paid for it, is off.
    if (r.do_memes) weights.emplace_back("Memes", kPlanning + (transcript || r.do_motion ? 0.0 : kTranscription));
    // Without a stage there is no encode step either, so callers must cope with an empty list.
    if (weights.empty()) return {};
    // The same condition as in encoder_line; change both together, or the estimate and the encoder
    // text will disagree about whether the picture is encoded.
    const bool picture = r.do_silence || r.do_motion || r.do_memes;
    weights.emplace_back("Gravação", picture ? kPictureEncode : kSoundEncode);

    double total = 0.0;
    for (const auto& [label, w] : weights) total += w;
    std::vector<RunStep> steps;
    double at = 0.0;
    for (const auto& [label, w] : weights) {
        steps.push_back({label, at / total, (at + w) / total});
        at += w;
    }
    // The summed fractions may miss 1 by a rounding error, so the last end is set exactly.
    steps.back().end = 1.0;
    return steps;
}

// Each end is exclusive, so a p equal to a step's end already belongs to the next one. A p of 1
// matches no step and falls through to the last. An empty list also gives 0, which is no valid
// index, so check for that before using it.
size_t stage_index(double p, const std::vector<RunStep>& steps) {
    for (size_t i = 0; i < steps.size(); ++i)
        if (p < steps[i].end) return i;
    return steps.empty() ? 0 : steps.size() - 1;
}

// The percentage is cut down, so 0.996 still reads 99%.
std::string progress_status(double p, const std::vector<RunStep>& steps) {
    const std::string label = steps.empty() ? std::string() : steps[stage_index(p, steps)].label;
    return label + "… " + std::to_string(static_cast<long>(p * 100.0)) + "%";
}

// An empty `remaining` means there is no estimate yet, which is different from an estimate of
// zero.
std::string eta_text(double elapsed, std::optional<double> remaining) {
    auto clock = [](double s) { return std::to_string(whole_minutes(s)) + "m" + two_digits(leftover_seconds(s)) + "s"; };
    std::string text = "⏱ " + clock(elapsed) + "  |  ";
    if (remaining) return text + "restam ~" + clock(*remaining);
    return text + "calculando…";
}

// Returns an empty string when neither picture nor sound is encoded, as with a loudness check
// alone.
std::string encoder_line(const PipelineRequest& r) {
    // The sound is encoded again when a stage changes it: the cut, the audio
    // chain (not a loudness check), and a title card, which plays its seconds.
    const bool card = r.do_motion && r.motion_options && r.motion_options->add_title_card.value_or(false) &&
                      !r.motion_options->title_text.value_or("").empty();
    const bool picture = r.do_silence || r.do_motion || r.do_memes;
    const bool sound = r.do_silence || (r.do_eq && !r.loudness_only) || card;
    std::string line;
    if (picture) line = "Vídeo H.264 CRF " + std::to_string(r.crf) + " (preset " + r.preset + ")";
    if (sound)
        line += std::string(picture ? "  ·  áudio" : "Áudio") + " AAC " + std::to_string(r.audio_bitrate) + " kbit/s";
    return line.empty() ? line : "  🎞 " + line;
}

namespace {

// The noise floor in the pauses, what the noise reduction did and any hum.
std::string noise_line(const EqResult& e) {
    // Levels at or below -179 dB are put into words, as a number that low would mean nothing to a
    // reader.
    auto floor_text = [](double db) { return db <= -179.0 ? std::string("silêncio digital") : one_decimal(db) + " dBFS"; };
    const std::string where = e.noise_from_pauses ? "Ruído nas pausas: " : "Ruído de fundo (estimado, sem pausas): ";
    std::string hum;
    if (e.hum_hz && e.hum_notches)
        hum = "  ·  zumbido de " + std::to_string(e.hum_hz) + " Hz removido (" + std::to_string(e.hum_notches) +
              " filtros, até 1 kHz)";
    else if (e.hum_hz)
        hum = "  ·  zumbido de " + std::to_string(e.hum_hz) + " Hz";
    // Tested before the strength, because a measuring run has altered nothing and so has no
    // "after" figure to show, whatever strength is set.
    if (e.measured_only) return "  🔈 " + where + floor_text(e.noise_floor_before_db) + hum + "  (nada alterado)";
    if (e.denoise_strength == "off")
        return "  🔈 " + where + floor_text(e.noise_floor_before_db) + hum + "  (sem redução de ruído" +
               (e.denoise_reason.empty() ? "" : ": " + e.denoise_reason) + ")";
    return "  🔈 Redução de ruído (" + e.denoise_strength + "): " + where + floor_text(e.noise_floor_before_db) + " → " +
           floor_text(e.noise_floor_after_db) + hum + (e.denoise_reason.empty() ? "" : "  (" + e.denoise_reason + ")");
}

// `transcript_read`: the file of a transcript handed in (empty when it came
// from no file); none when the captions were transcribed.
std::vector<std::string> stage_lines(const PipelineResults& results, const fs::path& output_path,
                                     const std::optional<fs::path>& transcript_read) {
    // The headline must stay first: completion_text skips index 0.
    std::vector<std::string> lines = {"✅  Concluído!  →  " + output_path.filename().string()};
    if (const auto& s = results.silence) {
        const std::string pieces =
            std::to_string(s->segments_kept) + (s->segments_kept == 1 ? " segmento" : " segmentos");
        const std::string threshold = "  ·  limiar " + threshold_text(s->threshold);
        if (s->removed_s < 0.05) {
            // Nothing cut: no "Removido: 0m 00s".
            lines.push_back("  🔇 Nenhum silêncio removido  (" + fmt_time(s->original_duration_s) + ", " + pieces +
                            ")" + threshold);
        } else {
            // Under a second the tenths, or the line would read "0m 00s".
            std::string removed = fmt_time(s->removed_s);
            if (s->removed_s < 1.0) {
                // The clamp keeps this to one digit: 0.97 s rounds to 10 tenths, which would read
                // "0,10s", and is shown as "0,9s".
                removed = "0," + std::to_string(std::clamp(int(std::lround(s->removed_s * 10.0)), 1, 9)) + "s";
            }
            lines.push_back("  🔇 Removido: " + removed + "  (" + fmt_time(s->original_duration_s) + " → " +
                            fmt_time(s->output_duration_s) + ", " + pieces + ")" + threshold);
        }
    }
    if (const auto& e = results.eq) {
        const double gain = e->gain_db == 0.0 ? 0.0 : e->gain_db;  // no "-0.0" for an exact zero
        // The figures of the file as delivered, where it was encoded and measured.
        const double lufs_after = e->integrated_lufs_delivered.value_or(e->integrated_lufs_after);
        const double peak_after = e->true_peak_dbtp_delivered.value_or(e->true_peak_dbtp_after);
        std::string peak = peak_after <= -179.0 ? std::string("sem picos: silêncio digital")
                                                : "pico real " + one_decimal(peak_after) + " dBTP" +
                                                      (e->true_peak_dbtp_delivered ? " no arquivo" : "");
        // Checked before measured_only, since without a reading the LUFS figures cannot be printed
        // in either kind of run.
        if (!e->loudness_measured) {
            // Nothing the meter can read: said so, and nothing was lifted.
            const std::string why = e->true_peak_dbtp_after <= -179.0
                                        ? "silêncio digital"
                                        : "som curto demais para medir, menos de 0,4 s";
            lines.push_back("  🎚 Loudness: não medida (" + why + ")  ·  " +
                            (e->measured_only ? "nada alterado" : "nenhum ganho aplicado"));
        } else if (e->measured_only) {
            lines.push_back("  📏 Loudness: " + one_decimal(e->integrated_lufs_after) + " LUFS  (" + peak + ", LRA " +
                            one_decimal(e->loudness_range_lu) + " LU)  ·  RMS " + one_decimal(e->lufs_after) +
                            " dBFS  (nada alterado)");
        } else {
            // Only LUFS and peak switch to the delivered file's figures, each marked "no arquivo"
            // when it does; RMS always comes from the stage itself. The plus sign is added by hand
            // because "%.1f" writes only a minus.
            lines.push_back("  🎚 Loudness: " + one_decimal(e->integrated_lufs_before) + " → " + one_decimal(lufs_after) +
                            " LUFS" + (e->integrated_lufs_delivered ? " no arquivo" : "") + "  (" + peak + ")  ·  RMS " +
                            one_decimal(e->lufs_before) + " → " + one_decimal(e->lufs_after) + " dBFS  (" +
                            (gain >= 0.0 ? "+" : "") + one_decimal(gain) + " dB)");
        }
        if (e->limited_by_peak)
            lines.push_back("  ⚠ Loudness abaixo do alvo: alcançá-lo exigiria mais de 6 dB de limitação dos picos.");
        if (e->noise_measured) lines.push_back(noise_line(*e));
    }
    if (const auto& m = results.motion) {
        std::string files;
        for (const auto& file : subtitle_files(results)) {
            const char* kind = file == m->vtt_path ? "VTT: " : file == m->ass_path ? "ASS: " : "SRT: ";
            files += std::string(files.empty() ? "" : ", ") + kind + file.filename().string();
        }
        const std::string count = std::to_string(m->segments) + " segmentos";
        std::string what = count + " transcritos";
        // A set but empty path means a transcript with no file to name; an unset one keeps the
        // "transcritos" wording.
        if (transcript_read && transcript_read->empty()) what = "Transcrição lida: " + count;
        else if (transcript_read) what = "Transcrição lida de " + transcript_read->filename().string() + ": " + count;
        // How many cues the files hold: empty, zero-length and late ones are left out.
        const std::string cues = std::to_string(m->cues) + " legendas em ";
        lines.push_back("  ✨ " + what + (files.empty() ? "" : "  (" + cues + files + ")"));
    }
    if (const auto& m = results.memes) {
        lines.push_back("  🎭 " + std::to_string(m->emoji_count) + " emojis  +  " + std::to_string(m->meme_count) +
                        " memes inseridos  (" + std::to_string(m->total) + " overlays no total)");
        if (!m->warning.empty()) lines.push_back("  ⚠️  " + m->warning);
    }
    if (results.timeline) lines.push_back("  🎞 Timeline: " + results.timeline->filename().string());
    return lines;
}

// results.silence is deliberately left out of the test, because an export-only run may still
// report the cut.
bool only_timeline(const PipelineResults& results, const PipelineRequest& request) {
    // Nothing is rendered in an export-only run, whatever figures of the cut it reports.
    return request.export_only && results.timeline && !results.eq && !results.motion && !results.memes;
}

}  // namespace

// An empty path stands for a format that was not written. The order here is also the order in the
// summary line.
std::vector<fs::path> subtitle_files(const PipelineResults& results) {
    std::vector<fs::path> files;
    if (results.motion) {
        if (!results.motion->srt_path.empty()) files.push_back(results.motion->srt_path);
        if (!results.motion->vtt_path.empty()) files.push_back(results.motion->vtt_path);
        if (!results.motion->ass_path.empty()) files.push_back(results.motion->ass_path);
    }
    return files;
}

// Without the request it cannot tell a transcript that was handed in, nor a timeline-only run, so
// captions are reported as transcribed and the headline names output_path.
std::vector<std::string> summary_lines(const PipelineResults& results, const fs::path& output_path) {
    return stage_lines(results, output_path, std::nullopt);
}

std::vector<std::string> summary_lines(const PipelineResults& results, const PipelineRequest& request) {
    if (only_timeline(results, request)) return {"✅  Timeline salva  →  " + results.timeline->filename().string()};
    // The transcript is only "read" when a stage used it instead of transcribing.
    std::optional<fs::path> transcript_read;
    if (request.transcript) transcript_read = request.transcript_path;
    return stage_lines(results, request.output_path, transcript_read);
}

// only_timeline has already checked that the timeline is set, so the dereference holds.
fs::path made_file(const PipelineResults& results, const PipelineRequest& request) {
    return only_timeline(results, request) ? *results.timeline : request.output_path;
}

// Drops the headline and joins the rest with line breaks, then adds the full path. For an
// export-only run made_file gives the path that matches these lines.
std::string completion_text(const std::vector<std::string>& lines, const fs::path& output_path) {
    std::string text;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (i > 1) text += "\n";
        text += lines[i];
    }
    // No stage lines (only the timeline written): the first line says what was done.
    if (text.empty() && !lines.empty()) text = lines.front();
    return text + "\n\nArquivo:\n" + output_path.string();
}

}  // namespace movelira
