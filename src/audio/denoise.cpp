#include "audio/denoise.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <complex>
#include <cstring>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "audio/eq_filters.hpp"
#include "audio/fft.hpp"
#include "media/wav_clip.hpp"
#include "silence/silence.hpp"

namespace movelira {
namespace {

constexpr double PI = std::numbers::pi;

// --- Pauses -----------------------------------------------------------------

// The pause detector works on every k-th frame of the track: about 11 kHz is
// plenty to tell a pause from speech by its level.
constexpr int DETECTOR_RATE = 11025;
// Blocks whose levels say where the recording's quietest stretches lie.
constexpr int LEVEL_BLOCK_MS = 20;
// Below this a block is digital silence (or dither, or what a lossy decoder
// leaves of silence), not the room: no real room is that quiet.
constexpr double DIGITAL_SILENCE_DB = -90.0;
// The quietest tenth of the recording's blocks, and how far above them a
// stretch may rise and still be a pause.
constexpr double QUIET_PERCENTILE = 0.10;
constexpr double PAUSE_MARGIN_DB = 3.0;
// The detector's window: a pause is at least this long.
constexpr int PAUSE_WINDOW_MS = 250;
constexpr int PAUSE_SEEK_MS = 10;
// Each pause is trimmed by this much at either end, clear of speech onsets and
// tails, and kept only when this much is left.
constexpr int PAUSE_TRIM_MS = 100;
constexpr int PAUSE_MIN_MS = 100;
// Enough pause (and enough speech) to learn the noise from.
constexpr int64_t ENOUGH_PAUSE_MS = 500;
constexpr int64_t ENOUGH_SPEECH_MS = 500;
// The pauses are told by the recording's slope instead of its level when
// they stand this much further below the rest in it.
constexpr double SLOPE_ADVANTAGE_DB = 6.0;
// A noise no further than this under the recording's whole level is the
// recording itself (a steady tone, a constant hum with no speech); stretches
// no further under it are no pauses but the sound's own quieter moments.
constexpr double SEPARABLE_MARGIN_DB = 3.0;

// --- Spectral step -------------------------------------------------------------

// Frames of about 43 ms at 44.1 and 48 kHz, overlapping by three quarters.
int frame_size_for(int rate) {
    if (rate >= 32000) return 2048;
    if (rate >= 16000) return 1024;
    return 512;
}
constexpr int HOP_DIVISOR = 4;
// Decision-directed a-priori SNR: weight of the previous frame's estimate.
constexpr float DD_ALPHA = 0.98f;
// The gain falls no faster than this share per frame (it rises at once): the
// ends of words are not cut off and lone bins do not flicker.
constexpr float GAIN_RELEASE = 0.5f;
// Weight of each neighbour in the smoothing across frequency (noise alone).
constexpr float FREQUENCY_SMOOTHING = 0.25f;
// Smallest noise power taken as noise (keeps the ratios finite on silence).
constexpr float MIN_NOISE_POWER = 1e-20f;

// --- Minimum statistics --------------------------------------------------------

constexpr float MS_SMOOTHING = 0.85f;
constexpr int MS_SUBWINDOWS = 8;
constexpr double MS_WINDOW_S = 1.5;
// The minimum of a smoothed power spectrum lies under its mean; this brings it
// back (measured on steady noise with these settings).
constexpr float MS_BIAS = 1.75f;

// --- Hum --------------------------------------------------------------------------

constexpr double HUM_TOP_HZ = 1000.0;
// A line stands out when its peak is this far above the median around it.
constexpr double HUM_PROMINENCE_DB = 10.0;
// Lines further than this under the hum's strongest are not worth a notch.
constexpr double HUM_LINE_RANGE_DB = 50.0;
// A hum is two lines at least: the fundamental and its first harmonic suffice
// (a music bed is told apart by the grid and by how steady the lines are).
constexpr int HUM_LINES_NEEDED = 2;
constexpr int HUM_FIRST_HARMONICS = 8;
constexpr int HUM_MAX_FRAMES = 24;
// How far from a multiple of the fundamental a mains harmonic may be found.
constexpr double HUM_GRID_HZ = 0.6;
// Lines that must stand out in nearly every frame, speech or pause (under a
// voice the higher ones may drown now and then; the lowest does not).
constexpr int HUM_STEADY_LINES = 1;
// In each frame, a steady line stands this far (power ratio, 6 dB) over the
// spectrum around it.
constexpr double HUM_STEADY_RATIO = 4.0;
// -3 dB bandwidth of each notch (of one pass): narrow, so a voice whose
// harmonics pass near a mains harmonic keeps most of them.
constexpr double NOTCH_BANDWIDTH_HZ = 1.3;
// The notches start from the state a steady hum gives them: they run once
// over this many seconds of the hum's periods first (nine of their time
// constants: what is left of their start is 80 dB down).
constexpr double NOTCH_WARM_UP_S = 9.0 / (PI * NOTCH_BANDWIDTH_HZ);
// In the pauses the hum's lines are measured and subtracted instead: a notch
// that narrow rings for a quarter of a second, so the voice's energy at a line
// just before a pause would carry on into it as a fading tone. Each measure
// covers at most this long (the hum may drift a little), and the notches'
// sound turns into the measured one over the first and last few milliseconds.
constexpr double HUM_FIT_S = 0.4;
constexpr double HUM_FIT_EDGE_S = 0.01;
// Shorter pauses keep the notches' sound.
constexpr double HUM_FIT_SHORTEST_S = 0.05;

std::vector<float> sqrt_hann(int n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2 * PI * i / n)));
    return w;
}

double power_db(double mean_square) { return 10.0 * std::log10(std::max(mean_square, 1e-18)); }

