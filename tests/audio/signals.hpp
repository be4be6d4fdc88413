// Small signal helpers shared by the audio tests.
#pragma once
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/dynamics.hpp"
#include "audio/eq_filters.hpp"
#include "audio/sample_array.hpp"

namespace movelira {

// A whole track in memory, the form the tests build and compare signals in.
struct SampleArray {
    int channels = 2;
    std::vector<double> data;  // interleaved frames: left, right, left, ...

    int64_t frames() const { return channels > 0 ? static_cast<int64_t>(data.size()) / channels : 0; }
};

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

}  // namespace movelira

namespace movelira::test {

// A sine of `amplitude` at `hz`, the same in every channel.
inline SampleArray sine(double hz, double seconds, double amplitude = 0.5, int channels = 2, double rate = 44100) {
    SampleArray a;
    a.channels = channels;
    const auto frames = static_cast<int64_t>(std::llround(seconds * rate));
    a.data.resize(static_cast<size_t>(frames * channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            a.data[static_cast<size_t>(i * channels + c)] = amplitude * std::sin(2 * std::numbers::pi * hz * i / rate);
    return a;
}

// Every frame holds the same values.
inline SampleArray constant(const std::vector<double>& frame, int64_t frames) {
    SampleArray a;
    a.channels = static_cast<int>(frame.size());
    a.data.resize(static_cast<size_t>(frames) * frame.size());
    for (size_t i = 0; i < a.data.size(); ++i) a.data[i] = frame[i % frame.size()];
    return a;
}

// RMS of one channel over frames [from, to).
inline double channel_rms(const SampleArray& a, int channel, int64_t from, int64_t to) {
    double sum = 0;
    for (int64_t i = from; i < to; ++i) {
        const double v = a.data[static_cast<size_t>(i * a.channels + channel)];
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Steady-state gain in dB of a filter on a sine of a whole number of hertz:
// the tone runs for two seconds and the second one, exactly `hz` whole periods,
// is measured against the same stretch of the input.
template <class Filter>
double tone_gain_db(Filter&& filter, double hz, double rate = 44100) {
    const SampleArray in = sine(hz, 2.0, 0.5, 1, rate);
    const SampleArray out = filter(in);
    const auto second = static_cast<int64_t>(rate);
    return 20 * std::log10(channel_rms(out, 0, second, 2 * second) / channel_rms(in, 0, second, 2 * second));
}

// One filter, one preset, the de-esser or the compressor over a whole track at
// once: the streaming classes the sound chain runs, fed a single block.
template <class Step>
SampleArray through(Step step, const SampleArray& samples) {
    SampleArray out = samples;
    step.process(out.data.data(), out.frames());
    return out;
}
inline SampleArray hp(const SampleArray& s, double rate, double hz) {
    return through(BiquadFilter(butter_highpass_coeffs(rate, hz), s.channels), s);
}
inline SampleArray lp(const SampleArray& s, double rate, double hz) {
    return through(BiquadFilter(butter_lowpass_coeffs(rate, hz), s.channels), s);
}
inline SampleArray peak(const SampleArray& s, double rate, double hz, double gain_db, double bw = 1.0) {
    return through(BiquadFilter(peak_coeffs(rate, hz, gain_db, bw), s.channels), s);
}
inline SampleArray apply_eq_preset(const SampleArray& s, double rate, const std::string& preset) {
    return through(EqChain(preset, rate, s.channels), s);
}
inline SampleArray deess(const SampleArray& s, double rate, double threshold_db = -12.0) {
    return through(DeEsser(rate, s.channels, threshold_db), s);
}
inline SampleArray compress_audio(const SampleArray& s, double rate, double threshold_db = -18.0, double ratio = 4.0,
                                  double attack_ms = 10.0, double release_ms = 100.0, double knee_db = 6.0) {
    return through(Compressor(rate, s.channels, {threshold_db, ratio, attack_ms, release_ms, knee_db}), s);
}

}  // namespace movelira::test
