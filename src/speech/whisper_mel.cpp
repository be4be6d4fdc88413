/*
 * Turns audio samples into a normalised log-mel matrix and cuts fixed-width windows from it.
 * log_mel_spectrogram builds one window and one DFT basis, then takes the frames in chunks through
 * two matrix products, with the chunks sharing the output matrix but writing disjoint columns. The
 * closing normalisation needs the maximum over the whole matrix, so it can only run once every
 * chunk is done. mel_window later copies a span of that matrix into a zero-filled buffer of
 * constant width.
 */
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

    auto sample = [&](std::ptrdiff_t j) -> float {  // padded audio with reflection at both ends
        const auto L = static_cast<std::ptrdiff_t>(len);
        if (j < 0) j = -j;
        // The last frame reaches index len + 39 at most, which mirrors to len - 41, inside the
        // trailing zeros.
        if (j >= L) j = 2 * (L - 1) - j;
        if (j < 0 || j >= L) return 0.0;
        return j < static_cast<std::ptrdiff_t>(n) ? samples[j] : 0.0f;
    };

    std::vector<float> window(kFftSize);
    for (int i = 0; i < kFftSize; ++i) window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFftSize);
    // DFT basis: columns 0..200 cosine, 201..401 sine.
    std::vector<float> basis(static_cast<std::size_t>(kFftSize) * 2 * kBins);
    for (int i = 0; i < kFftSize; ++i) {
        for (int k = 0; k < kBins; ++k) {
            // Reducing i * k modulo 400 keeps the angle within one turn: i = 399, k = 200 gives
            // 79800 % 400 = 200, so a = pi.
            const double a = 2.0 * M_PI * static_cast<double>((static_cast<long>(i) * k) % kFftSize) / kFftSize;
            basis[static_cast<std::size_t>(i) * 2 * kBins + k] = static_cast<float>(std::cos(a));
            basis[static_cast<std::size_t>(i) * 2 * kBins + kBins + k] = static_cast<float>(-std::sin(a));
        }
    }

    Mel mel;
    mel.n_mels = n_mels;
    mel.n_frames = static_cast<int>(n_frames);
    mel.data.assign(static_cast<std::size_t>(n_mels) * n_frames, 0.0f);

    // Chunks of frames, spread over the thread pool: frames x DFT basis, the
    // power spectrum, then filters x power, each chunk writing its own columns.
    constexpr std::size_t kChunk = 512;
    struct Work {
        std::vector<float> frames, dft, power, out;
    };
    // One scratch set per thread, indexed by the thread number the pool passes in, so buffers are
    // reused between chunks without locking.
    std::vector<Work> work(num_threads());
    const std::size_t chunks = (n_frames + kChunk - 1) / kChunk;
    parallel_tasks(chunks, [&](std::size_t c, int thread) {
        Work& w = work[thread];
        w.frames.resize(kChunk * kFftSize);
        w.dft.resize(kChunk * 2 * kBins);
        w.power.resize(kChunk * kBins);
        w.out.resize(static_cast<std::size_t>(n_mels) * kChunk);
        const std::size_t f0 = c * kChunk;
        // The last chunk may be short: 3000 frames make 6 chunks, the last with 3000 - 2560 = 440
        // frames.
        const std::size_t nf = std::min(kChunk, n_frames - f0);
        for (std::size_t f = 0; f < nf; ++f) {
            const auto start = static_cast<std::ptrdiff_t>((f0 + f) * kHop) - kPad;
            float* row = w.frames.data() + f * kFftSize;
            for (int i = 0; i < kFftSize; ++i) row[i] = sample(start + i) * window[i];
        }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(nf), 2 * kBins, kFftSize, 1.0f,
                    w.frames.data(), kFftSize, basis.data(), 2 * kBins, 0.0f, w.dft.data(), 2 * kBins);
        for (std::size_t f = 0; f < nf; ++f) {
            const float* s = w.dft.data() + f * 2 * kBins;
            float* p = w.power.data() + f * kBins;
            for (int k = 0; k < kBins; ++k) p[k] = s[k] * s[k] + s[kBins + k] * s[kBins + k];
        }
        // out (n_mels x nf) = filters (n_mels x 201) * power^T (201 x nf)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n_mels, static_cast<int>(nf), kBins, 1.0f, filters,
                    kBins, w.power.data(), kBins, 0.0f, w.out.data(), static_cast<int>(nf));
        // The product was written with a row stride of nf, not kChunk, so a short chunk is packed
        // and src must step by nf as well.
        for (int m = 0; m < n_mels; ++m) {
            float* dst = mel.data.data() + static_cast<std::size_t>(m) * n_frames + f0;
            const float* src = w.out.data() + static_cast<std::size_t>(m) * nf;
            for (std::size_t f = 0; f < nf; ++f) dst[f] = std::log10(std::max(src[f], 1e-10f));
        }
    });
    float mx = -INFINITY;
    for (float v : mel.data) mx = std::max(mx, v);
    const float floor_v = mx - 8.0f;
    // Values end up within 2 of each other, since the 8 allowed below the maximum is divided by 4.
    // Pure silence gives -10 everywhere, hence (-10 + 4) / 4 = -1.5.
    for (float& v : mel.data) v = (std::max(v, floor_v) + 4.0f) / 4.0f;
    return mel;
}

std::vector<float> mel_window(const Mel& mel, int start, int count) {
    std::vector<float> w(static_cast<std::size_t>(mel.n_mels) * kWindowFrames, 0.0f);
    // A start past the last frame gives a negative count, clamped to 0, so the window stays all
    // zeros. With 3500 frames, start 3000 and count 3000, 500 frames are copied and 2500 stay
    // zero.
    const int avail = std::clamp(std::min(count, mel.n_frames - start), 0, kWindowFrames);
    for (int m = 0; m < mel.n_mels; ++m) {
        std::memcpy(w.data() + static_cast<std::size_t>(m) * kWindowFrames,
                    mel.data.data() + static_cast<std::size_t>(m) * mel.n_frames + start, avail * sizeof(float));
    }
    return w;
}

}  // namespace movelira::whisper
