// Log-mel spectrogram of 16 kHz mono audio, as the Whisper models expect it
// (float32, the transforms as BLAS products).
#pragma once
#include <cstddef>
#include <vector>

namespace movelira::whisper {

constexpr int kSampleRate = 16000;
constexpr int kFftSize = 400;
constexpr int kHop = 160;
constexpr int kWindowFrames = 3000;                   // 30 s
constexpr int kWindowSamples = kWindowFrames * kHop;  // 480000

struct Mel {
    int n_mels = 0;
    int n_frames = 0;
    std::vector<float> data;  // n_mels x n_frames, row-major (mel bin major)
};

// The log-mel of `samples` followed by 30 s of zeros: periodic Hann window of 400,
// hop 160, centred STFT with reflect padding, power spectrum without the last
// frame, filters (n_mels x 201) applied, log10 of max(x, 1e-10), clamped from
// below at the global maximum - 8, then (x + 4) / 4.
Mel log_mel_spectrogram(const float* samples, std::size_t n, const float* filters, int n_mels);

// Frames [start, start + count) of `mel` as n_mels x kWindowFrames, zero-padded
// on the right.
std::vector<float> mel_window(const Mel& mel, int start, int count);

}  // namespace movelira::whisper
