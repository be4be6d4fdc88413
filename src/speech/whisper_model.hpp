// The Whisper model in memory: hyper-parameters, mel filters, vocabulary and
// weights read from a ggml Whisper model file (f32, f16 or block-quantised
// tensors). Weight matrices keep the file's storage type; the matrix kernels
// expand them as they go.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Storage types of tensor data, numbered as in the file's tensor records.
enum class WeightType : int { f32 = 0, f16 = 1, q4_0 = 2, q4_1 = 3, q5_0 = 6, q5_1 = 7, q8_0 = 8 };

// Bytes of one block of 32 values (or of one value for f32 and f16), and the
// number of values it holds; {0, 0} for a type this engine does not read.
struct BlockShape {
    int bytes = 0;
    int values = 0;
};
BlockShape block_shape(int type);

// "f32", "f16", "q8_0", ...
const char* weight_type_name(WeightType type);

// A matrix of `rows` rows of `cols` values in one storage type, row-major.
class Weights {
public:
    Weights() = default;
    Weights(WeightType type, int rows, int cols);
    Weights(Weights&&) noexcept = default;
    Weights& operator=(Weights&&) noexcept = default;

    WeightType type() const { return type_; }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    std::size_t row_bytes() const { return row_bytes_; }
    std::size_t size_bytes() const { return row_bytes_ * static_cast<std::size_t>(rows_); }
    unsigned char* data() { return data_.get(); }
    const unsigned char* data() const { return data_.get(); }
    const unsigned char* row(int r) const { return data_.get() + row_bytes_ * static_cast<std::size_t>(r); }
    bool empty() const { return rows_ == 0; }

    // Row r as floats (out[0..cols)), exactly as stored: halves widened, blocks expanded.
    void row_to_float(int r, float* out) const;
    // The whole matrix as floats.
    std::vector<float> to_float() const;

private:
    struct Free {
        void operator()(unsigned char* p) const;
    };
    WeightType type_ = WeightType::f32;
    int rows_ = 0, cols_ = 0;
    std::size_t row_bytes_ = 0;
    std::unique_ptr<unsigned char[], Free> data_;
};

// Expands n values (whole blocks for the quantised types) of type `type` at src into dst.
void to_float(WeightType type, const unsigned char* src, float* dst, std::size_t n);

// y = x W^T + b with W row-major (out x in).
struct Linear {
    int in = 0, out = 0;
    Weights w;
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

// The token byte strings of a model file, in one block.
class Vocabulary {
public:
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t b = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(b, ends_[i] - b);
    }
    void push_back(std::string_view token) {
        bytes_.append(token);
        ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
    }
    void reserve(std::size_t tokens, std::size_t bytes) {
        ends_.reserve(tokens);
        bytes_.reserve(bytes);
    }
    // The id of the token with exactly these bytes, -1 when there is none.
    int find(std::string_view token) const;
    std::size_t memory_bytes() const { return bytes_.capacity() + ends_.capacity() * sizeof(std::uint32_t); }

private:
    std::string bytes_;
    std::vector<std::uint32_t> ends_;
};

struct Model {
    std::filesystem::path file;
    Hparams hp;
    int mel_filter_cols = 0;            // 201
    std::vector<float> mel_filters;     // n_mels x 201, row-major
    Vocabulary vocab;                   // raw bytes of token id i (ids below vocab.size())

    // Encoder. Conv weights are reordered to (out, k, in) so that an im2col row
    // is three consecutive input frames.
    Linear conv1, conv2;
    std::vector<float> enc_pos;  // n_audio_ctx x state
    std::vector<EncoderLayer> enc;
    Norm enc_ln;

    // Decoder.
    // n_vocab x state, in the file's storage type (also the output projection).
    Weights tok_emb;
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
// the problem) for a missing, truncated or malformed file, or one in a storage
// type this engine does not read.
Model load_model(const std::filesystem::path& file);

// The header of a model file, read and checked without loading the weights:
// a regular file (a link to one is followed) that starts with the ggml magic,
// holds hyper-parameters this engine reads, and is at least as large as the
// weights they describe. Throws ModelFileError naming the file and the problem.
Hparams check_model_header(const std::filesystem::path& file);

// IEEE half to float.
float half_to_float(std::uint16_t h);

}  // namespace movelira::whisper
