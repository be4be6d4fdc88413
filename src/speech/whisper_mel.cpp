#include "speech/whisper_mel.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "speech/whisper_kernels.hpp"

namespace movelira::whisper {

Mel log_mel_spectrogram(const float* samples, std::size_t n, const float* filters, int n_mels) {
    constexpr int kBins = kFftSize / 2 + 1;  // 201
    constexpr int kPad = kFftSize / 2;       // 200
    const std::size_t len = n + kWindowSamples;
    const std::size_t n_frames = len / kHop;  // the last STFT frame is dropped

    auto sample = [&](std::ptrdiff_t j) -> double {  // padded audio with reflection at both ends
        const auto L = static_cast<std::ptrdiff_t>(len);
        if (j < 0) j = -j;
        if (j >= L) j = 2 * (L - 1) - j;
        if (j < 0 || j >= L) return 0.0;
        return j < static_cast<std::ptrdiff_t>(n) ? static_cast<double>(samples[j]) : 0.0;
    };

    std::vector<double> window(kFftSize);
    for (int i = 0; i < kFftSize; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFftSize);
    // DFT basis: columns 0..200 cosine, 201..401 sine.
    std::vector<double> basis(static_cast<std::size_t>(kFftSize) * 2 * kBins);
    for (int i = 0; i < kFftSize; ++i) {
        for (int k = 0; k < kBins; ++k) {
            const double a = 2.0 * M_PI * static_cast<double>((static_cast<long>(i) * k) % kFftSize) / kFftSize;
            basis[static_cast<std::size_t>(i) * 2 * kBins + k] = std::cos(a);
            basis[static_cast<std::size_t>(i) * 2 * kBins + kBins + k] = -std::sin(a);
        }
    }
    std::vector<double> filt(static_cast<std::size_t>(n_mels) * kBins);
    for (std::size_t i = 0; i < filt.size(); ++i) filt[i] = filters[i];

    Mel mel;
    mel.n_mels = n_mels;
    mel.n_frames = static_cast<int>(n_frames);
    mel.data.assign(static_cast<std::size_t>(n_mels) * n_frames, 0.0f);

    constexpr std::size_t kChunk = 1024;
    std::vector<double> frames(kChunk * kFftSize), dft(kChunk * 2 * kBins), power(kChunk * kBins),
        out(static_cast<std::size_t>(n_mels) * kChunk);
    num_threads();  // sets the BLAS thread count
    for (std::size_t f0 = 0; f0 < n_frames; f0 += kChunk) {
        const std::size_t nf = std::min(kChunk, n_frames - f0);
        for (std::size_t f = 0; f < nf; ++f) {
            const auto start = static_cast<std::ptrdiff_t>((f0 + f) * kHop) - kPad;
            double* row = frames.data() + f * kFftSize;
            for (int i = 0; i < kFftSize; ++i) row[i] = sample(start + i) * window[i];
        }
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(nf), 2 * kBins, kFftSize, 1.0,
                    frames.data(), kFftSize, basis.data(), 2 * kBins, 0.0, dft.data(), 2 * kBins);
        for (std::size_t f = 0; f < nf; ++f) {
            const double* s = dft.data() + f * 2 * kBins;
            double* p = power.data() + f * kBins;
            for (int k = 0; k < kBins; ++k) p[k] = s[k] * s[k] + s[kBins + k] * s[kBins + k];
        }
        // out (n_mels x nf) = filters (n_mels x 201) * power^T (201 x nf)
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n_mels, static_cast<int>(nf), kBins, 1.0, filt.data(),
                    kBins, power.data(), kBins, 0.0, out.data(), static_cast<int>(nf));
        for (int m = 0; m < n_mels; ++m) {
            float* dst = mel.data.data() + static_cast<std::size_t>(m) * n_frames + f0;
            const double* src = out.data() + static_cast<std::size_t>(m) * nf;
            for (std::size_t f = 0; f < nf; ++f) dst[f] = static_cast<float>(std::log10(std::max(src[f], 1e-10)));
        }
    }
    float mx = -INFINITY;
    for (float v : mel.data) mx = std::max(mx, v);
    const float floor_v = mx - 8.0f;
    for (float& v : mel.data) v = (std::max(v, floor_v) + 4.0f) / 4.0f;
    return mel;
}

std::vector<float> mel_window(const Mel& mel, int start, int count) {
    std::vector<float> w(static_cast<std::size_t>(mel.n_mels) * kWindowFrames, 0.0f);
    const int avail = std::clamp(std::min(count, mel.n_frames - start), 0, kWindowFrames);
    for (int m = 0; m < mel.n_mels; ++m) {
        std::memcpy(w.data() + static_cast<std::size_t>(m) * kWindowFrames,
                    mel.data.data() + static_cast<std::size_t>(m) * mel.n_frames + start, avail * sizeof(float));
    }
    return w;
}

}  // namespace movelira::whisper
