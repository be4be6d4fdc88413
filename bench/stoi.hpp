// Short-time objective intelligibility: how much of a clean voice's
// intelligibility a processed version keeps, from 0 to 1 (Taal, Hendriks,
// Heusdens and Jensen, 2011). The benchmarks use it beside SI-SDR: a step can
// gain in SI-SDR while it blurs what makes words understood, which this sees.
//
// As published: both signals at 10 kHz; 256-sample Hann frames every 128;
// frames where the clean voice is 40 dB under its loudest left out of both;
// fifteen third-octave bands from 150 Hz; in every band, stretches of 30
// frames (384 ms) of the processed envelope scaled to the clean one's energy
// and clipped at 15 dB above it, then correlated with it; the mean of all.
#pragma once
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/fft.hpp"

namespace movelira::bench {

// `x` from `rate` to 10 kHz through a windowed-sinc low-pass at 4.5 kHz.
inline std::vector<float> to_10khz(const std::vector<float>& x, int rate) {
    constexpr double OUT_RATE = 10000.0, CUTOFF = 4500.0;
    constexpr int HALF = 64;  // taps on either side, in input samples
    const double ratio = rate / OUT_RATE, fc = CUTOFF / rate;
    const size_t n = size_t(double(x.size()) / ratio);
    std::vector<float> out(n);
    for (size_t m = 0; m < n; ++m) {
        const double t = double(m) * ratio;
        const long centre = long(std::floor(t));
        double sum = 0.0;
        for (long i = centre - HALF + 1; i <= centre + HALF; ++i) {
            if (i < 0 || i >= long(x.size())) continue;
            const double d = t - double(i);
            const double arg = 2.0 * fc * d;
            const double sinc = std::abs(arg) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
            const double w = 0.5 + 0.5 * std::cos(std::numbers::pi * d / HALF);
            sum += x[size_t(i)] * 2.0 * fc * sinc * w;
        }
        out[m] = float(sum);
    }
    return out;
}

inline double stoi(const std::vector<float>& clean, const std::vector<float>& processed, int rate) {
    constexpr int N = 256, HOP = 128, FFT = 512, BANDS = 15, SEGMENT = 30;
    constexpr double RANGE_DB = 40.0, CLIP_DB = -15.0;
    std::vector<float> x = to_10khz(clean, rate), y = to_10khz(processed, rate);
    const size_t len = std::min(x.size(), y.size());
    x.resize(len);
    y.resize(len);
    std::vector<float> window(N);
    for (int i = 0; i < N; ++i) window[size_t(i)] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * (i + 1) / (N + 1)));

    // Leave out the frames where the clean voice is silent, in both.
    std::vector<double> energy;
    for (size_t s = 0; s + N <= len; s += HOP) {
        double e = 0.0;
        for (int i = 0; i < N; ++i) e += std::pow(window[size_t(i)] * x[s + size_t(i)], 2);
        energy.push_back(10.0 * std::log10(e + 1e-20));
    }
    if (energy.empty()) return 0.0;
    const double loudest = *std::max_element(energy.begin(), energy.end());
    std::vector<float> xs, ys;
    size_t kept = 0;
    for (size_t f = 0; f < energy.size(); ++f) {
        if (energy[f] < loudest - RANGE_DB) continue;
        xs.resize(kept * HOP + N, 0.0f);
        ys.resize(kept * HOP + N, 0.0f);
        for (int i = 0; i < N; ++i) {
            xs[kept * HOP + size_t(i)] += window[size_t(i)] * x[f * HOP + size_t(i)];
            ys[kept * HOP + size_t(i)] += window[size_t(i)] * y[f * HOP + size_t(i)];
        }
        ++kept;
    }

    // Third-octave band envelopes of each frame.
    int lo[BANDS], hi[BANDS];
    for (int j = 0; j < BANDS; ++j) {
        const double centre = 150.0 * std::pow(2.0, j / 3.0);
        auto nearest_bin = [](double hz) { return int(std::lround(hz * FFT / 10000.0)); };
        lo[j] = nearest_bin(centre * std::pow(2.0, -1.0 / 6.0));
        hi[j] = nearest_bin(centre * std::pow(2.0, 1.0 / 6.0));
    }
    RealFft fft(FFT);
    std::vector<float> frame(FFT), re(size_t(FFT / 2 + 1)), im(size_t(FFT / 2 + 1));
    auto bands_of = [&](const std::vector<float>& s) {
        std::vector<std::vector<double>> out(BANDS);
        for (size_t start = 0; start + N <= s.size(); start += HOP) {
            std::fill(frame.begin(), frame.end(), 0.0f);
            for (int i = 0; i < N; ++i) frame[size_t(i)] = window[size_t(i)] * s[start + size_t(i)];
            fft.forward(frame.data(), re.data(), im.data());
            for (int j = 0; j < BANDS; ++j) {
                double e = 0.0;
                for (int b = lo[j]; b < hi[j]; ++b) e += double(re[size_t(b)]) * re[size_t(b)] + double(im[size_t(b)]) * im[size_t(b)];
                out[size_t(j)].push_back(std::sqrt(e));
            }
        }
        return out;
    };
    const auto X = bands_of(xs), Y = bands_of(ys);
    const size_t frames = X[0].size();
    if (frames < size_t(SEGMENT)) return 0.0;

    const double clip = 1.0 + std::pow(10.0, -CLIP_DB / 20.0);
    double sum = 0.0;
    int count = 0;
    for (size_t m = SEGMENT; m <= frames; ++m) {
        for (int j = 0; j < BANDS; ++j) {
            const double* xv = X[size_t(j)].data() + (m - SEGMENT);
            const double* yv = Y[size_t(j)].data() + (m - SEGMENT);
            double nx = 0.0, ny = 0.0;
            for (int i = 0; i < SEGMENT; ++i) {
                nx += xv[i] * xv[i];
                ny += yv[i] * yv[i];
            }
            const double alpha = ny > 0 ? std::sqrt(nx / ny) : 0.0;
            double yc[SEGMENT], mx = 0.0, my = 0.0;
            for (int i = 0; i < SEGMENT; ++i) {
                yc[i] = std::min(alpha * yv[i], clip * xv[i]);
                mx += xv[i];
                my += yc[i];
            }
            mx /= SEGMENT;
            my /= SEGMENT;
            double sxy = 0.0, sxx = 0.0, syy = 0.0;
            for (int i = 0; i < SEGMENT; ++i) {
                sxy += (xv[i] - mx) * (yc[i] - my);
                sxx += (xv[i] - mx) * (xv[i] - mx);
                syy += (yc[i] - my) * (yc[i] - my);
            }
            sum += sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : 0.0;
            ++count;
        }
    }
    return count ? sum / count : 0.0;
}

}  // namespace movelira::bench
