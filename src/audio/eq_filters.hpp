// Equaliser filters: second-order Butterworth high-pass and low-pass, the
// peaking biquad, and the three tone presets built from them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace movelira {

// Numerator b and denominator a of one second-order section, as designed
// (a0 is not necessarily 1).
struct BiquadCoeffs {
    double b0 = 1, b1 = 0, b2 = 0;
    double a0 = 1, a1 = 0, a2 = 0;
};

// Butterworth designs by the bilinear transform with a pre-warped cut-off:
// K = tan(pi f / rate), N = 1 / (1 + sqrt2 K + K^2). Throws std::invalid_argument
// unless 0 < f < rate / 2.
BiquadCoeffs butter_lowpass_coeffs(double rate, double frequency_hz);
BiquadCoeffs butter_highpass_coeffs(double rate, double frequency_hz);

// Peaking equaliser: A = 10^(gain/40), w0 = 2 pi f / rate, alpha = sin(w0) / (2 Q)
// with Q = 1 / bw; b = (1 + alpha A, -2 cos w0, 1 - alpha A),
// a = (1 + alpha / A, -2 cos w0, 1 - alpha / A).
BiquadCoeffs peak_coeffs(double rate, double frequency_hz, double gain_db, double bw = 1.0);

// One second-order section with its coefficients divided by a0 once up front:
// a0 y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
class Biquad {
public:
    template <class T>
    struct StateOf {
        T x1{}, x2{}, y1{}, y2{};  // at rest before the first sample
    };
    using State = StateOf<double>;

    explicit Biquad(const BiquadCoeffs& c)
        : b0_(c.b0 / c.a0), b1_(c.b1 / c.a0), b2_(c.b2 / c.a0), a1_(c.a1 / c.a0), a2_(c.a2 / c.a0) {}

    // One sample (T = double) or one sample of each of two channels side by side.
    template <class T>
    T tick(StateOf<T>& s, T x) const {
        const T partial = b0_ * x + b1_ * s.x1 + b2_ * s.x2 - a2_ * s.y2;
        const T y = partial - a1_ * s.y1;
        s.x2 = s.x1;
        s.x1 = x;
        s.y2 = s.y1;
        s.y1 = y;
        return y;
    }

private:
    double b0_, b1_, b2_, a1_, a2_;
};

// Direct-form filtering of interleaved frames, every channel on its own with the
// same coefficients, starting from rest. The state carries over from one call
// to the next, so a track filtered block by block gives the same values as the
// whole track filtered at once.
class BiquadFilter {
public:
    BiquadFilter(const BiquadCoeffs& c, int channels);

    // Filters `frames` frames in place.
    void process(double* samples, int64_t frames);

private:
    Biquad section_;
    int channels_;
    std::vector<Biquad::State> state_;
};

enum class FilterKind { high_pass, low_pass, peak };

// One filter of a preset. gain_db and bw only matter for a peak.
struct EqBand {
    FilterKind kind;
    double frequency_hz;
    double gain_db = 0.0;
    double bw = 1.0;
};

BiquadCoeffs band_coeffs(const EqBand& band, double rate);

// The filters of a preset in the order they are applied: "voice", "podcast" and
// "music" (the name compared exactly, letter case included). "flat" and every
// other name have none.
const std::vector<EqBand>& preset_bands(const std::string& name);

// A preset's filters in series, each on the output of the one before, with
// state carried across blocks.
class EqChain {
public:
    EqChain(const std::string& preset, double rate, int channels);
    bool empty() const { return filters_.empty(); }
    void process(double* samples, int64_t frames);

private:
    std::vector<BiquadFilter> filters_;
};

}  // namespace movelira