// Mean over the channels of |X(k)|^2 of one windowed frame starting at
// `start` (frames outside the track count as zeros).
class FramePower {
public:
    FramePower(int n, int channels) : fft_(n), window_(sqrt_hann(n)), frame_(size_t(n)), re_(size_t(n / 2 + 1)),
                                      im_(size_t(n / 2 + 1)), power_(size_t(n / 2 + 1)), channels_(channels) {}
    const std::vector<float>& of(const float* track, int64_t frames, int64_t start) {
        const int n = fft_.size();
        std::fill(power_.begin(), power_.end(), 0.0f);
        for (int c = 0; c < channels_; ++c) {
            for (int i = 0; i < n; ++i) {
                const int64_t at = start + i;
                frame_[size_t(i)] = (at >= 0 && at < frames) ? track[at * channels_ + c] * window_[size_t(i)] : 0.0f;
            }
            fft_.forward(frame_.data(), re_.data(), im_.data());
            for (size_t k = 0; k < power_.size(); ++k) power_[k] += re_[k] * re_[k] + im_[k] * im_[k];
        }
        const float scale = 1.0f / float(channels_);
        for (float& p : power_) p *= scale;
        return power_;
    }

private:
    RealFft fft_;
    std::vector<float> window_, frame_, re_, im_, power_;
    int channels_;
};

// Level in dBFS of a noise whose windowed frames have power `p` per bin
// (one-sided, sqrt-Hann window of n): Parseval over the full spectrum.
double spectrum_level_db(const std::vector<float>& p, int n) {
    double full = 0.0;
    for (size_t k = 0; k < p.size(); ++k) full += (k == 0 || k + 1 == p.size()) ? p[k] : 2.0 * p[k];
    return power_db(full / (double(n) * double(n) / 2.0));
}

// Follows the floor of a power spectrum through time: the minimum of each
// bin's smoothed power over the last MS_WINDOW_S, corrected for its bias; and
// the mean of that floor over everything seen.
class MinimumTracker {
public:
    MinimumTracker(int bins, int hop, int rate) : bins_(size_t(bins)) {
        const double frames_in_window = MS_WINDOW_S * rate / hop;
        sub_len_ = std::max(1, int(std::lround(frames_in_window / MS_SUBWINDOWS)));
        smoothed_.assign(bins_, 0.0f);
        current_min_.assign(bins_, INFINITY);
        kept_.assign(size_t(MS_SUBWINDOWS) * bins_, INFINITY);
        sum_.assign(bins_, 0.0);
        early_sum_.assign(bins_, 0.0);
    }
    void add(const std::vector<float>& power) {
        for (size_t k = 0; k < bins_; ++k) {
            smoothed_[k] = frames_ == 0 ? power[k] : MS_SMOOTHING * smoothed_[k] + (1 - MS_SMOOTHING) * power[k];
            current_min_[k] = std::min(current_min_[k], smoothed_[k]);
        }
        ++frames_;
        if (++in_sub_ < sub_len_) return;
        // A subwindow ends: keep its minimum, and count the floor it gives.
        in_sub_ = 0;
        std::copy(current_min_.begin(), current_min_.end(), kept_.begin() + long(next_ * bins_));
        next_ = (next_ + 1) % MS_SUBWINDOWS;
        std::fill(current_min_.begin(), current_min_.end(), INFINITY);
        ++subs_;
        for (size_t k = 0; k < bins_; ++k) {
            float m = INFINITY;
            for (int s = 0; s < MS_SUBWINDOWS; ++s) m = std::min(m, kept_[size_t(s) * bins_ + k]);
            // Until a whole window has passed the floor is less sure; it is
            // used only when the recording is that short.
            if (subs_ >= MS_SUBWINDOWS) sum_[k] += double(m) * sub_len_;
            else early_sum_[k] += double(m) * sub_len_;
        }
        if (subs_ >= MS_SUBWINDOWS) counted_ += sub_len_;
        else early_counted_ += sub_len_;
    }
    // The mean floor of each bin over the recording.
    std::vector<float> floor() const {
        std::vector<float> out(bins_, 0.0f);
        const bool whole = counted_ > 0;
        const double n = whole ? double(counted_) : double(early_counted_);
        for (size_t k = 0; k < bins_; ++k) {
            double v;
            if (n > 0) v = (whole ? sum_[k] : early_sum_[k]) / n;
            else v = std::isfinite(current_min_[k]) ? current_min_[k] : 0.0;
            out[k] = float(v) * MS_BIAS;
        }
        return out;
    }

private:
    size_t bins_;
    int sub_len_ = 1;
    int in_sub_ = 0;
    int next_ = 0;
    int subs_ = 0;
    int64_t frames_ = 0;
    int64_t counted_ = 0, early_counted_ = 0;
    std::vector<float> smoothed_, current_min_, kept_;
    std::vector<double> sum_, early_sum_;
};

// The floor of the whole track by minimum statistics.
std::vector<float> tracked_floor(const float* track, int64_t frames, int channels, int rate, int n) {
    const int hop = n / HOP_DIVISOR;
    FramePower frame(n, channels);
    MinimumTracker tracker(n / 2 + 1, hop, rate);
    for (int64_t s = 0; s + n <= std::max<int64_t>(frames, n); s += hop) tracker.add(frame.of(track, frames, s));
    return tracker.floor();
}

// Mean power spectrum of the frames that lie wholly inside the stretches.
std::vector<float> pause_spectrum(const float* track, int64_t frames, int channels, int n,
                                  const std::vector<std::pair<int64_t, int64_t>>& stretches) {
    FramePower frame(n, channels);
    std::vector<double> sum(size_t(n / 2 + 1), 0.0);
    int64_t count = 0;
    const int hop = n / 2;
    for (const auto& [a, b] : stretches) {
        for (int64_t s = a; s + n <= b; s += hop) {
            const auto& p = frame.of(track, frames, s);
            for (size_t k = 0; k < sum.size(); ++k) sum[k] += p[k];
            ++count;
        }
        // A stretch shorter than a frame still gives one, centred on it.
        if (b - a < n && b - a > n / 4) {
            const auto& p = frame.of(track, frames, (a + b) / 2 - n / 2);
            for (size_t k = 0; k < sum.size(); ++k) sum[k] += p[k];
            ++count;
        }
    }
    std::vector<float> out(sum.size(), 0.0f);
    if (count > 0)
        for (size_t k = 0; k < sum.size(); ++k) out[k] = float(sum[k] / double(count));
    return out;
}

// --- Hum detection ------------------------------------------------------------

struct HumFinding {
    int hz = 0;
    double fundamental_hz = 0.0;
    std::vector<double> notch_hz;
};

