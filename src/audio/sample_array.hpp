// Real-valued samples: the form in which audio is filtered and levelled.
//
// A track is a sequence of interleaved frames, one value per channel in each
// frame (a stereo track has two columns, left and right; a mono track one).
// Values are nominally in [-1, 1): 16-bit samples are divided by 32768 on the
// way in and multiplied by 32767, truncated toward zero, on the way out.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace movelira {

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

// A level in dB relative to full scale: 20 log10(max(rms, 1e-9)), so silence
// measures -180 dB.
inline double _rms_to_lufs(double rms) { return 20.0 * std::log10(std::max(rms, 1e-9)); }

}  // namespace movelira
