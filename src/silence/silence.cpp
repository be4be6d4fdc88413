#include "silence/silence.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>

#include "media/probe.hpp"

namespace movelira {
namespace fs = std::filesystem;

std::vector<SpeechRange> detect_nonsilent(const AudioClip& clip, int min_silence_ms, double thresh_dbfs,
                                          int seek_step_ms) {
    return detect_nonsilent_boosted(clip, min_silence_ms, thresh_dbfs, 0.0, seek_step_ms);
}

namespace {

// The energy of every millisecond of a clip (both channels together) after a
// saturating gain of boost_db truncated toward zero, as running sums: entry m
// holds the energy of milliseconds [0, m). The squares come from a table of all
// 65536 sample values, which keeps the pass over the samples to one look-up and
// one integer add per sample.
std::vector<uint64_t> boosted_energy(const AudioClip& clip, double boost_db) {
    const int64_t len = clip.length_ms();
    const double gain = std::pow(10.0, boost_db / 20.0);
    std::vector<uint32_t> squares(65536);
    for (int v = -32768; v <= 32767; ++v) {
        const auto b = static_cast<int64_t>(std::trunc(std::clamp(v * gain, -32768.0, 32767.0)));
        squares[static_cast<size_t>(v + 32768)] = static_cast<uint32_t>(b * b);
    }
    std::vector<uint64_t> prefix(static_cast<size_t>(std::max<int64_t>(len, 0)) + 1, 0);
    const int16_t* s = clip.samples.data();
    const int ch = clip.channels;
    for (int64_t ms = 0; ms < len; ++ms) {
        const int64_t a = clip.frame_at_ms(ms) * ch, b = clip.frame_at_ms(ms + 1) * ch;
        uint64_t e = 0;
        for (int64_t i = a; i < b; ++i) e += squares[static_cast<uint16_t>(s[i]) ^ 0x8000u];
        prefix[ms + 1] = prefix[ms] + e;
    }
    return prefix;
}

// The mean square of milliseconds [from, to) of the clip, over all its samples.
double mean_square(const AudioClip& clip, const std::vector<uint64_t>& prefix, int64_t from, int64_t to) {
    const int64_t count = (clip.frame_at_ms(to) - clip.frame_at_ms(from)) * clip.channels;
    return count > 0 ? double(prefix[size_t(to)] - prefix[size_t(from)]) / double(count) : 0.0;
}

// The square of a threshold in dBFS, on the scale of the 16-bit samples.
double threshold_square(double thresh_dbfs) {
    const double thresh = 32768.0 * std::pow(10.0, thresh_dbfs / 20.0);
    return thresh * thresh;
}

// Non-silent ranges of a track of `len` ms: a window of min_silence_ms at
// every multiple of seek_step_ms (and at the last possible start) is silent
// when its mean square, `mean(start, end)`, is at or below `limit(start)`, the
// square of the threshold that holds there.
template <class Mean, class Limit>
std::vector<SpeechRange> ranges_between(int64_t len, int min_silence_ms, int seek_step_ms, const Mean& mean,
                                        const Limit& limit) {
    const int64_t last_start = len - min_silence_ms;
    // Silent stretches: silent windows that overlap or touch are joined.
    std::vector<std::pair<int64_t, int64_t>> silent;
    auto consider = [&](int64_t start) {
        const int64_t end = start + min_silence_ms;
        const std::optional<double> mean_sq = mean(start, end);
        if (!mean_sq || *mean_sq > limit(start)) return;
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

// The same over the clip's boosted energy, all its samples counted.
template <class Limit>
std::vector<SpeechRange> ranges_between_silences(const AudioClip& clip, const std::vector<uint64_t>& prefix,
                                                 int min_silence_ms, int seek_step_ms, const Limit& limit) {
    return ranges_between(clip.length_ms(), min_silence_ms, seek_step_ms,
                          [&](int64_t start, int64_t end) -> std::optional<double> {
                              const int64_t count = (clip.frame_at_ms(end) - clip.frame_at_ms(start)) * clip.channels;
                              if (count <= 0) return std::nullopt;
                              return double(prefix[end] - prefix[start]) / double(count);
                          },
                          limit);
}

void check_window(int min_silence_ms, int seek_step_ms) {
    if (min_silence_ms < 1 || seek_step_ms < 1)
        throw std::invalid_argument("min_silence_ms e o passo de busca precisam ser pelo menos 1 ms.");
}

// Each range widened by the padding on both sides (within the clip), and
// ranges that then overlap or touch joined.
std::vector<SpeechRange> widen_and_merge(const std::vector<SpeechRange>& detected, int64_t len, int padding_ms) {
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


}  // namespace

std::vector<SpeechRange> detect_nonsilent_boosted(const AudioClip& clip, int min_silence_ms, double thresh_dbfs,
                                                  double boost_db, int seek_step_ms) {
    const int64_t len = clip.length_ms();
    if (len <= 0) return {};
    check_window(min_silence_ms, seek_step_ms);
    if (len < min_silence_ms) return {{0, len}};
    const std::vector<uint64_t> prefix = boosted_energy(clip, boost_db);
    const double thresh_sq = threshold_square(thresh_dbfs);
    return ranges_between_silences(clip, prefix, min_silence_ms, seek_step_ms, [&](int64_t) { return thresh_sq; });
}

std::vector<SpeechRange> get_nonsilent_ranges(const AudioClip& clip, int silence_thresh, int min_silence_ms,
                                              int padding_ms, double boost_db) {
    return widen_and_merge(detect_nonsilent_boosted(clip, min_silence_ms, silence_thresh, boost_db, 5),
                           clip.length_ms(), padding_ms);
}

namespace {

// --- The automatic threshold ---------------------------------------------------

// A recording is heard for the automatic threshold in the band of the voice:
// a rumble, mains hum and the bass of a music bed lie under it, hiss above it.
constexpr double VOICE_BAND_LOW_HZ = 150.0;
constexpr double VOICE_BAND_HIGH_HZ = 8000.0;
constexpr double HISS_BAND_LOW_HZ = 4000.0;
// The levels the threshold is read from: blocks of 10 ms, short enough that
// the gaps between words hold blocks of the room alone.
constexpr int64_t LEVEL_BLOCK_MS = 10;
// A block this quiet is digital silence, whatever it is below.
constexpr double LEVEL_FLOOR_DB = -120.0;
// The threshold is worked out at points this far apart, each from the half
// minute around it (the whole recording when it is shorter), and followed from
// point to point: a level that drifts keeps its own threshold.
constexpr int64_t GRID_MS = 1000;
constexpr int64_t NEIGHBOURHOOD_MS = 30000;
// The room: the level the quietest tenth of the blocks lies under. The speech:
// the level its loudest twentieth reaches.
constexpr double ROOM_PERCENTILE = 0.10;
constexpr double SPEECH_PERCENTILE = 0.95;
// Where speech and room are closer than this, they cannot be told apart
// there: the threshold of the nearest place where they can holds.
constexpr double MIN_CONTRAST_DB = 8.0;
// The speech's loud moments stand at least this far over the middle of the
// room's windows, or the two are too close to cut between.
constexpr double MIN_SPEECH_OVER_ROOM_DB = 10.0;
// A first threshold above the room, by a share of the distance to the speech
// within these margins: the windows under it are the room's.
constexpr double ROOM_SHARE = 0.35;
constexpr double MIN_ROOM_MARGIN_DB = 2.5;
constexpr double MAX_ROOM_MARGIN_DB = 12.0;
// The windows the detector weighs, stepped this far apart when the room is read.
constexpr int64_t WINDOW_STEP_MS = 50;
// The room's windows spread around their middle as far above it as below it:
// the threshold stands over the middle by this many times the spread under it
// (the lowest twentieth to the middle), and by at least the margin.
constexpr double ROOM_SPREAD_FACTOR = 1.5;
// A 10 ms block stands out of the room above the level this share of the
// room's blocks stay under, by this margin.
constexpr double ROOM_BLOCK_PERCENTILE = 0.95;
constexpr double ROOM_BLOCK_MARGIN_DB = 1.0;
// It stays under the speech by at least this share of the distance.
constexpr double SPEECH_SHARE_CAP = 0.6;
// Under a voice quieter than this above the fixed threshold, the threshold
// goes down with it, so the voice's soft words stay.
constexpr double VOICE_HEADROOM_DB = 18.0;

double percentile(std::vector<double>& v, double p) {
    const size_t k = static_cast<size_t>(p * double(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

double middle(std::vector<double> v) { return v.empty() ? 0.0 : percentile(v, 0.5); }

double level_db(double mean_sq) {
    return std::max(LEVEL_FLOOR_DB, 10.0 * std::log10(std::max(mean_sq, 1e-30) / (32768.0 * 32768.0)));
}

// The energy of a clip's sound in the voice band, one channel (the mean of
// the clip's), after the boost, as running sums per millisecond.
// The same in the band of the hissing sounds (s, f, x, ch), which carry
// little energy but often end a word.
struct BandEnergy {
    std::vector<double> prefix, hiss_prefix;
    const AudioClip* clip = nullptr;
    double mean(int64_t from, int64_t to) const { return mean_of(prefix, from, to); }
    double hiss(int64_t from, int64_t to) const { return mean_of(hiss_prefix, from, to); }

private:
    double mean_of(const std::vector<double>& sums, int64_t from, int64_t to) const {
        const int64_t count = clip->frame_at_ms(to) - clip->frame_at_ms(from);
        return count > 0 ? (sums[size_t(to)] - sums[size_t(from)]) / double(count) : 0.0;
    }
};

BandEnergy voice_band_energy(const AudioClip& clip, double boost_db) {
    BandEnergy e;
    e.clip = &clip;
    const int64_t len = clip.length_ms();
    e.prefix.assign(size_t(std::max<int64_t>(len, 0)) + 1, 0.0);
    e.hiss_prefix = e.prefix;
    const double rate = clip.sample_rate;
    if (len <= 0 || VOICE_BAND_HIGH_HZ >= rate / 2) return e;
    // Two first-order high-passes and one low-pass: a gentle band, enough to
    // take the rumble and the hum from under the voice.
    const double dt = 1.0 / rate;
    const double rc_low = 1.0 / (2.0 * std::numbers::pi * VOICE_BAND_LOW_HZ);
    const double rc_high = 1.0 / (2.0 * std::numbers::pi * VOICE_BAND_HIGH_HZ);
    const double rc_hiss = 1.0 / (2.0 * std::numbers::pi * HISS_BAND_LOW_HZ);
    const double hp = rc_low / (rc_low + dt), lp = dt / (rc_high + dt), hp_hiss = rc_hiss / (rc_hiss + dt);
    double in1 = 0.0, out1 = 0.0, in2 = 0.0, out2 = 0.0, out3 = 0.0;
    double hin1 = 0.0, hout1 = 0.0, hin2 = 0.0, hout2 = 0.0;
    const double gain = std::pow(10.0, boost_db / 20.0) / clip.channels;
    const int ch = clip.channels;
    const int16_t* x = clip.samples.data();
    for (int64_t ms = 0; ms < len; ++ms) {
        double sum = 0.0, hiss = 0.0;
        for (int64_t f = clip.frame_at_ms(ms); f < clip.frame_at_ms(ms + 1); ++f) {
            double v = 0.0;
            for (int c = 0; c < ch; ++c) v += x[f * ch + c];
            v *= gain;
            out1 = hp * (out1 + v - in1);
            out2 = hp * (out2 + out1 - in2);
            in2 = out1;
            out3 += lp * (out2 - out3);
            sum += out3 * out3;
            hout1 = hp_hiss * (hout1 + v - hin1);
            in1 = hin1 = v;
            hout2 = hp_hiss * (hout2 + hout1 - hin2);
            hin2 = hout1;
            hiss += hout2 * hout2;
        }
        e.prefix[size_t(ms) + 1] = e.prefix[size_t(ms)] + sum;
        e.hiss_prefix[size_t(ms) + 1] = e.hiss_prefix[size_t(ms)] + hiss;
    }
    return e;
}

struct ThresholdPoint {
    bool readable = false;  // speech and room tell apart here
    double room_db = 0.0, speech_db = 0.0;
    double thresh_db = FIXED_SILENCE_THRESH_DB;
    // The levels a 10 ms block of the room stays under, in the voice band and
    // in the band of the hissing sounds.
    double block_db = FIXED_SILENCE_THRESH_DB;
    double hiss_block_db = FIXED_SILENCE_THRESH_DB;
    const char* basis = "clean";
};

// The level of every 10 ms block, by a mean-square reader over milliseconds.
template <class Mean>
std::vector<double> block_levels(int64_t len, const Mean& mean) {
    std::vector<double> blocks;
    for (int64_t at = 0; at + LEVEL_BLOCK_MS <= len; at += LEVEL_BLOCK_MS) blocks.push_back(level_db(mean(at, at + LEVEL_BLOCK_MS)));
    return blocks;
}

// Room and speech of the blocks [first, first + span): the quiet and the loud
// percentile.
ThresholdPoint read_blocks(const std::vector<double>& blocks, int64_t first, int64_t span, std::vector<double>& work) {
    work.assign(blocks.begin() + first, blocks.begin() + first + span);
    ThresholdPoint p;
    p.room_db = percentile(work, ROOM_PERCENTILE);
    p.speech_db = percentile(work, SPEECH_PERCENTILE);
    p.readable = p.speech_db - p.room_db >= MIN_CONTRAST_DB;
    return p;
}

// The neighbourhood of grid point g, in blocks: NEIGHBOURHOOD_MS around it,
// moved inside the clip.
std::pair<int64_t, int64_t> neighbourhood(size_t g, size_t blocks) {
    const int64_t span = std::min<int64_t>(int64_t(blocks), NEIGHBOURHOOD_MS / LEVEL_BLOCK_MS);
    const int64_t centre = int64_t(g) * GRID_MS / LEVEL_BLOCK_MS;
    return {std::clamp<int64_t>(centre - span / 2, 0, int64_t(blocks) - span), span};
}

// The fixed threshold, or lower under a quiet voice: whether the recording's
// room lies under the fixed threshold, read on the full sound as the fixed
// threshold reads it.
std::vector<ThresholdPoint> clean_points(const AudioClip& clip, const std::vector<uint64_t>& prefix) {
    const int64_t len = clip.length_ms();
    const std::vector<double> blocks =
        block_levels(len, [&](int64_t a, int64_t b) { return mean_square(clip, prefix, a, b); });
    std::vector<ThresholdPoint> points(static_cast<size_t>(len / GRID_MS + 1));
    if (blocks.size() < 10) return points;
    std::vector<double> work;
    int64_t last_first = -1;
    ThresholdPoint last;
    for (size_t g = 0; g < points.size(); ++g) {
        const auto [first, span] = neighbourhood(g, blocks.size());
        if (first != last_first) {
            last = read_blocks(blocks, first, span, work);
            const double under_voice = std::min<double>(FIXED_SILENCE_THRESH_DB, last.speech_db - VOICE_HEADROOM_DB);
            const double above_room = last.room_db + std::clamp(ROOM_SHARE * (last.speech_db - last.room_db),
                                                                 MIN_ROOM_MARGIN_DB, MAX_ROOM_MARGIN_DB);
            last.thresh_db = std::max(under_voice, above_room);
            last.basis = above_room > under_voice ? "room" : under_voice < FIXED_SILENCE_THRESH_DB ? "quiet_voice" : "clean";
            last_first = first;
        }
        points[g] = last;
    }
    return points;
}

// The threshold in a room, read in the voice band: over the room's windows by
// their own spread, under the speech.
std::vector<ThresholdPoint> room_points(const BandEnergy& energy, int64_t len, int window_ms) {
    const std::vector<double> blocks = block_levels(len, [&](int64_t a, int64_t b) { return energy.mean(a, b); });
    const std::vector<double> hiss_blocks = block_levels(len, [&](int64_t a, int64_t b) { return energy.hiss(a, b); });
    std::vector<double> windows;
    for (int64_t at = 0; at + window_ms <= len; at += WINDOW_STEP_MS) windows.push_back(level_db(energy.mean(at, at + window_ms)));
    std::vector<ThresholdPoint> points(static_cast<size_t>(len / GRID_MS + 1));
    if (blocks.size() < 10 || windows.empty()) return points;
    std::vector<double> work, room, room_blocks, room_hiss;
    int64_t last_first = -1;
    ThresholdPoint last;
    for (size_t g = 0; g < points.size(); ++g) {
        const auto [first, span] = neighbourhood(g, blocks.size());
        if (first != last_first) {
            last_first = first;
            last = read_blocks(blocks, first, span, work);
            last.basis = "room";
            const double first_guess = last.room_db + std::clamp(ROOM_SHARE * (last.speech_db - last.room_db),
                                                                  MIN_ROOM_MARGIN_DB, MAX_ROOM_MARGIN_DB);
            // The windows of the same stretch under the first guess: the room's.
            const size_t w0 = size_t(first * LEVEL_BLOCK_MS / WINDOW_STEP_MS);
            const size_t w1 = std::min(windows.size(), size_t((first + span) * LEVEL_BLOCK_MS / WINDOW_STEP_MS));
            room.clear();
            room_blocks.clear();
            room_hiss.clear();
            for (size_t w = w0; w < w1; ++w) {
                if (windows[w] > first_guess) continue;
                room.push_back(windows[w]);
                // The blocks of the step at the window's middle: the room's.
                const int64_t from = (int64_t(w) * WINDOW_STEP_MS + window_ms / 2) / LEVEL_BLOCK_MS;
                for (int64_t b = from; b < from + WINDOW_STEP_MS / LEVEL_BLOCK_MS && b < int64_t(blocks.size()); ++b) {
                    room_blocks.push_back(blocks[size_t(b)]);
                    room_hiss.push_back(hiss_blocks[size_t(b)]);
                }
            }
            if (room.size() < 10) {
                last.thresh_db = first_guess;
            } else {
                const double mid = percentile(room, 0.5);
                const double low = percentile(room, 0.05);
                last.block_db = percentile(room_blocks, ROOM_BLOCK_PERCENTILE) + ROOM_BLOCK_MARGIN_DB;
                last.hiss_block_db = percentile(room_hiss, ROOM_BLOCK_PERCENTILE) + ROOM_BLOCK_MARGIN_DB;
                const double over = std::max(MIN_ROOM_MARGIN_DB, ROOM_SPREAD_FACTOR * (mid - low) + 1.0);
                last.room_db = mid;
                // Speech that stands no further over the room's middle than
                // over its blocks, or a room that spreads up into the speech,
                // cannot be told from it here.
                const double cap = SPEECH_SHARE_CAP * (last.speech_db - mid);
                last.readable = last.readable && last.speech_db - mid >= MIN_SPEECH_OVER_ROOM_DB && over <= cap;
                last.thresh_db = mid + std::min(over, cap);
            }
        }
        points[g] = last;
    }
    return points;
}

// The speech found in a room, each range grown over the faint sounds at its
// ends that its windows weighed too little: while the stretches of EDGE_STEP_MS
// just outside it stand above the room's own blocks, in the voice band or in
// the band of the hissing sounds, up to EDGE_GROWTH_MS, until EDGE_QUIET_STEPS
// of the room's in a row.
constexpr int64_t EDGE_GROWTH_MS = 300;
constexpr int64_t EDGE_STEP_MS = 30;
constexpr int EDGE_QUIET_STEPS = 2;
// An echo dies away step after step: over ECHO_STEPS after a range the voice
// band never rises by more than ECHO_RISE_DB and falls by ECHO_FALL_DB in all,
// still above the room. A room where that follows at least two ranges in
// five echoes.
constexpr int ECHO_STEPS = 4;
constexpr double ECHO_RISE_DB = 0.5;
constexpr double ECHO_FALL_DB = 3.0;
// In a room closer than this to the speech, a range keeps LOUD_ROOM_MS_PER_DB
// more after its end for every dB closer, up to LOUD_ROOM_MAX_TAIL_MS.
constexpr double LOUD_ROOM_CONTRAST_DB = 20.0;
constexpr double LOUD_ROOM_MS_PER_DB = 35.0;
constexpr int64_t LOUD_ROOM_MAX_TAIL_MS = 150;

std::vector<SpeechRange> grown_over_faint_ends(std::vector<SpeechRange> ranges, const BandEnergy& energy, int64_t len,
                                               const std::vector<ThresholdPoint>& points) {
    auto point_at = [&](int64_t ms) -> const ThresholdPoint& {
        return points[std::min(points.size() - 1, size_t(std::max<int64_t>(ms, 0) / GRID_MS))];
    };
    // How far the faint sound goes from `edge` in direction `step` (+1 or -1).
    auto reach = [&](int64_t edge, int step) {
        int64_t last_loud = edge;
        int quiet = 0;
        for (int64_t at = edge; std::abs(at - edge) < EDGE_GROWTH_MS && quiet < EDGE_QUIET_STEPS;) {
            const int64_t from = step > 0 ? at : at - EDGE_STEP_MS;
            if (from < 0 || from + EDGE_STEP_MS > len) break;
            at += step * EDGE_STEP_MS;
            const ThresholdPoint& p = point_at(from);
            if (level_db(energy.mean(from, from + EDGE_STEP_MS)) > p.block_db ||
                level_db(energy.hiss(from, from + EDGE_STEP_MS)) > p.hiss_block_db) {
                last_loud = at;
                quiet = 0;
            } else {
                ++quiet;
            }
        }
        return last_loud;
    };
    auto echo_after = [&](int64_t edge) {
        double first = 0.0, before = INFINITY;
        for (int k = 0; k < ECHO_STEPS; ++k) {
            const int64_t from = edge + k * EDGE_STEP_MS;
            const double v = level_db(energy.mean(from, from + EDGE_STEP_MS));
            if (v > before + ECHO_RISE_DB) return false;
            if (k == 0) first = v;
            before = v;
        }
        return first - before >= ECHO_FALL_DB && before > point_at(edge).block_db;
    };
    int echoing = 0, ends = 0;
    for (const auto& r : ranges) {
        if (r.end_ms + ECHO_STEPS * EDGE_STEP_MS > len) continue;
        ++ends;
        echoing += echo_after(r.end_ms);
    }
    // In a room that echoes, what follows a range is its echo, not a faint
    // sound of its own: the ends stay where the windows put them.
    const bool echoes = ends > 0 && echoing * 5 >= ends * 2;
    for (auto& r : ranges) {
        r.start_ms = std::max<int64_t>(0, reach(r.start_ms, -1));
        if (!echoes) r.end_ms = std::min(len, reach(r.end_ms, +1));
        // In a loud room the last faint sound of a phrase lies under the room
        // itself, where no level finds it: the range keeps more after its
        // end, the closer the room comes to the speech.
        const ThresholdPoint& p = point_at(r.end_ms);
        const double contrast = p.speech_db - p.room_db;
        if (contrast < LOUD_ROOM_CONTRAST_DB)
            r.end_ms = std::min(len, r.end_ms + std::min<int64_t>(LOUD_ROOM_MAX_TAIL_MS,
                                                                  std::llround((LOUD_ROOM_CONTRAST_DB - contrast) *
                                                                               LOUD_ROOM_MS_PER_DB)));
    }
    return ranges;
}

// Places where speech and room cannot be told apart take the point of the
// nearest place where they can. False when there is none.
bool fill_unreadable(std::vector<ThresholdPoint>& points) {
    if (std::none_of(points.begin(), points.end(), [](const ThresholdPoint& p) { return p.readable; })) return false;
    const std::vector<ThresholdPoint> read = points;
    for (size_t g = 0; g < points.size(); ++g) {
        if (read[g].readable) continue;
        for (size_t d = 1;; ++d) {
            if (g >= d && read[g - d].readable) { points[g] = read[g - d]; break; }
            if (g + d < read.size() && read[g + d].readable) { points[g] = read[g + d]; break; }
        }
    }
    return true;
}

}  // namespace

std::string threshold_text(const SilenceThreshold& t) {
    auto db = [](double v) { return std::to_string(int(std::lround(v))) + " dBFS"; };
    if (!t.automatic) return db(t.thresh_db);
    std::string text = "automático: " + db(t.thresh_db);
    if (std::lround(t.lowest_db) != std::lround(t.highest_db))
        text += " (de " + std::to_string(int(std::lround(t.lowest_db))) + " a " + db(t.highest_db) + ")";
    if (t.basis == "no_contrast") return text + ", ruído e fala não se separam";
    if (t.noise_db) {
        if (*t.noise_db <= LEVEL_FLOOR_DB) text += ", pausas em silêncio digital";
        else text += ", ruído " + db(*t.noise_db);
    }
    if (t.basis == "quiet_voice") text += ", voz baixa";
    return text;
}

std::vector<SpeechRange> find_speech(const AudioClip& clip, const SilenceSettings& settings, SilenceThreshold* used) {
    const int min_silence_ms = settings.min_silence_ms;
    SilenceThreshold choice;
    auto finish = [&](std::vector<SpeechRange> ranges) {
        if (used) *used = choice;
        return ranges;
    };
    if (settings.silence_thresh_db) {
        choice.thresh_db = choice.lowest_db = choice.highest_db = *settings.silence_thresh_db;
        return finish(get_nonsilent_ranges(clip, *settings.silence_thresh_db, min_silence_ms, settings.padding_ms,
                                           settings.boost_db));
    }
    choice.automatic = true;
    choice.basis = "clean";
    const int64_t len = clip.length_ms();
    check_window(min_silence_ms, 5);
    if (len < min_silence_ms)
        return finish(get_nonsilent_ranges(clip, FIXED_SILENCE_THRESH_DB, min_silence_ms, settings.padding_ms,
                                           settings.boost_db));

    const std::vector<uint64_t> prefix = boosted_energy(clip, settings.boost_db);
    std::vector<ThresholdPoint> points = clean_points(clip, prefix);
    // A room over the fixed threshold, or one whose noise the full sound
    // cannot tell from the speech: the threshold is read again in the voice
    // band, and the speech found there.
    const bool in_a_room = !fill_unreadable(points) ||
                           std::any_of(points.begin(), points.end(),
                                       [](const ThresholdPoint& p) { return std::string_view(p.basis) == "room"; });
    std::optional<BandEnergy> band;
    if (in_a_room) {
        band = voice_band_energy(clip, settings.boost_db);
        points = room_points(*band, len, min_silence_ms);
        if (!fill_unreadable(points)) {
            // Not there either: the fixed threshold, which keeps everything
            // the room does not go under.
            choice.basis = "no_contrast";
            band.reset();
            for (auto& p : points) p = ThresholdPoint{};
        }
    }
    std::vector<double> rooms, voices, thresholds;
    bool fixed_everywhere = true;
    int quiet_points = 0;
    for (const auto& p : points) {
        if (p.readable) {
            rooms.push_back(p.room_db);
            voices.push_back(p.speech_db);
        }
        thresholds.push_back(p.thresh_db);
        fixed_everywhere = fixed_everywhere && p.thresh_db == double(FIXED_SILENCE_THRESH_DB);
        quiet_points += std::string_view(p.basis) == "quiet_voice";
    }
    if (!rooms.empty()) {
        choice.noise_db = middle(rooms);
        choice.speech_db = middle(voices);
    }
    choice.thresh_db = middle(thresholds);
    choice.lowest_db = *std::min_element(thresholds.begin(), thresholds.end());
    choice.highest_db = *std::max_element(thresholds.begin(), thresholds.end());
    if (choice.basis != "no_contrast") choice.basis = band ? "room" : quiet_points > 0 ? "quiet_voice" : "clean";

    std::vector<SpeechRange> detected;
    if (fixed_everywhere) {
        // The room lies under the fixed threshold: exactly its cut.
        const double thresh_sq = threshold_square(FIXED_SILENCE_THRESH_DB);
        detected = ranges_between_silences(clip, prefix, min_silence_ms, 5, [&](int64_t) { return thresh_sq; });
    } else {
        // The threshold of each window is the one at its middle, followed
        // linearly from grid point to grid point.
        const int64_t half = min_silence_ms / 2;
        auto limit = [&](int64_t start) {
            const double at = double(start + half) / double(GRID_MS);
            const size_t g = std::min(points.size() - 1, size_t(at));
            const size_t h = std::min(points.size() - 1, g + 1);
            const double f = std::clamp(at - double(g), 0.0, 1.0);
            return threshold_square(thresholds[g] * (1.0 - f) + thresholds[h] * f);
        };
        if (band) {
            detected = ranges_between(len, min_silence_ms, 5,
                                      [&](int64_t a, int64_t b) -> std::optional<double> { return band->mean(a, b); },
                                      limit);
            detected = grown_over_faint_ends(std::move(detected), *band, len, points);
        } else {
            detected = ranges_between_silences(clip, prefix, min_silence_ms, 5, limit);
        }
    }
    return finish(widen_and_merge(detected, len, settings.padding_ms));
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
    const auto speech = find_speech(clip, settings, &plan.threshold);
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
    result.threshold = plan.threshold;
    report(progress_cb, 1.0);
    return result;
}

}  // namespace movelira