// The middle half of each stretch: where a pause's level is measured, clear
// of the faint ends of the words around it.
std::vector<std::pair<int64_t, int64_t>> cores_of(const std::vector<std::pair<int64_t, int64_t>>& stretches) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const auto& [a, b] : stretches)
        if (b - a >= 4) out.emplace_back(a + (b - a) / 4, b - (b - a) / 4);
    return out;
}

// The level of the pauses as most of their time sounds: each pause's core
// measured alone, and the level that half of the pause time lies under. A
// gap between two words that still holds the end of one does not lift it.
double typical_pause_level_db(const float* track, int channels, const std::vector<std::pair<int64_t, int64_t>>& pauses) {
    std::vector<std::pair<double, int64_t>> levels;  // level, length
    int64_t total = 0;
    for (const auto& core : cores_of(pauses)) {
        levels.emplace_back(stretches_level_db(track, channels, {core}), core.second - core.first);
        total += core.second - core.first;
    }
    if (levels.empty()) return -180.0;
    std::sort(levels.begin(), levels.end());
    int64_t seen = 0;
    for (const auto& [db, length] : levels)
        if ((seen += length) * 2 >= total) return db;
    return levels.back().first;
}

// The window the hum's lines are read through: a Gaussian, whose peak's
// logarithm is a parabola, so three bins give a line's frequency closely.
std::vector<float> gaussian_window(int n) {
    std::vector<float> window(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double x = (i - n / 2.0) / (n / 8.0);
        window[size_t(i)] = float(std::exp(-0.5 * x * x));
    }
    return window;
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0.0;
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + long(mid), v.end());
    return v[mid];
}

bool lines_are_steady(const float* track, int64_t frames, int channels, int rate, double fundamental_hz,
                      int harmonics);

HumFinding find_hum(const float* track, int64_t frames, int channels, int rate,
                    const std::vector<std::pair<int64_t, int64_t>>& pauses) {
    int longest_frame = 1;
    while (longest_frame < int(0.7 * rate)) longest_frame <<= 1;
    if (frames < longest_frame / 4 || rate < 4000) return {};
    // Frames inside the pauses when two or more fit there (as long as the
    // pauses allow, down to an eighth of a second), else frames spread over
    // the whole recording (a hum line stands out over speech as well, if less).
    int n = longest_frame;
    std::vector<int64_t> starts;
    for (;; n >>= 1) {
        starts.clear();
        for (const auto& [a, b] : pauses)
            for (int64_t s = a; s + n <= b; s += n / 2) starts.push_back(s);
        if (starts.size() >= 2 || n <= rate / 8) break;
    }
    if (starts.size() < 2) {
        starts.clear();
        n = longest_frame;
        while (n > frames) n >>= 1;
        const int64_t room = frames - n;
        const int count = int(std::min<int64_t>(HUM_MAX_FRAMES, std::max<int64_t>(1, room / (n / 2) + 1)));
        for (int i = 0; i < count; ++i) starts.push_back(count == 1 ? 0 : room * i / (count - 1));
    } else if (starts.size() > size_t(HUM_MAX_FRAMES)) {
        std::vector<int64_t> picked;
        for (int i = 0; i < HUM_MAX_FRAMES; ++i) picked.push_back(starts[starts.size() * size_t(i) / HUM_MAX_FRAMES]);
        starts = std::move(picked);
    }
    RealFft fft(n);
    std::vector<float> frame(static_cast<size_t>(n)), re(static_cast<size_t>(n / 2 + 1)), im(re.size());
    std::vector<double> power(re.size(), 0.0);
    // A Gaussian window: the logarithm of its peak is a parabola, so three
    // bins give a line's frequency to a small fraction of a bin.
    const std::vector<float> window = gaussian_window(n);
    for (int64_t s : starts) {
        for (int i = 0; i < n; ++i) {
            float v = 0.0f;
            for (int c = 0; c < channels; ++c) v += track[(s + i) * channels + c];
            frame[size_t(i)] = v / float(channels) * window[size_t(i)];
        }
        fft.forward(frame.data(), re.data(), im.data());
        for (size_t k = 0; k < power.size(); ++k) power[k] += double(re[k]) * re[k] + double(im[k]) * im[k];
    }
    const double df = double(rate) / n;
    auto bin_of = [&](double hz) { return long(std::lround(hz / df)); };

    struct Line {
        double prominence_db;
        double hz;
        double power_db;
    };
    auto lines_of = [&](int f0) {
        std::vector<Line> lines;
        for (int h = 1; h * f0 <= HUM_TOP_HZ && h * f0 < rate / 2 - 50; ++h) {
            const double f = double(h) * f0;
            long peak = bin_of(f);
            for (long k = bin_of(f - 3); k <= bin_of(f + 3); ++k)
                if (k > 0 && size_t(k + 1) < power.size() && power[size_t(k)] > power[size_t(peak)]) peak = k;
            std::vector<double> around;
            for (long k = bin_of(f - 15); k <= bin_of(f + 15); ++k)
                if (k > 0 && size_t(k) < power.size() && std::abs(k * df - f) > 4.0) around.push_back(power[size_t(k)]);
            const double floor = std::max(median_of(around), 1e-30);
            const double prominence = 10.0 * std::log10(std::max(power[size_t(peak)], 1e-30) / floor);
            // The line's own frequency, between bins, from the parabola through
            // the log powers of the peak and its neighbours.
            const double l = std::log(std::max(power[size_t(peak - 1)], 1e-30));
            const double c = std::log(std::max(power[size_t(peak)], 1e-30));
            const double r = std::log(std::max(power[size_t(peak + 1)], 1e-30));
            const double denom = l - 2 * c + r;
            const double offset = denom < 0 ? std::clamp(0.5 * (l - r) / denom, -0.5, 0.5) : 0.0;
            lines.push_back({prominence, (double(peak) + offset) * df, 10.0 * std::log10(std::max(power[size_t(peak)], 1e-30))});
        }
        return lines;
    };

    HumFinding best;
    double best_score = 0.0;
    for (int f0 : {50, 60}) {
        const auto lines = lines_of(f0);
        int strong = 0;
        double score = 0.0;
        for (size_t i = 0; i < lines.size() && i < size_t(HUM_FIRST_HARMONICS); ++i)
            if (lines[i].prominence_db >= HUM_PROMINENCE_DB) {
                ++strong;
                score += lines[i].prominence_db;
            }
        const bool low_line = (lines.size() > 0 && lines[0].prominence_db >= HUM_PROMINENCE_DB) ||
                              (lines.size() > 1 && lines[1].prominence_db >= HUM_PROMINENCE_DB);
        if (strong < HUM_LINES_NEEDED || !low_line || score <= best_score) continue;
        // The fundamental from the lines that stand out (the higher harmonics
        // tell it the most precisely); the notches sit on its multiples.
        double num = 0.0, den = 0.0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].prominence_db < HUM_PROMINENCE_DB) continue;
            const double h = double(i + 1);
            num += h * h * (lines[i].hz / h);
            den += h * h;
        }
        const double fundamental = num / den;
        // Mains harmonics sit exactly on the fundamental's multiples; the notes
        // of a music bed that fall near them do not.
        int on_grid = 0;
        for (size_t i = 0; i < lines.size(); ++i)
            on_grid += lines[i].prominence_db >= HUM_PROMINENCE_DB &&
                       std::abs(lines[i].hz - fundamental * double(i + 1)) <= HUM_GRID_HZ;
        if (on_grid < HUM_LINES_NEEDED) continue;
        best = {f0, fundamental, {}};
        best_score = score;
        // A notch on each line that stands out, where it was measured (a small
        // error in the fundamental grows with the harmonic's order). Every
        // notch costs the voice what it has at that frequency, so a harmonic
        // lost in the rest of the noise gets none (the spectral step takes it
        // with that noise), nor one far under the hum's strongest line.
        double strongest_db = -300.0;
        for (const Line& l : lines) strongest_db = std::max(strongest_db, l.power_db);
        for (size_t i = 0; i < lines.size(); ++i) {
            const double multiple = fundamental * double(i + 1);
            if (lines[i].prominence_db >= HUM_PROMINENCE_DB && std::abs(lines[i].hz - multiple) <= HUM_GRID_HZ &&
                lines[i].power_db >= strongest_db - HUM_LINE_RANGE_DB)
                best.notch_hz.push_back(lines[i].hz);
        }
    }
    if (best.hz && !lines_are_steady(track, frames, channels, rate, best.fundamental_hz, HUM_FIRST_HARMONICS)) return {};
    return best;
}

