#include "audio/loudness.hpp"

#include <ebur128.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <new>
#include <stdexcept>
#include <vector>

#include "audio/dynamics.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"

namespace movelira {
namespace {

ebur128_state* meter(void* p) { return static_cast<ebur128_state*>(p); }

// Interpolation between two samples: three points at 1/4, 2/4 and 3/4 of the
// period after sample n, each from the samples n-7 .. n+8 through a
// Hann-windowed sinc normalised to unity gain at DC.
constexpr int kTapsBefore = 7;
constexpr int kTapsAfter = 8;
constexpr int kTaps = kTapsBefore + kTapsAfter + 1;
constexpr int kPhases = 3;

struct Kernel {
    std::array<std::array<double, kTaps>, kPhases> w{};
    // The most an interpolated point can be, as a multiple of the largest
    // sample magnitude around it: the largest sum of |w| over the phases.
    double bound = 1.0;
    Kernel() {
        for (int ph = 0; ph < kPhases; ++ph) {
            const double f = double(ph + 1) / double(kPhases + 1);
            double sum = 0.0;
            for (int i = 0; i < kTaps; ++i) {
                const double t = f - double(i - kTapsBefore);  // distance from the sample to the point
                const double sinc = std::sin(M_PI * t) / (M_PI * t);
                const double window = 0.5 * (1.0 + std::cos(M_PI * t / (kTapsAfter + 0.5)));
                w[ph][i] = sinc * window;
                sum += w[ph][i];
            }
            double reach = 0.0;
            for (double& v : w[ph]) {
                v /= sum;
                reach += std::abs(v);
            }
            bound = std::max(bound, reach);
        }
    }
};

// The largest magnitude over every BLOCK frames, all channels: around most
// samples this shows that no point between them can come near the level
// looked for, and the interpolation is skipped.
constexpr size_t BLOCK = 64;
static_assert(BLOCK > size_t(kTaps), "a neighbourhood spans at most two blocks");

template <class T>
std::vector<float> block_peaks(const T* x, size_t frames, int channels) {
    std::vector<float> peaks((frames + BLOCK - 1) / BLOCK, 0.0f);
    for (size_t b = 0; b < peaks.size(); ++b) {
        const size_t from = b * BLOCK * channels, to = std::min(frames, (b + 1) * BLOCK) * channels;
        float p = 0.0f;
        for (size_t i = from; i < to; ++i) p = std::max(p, float(std::abs(double(x[i]))));
        peaks[b] = p;
    }
    return peaks;
}

// The largest sample magnitude among the samples the interpolation after
// sample n reads.
double around(const std::vector<float>& peaks, size_t n, size_t frames) {
    const size_t lo = n >= size_t(kTapsBefore) ? (n - kTapsBefore) / BLOCK : 0;
    const size_t hi = std::min(n + kTapsAfter, frames - 1) / BLOCK;
    return std::max(peaks[lo], peaks[hi]);
}

const Kernel& kernel() {
    static const Kernel k;
    return k;
}

// The largest magnitude of channel c at sample n and between n and n+1.
template <class T>
double peak_after(const T* x, size_t frames, int channels, size_t n, int c) {
    const Kernel& k = kernel();
    double best = std::abs(double(x[n * channels + c]));
    std::array<double, kTaps> v;
    if (n >= size_t(kTapsBefore) && n + kTapsAfter < frames) {
        const T* base = x + (n - kTapsBefore) * channels + c;
        for (int i = 0; i < kTaps; ++i) v[i] = double(base[size_t(i) * channels]);
    } else {
        for (int i = 0; i < kTaps; ++i) {
            const long long idx = static_cast<long long>(n) + i - kTapsBefore;
            v[i] = (idx < 0 || idx >= static_cast<long long>(frames)) ? 0.0 : double(x[size_t(idx) * channels + c]);
        }
    }
    for (int ph = 0; ph < kPhases; ++ph) {
        double s = 0.0;
        for (int i = 0; i < kTaps; ++i) s += k.w[ph][i] * v[i];
        best = std::max(best, std::abs(s));
    }
    return best;
}

template <class T>
double frame_peak(const T* x, size_t frames, int channels, size_t n) {
    double p = 0.0;
    for (int c = 0; c < channels; ++c) p = std::max(p, peak_after(x, frames, channels, n, c));
    return p;
}

template <class T>
double true_peak_impl(const T* x, size_t frames, int channels, double gain) {
    if (channels <= 0 || frames == 0) return 0.0;
    const std::vector<float> peaks = block_peaks(x, frames, channels);
    const double bound = kernel().bound;
    // The sample peak is a floor; only where the points between samples could
    // pass what is found so far are they computed.
    double best = *std::max_element(peaks.begin(), peaks.end());
    for (size_t b = 0; b < peaks.size(); ++b) {
        double near = peaks[b];
        if (b > 0) near = std::max(near, double(peaks[b - 1]));
        if (b + 1 < peaks.size()) near = std::max(near, double(peaks[b + 1]));
        if (near * bound <= best) continue;
        for (size_t n = b * BLOCK; n < std::min(frames, (b + 1) * BLOCK); ++n)
            best = std::max(best, frame_peak(x, frames, channels, n));
    }
    return best * std::abs(gain);
}

// Sliding minimum over the last `width` values pushed.
class SlidingMin {
public:
    explicit SlidingMin(size_t width) : width_(width), ring_(width + 1) {}
    double push(size_t index, double value) {
        while (size_ > 0 && back().value >= value) --size_;
        if (size_ > 0 && front().index + width_ <= index) pop_front();
        ring_[(head_ + size_) % ring_.size()] = {index, value};
        ++size_;
        while (front().index + width_ <= index) pop_front();
        return front().value;
    }

private:
    struct Item {
        size_t index;
        double value;
    };
    Item& front() { return ring_[head_]; }
    Item& back() { return ring_[(head_ + size_ - 1) % ring_.size()]; }
    void pop_front() {
        head_ = (head_ + 1) % ring_.size();
        --size_;
    }
    size_t width_;
    std::vector<Item> ring_;
    size_t head_ = 0, size_ = 0;
};

}  // namespace

LoudnessMeter::LoudnessMeter(int channels, int rate, bool with_range) : with_range_(with_range) {
    const int mode = EBUR128_MODE_I | (with_range ? EBUR128_MODE_LRA : 0);
    state_ = ebur128_init(static_cast<unsigned>(std::max(channels, 1)), static_cast<unsigned long>(std::max(rate, 1)),
                          mode);
    if (!state_) throw std::bad_alloc();
}

LoudnessMeter::~LoudnessMeter() {
    ebur128_state* s = meter(state_);
    ebur128_destroy(&s);
}

void LoudnessMeter::add(const double* frames, int64_t count) {
    if (count > 0) ebur128_add_frames_double(meter(state_), frames, static_cast<size_t>(count));
}

void LoudnessMeter::add(const float* frames, int64_t count) {
    if (count > 0) ebur128_add_frames_float(meter(state_), frames, static_cast<size_t>(count));
}

double LoudnessMeter::integrated_lufs() const {
    double v = SILENCE_LUFS;
    if (ebur128_loudness_global(meter(state_), &v) != EBUR128_SUCCESS || !std::isfinite(v) || v < SILENCE_LUFS)
        return SILENCE_LUFS;
    return v;
}

double LoudnessMeter::range_lu() const {
    double v = 0.0;
    if (!with_range_ || ebur128_loudness_range(meter(state_), &v) != EBUR128_SUCCESS || !std::isfinite(v)) return 0.0;
    return v;
}

double to_db(double linear) { return 20.0 * std::log10(std::max(linear, 1e-9)); }

double true_peak_of(const float* frames, size_t frame_count, int channels, double gain) {
    return true_peak_impl(frames, frame_count, channels, gain);
}

double true_peak_of(const double* frames, size_t frame_count, int channels, double gain) {
    return true_peak_impl(frames, frame_count, channels, gain);
}

std::vector<double> true_peaks_by_stretch(const float* x, size_t frames, int channels, size_t stretch) {
    if (channels <= 0 || frames == 0 || stretch == 0) return {};
    const std::vector<float> peaks = block_peaks(x, frames, channels);
    const double bound = kernel().bound;
    std::vector<double> out((frames + stretch - 1) / stretch, 0.0);
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t from = i * stretch, to = std::min(frames, from + stretch);
        double best = 0.0;
        for (size_t n = from; n < to; ++n)
            for (int c = 0; c < channels; ++c) best = std::max(best, double(std::abs(x[n * size_t(channels) + size_t(c)])));
        for (size_t n = from; n < to; ++n)
            if (around(peaks, n, frames) * bound > best) best = std::max(best, frame_peak(x, frames, channels, n));
        out[i] = best;
    }
    return out;
}

