// The Whisper encoder and the decoder with its key/value cache.
#pragma once
#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "speech/whisper_model.hpp"

namespace movelira::whisper {

// Encoder output (n_audio_ctx x state, row-major) for one window of
// n_mels x 3000 log-mel frames.
std::vector<float> encode(const Model& m, const float* mel_window);

// Memory for floats that starts on a 64-byte line, so that the kernels' whole
// vector loads never straddle two lines.
template <class T>
struct LineAligned {
    using value_type = T;
    LineAligned() = default;
    template <class U>
    LineAligned(const LineAligned<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t(64)); }
    template <class U>
    bool operator==(const LineAligned<U>&) const noexcept { return true; }
};
using Floats = std::vector<float, LineAligned<float>>;

// Decoder over `batch` token sequences that share one window's audio. The
// cross-attention keys and values are computed once per window (set_audio);
// the self-attention keys and values grow by one position per fed token.
class Decoder {
public:
    explicit Decoder(const Model& m);

    // Cross-attention keys and values from an encoder output.
    void set_audio(const float* encoder_out);

    // Empties the self-attention cache and sets the number of sequences.
    void reset(int batch);

    // Copies sequence 0's cache into `batch` sequences.
    void fork(int batch);

    int batch() const { return batch_; }
    int n_past() const { return n_past_; }

    // Feeds `n` tokens to every sequence (tokens: batch x n, row-major). For each
    // sequence b and each position index j in `positions` (0 <= j < n) the
    // logits are written to logits[(b * positions.size() + jj) * n_vocab].
    void forward(const int* tokens, int n, const std::vector<int>& positions, std::vector<float>& logits);

    // Asks the next forward() to keep the cross-attention scores q.k / sqrt(head
    // width), before the softmax, of the given (layer, head) pairs for sequence 0:
    // one n x n_audio_ctx block per pair, in the order given. Word timing reads them.
    void capture_cross_scores(std::vector<std::pair<int, int>> heads);
    // The scores kept by the last forward() (moved out; the capture ends with it).
    std::vector<std::vector<float>> take_cross_scores();

private:
    const Model& m_;
    int batch_ = 1;
    int n_past_ = 0;
    std::vector<Floats> cross_kv_;  // per layer: [key, value][head][n_audio_ctx][head width]
    std::vector<Floats> self_k_, self_v_;  // per layer: batch x n_text_ctx x state
    Floats x_, h_, qkv_, att_, q_, mlp_, cross_tmp_;
    std::vector<Floats> scratch_;  // per pool thread
    std::vector<std::pair<int, int>> capture_heads_;
    std::vector<std::vector<float>> captured_;
};

}  // namespace movelira::whisper