// Mains hum is steady: its lines stand out at the same frequencies through
// speech and pauses alike, where the notes of a music bed come and go with its
// chords. Each of the first lines found is looked for in frames spread over the
// whole recording; hum needs HUM_STEADY_LINES of them in nearly every frame.
bool lines_are_steady(const float* track, int64_t frames, int channels, int rate, double fundamental_hz,
                      int harmonics) {
    int n = 1;
    while (n < int(0.7 * rate)) n <<= 1;
    while (n > frames && n > 256) n >>= 1;
    if (frames < n) return false;
    const int64_t room = frames - n;
    const int count = int(std::min<int64_t>(HUM_MAX_FRAMES, std::max<int64_t>(1, room / (n / 2) + 1)));
    RealFft fft(n);
    std::vector<float> frame(static_cast<size_t>(n)), re(static_cast<size_t>(n / 2 + 1)), im(re.size());
    const std::vector<float> window = gaussian_window(n);
    const double df = double(rate) / n;
    std::vector<int> present(size_t(harmonics), 0);
    for (int f = 0; f < count; ++f) {
        const int64_t start = count == 1 ? 0 : room * f / (count - 1);
        for (int i = 0; i < n; ++i) {
            float v = 0.0f;
            for (int c = 0; c < channels; ++c) v += track[(start + i) * channels + c];
            frame[size_t(i)] = v / float(channels) * window[size_t(i)];
        }
        fft.forward(frame.data(), re.data(), im.data());
        auto power = [&](long k) { return double(re[size_t(k)]) * re[size_t(k)] + double(im[size_t(k)]) * im[size_t(k)]; };
        for (int h = 1; h <= harmonics; ++h) {
            const double hz = fundamental_hz * h;
            const long centre = std::lround(hz / df);
            if (centre < 2 || size_t(centre) + 2 >= re.size()) continue;
            const double line = std::max({power(centre - 1), power(centre), power(centre + 1)});
            std::vector<double> around;
            for (long k = std::lround((hz - 15) / df); k <= std::lround((hz + 15) / df); ++k)
                if (k > 0 && size_t(k) < re.size() && std::abs(double(k) * df - hz) > 4.0) around.push_back(power(k));
            if (line > std::max(median_of(around), 1e-30) * HUM_STEADY_RATIO) ++present[size_t(h - 1)];
        }
    }
    int steady = 0;
    for (int p : present) steady += p * 5 >= count * 4;  // in four frames out of five
    return steady >= HUM_STEADY_LINES;
}

// Notches on every channel, in place.
void notch_pass(float* track, int64_t frames, int channels, int rate, double fundamental_hz,
                const std::vector<double>& notch_hz) {
    std::vector<Biquad> sections;
    for (double f : notch_hz) {
        const double w0 = 2 * PI * f / rate;
        const double alpha = std::sin(w0) / (2.0 * (f / NOTCH_BANDWIDTH_HZ));
        BiquadCoeffs c;
        c.b0 = 1.0;
        c.b1 = -2.0 * std::cos(w0);
        c.b2 = 1.0;
        c.a0 = 1.0 + alpha;
        c.a1 = -2.0 * std::cos(w0);
        c.a2 = 1.0 - alpha;
        sections.emplace_back(c);
    }
    // Forward, then backward over the result: the notches' phase shifts cancel,
    // so the voice beside each line keeps its timing (a one-way notch delays
    // the harmonics near it and costs the speech more than the hum it takes),
    // and each line falls twice as far.
    const double period = rate / fundamental_hz;
    const int64_t warm_up = std::llround(std::round(NOTCH_WARM_UP_S * fundamental_hz) * period);
    for (const bool backward : {false, true}) {
        std::vector<Biquad::State> state(sections.size() * size_t(channels));
        auto run = [&](int64_t i, bool write) {
            const int64_t at = backward ? frames - 1 - i : i;
            for (int c = 0; c < channels; ++c) {
                double v = track[at * channels + c];
                for (size_t s = 0; s < sections.size(); ++s) v = sections[s].tick(state[s * size_t(channels) + size_t(c)], v);
                if (write) track[at * channels + c] = float(v);
            }
        };
        // A whole number of the hum's periods first: the state it leaves is
        // the one a hum running since before the track's start (or after its
        // end) would have there.
        if (warm_up < frames)
            for (int64_t i = 0; i < warm_up; ++i) run(i, false);
        for (int64_t i = 0; i < frames; ++i) run(i, true);
    }
}