TruePeakScan::TruePeakScan(const float* frames, int channels) : x_(frames), channels_(std::max(channels, 1)) {}

void TruePeakScan::advance(size_t ready, bool last) {
    // Block peaks of the blocks that are complete (all of them at the end).
    const size_t complete = last ? (ready + BLOCK - 1) / BLOCK : ready / BLOCK;
    while (peaks_.size() < complete) {
        const size_t b = peaks_.size();
        const size_t from = b * BLOCK * channels_, to = std::min(ready, (b + 1) * BLOCK) * channels_;
        float p = 0.0f;
        for (size_t i = from; i < to; ++i) p = std::max(p, std::abs(x_[i]));
        peaks_.push_back(p);
        // Every sample peak seen is a floor of the true peak.
        best_ = std::max(best_, double(p));
    }
    // A block is scanned once the block after it is known too, which covers
    // the interpolation's reach past its last sample.
    const size_t scannable = last ? complete : (complete > 0 ? complete - 1 : 0);
    const double bound = kernel().bound;
    for (; scanned_ < scannable; ++scanned_) {
        const size_t b = scanned_;
        double near = peaks_[b];
        if (b > 0) near = std::max(near, double(peaks_[b - 1]));
        if (b + 1 < peaks_.size()) near = std::max(near, double(peaks_[b + 1]));
        if (near * bound <= best_) continue;
        for (size_t n = b * BLOCK; n < std::min(ready, (b + 1) * BLOCK); ++n)
            best_ = std::max(best_, frame_peak(x_, ready, channels_, n));
    }
}

