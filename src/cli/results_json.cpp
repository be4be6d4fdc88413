/*
 * Turns the records of a finished run into ordered JSON and prints a transcript as plain text.
 * results_to_json builds one object with a key for each stage that left a result, and hands the
 * silence threshold and the subtitle segments to threshold_to_json and transcript_to_json. A stage
 * without a result has no key at all, while a missing optional measurement inside a stage is
 * written as null. The functions keep no state between calls.
 */
#include "cli/results_json.hpp"

#include <algorithm>
#include <cstdio>

#include "captions/srt.hpp"
#include "pipeline/request_fields.hpp"

namespace movelira {

nlohmann::ordered_json transcript_to_json(const Transcript& segments, bool with_words) {
    // array() makes an empty transcript come out as [], where a default-constructed JSON value
    // would be null.
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : segments) {
        nlohmann::ordered_json seg = {{"start", s.start}, {"end", s.end}, {"text", s.text}};
        if (with_words) {
            auto words = nlohmann::ordered_json::array();
            for (const auto& w : s.words)
                words.push_back({{"word", w.word}, {"start", w.start}, {"end", w.end}, {"probability", w.probability}});
            // Set even when the segment has no words, so with with_words on every segment carries
            // the same keys.
            seg["words"] = std::move(words);
        }
        list.push_back(std::move(seg));
    }
    return list;
}

bool has_word_times(const Transcript& segments) {
    // One segment with words is enough, and an empty transcript gives false. If only the second of
    // three segments has words, the result is true and the other two are written with an empty
    // list.
    return std::any_of(segments.begin(), segments.end(), [](const auto& s) { return !s.words.empty(); });
}

nlohmann::ordered_json threshold_to_json(const SilenceThreshold& t) {
    nlohmann::ordered_json out = {{"automatic", t.automatic}, {"thresh_db", t.thresh_db}};
    // The measurements exist in the output only for an automatic threshold; a fixed one has just
    // automatic, thresh_db and text.
    if (t.automatic) {
        out["lowest_db"] = t.lowest_db;
        out["highest_db"] = t.highest_db;
        // The explicit ordered_json gives both branches of the choice one type: nullptr converts
        // to it and is written as null.
        out["noise_db"] = t.noise_db ? nlohmann::ordered_json(*t.noise_db) : nullptr;
        out["speech_db"] = t.speech_db ? nlohmann::ordered_json(*t.speech_db) : nullptr;
        out["basis"] = t.basis;
    }
    out["text"] = threshold_text(t);
    return out;
}

nlohmann::ordered_json results_to_json(const PipelineResults& r) {
    // object() makes a run with no stage results come out as {} and not as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (r.silence) {
        out["silence"] = {{"original_duration_s", r.silence->original_duration_s},
                          {"output_duration_s", r.silence->output_duration_s},
                          {"removed_s", r.silence->removed_s},
                          {"segments_kept", r.silence->segments_kept},
                          {"cuts", r.silence->cuts},
                          {"threshold", threshold_to_json(r.silence->threshold)}};
    }
    if (r.eq) {
        out["eq"] = {{"lufs_before", r.eq->lufs_before},
                     {"lufs_after", r.eq->lufs_after},
                     {"gain_db", r.eq->gain_db},
                     {"integrated_lufs_before", r.eq->integrated_lufs_before},
                     {"integrated_lufs_after", r.eq->integrated_lufs_after},
                     {"true_peak_dbtp_after", r.eq->true_peak_dbtp_after},
                     {"loudness_range_lu", r.eq->loudness_range_lu},
                     {"limited_by_peak", r.eq->limited_by_peak},
                     {"measured_only", r.eq->measured_only}};
        out["eq"]["loudness_measured"] = r.eq->loudness_measured;
        out["eq"]["integrated_lufs_delivered"] =
            r.eq->integrated_lufs_delivered ? nlohmann::ordered_json(*r.eq->integrated_lufs_delivered) : nullptr;
        out["eq"]["true_peak_dbtp_delivered"] =
            r.eq->true_peak_dbtp_delivered ? nlohmann::ordered_json(*r.eq->true_peak_dbtp_delivered) : nullptr;
        // The noise key appears only when the noise was measured. Inside it, an empty requested or
        // reason text is written as null, so a reader need not tell "" from a real value.
        if (r.eq->noise_measured)
            out["eq"]["noise"] = {{"floor_before_db", r.eq->noise_floor_before_db},
                                  {"floor_after_db", r.eq->noise_floor_after_db},
                                  {"from_pauses", r.eq->noise_from_pauses},
                                  {"strength", r.eq->denoise_strength},
                                  {"requested", r.eq->denoise_requested.empty() ? nlohmann::ordered_json(nullptr)
                                                                               : nlohmann::ordered_json(r.eq->denoise_requested)},
                                  {"reason", r.eq->denoise_reason.empty() ? nlohmann::ordered_json(nullptr)
                                                                          : nlohmann::ordered_json(r.eq->denoise_reason)},
                                  {"hum_hz", r.eq->hum_hz},
                                  {"hum_notches", r.eq->hum_notches}};
    }
    if (r.motion) {
        // Word lists are included when some segment has word times, judged from the data itself
        // and not from a setting.
        out["motion"] = {{"segments", r.motion->segments},
                         {"cues", r.motion->cues},
                         {"srt_path", r.motion->srt_path.string()},
                         {"vtt_path", r.motion->vtt_path.string()},
                         {"ass_path", r.motion->ass_path.string()},
                         {"style", r.motion->style},
                         {"segment_data", transcript_to_json(r.motion->segment_data, has_word_times(r.motion->segment_data))},
                         {"font_substitutions", r.motion->font_substitutions}};
    }
    if (r.memes) {
        out["memes"] = {{"emoji_count", r.memes->emoji_count},
                        {"meme_count", r.memes->meme_count},
                        {"total", r.memes->total}};
        // The key is added only for a non-empty warning, so its presence alone tells that there is
        // one.
        if (!r.memes->warning.empty()) out["memes"]["warning"] = r.memes->warning;
    }
    if (r.timeline) out["timeline"] = r.timeline->string();
    return out;
}

nlohmann::ordered_json settings_to_json(const PipelineRequest& request) {
    nlohmann::ordered_json settings = nlohmann::ordered_json::object();
    // Visiting the variant stores each value with the type it holds, without turning it into text
    // first. The keys follow the order of the option table, because ordered_json keeps insertion
    // order.
    for (const auto& field : request_fields())
        std::visit([&](const auto& v) { settings[field.name] = v; }, field.get(request));
    return settings;
}

nlohmann::ordered_json encoder_to_json(const EncoderSettings& e) {
    return {{"crf", e.crf}, {"preset", e.preset}, {"audio_bitrate", e.audio_bitrate}};
}

void print_transcript(std::ostream& out, const Transcript& segments, bool with_words) {
    for (const auto& s : segments) {
        out << "[" << _fmt_time(s.start) << " --> " << _fmt_time(s.end) << "] " << s.text << "\n";
        if (!with_words) continue;
        for (const auto& w : s.words) {
            char p[32];
            // Formatting in a local buffer leaves the stream's own precision untouched; a
            // probability of 0.876 prints as 0.88.
            std::snprintf(p, sizeof p, "%.2f", w.probability);
            out << "    [" << _fmt_time(w.start) << " --> " << _fmt_time(w.end) << "] " << w.word << "  (" << p << ")\n";
        }
    }
}

}  // namespace movelira