// A pause as it was before the notches, to measure the hum in.
struct PauseSound {
    int64_t from = 0, to = 0;
    std::vector<float> samples;  // interleaved
};

// The pauses as they were, each as long as it was found: the trim that keeps
// the noise's measure clear of speech is not needed here (what little of a
// word's tail the measure takes in goes out with the lines, as under a notch).
std::vector<PauseSound> copy_pauses(const float* track, int64_t frames, int channels, int rate,
                                    const std::vector<std::pair<int64_t, int64_t>>& pauses) {
    std::vector<PauseSound> out;
    const int64_t trim = int64_t(PAUSE_TRIM_MS) * rate / 1000;
    for (auto [from, to] : pauses) {
        from = std::max<int64_t>(out.empty() ? 0 : out.back().to, from - trim);
        to = std::min(frames, to + trim);
        if (double(to - from) < HUM_FIT_SHORTEST_S * rate) continue;
        out.push_back({from, to, std::vector<float>(track + from * channels, track + to * channels)});
    }
    return out;
}

// Each pause of `track` (already notched) becomes the pause as it was less its
// hum lines, measured in that pause: each line's amplitude and phase from a
// Hann-weighted projection over stretches of at most HUM_FIT_S, followed
// linearly from one stretch's middle to the next.
void subtract_hum_in_pauses(float* track, int channels, int rate, const std::vector<double>& lines,
                            const std::vector<PauseSound>& pauses) {
    // Lines as rotating phasors kept as plain arrays (real and imaginary
    // parts apart), which the compiler runs several lines at a time.
    const size_t k_lines = lines.size();
    std::vector<double> step_re(k_lines), step_im(k_lines);
    for (size_t k = 0; k < k_lines; ++k) {
        step_re[k] = std::cos(2 * PI * lines[k] / rate);
        step_im[k] = std::sin(2 * PI * lines[k] / rate);
    }
    std::vector<double> p_re(k_lines), p_im(k_lines), sum_re(k_lines), sum_im(k_lines), amp_re(k_lines), amp_im(k_lines),
        d_re(k_lines), d_im(k_lines);
    auto rotate = [&](bool backward) {
        const double sign = backward ? -1.0 : 1.0;
        for (size_t k = 0; k < k_lines; ++k) {
            const double re = p_re[k] * step_re[k] - sign * p_im[k] * step_im[k];
            p_im[k] = p_im[k] * step_re[k] + sign * p_re[k] * step_im[k];
            p_re[k] = re;
        }
    };
    for (const PauseSound& p : pauses) {
        const int64_t len = p.to - p.from;
        const int stretches = std::max(1, int(std::ceil(double(len) / (HUM_FIT_S * rate))));
        const double stretch_len = double(len) / stretches;
        const int64_t edge = std::max<int64_t>(1, std::llround(HUM_FIT_EDGE_S * rate));
        for (int c = 0; c < channels; ++c) {
            auto original = [&](int64_t i) { return double(p.samples[size_t(i * channels + c)]); };
            // Line k in stretch j as the complex factor of e^{i w n}, n counted
            // from the pause's start: amplitude[j * k_lines + k].
            std::vector<std::complex<double>> amplitude(static_cast<size_t>(stretches) * k_lines);
            std::vector<int64_t> middle(static_cast<size_t>(stretches));
            for (int j = 0; j < stretches; ++j) {
                const int64_t a = std::llround(j * stretch_len), b = std::llround((j + 1) * stretch_len);
                middle[size_t(j)] = (a + b) / 2;
                for (size_t k = 0; k < k_lines; ++k) {
                    p_re[k] = std::cos(2 * PI * lines[k] / rate * double(a));
                    p_im[k] = -std::sin(2 * PI * lines[k] / rate * double(a));
                    sum_re[k] = sum_im[k] = 0.0;
                }
                double weight = 0.0;
                for (int64_t i = a; i < b; ++i) {
                    const double w = 0.5 - 0.5 * std::cos(2 * PI * (double(i - a) + 0.5) / double(b - a));
                    const double v = w * original(i);
                    weight += w;
                    for (size_t k = 0; k < k_lines; ++k) {
                        sum_re[k] += v * p_re[k];
                        sum_im[k] += v * p_im[k];
                    }
                    rotate(true);
                }
                for (size_t k = 0; k < k_lines; ++k)
                    amplitude[size_t(j) * k_lines + k] =
                        weight > 0 ? 2.0 * std::complex<double>(sum_re[k], sum_im[k]) / weight : 0.0;
            }
            // The model, followed linearly from one stretch's middle to the
            // next (held before the first and after the last), taken from the
            // pause as it was; the notches' sound turns into it at the edges.
            for (size_t k = 0; k < k_lines; ++k) {
                p_re[k] = 1.0;
                p_im[k] = 0.0;
            }
            int64_t i = 0;
            for (int piece = 0; piece <= stretches; ++piece) {
                const int64_t end = piece < stretches ? std::min(len, middle[size_t(piece)]) : len;
                const size_t j0 = size_t(std::max(0, piece - 1)), j1 = size_t(std::min(piece, stretches - 1));
                const double span = j1 > j0 ? double(middle[j1] - middle[j0]) : 1.0;
                for (size_t k = 0; k < k_lines; ++k) {
                    const std::complex<double> a0 = amplitude[j0 * k_lines + k], a1 = amplitude[j1 * k_lines + k];
                    const std::complex<double> d = j1 > j0 ? (a1 - a0) / span : 0.0;
                    const std::complex<double> at = a0 + d * double(j1 > j0 ? i - middle[j0] : 0);
                    amp_re[k] = at.real();
                    amp_im[k] = at.imag();
                    d_re[k] = d.real();
                    d_im[k] = d.imag();
                }
                for (; i < end; ++i) {
                    double model = 0.0;
                    for (size_t k = 0; k < k_lines; ++k) {
                        model += amp_re[k] * p_re[k] - amp_im[k] * p_im[k];
                        amp_re[k] += d_re[k];
                        amp_im[k] += d_im[k];
                    }
                    rotate(false);
                    const double r = std::min({1.0, double(i + 1) / double(edge), double(len - i) / double(edge)});
                    float& out = track[(p.from + i) * channels + c];
                    out = float(out + r * ((original(i) - model) - out));
                }
            }
        }
    }
}

}  // namespace

