/*
 * Turns a preset name into a chain of second-order sections and runs interleaved samples through
 * them in place. EqChain looks up the preset's bands, designs each one for the given rate and
 * keeps one BiquadFilter per band. Every filter holds its own history per channel between calls,
 * so a track's blocks must arrive in order and a new track needs a new chain.
 */
#include "audio/eq_filters.hpp"

#include "audio/stereo_pair.hpp"

#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>

namespace movelira {
namespace {

double checked_k(double rate, double frequency_hz) {
    const double w = frequency_hz / (rate / 2.0);
    // Written as a negated range test so that a NaN fails too. The upper end is excluded: 16000 Hz
    // at a rate of 32000 gives w = 1 and throws, so the "voice" preset needs a higher rate.
    if (!(w > 0.0 && w < 1.0))
        throw std::invalid_argument("Frequência de corte " + std::to_string(frequency_hz) +
                                    " Hz fora do intervalo permitido para a taxa de " + std::to_string(rate) + " Hz.");
    return std::tan(std::numbers::pi * frequency_hz / rate);
}

BiquadCoeffs butterworth(double rate, double frequency_hz, bool high) {
    const double k = checked_k(rate, frequency_hz);
    const double sqrt2 = std::numbers::sqrt2;
    const double n = 1.0 / (1.0 + sqrt2 * k + k * k);
    BiquadCoeffs c;
    if (high) {
        // These three sum to zero, so a constant offset in the input dies away.
        c.b0 = n;
        c.b1 = -2.0 * n;
        c.b2 = n;
    } else {
        // These sum to 4 k^2 n, as do the a coefficients below, so a constant input passes at gain
        // 1.
        c.b0 = k * k * n;
        c.b1 = 2.0 * k * k * n;
        c.b2 = k * k * n;
    }
    c.a0 = 1.0;
    c.a1 = 2.0 * (k * k - 1.0) * n;
    c.a2 = (1.0 - sqrt2 * k + k * k) * n;
    return c;
}

}  // namespace

BiquadCoeffs butter_lowpass_coeffs(double rate, double frequency_hz) { return butterworth(rate, frequency_hz, false); }
BiquadCoeffs butter_highpass_coeffs(double rate, double frequency_hz) { return butterworth(rate, frequency_hz, true); }

BiquadCoeffs peak_coeffs(double rate, double frequency_hz, double gain_db, double bw) {
    // Divided by 40, not 20, because the gain at the centre is a squared: for +5 dB a is about
    // 1.33 and the centre gain about 1.78.
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w0 = 2.0 * std::numbers::pi * frequency_hz / rate;
    const double q = 1.0 / bw;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double cw = std::cos(w0);
    return {1.0 + alpha * a, -2.0 * cw, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * cw, 1.0 - alpha / a};
}

// A negative channel count gives an empty state, and process then does nothing.
BiquadFilter::BiquadFilter(const BiquadCoeffs& c, int channels)
    : section_(c), channels_(channels), state_(static_cast<size_t>(channels > 0 ? channels : 0)) {}

void BiquadFilter::process(double* samples, int64_t frames) {
    // A local copy keeps the coefficients in registers: the stores below could
    // otherwise alias the members.
    const Biquad f = section_;
#if MOVELIRA_STEREO_PAIR
    if (channels_ == 2) {
        // Both channels' recurrences side by side in one vector.
        using stereo::Pair;
        const Biquad::State l = state_[0], r = state_[1];
        Biquad::StateOf<Pair> s{{l.x1, r.x1}, {l.x2, r.x2}, {l.y1, r.y1}, {l.y2, r.y2}};
        for (int64_t i = 0; i < frames; ++i) stereo::store(samples + 2 * i, f.tick(s, stereo::load(samples + 2 * i)));
        // Written back so the next block continues from here; the return keeps the loop below from
        // filtering the block twice.
        state_[0] = {s.x1[0], s.x2[0], s.y1[0], s.y2[0]};
        state_[1] = {s.x1[1], s.x2[1], s.y1[1], s.y2[1]};
        return;
    }
#endif
    for (int c = 0; c < channels_; ++c) {
        Biquad::State s = state_[static_cast<size_t>(c)];
        double* p = samples + c;
        for (int64_t i = 0; i < frames; ++i, p += channels_) *p = f.tick(s, *p);
        state_[static_cast<size_t>(c)] = s;
    }
}

BiquadCoeffs band_coeffs(const EqBand& band, double rate) {
    switch (band.kind) {
        case FilterKind::high_pass: return butter_highpass_coeffs(rate, band.frequency_hz);
        case FilterKind::low_pass: return butter_lowpass_coeffs(rate, band.frequency_hz);
        // Leaves the switch for the shared return, the one case that uses gain and bw.
        case FilterKind::peak: break;
    }
    return peak_coeffs(rate, band.frequency_hz, band.gain_db, band.bw);
}

const std::vector<EqBand>& preset_bands(const std::string& name) {
    using enum FilterKind;
    static const std::map<std::string, std::vector<EqBand>> presets = {
        {"voice",
         {{high_pass, 80},
          {peak, 200, -4, 1.2},
          {peak, 400, -2, 1.0},
          {peak, 1200, +2, 1.0},
          {peak, 3000, +5, 0.8},
          {peak, 8000, +3, 1.5},
          {low_pass, 16000}}},
        {"podcast",
         {{high_pass, 100},
          {peak, 250, -3, 1.0},
          {peak, 1000, +2, 1.0},
          {peak, 2500, +4, 0.8},
          {peak, 10000, +2, 1.5},
          {low_pass, 14000}}},
        {"music",
         {{high_pass, 40},
          {peak, 80, +2, 1.0},
          {peak, 200, -2, 1.0},
          {peak, 5000, +2, 1.5},
          {peak, 12000, +3, 1.5}}},
    };
    // Static because a reference is returned, which must outlive the call.
    static const std::vector<EqBand> none;
    const auto it = presets.find(name);
    return it == presets.end() ? none : it->second;
}

// An unknown name leaves the chain empty, and process then changes nothing.
EqChain::EqChain(const std::string& preset, double rate, int channels) {
    for (const EqBand& band : preset_bands(preset)) filters_.emplace_back(band_coeffs(band, rate), channels);
}

void EqChain::process(double* samples, int64_t frames) {
    // A whole block can go through one filter before the next, since each output depends on
    // present and past samples alone.
    for (BiquadFilter& f : filters_) f.process(samples, frames);
}

}  // namespace movelira
