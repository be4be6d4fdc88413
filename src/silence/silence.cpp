#include "silence/silence.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <stdexcept>

#include "media/probe.hpp"

namespace movelira {
namespace fs = std::filesystem;

std::vector<SpeechRange> detect_nonsilent(const AudioClip& clip, int min_silence_ms, double thresh_dbfs,
                                          int seek_step_ms) {
    return detect_nonsilent_boosted(clip, min_silence_ms, thresh_dbfs, 0.0, seek_step_ms);
}

std::vector<SpeechRange> detect_nonsilent_boosted(const AudioClip& clip, int min_silence_ms, double thresh_dbfs,
                                                  double boost_db, int seek_step_ms) {
    const int64_t len = clip.length_ms();
    if (len <= 0) return {};
    if (min_silence_ms < 1 || seek_step_ms < 1)
        throw std::invalid_argument("min_silence_ms e o passo de busca precisam ser pelo menos 1 ms.");
    if (len < min_silence_ms) return {{0, len}};

    // Energy of every millisecond (both channels together) after the boost, then
    // running sums, so that every window costs O(1). The boost is a saturating
    // gain truncated toward zero; its squares come from a table of all 65536
    // sample values, which keeps the pass over the samples to one look-up and
    // one integer add per sample.
    const double gain = std::pow(10.0, boost_db / 20.0);
    std::vector<uint32_t> squares(65536);
    for (int v = -32768; v <= 32767; ++v) {
        const auto b = static_cast<int64_t>(std::trunc(std::clamp(v * gain, -32768.0, 32767.0)));
        squares[static_cast<size_t>(v + 32768)] = static_cast<uint32_t>(b * b);
    }
    std::vector<uint64_t> prefix(static_cast<size_t>(len) + 1, 0);
    const int16_t* s = clip.samples.data();
    const int ch = clip.channels;
    for (int64_t ms = 0; ms < len; ++ms) {
        const int64_t a = clip.frame_at_ms(ms) * ch, b = clip.frame_at_ms(ms + 1) * ch;
        uint64_t e = 0;
        for (int64_t i = a; i < b; ++i) e += squares[static_cast<uint16_t>(s[i]) ^ 0x8000u];
        prefix[ms + 1] = prefix[ms] + e;
    }

    const double thresh = 32768.0 * std::pow(10.0, thresh_dbfs / 20.0);
    const double thresh_sq = thresh * thresh;
    const int64_t last_start = len - min_silence_ms;

    // Silent stretches: silent windows that overlap or touch are joined.
    std::vector<std::pair<int64_t, int64_t>> silent;
    auto consider = [&](int64_t start) {
        const int64_t end = start + min_silence_ms;
        const int64_t count = (clip.frame_at_ms(end) - clip.frame_at_ms(start)) * ch;
        if (count <= 0) return;
        const double mean_sq = double(prefix[end] - prefix[start]) / double(count);
        if (mean_sq > thresh_sq) return;
        if (!silent.empty() && start <= silent.back().second) silent.back().second = std::max(silent.back().second, end);
        else silent.emplace_back(start, end);
    };
    for (int64_t start = 0; start <= last_start; start += seek_step_ms) consider(start);
    if (last_start % seek_step_ms != 0) consider(last_start);

    std::vector<SpeechRange> ranges;
    int64_t prev_end = 0;
    for (const auto& [a, b] : silent) {
        if (a > prev_end) ranges.push_back({prev_end, a});
        prev_end = b;
    }
    if (prev_end < len) ranges.push_back({prev_end, len});
    return ranges;
}

std::vector<SpeechRange> get_nonsilent_ranges(const AudioClip& clip, int silence_thresh, int min_silence_ms,
                                              int padding_ms, double boost_db) {
    const auto detected = detect_nonsilent_boosted(clip, min_silence_ms, silence_thresh, boost_db, 5);
    const int64_t len = clip.length_ms();
    std::vector<SpeechRange> merged;
    for (const auto& r : detected) {
        const SpeechRange widened{std::max<int64_t>(0, r.start_ms - padding_ms),
                                  std::min<int64_t>(len, r.end_ms + padding_ms)};
        if (!merged.empty() && widened.start_ms <= merged.back().end_ms) {
            merged.back().end_ms = std::max(merged.back().end_ms, widened.end_ms);
        } else {
            merged.push_back(widened);
        }
    }
    return merged;
}

std::vector<TimelineSlice> build_timeline(const std::vector<SpeechRange>& nonsilent, int max_silence_ms) {
    std::vector<TimelineSlice> timeline;
    int64_t prev_end = 0;
    for (const auto& r : nonsilent) {
        const int64_t gap = r.start_ms - prev_end;
        if (gap > 0) {
            const int64_t retained = std::min<int64_t>(gap, max_silence_ms);
            timeline.push_back({r.start_ms - retained, r.start_ms, false});
        }
        timeline.push_back({r.start_ms, r.end_ms, true});
        prev_end = r.end_ms;
    }
    return timeline;
}

std::vector<std::pair<int64_t, int64_t>> frame_aligned_cuts(const std::vector<TimelineSlice>& timeline, double fps,
                                                            int64_t length_ms) {
    std::vector<std::pair<int64_t, int64_t>> cuts;
    if (!(fps > 0.0 && fps < 1000.0)) {
        for (const auto& slice : timeline) cuts.emplace_back(slice.start_ms, slice.end_ms);
        return cuts;
    }
    auto snap = [&](int64_t ms) {
        const double frame = std::round(double(ms) * fps / 1000.0);
        return std::min(length_ms, static_cast<int64_t>(std::floor(frame * 1000.0 / fps + 1e-9)));
    };
    for (const auto& slice : timeline) {
        const int64_t a = snap(slice.start_ms), b = snap(slice.end_ms);
        if (b > a) cuts.emplace_back(a, b);
    }
    return cuts;
}

Transcript map_to_cut_timeline(const Transcript& segments, const std::vector<std::pair<int64_t, int64_t>>& kept_ms) {
    // Output time at which each kept range starts.
    std::vector<double> offset_s(kept_ms.size());
    double at = 0.0;
    for (size_t i = 0; i < kept_ms.size(); ++i) {
        offset_s[i] = at;
        at += (kept_ms[i].second - kept_ms[i].first) / 1000.0;
    }
    // [start, end] of the input on the cut's timeline; nothing when wholly cut.
    auto carry = [&](double start, double end) -> std::optional<std::pair<double, double>> {
        double from = -1.0, to = -1.0;
        for (size_t i = 0; i < kept_ms.size(); ++i) {
            const double k0 = kept_ms[i].first / 1000.0, k1 = kept_ms[i].second / 1000.0;
            const double a = std::max(start, k0), b = std::min(end, k1);
            if (b <= a) continue;
            if (from < 0.0) from = offset_s[i] + (a - k0);
            to = offset_s[i] + (b - k0);
        }
        if (from < 0.0) return std::nullopt;
        return std::make_pair(from, to);
    };
    Transcript out;
    for (const auto& seg : segments) {
        const auto span = carry(seg.start, seg.end);
        if (!span) continue;  // wholly inside a cut
        TranscriptSegment moved = seg;
        moved.start = span->first;
        moved.end = span->second;
        moved.words.clear();
        for (const auto& w : seg.words) {
            if (const auto ws = carry(w.start, w.end)) {
                auto word = w;
                word.start = ws->first;
                word.end = ws->second;
                moved.words.push_back(std::move(word));
            }
        }
        out.push_back(std::move(moved));
    }
    return out;
}

const char* const NO_SPEECH_ERROR =
    "Nenhum segmento com fala detectado. Ajuste o limiar ou o boost de detecção.";

int64_t CutPlan::output_ms() const {
    int64_t total = 0;
    for (const auto& [start, end] : kept_ms) total += end - start;
    return total;
}

int CutPlan::cuts() const {
    if (kept_ms.empty()) return 0;
    const double frame_ms = fps > 0.0 ? 1000.0 / fps : 1.0;
    int n = 0;
    if (double(kept_ms.front().first) >= frame_ms) ++n;
    for (size_t i = 1; i < kept_ms.size(); ++i) n += kept_ms[i].first > kept_ms[i - 1].second;
    if (double(length_ms - kept_ms.back().second) >= frame_ms) ++n;
    return n;
}

void check_silence_settings(const SilenceSettings& settings) {
    if (settings.min_silence_ms < 1 || settings.max_silence_ms < 1 || settings.padding_ms < 0)
        throw std::invalid_argument("Valores de silêncio inválidos: o silêncio mínimo e o máximo precisam ser "
                                    "pelo menos 1 ms e a margem não pode ser negativa.");
}

CutPlan plan_cut(const AudioClip& clip, double fps, const SilenceSettings& settings) {
    check_silence_settings(settings);
    CutPlan plan;
    plan.length_ms = clip.length_ms();
    plan.fps = fps > 0.0 && fps < 1000.0 ? fps : 0.0;
    const auto speech = get_nonsilent_ranges(clip, settings.silence_thresh_db, settings.min_silence_ms,
                                             settings.padding_ms, settings.boost_db);
    if (speech.empty()) throw std::runtime_error(NO_SPEECH_ERROR);
    plan.segments_kept = static_cast<int>(speech.size());
    plan.kept_ms = frame_aligned_cuts(build_timeline(speech, settings.max_silence_ms), plan.fps, plan.length_ms);
    return plan;
}

SilenceResult plan_silence_removal(const fs::path& video_path, const fs::path& audio_wav, const fs::path& cut_wav,
                                   const SilenceSettings& settings, const ProgressCallback& progress_cb) {
    check_silence_settings(settings);
    const AudioClip clip = read_wav(audio_wav);
    report(progress_cb, 0.3);
    const CutPlan plan = plan_cut(clip, probe(video_path).fps(), settings);
    report(progress_cb, 0.6);
    write_wav_slices(cut_wav, clip, plan.kept_ms);

    SilenceResult result;
    result.original_duration_s = plan.length_ms / 1000.0;
    result.output_duration_s = plan.output_ms() / 1000.0;
    result.removed_s = (plan.length_ms - plan.output_ms()) / 1000.0;
    result.segments_kept = plan.segments_kept;
    result.cuts = plan.cuts();
    result.kept_ms = plan.kept_ms;
    result.frame_rate = plan.fps;
    report(progress_cb, 1.0);
    return result;
}

}  // namespace movelira