LimiterReport limit_true_peak(float* x, size_t frames, int channels, int rate, double gain, double ceiling,
                              double lookahead_ms, double release_ms, const std::function<void(size_t)>& finished) {
    LimiterReport report;
    if (channels <= 0 || frames == 0) {
        if (finished) finished(frames);
        return report;
    }
    // How often `finished` hears of the frames done.
    constexpr size_t TELL_EVERY = 8192;
    // Gain-smoothing length, and a minimum window that also covers the
    // interpolation's reach on both sides of every sample.
    const size_t L = std::max<size_t>(16, static_cast<size_t>(std::lround(rate * lookahead_ms / 1000.0)));
    const size_t reach = kTapsAfter;
    const size_t delay = L - 1 + reach;
    const double rel = std::exp(-1.0 / std::max(1.0, rate * release_ms / 1000.0));
    const double ceiling_abs = std::abs(ceiling);
    // No sample leaves above the output ceiling: with a true-peak ceiling
    // over it, the few samples between the two are clipped there.
    const double clip = std::min(ceiling_abs, OUTPUT_CEILING);

    const std::vector<float> peaks = block_peaks(x, frames, channels);
    const double bound = kernel().bound * std::abs(gain);
    SlidingMin window(L + 2 * reach);
    std::vector<double> box(L, 1.0);
    double box_sum = double(L);
    size_t box_at = 0;
    double released = 1.0;
    double lowest = 1.0;
    for (size_t n = 0; n < frames + delay; ++n) {
        double need = 1.0;
        if (n < frames && around(peaks, n, frames) * bound > ceiling_abs) {
            const double p = frame_peak(x, frames, channels, n) * std::abs(gain);
            if (p > ceiling_abs) need = ceiling_abs / p;
        }
        const double d = window.push(n, need);
        released = std::min(d, rel * released + (1.0 - rel) * d);
        box_sum += released - box[box_at];
        box[box_at] = released;
        box_at = (box_at + 1) % L;
        if (n < delay) continue;
        const size_t m = n - delay;
        const double g = std::min(1.0, box_sum / double(L));
        lowest = std::min(lowest, g);
        float* frame = x + m * channels;
        for (int c = 0; c < channels; ++c)
            frame[c] = static_cast<float>(std::clamp(double(frame[c]) * gain * g, -clip, clip));
        if (finished && (m + 1) % TELL_EVERY == 0) finished(m + 1);
    }
    if (finished) finished(frames);
    report.max_reduction_db = -to_db(lowest);
    return report;
}

std::optional<double> parse_ebur128_true_peak(std::string_view text) {
    const size_t section = text.rfind("True peak:");
    if (section == std::string_view::npos) return std::nullopt;
    const size_t label = text.find("Peak:", section + 10);
    if (label == std::string_view::npos) return std::nullopt;
    const std::string rest(text.substr(label + 5, 32));
    char* end = nullptr;
    const double value = std::strtod(rest.c_str(), &end);
    if (end == rest.c_str()) return std::nullopt;
    return value;
}

std::optional<double> measure_file_true_peak_db(const std::filesystem::path& media) {
    const ProcessOutput out = _run({FFMPEG(), "-nostdin", "-hide_banner", "-nostats", "-i", plain_file_argument(media),
                                    "-map", "0:a:0?", "-af", "ebur128=peak=true", "-f", "null", "-"},
                                   {"medição do pico real", {}, std::nullopt});
    return parse_ebur128_true_peak(out.err);
}

}  // namespace movelira
