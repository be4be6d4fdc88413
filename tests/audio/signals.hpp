// Small signal helpers shared by the audio tests.
#pragma once
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/sample_array.hpp"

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

}  // namespace movelira::test
