// The Whisper model in memory: hyper-parameters, mel filters, vocabulary and
// float32 weights read from a ggml Whisper model file (f32 or f16 tensors).
#pragma once
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace movelira::whisper {

// A model file that cannot be used: what() names the file and the problem.
class ModelFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Hparams {
    int n_vocab = 0;
    int n_audio_ctx = 0;
    int n_audio_state = 0;
    int n_audio_head = 0;
    int n_audio_layer = 0;
    int n_text_ctx = 0;
    int n_text_state = 0;
    int n_text_head = 0;
    int n_text_layer = 0;
    int n_mels = 0;
    int ftype = 0;
};

// y = x W^T + b with W row-major (out x in).
struct Linear {
    int in = 0, out = 0;
    std::vector<float> w;
    std::vector<float> b;  // empty when the layer has no bias
};

struct Norm {
    std::vector<float> g, b;
};

struct EncoderLayer {
    Norm attn_ln;
    Linear qkv;  // query, key and value stacked: out = 3 x state (key bias 0)
    Linear out;
    Norm mlp_ln;
    Linear mlp0, mlp2;
};

struct DecoderLayer {
    Norm attn_ln;
    Linear qkv;  // self-attention query, key, value stacked
    Linear out;
    Norm cross_ln;
    Linear cross_q;
    Linear cross_kv;  // cross-attention key and value stacked: out = 2 x state
    Linear cross_out;
    Norm mlp_ln;
    Linear mlp0, mlp2;
};

struct Model {
    std::filesystem::path file;
    Hparams hp;
    int mel_filter_cols = 0;            // 201
    std::vector<float> mel_filters;     // n_mels x 201, row-major
    std::vector<std::string> vocab;     // raw bytes of token id i (ids below vocab.size())

    // Encoder. Conv weights are reordered to (out, k, in) so that an im2col row
    // is three consecutive input frames.
    Linear conv1, conv2;
    std::vector<float> enc_pos;  // n_audio_ctx x state
    std::vector<EncoderLayer> enc;
    Norm enc_ln;

    // Decoder.
    // n_vocab x state. Held in half precision (tok_emb_h) when that loses
    // nothing, as for files that store it so: the logits read the whole table
    // for every token, so half the bytes is almost half the time. Otherwise in
    // float (tok_emb). Exactly one of the two is filled.
    std::vector<float> tok_emb;
    std::vector<std::uint16_t> tok_emb_h;
    std::vector<float> dec_pos;  // n_text_ctx x state
    std::vector<DecoderLayer> dec;
    Norm dec_ln;

    // Row `tok` of the token embedding, as floats.
    void token_embedding(int tok, float* out) const;

    // Bytes held by the weights and tables.
    std::size_t memory_bytes() const;
};

// Reads a ggml Whisper model file. Throws ModelFileError (Portuguese text naming
// the file, and the tensor with its expected and actual extents where that is
// the problem) for a missing, truncated, malformed or quantised file.
Model load_model(const std::filesystem::path& file);

// IEEE half to float.
float half_to_float(std::uint16_t h);

// The half-precision bits of f when f is exactly representable in half precision.
bool exact_half(float f, std::uint16_t& h);

}  // namespace movelira::whisper