std::vector<std::string> denoise_choices() { return {"auto", "off", "light", "medium", "strong"}; }

DenoiseStrength denoise_strength_for(const std::string& setting, double noise_floor_db) {
    if (setting == "auto") return noise_floor_db > AUTO_FLOOR_DB ? DenoiseStrength::medium : DenoiseStrength::off;
    if (setting == "off") return DenoiseStrength::off;
    if (setting == "light") return DenoiseStrength::light;
    if (setting == "medium") return DenoiseStrength::medium;
    if (setting == "strong") return DenoiseStrength::strong;
    throw std::invalid_argument("Redução de ruído desconhecida: \"" + setting +
                                "\". Escolha um de: auto, off, light, medium, strong.");
}

DenoiseDecision decide_denoise(const std::string& setting, const NoiseAnalysis& analysis, double gain_db) {
    const double heard_db = analysis.floor_db + gain_db;
    DenoiseDecision d{denoise_strength_for(setting, analysis.floor_db > -180.0 ? heard_db : -180.0), {}};
    if (d.strength != DenoiseStrength::off) return d;
    if (setting == "off") return d;
    if (!analysis.separable && !analysis.hum_hz) {
        d.reason = analysis.reason;
    } else {
        char text[160];
        std::snprintf(text, sizeof text, "ruído baixo: %.0f dBFS no arquivo final, abaixo de %.0f dBFS", heard_db,
                      AUTO_FLOOR_DB);
        d.reason = text;
    }
    return d;
}

const char* strength_name(DenoiseStrength s) {
    switch (s) {
    case DenoiseStrength::off: return "off";
    case DenoiseStrength::light: return "light";
    case DenoiseStrength::medium: return "medium";
    case DenoiseStrength::strong: return "strong";
    }
    return "off";
}

double max_reduction_db(DenoiseStrength s) {
    switch (s) {
    case DenoiseStrength::off: return 0.0;
    case DenoiseStrength::light: return 6.0;
    case DenoiseStrength::medium: return 12.0;
    case DenoiseStrength::strong: return 20.0;
    }
    return 0.0;
}

double stretches_level_db(const float* track, int channels, const std::vector<std::pair<int64_t, int64_t>>& stretches) {
    double sum = 0.0;
    int64_t count = 0;
    for (const auto& [a, b] : stretches) {
        for (int64_t i = a * channels; i < b * channels; ++i) sum += double(track[i]) * track[i];
        count += (b - a) * channels;
    }
    return count > 0 ? power_db(sum / double(count)) : -180.0;
}

