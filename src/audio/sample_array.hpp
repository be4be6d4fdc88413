// Real-valued sample arrays: the form in which audio is filtered and levelled.
//
// A track is a sequence of frames, one value per channel in each frame (a
// stereo track has two columns, left and right; a mono track one). Values are
// nominally in [-1, 1): 16-bit samples are divided by 32768 on the way in and
// multiplied by 32767, truncated toward zero, on the way out.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace movelira {

struct SampleArray {
    int channels = 2;
    std::vector<double> data;  // interleaved frames: left, right, left, ...

    int64_t frames() const { return channels > 0 ? static_cast<int64_t>(data.size()) / channels : 0; }
};

// One 16-bit sample as a real value (full scale 1.0).
inline double sample_from_int16(int16_t s) { return s / 32768.0; }

// One real sample as a 16-bit value: times 32767, truncated toward zero,
// saturating at the 16-bit range (values past full scale never wrap around).
inline int16_t sample_to_int16(double v) {
    const double scaled = v * 32767.0;
    if (!(scaled == scaled)) return 0;  // NaN becomes silence
    // The conversion to an integer truncates toward zero.
    return static_cast<int16_t>(static_cast<int>(std::clamp(scaled, -32768.0, 32767.0)));
}

// Sum of squares with four running partial sums, which keeps the additions
// from waiting on each other.
inline double sum_of_squares(const double* v, int64_t count) {
    double s[4] = {0, 0, 0, 0};
    int64_t i = 0;
    for (; i + 4 <= count; i += 4)
        for (int k = 0; k < 4; ++k) s[k] += v[i + k] * v[i + k];
    for (; i < count; ++i) s[0] += v[i] * v[i];
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Root mean square of every value of every channel together; 0 for no samples.
inline double rms_of(const double* v, int64_t count) {
    if (count <= 0) return 0.0;
    return std::sqrt(sum_of_squares(v, count) / static_cast<double>(count));
}
inline double rms_of(const SampleArray& a) { return rms_of(a.data.data(), static_cast<int64_t>(a.data.size())); }

// Largest absolute value; 0 for no samples.
inline double peak_of(const double* v, int64_t count) {
    double p[4] = {0, 0, 0, 0};
    int64_t i = 0;
    for (; i + 4 <= count; i += 4)
        for (int k = 0; k < 4; ++k) p[k] = std::max(p[k], std::abs(v[i + k]));
    for (; i < count; ++i) p[0] = std::max(p[0], std::abs(v[i]));
    return std::max(std::max(p[0], p[1]), std::max(p[2], p[3]));
}
inline double peak_of(const SampleArray& a) { return peak_of(a.data.data(), static_cast<int64_t>(a.data.size())); }

// A level in dB relative to full scale: 20 log10(max(rms, 1e-9)), so silence
// measures -180 dB.
inline double _rms_to_lufs(double rms) { return 20.0 * std::log10(std::max(rms, 1e-9)); }

}  // namespace movelira