NoiseAnalysis analyse_noise(const float* track, int64_t frames, int channels, int rate) {
    NoiseAnalysis a;
    a.rate = rate;
    a.channels = channels;
    a.fft_size = frame_size_for(rate);
    if (frames <= 0 || channels <= 0 || rate <= 0) return a;

    // Every k-th frame, as 16-bit samples, and the steps between them (a
    // first difference: the recording's slope, rising 6 dB per octave). Most
    // noises are told from the speech by their level. A rumble in the deep bass
    // is not: its level over 20 ms swings far more than any margin (a block
    // holds less than one of its periods), so only its quietest moments pass
    // for pauses and the noise learned there is too low; its slope is steady
    // and far under the voice's.
    const int k = std::max(1, rate / DETECTOR_RATE);
    AudioClip clip;
    clip.sample_rate = std::max(1, int(std::lround(double(rate) / k)));
    clip.channels = channels;
    clip.samples.reserve(size_t((frames + k - 1) / k) * size_t(channels));
    for (int64_t i = 0; i < frames; i += k)
        for (int c = 0; c < channels; ++c)
            clip.samples.push_back(int16_t(std::clamp(std::lround(track[i * channels + c] * 32768.0f), -32768L, 32767L)));
    auto step_at = [&](size_t j) {
        return j < size_t(channels) ? 0 : std::clamp(int(clip.samples[j]) - int(clip.samples[j - size_t(channels)]), -32768, 32767);
    };

    // The recording's quietest stretches set the pause threshold.
    const int64_t block = std::max<int64_t>(1, int64_t(clip.sample_rate) * LEVEL_BLOCK_MS / 1000) * channels;
    std::vector<double> levels, slope_levels;
    double whole = 0.0, whole_slope = 0.0;
    // Runs of digitally silent blocks, [start, end) in blocks.
    std::vector<std::pair<int64_t, int64_t>> silent_runs;
    int64_t index = 0, silent_blocks = 0;
    for (size_t i = 0; i + size_t(block) <= clip.samples.size(); i += size_t(block), ++index) {
        double s = 0.0, d = 0.0;
        for (size_t j = i; j < i + size_t(block); ++j) {
            s += double(clip.samples[j]) * clip.samples[j];
            const double step = step_at(j);
            d += step * step;
        }
        whole += s;
        whole_slope += d;
        const double db = power_db(s / double(block) / (32768.0 * 32768.0));
        if (db > DIGITAL_SILENCE_DB) {
            levels.push_back(db);
            slope_levels.push_back(power_db(d / double(block) / (32768.0 * 32768.0)));
        } else {
            ++silent_blocks;
            if (!silent_runs.empty() && silent_runs.back().second == index) ++silent_runs.back().second;
            else silent_runs.emplace_back(index, index + 1);
        }
    }
    const double whole_db = clip.samples.empty() ? -180.0 : power_db(whole / double(clip.samples.size()) / (32768.0 * 32768.0));
    if (levels.empty()) {
        a.reason = "o som é silêncio digital";
        return a;
    }
    if (silent_blocks * LEVEL_BLOCK_MS >= ENOUGH_PAUSE_MS) {
        // Pauses of digital silence (an edited or synthesised track): the
        // recording has no room noise in them to learn, and nothing is taken out.
        a.from_pauses = true;
        for (const auto& [b0, b1] : silent_runs)
            if ((b1 - b0) * LEVEL_BLOCK_MS >= PAUSE_MIN_MS)
                a.pauses.emplace_back(std::min(frames, b0 * LEVEL_BLOCK_MS * rate / 1000),
                                      std::min(frames, b1 * LEVEL_BLOCK_MS * rate / 1000));
        a.floor_db = -180.0;
        a.reason = "as pausas são silêncio digital, sem ruído para tirar";
        return a;
    }

    struct Found {
        std::vector<std::pair<int64_t, int64_t>> pauses;  // frames of the track
        int64_t pause_ms = 0, speech_ms = 0;
        double contrast_db = -180.0;  // the view's whole level over its pauses' level
        bool enough() const { return pause_ms >= ENOUGH_PAUSE_MS && speech_ms >= ENOUGH_SPEECH_MS; }
    };
    auto find_pauses = [&](const AudioClip& view, std::vector<double>& view_levels, double view_whole) {
        Found f;
        const size_t q = size_t(QUIET_PERCENTILE * double(view_levels.size() - 1));
        std::nth_element(view_levels.begin(), view_levels.begin() + long(q), view_levels.end());
        const double threshold = view_levels[q] + PAUSE_MARGIN_DB;
        const auto speech = detect_nonsilent(view, PAUSE_WINDOW_MS, threshold, PAUSE_SEEK_MS);
        const int64_t length_ms = view.length_ms();
        int64_t prev = 0;
        double sum = 0.0;
        int64_t count = 0;
        auto add_pause = [&](int64_t from, int64_t to) {
            from += PAUSE_TRIM_MS;
            to -= PAUSE_TRIM_MS;
            if (to - from < PAUSE_MIN_MS) return;
            f.pauses.emplace_back(std::min(frames, from * rate / 1000), std::min(frames, to * rate / 1000));
            f.pause_ms += to - from;
            const int64_t i0 = view.frame_at_ms(from) * channels, i1 = view.frame_at_ms(std::min(to, length_ms)) * channels;
            for (int64_t i = i0; i < i1; ++i) sum += double(view.samples[size_t(i)]) * view.samples[size_t(i)];
            count += std::max<int64_t>(i1 - i0, 0);
        };
        for (const auto& r : speech) {
            add_pause(prev == 0 ? prev - PAUSE_TRIM_MS : prev, r.start_ms);
            f.speech_ms += r.end_ms - r.start_ms;
            prev = r.end_ms;
        }
        add_pause(prev == 0 ? -PAUSE_TRIM_MS : prev, length_ms + PAUSE_TRIM_MS);
        if (count > 0)
            f.contrast_db = power_db(view_whole / double(view.samples.size())) - power_db(sum / double(count));
        return f;
    };
    const Found by_level = find_pauses(clip, levels, whole);
    // The clip becomes its slope, in place (from its end: each step needs the
    // sample before it as it was).
    for (size_t j = clip.samples.size(); j-- > 0;) clip.samples[j] = int16_t(step_at(j));
    const Found by_slope = find_pauses(clip, slope_levels, whole_slope);
    // The slope tells the pauses when it sets them clearly further below the
    // rest than the level does (a noise in the bass); otherwise the level,
    // under which the voice's own bass counts too.
    const bool by_its_slope = by_level.enough() && by_slope.enough() &&
                              by_slope.contrast_db >= by_level.contrast_db + SLOPE_ADVANTAGE_DB;
    const Found& found = by_its_slope ? by_slope : by_level;
    a.pauses = found.pauses;
    const int64_t pause_ms = found.pause_ms, speech_ms = found.speech_ms;

    // Stretches that stand no further under the whole than the sound's own
    // swings are not pauses (a recording of noise or music alone).
    const bool real_pauses = pause_ms >= ENOUGH_PAUSE_MS && speech_ms >= ENOUGH_SPEECH_MS &&
                             found.contrast_db >= SEPARABLE_MARGIN_DB;
    if (real_pauses) {
        a.from_pauses = true;
        a.floor_db = typical_pause_level_db(track, channels, a.pauses);
        a.separable = a.floor_db > -180.0 && a.floor_db < whole_db - SEPARABLE_MARGIN_DB;
        if (!a.separable) a.reason = "as pausas são tão altas quanto a fala";
    } else {
        a.pauses.clear();
        a.noise_power = tracked_floor(track, frames, channels, rate, a.fft_size);
        a.floor_db = spectrum_level_db(a.noise_power, a.fft_size);
        a.separable = a.floor_db > -180.0 && a.floor_db < whole_db - SEPARABLE_MARGIN_DB;
        if (!a.separable) a.reason = "nenhuma pausa encontrada, e nenhum ruído constante se separa do som";
    }
    const HumFinding hum = find_hum(track, frames, channels, rate, a.pauses);
    a.hum_hz = hum.hz;
    a.hum_fundamental_hz = hum.fundamental_hz;
    a.notch_hz = hum.notch_hz;
    return a;
}

DenoiseReport denoise_track(float* track, int64_t frames, const NoiseAnalysis& analysis, DenoiseStrength strength) {
    DenoiseReport report;
    report.floor_before_db = report.floor_after_db = analysis.floor_db;
    report.from_pauses = analysis.from_pauses;
    report.hum_hz = analysis.hum_hz;
    if (strength == DenoiseStrength::off || frames <= 0) return report;
    // A hum is taken out even where the rest of the noise cannot be.
    if (!analysis.separable && !analysis.hum_hz) {
        report.reason = analysis.reason;
        return report;
    }
    report.strength = strength;
    const int channels = analysis.channels, rate = analysis.rate, n = analysis.fft_size;

    if (analysis.hum_hz) {
        const std::vector<PauseSound> pauses = copy_pauses(track, frames, channels, rate, analysis.pauses);
        notch_pass(track, frames, channels, rate, analysis.hum_fundamental_hz, analysis.notch_hz);
        subtract_hum_in_pauses(track, channels, rate, analysis.notch_hz, pauses);
        report.notches = int(analysis.notch_hz.size());
    }
    if (!analysis.separable) {
        report.reason = "só o zumbido foi tirado: " + analysis.reason;
        report.floor_after_db = analysis.from_pauses ? typical_pause_level_db(track, channels, analysis.pauses)
                                                     : spectrum_level_db(tracked_floor(track, frames, channels, rate, n), n);
        return report;
    }
    // The noise as it stands once the hum is out.
    std::vector<float> noise;
    if (analysis.from_pauses) noise = pause_spectrum(track, frames, channels, n, analysis.pauses);
    else if (analysis.hum_hz) noise = tracked_floor(track, frames, channels, rate, n);
    else noise = analysis.noise_power;
    for (float& v : noise) v = std::max(v, MIN_NOISE_POWER);

    const int hop = n / HOP_DIVISOR;
    const size_t bins = size_t(n / 2 + 1);
    const float g_min = float(std::pow(10.0, -max_reduction_db(strength) / 20.0));
    // Overlap-add of sqrt-Hann analysis and synthesis windows sums to n / (2 hop).
    const float ola_scale = 2.0f * float(hop) / float(n);
    const std::vector<float> window = sqrt_hann(n);
    RealFft fft(n);
    const size_t nc = static_cast<size_t>(channels);
    std::vector<std::vector<float>> re(nc, std::vector<float>(bins)), im(nc, std::vector<float>(bins)),
        acc(nc, std::vector<float>(static_cast<size_t>(n), 0.0f));
    std::vector<float> frame(static_cast<size_t>(n)), power(bins), gain(bins, 1.0f), smoothed(bins), prev_clean(bins, 0.0f),
        out_power(bins);
    bool first = true;
    // The floor after, in a recording without pauses: the same tracking on the output.
    std::optional<MinimumTracker> after_tracker;
    if (!analysis.from_pauses) after_tracker.emplace(int(bins), hop, rate);

    for (int64_t s = -(n - hop); s < frames; s += hop) {
        std::fill(power.begin(), power.end(), 0.0f);
        for (int c = 0; c < channels; ++c) {
            if (s >= 0 && s + n <= frames) {
                const float* in = track + s * channels + c;
                for (int i = 0; i < n; ++i) frame[size_t(i)] = in[i * channels] * window[size_t(i)];
            } else {
                for (int i = 0; i < n; ++i) {
                    const int64_t at = s + i;
                    frame[size_t(i)] = (at >= 0 && at < frames) ? track[at * channels + c] * window[size_t(i)] : 0.0f;
                }
            }
            fft.forward(frame.data(), re[size_t(c)].data(), im[size_t(c)].data());
            const float* r = re[size_t(c)].data();
            const float* m = im[size_t(c)].data();
            for (size_t k = 0; k < bins; ++k) power[k] += r[k] * r[k] + m[k] * m[k];
        }
        const float per_channel = 1.0f / float(channels);
        // Decision-directed Wiener gain.
        for (size_t k = 0; k < bins; ++k) {
            power[k] *= per_channel;
            const float gamma = power[k] / noise[k];
            const float ml = std::max(gamma - 1.0f, 0.0f);
            const float xi = first ? ml : DD_ALPHA * prev_clean[k] / noise[k] + (1.0f - DD_ALPHA) * ml;
            smoothed[k] = xi / (1.0f + xi);
        }
        // Across frequency: a short smoothing, full in frames of noise alone
        // (where lone bins would chirp) and none in frames of clear speech
        // (where it would blur the voice's harmonics).
        double frame_power = 0.0, frame_noise = 0.0;
        for (size_t k = 0; k < bins; ++k) {
            frame_power += power[k];
            frame_noise += noise[k];
        }
        const float presence = float(std::clamp((frame_power / frame_noise - 1.0) / 3.0, 0.0, 1.0));
        const float side = FREQUENCY_SMOOTHING * (1.0f - presence);
        for (size_t k = 0; k < bins; ++k) {
            const float l = smoothed[k == 0 ? 0 : k - 1], r = smoothed[k + 1 < bins ? k + 1 : k];
            const float g = side * l + (1 - 2 * side) * smoothed[k] + side * r;
            // Across time: rises at once, falls by at most half the way per frame.
            const float held = first ? g : std::max(g, GAIN_RELEASE * gain[k] + (1.0f - GAIN_RELEASE) * g);
            gain[k] = held;
        }
        for (size_t k = 0; k < bins; ++k) {
            gain[k] = std::max(gain[k], g_min);
            prev_clean[k] = gain[k] * gain[k] * power[k];
        }
        first = false;
        if (after_tracker) {
            for (size_t k = 0; k < bins; ++k) out_power[k] = prev_clean[k];
            after_tracker->add(out_power);
        }
        for (int c = 0; c < channels; ++c) {
            float* r = re[size_t(c)].data();
            float* m = im[size_t(c)].data();
            for (size_t k = 0; k < bins; ++k) {
                r[k] *= gain[k];
                m[k] *= gain[k];
            }
            fft.inverse(r, m, frame.data());
            float* a = acc[size_t(c)].data();
            for (int i = 0; i < n; ++i) a[i] += frame[size_t(i)] * window[size_t(i)] * ola_scale;
        }
        // Frames [s, s + hop) have every frame they belong to: final. The
        // input of later frames starts at s + hop, so they go back in place.
        const int64_t from = std::max<int64_t>(s, 0), to = std::min<int64_t>(s + hop, frames);
        for (int c = 0; c < channels; ++c) {
            float* a = acc[size_t(c)].data();
            for (int64_t i = from; i < to; ++i) track[i * channels + c] = a[i - s];
            std::memmove(a, a + hop, sizeof(float) * size_t(n - hop));
            std::fill(a + (n - hop), a + n, 0.0f);
        }
    }
    report.floor_after_db = analysis.from_pauses ? typical_pause_level_db(track, channels, analysis.pauses)
                                                 : spectrum_level_db(after_tracker->floor(), n);
    return report;
}

}  // namespace movelira
