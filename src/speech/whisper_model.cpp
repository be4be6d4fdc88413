/*
 * Loads a Whisper model file into memory, checking it strictly, and decodes its quantised weights
 * to floats. load_model goes through read_model, which checks the header, reads the mel filters
 * and vocabulary, registers a destination slot for each expected tensor name, and then walks the
 * tensor records, which may come in any order. Matrices keep the storage type of the file and are
 * expanded later, row by row, while vectors and convolution weights are widened to float at once.
 * Slots point straight into the model being built, so its containers must have their final size
 * before they are registered. Problems found in the file are thrown as ModelFileError through
 * Reader::fail.
 */
#include "speech/whisper_model.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <new>
#include <sstream>

namespace movelira::whisper {
namespace {

// Compared with a little-endian read, so the file begins with the bytes 6c 6d 67 67.
constexpr std::uint32_t kMagic = 0x67676d6c;

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

std::string extents_text(const std::vector<std::int64_t>& ne) {
    std::string s = "[";
    for (std::size_t i = 0; i < ne.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(ne[i]);
    }
    return s + "]";
}

// Sequential reader that tracks its own position against the size taken at opening. Since read and
// skip both check remaining() before advancing, pos_ never passes size_ and the subtraction in
// remaining() cannot wrap.
class Reader {
public:
    explicit Reader(const std::filesystem::path& file) : file_(file) {
        // With an error_code the filesystem calls do not throw, so failures come out as the
        // ModelFileError of fail(). A status that could not be obtained counts as not existing.
        std::error_code ec;
        const auto status = std::filesystem::status(file, ec);
        if (!std::filesystem::exists(status)) fail("o arquivo não existe");
        if (std::filesystem::is_directory(status)) fail("é uma pasta, não um arquivo");
        if (!std::filesystem::is_regular_file(status)) fail("não é um arquivo comum (um pipe ou um dispositivo, por exemplo)");
        size_ = std::filesystem::file_size(file, ec);
        if (ec) fail("não foi possível ler o tamanho do arquivo");
        in_.open(file, std::ios::binary);
        if (!in_) fail("não foi possível abrir o arquivo");
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw ModelFileError("Arquivo de modelo Whisper inválido " + quoted(file_) + ": " + what + ".");
    }

    void read(void* dst, std::size_t n, const char* what) {
        if (n > remaining()) {
            fail(std::string("arquivo truncado (fim do arquivo ao ler ") + what + ")");
        }
        in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
        // The size was taken at opening, so a file that shrank since then, or an I/O error, is
        // only noticed here by the short count.
        if (static_cast<std::size_t>(in_.gcount()) != n) {
            fail(std::string("arquivo truncado (fim do arquivo ao ler ") + what + ")");
        }
        pos_ += n;
    }

    std::int32_t i32(const char* what) {
        unsigned char b[4];
        read(b, 4, what);
        // Assembled byte by byte as little-endian, so the result does not depend on the byte order
        // of the host.
        const std::uint32_t v = std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
                                (std::uint32_t(b[3]) << 24);
        return static_cast<std::int32_t>(v);
    }

    void skip(std::size_t n, const char* what) {
        // Checked explicitly because seeking past the end of a file stream need not fail by
        // itself.
        if (n > remaining()) fail(std::string("arquivo truncado (fim do arquivo ao ler ") + what + ")");
        in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        pos_ += n;
    }

    std::size_t remaining() const { return size_ - pos_; }
    std::size_t size() const { return size_; }
    bool at_end() const { return pos_ >= size_; }

private:
    std::filesystem::path file_;
    std::ifstream in_;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
};

// Where a tensor of the file goes. Float slots take any storage type and are
// widened (conv weights reordered on the way); matrix slots keep the file's
// bytes, at a row offset of a (possibly stacked) matrix.
struct Slot {
    std::vector<std::int64_t> ne;  // expected extents, fastest first
    float* dst = nullptr;
    int conv_in = 0, conv_out = 0;  // > 0: conv weight to reorder (out, in, k) -> (out, k, in)
    bool conv_bias = false;         // [1, n] (also [n] accepted)
    Weights* matrix = nullptr;      // matrix slot: the stacked matrix,
    int matrix_rows = 0;            // its total rows,
    int row_offset = 0;             // and the first row of this part
    bool loaded = false;
};

// Leaves l.w empty on purpose: its storage type is known only when the first of its tensors is
// read. The zeroed bias matters too, since parts with no tensor in the file keep those zeros.
void init_linear(Linear& l, int in, int out, bool bias) {
    l.in = in;
    l.out = out;
    if (bias) l.b.assign(out, 0.0f);
}

void init_norm(Norm& n, int s) {
    n.g.assign(s, 1.0f);
    n.b.assign(s, 0.0f);
}

// Sums and products of element counts that refuse to wrap around.
struct Count {
    std::uint64_t value = 0;
    bool overflow = false;
    Count& add(std::uint64_t n) {
        overflow = overflow || __builtin_add_overflow(value, n, &value);
        return *this;
    }
};
// Only ever sets `overflow`, never clears it, so one flag can collect the outcome of many
// products.
std::uint64_t product(std::initializer_list<std::uint64_t> factors, bool& overflow) {
    std::uint64_t p = 1;
    for (auto f : factors) overflow = overflow || __builtin_mul_overflow(p, f, &p);
    return p;
}

// The fewest bytes a file holding every tensor the header asks for can have:
// each element at least half precision (the weight matrices of a quantised
// file at least the 18 bytes per 32 values of the smallest block type), each
// tensor at least its record head.
Count least_model_bytes(const Hparams& hp, bool quantised) {
    bool of = false;
    const std::uint64_t s = std::uint64_t(hp.n_audio_state), t = std::uint64_t(hp.n_text_state);
    Count elements;  // stored as f32 or f16 in every file
    elements.add(product({3, std::uint64_t(hp.n_mels), s}, of)).add(s);  // conv1
    elements.add(product({3, s, s}, of)).add(s);                          // conv2
    elements.add(product({s, std::uint64_t(hp.n_audio_ctx)}, of)).add(2 * s);
    // Per encoder layer: two norms give 4s, the query, value and output biases 3s, and the mlp
    // biases 4s + s, 12s in all.
    elements.add(product({12 * s, std::uint64_t(hp.n_audio_layer)}, of));  // biases, norms
    elements.add(product({t, std::uint64_t(hp.n_text_ctx)}, of)).add(2 * t);
    // A decoder layer has a third norm (2t) and the three cross-attention biases (3t) on top of
    // the 12t of an encoder layer, hence 17t.
    elements.add(product({17 * t, std::uint64_t(hp.n_text_layer)}, of));
    Count matrices;  // attention, mlp, token embedding: quantised in a quantised file
    // Four s x s attention matrices plus two mlp matrices of 4 s x s each make 12 s x s; the
    // cross-attention of a decoder layer adds four more.
    matrices.add(product({12, s, s, std::uint64_t(hp.n_audio_layer)}, of));
    matrices.add(product({t, std::uint64_t(hp.n_vocab)}, of));
    matrices.add(product({16, t, t, std::uint64_t(hp.n_text_layer)}, of));
    Count bytes;
    bytes.add(product({elements.value, 2}, of));
    bytes.add(quantised ? matrices.value / 32 * 18 : product({matrices.value, 2}, of));
    // The 11 are the tensors outside the layers: four for the convolutions, two positional
    // embeddings, the token embedding, and weight and bias of both final norms. An encoder layer
    // has 15 tensors, and cross-attention with its norm adds 9 for a decoder layer.
    const std::uint64_t tensors = 11 + 15 * std::uint64_t(hp.n_audio_layer) + 24 * std::uint64_t(hp.n_text_layer);
    bytes.add(product({tensors, 20}, of));  // count, name length, type, one extent, a name of 4 bytes or more
    bytes.add(product({std::uint64_t(hp.n_mels), 201, 4}, of));
    bytes.overflow = bytes.overflow || elements.overflow || matrices.overflow || of;
    return bytes;
}

// Reads `count` values of storage type `type` as floats into dst.
void read_floats(Reader& r, int type, std::size_t count, float* dst, const std::string& what) {
    const BlockShape bs = block_shape(type);
    constexpr std::size_t kChunkBlocks = 1 << 16;
    const std::size_t blocks = count / static_cast<std::size_t>(bs.values);
    std::vector<unsigned char> buf(std::min(blocks, kChunkBlocks) * static_cast<std::size_t>(bs.bytes));
    std::size_t done = 0;
    while (done < blocks) {
        const std::size_t n = std::min(kChunkBlocks, blocks - done);
        r.read(buf.data(), n * static_cast<std::size_t>(bs.bytes), what.c_str());
        to_float(static_cast<WeightType>(type), buf.data(), dst + done * static_cast<std::size_t>(bs.values),
                 n * static_cast<std::size_t>(bs.values));
        done += n;
    }
}

// These header numbers are not the tensor type numbers of block_shape: 9 is valid only here and 6
// only there.
bool header_type_known(int base) { return base == 0 || base == 1 || base == 2 || base == 3 || base == 7 || base == 8 || base == 9; }

}  // namespace

// Widens an IEEE half to a float without loss, by moving the sign, rebiasing the exponent from 15
// to 127 and shifting the mantissa from 10 to 23 bits. For example 0x3c00 has exponent 15, which
// becomes 127, giving 1.0.
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
    std::uint32_t exp = (h >> 10) & 0x1fu;
    std::uint32_t mant = h & 0x3ffu;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {  // subnormal half: normalise
            int e = -1;
            // Shifts until the implicit leading bit appears, counting the steps in e. The smallest
            // value, mant = 1, needs ten shifts and ends with e = 9, so the exponent field is 103
            // and the result 2^-24.
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            mant &= 0x3ffu;
            bits = sign | (std::uint32_t(127 - 15 - e) << 23) | (mant << 13);
        }
    } else if (exp == 0x1f) {
        // Infinity has a zero mantissa and stays infinity; a NaN keeps its mantissa bits and stays
        // NaN.
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

namespace {

std::uint16_t u16_at(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32_at(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// One block of 32 values. The integer times the scale is exact in float; the
// offset of the "_1" types adds one rounding.
void expand_block(WeightType type, const unsigned char* b, float* out) {
    switch (type) {
        case WeightType::q8_0: {
            const float d = half_to_float(u16_at(b));
            for (int j = 0; j < 32; ++j) out[j] = static_cast<float>(static_cast<std::int8_t>(b[2 + j])) * d;
            break;
        }
        case WeightType::q4_0: {
            const float d = half_to_float(u16_at(b));
            const unsigned char* qs = b + 2;
            // Each byte carries two values 16 positions apart, the low nibble for j and the high
            // one for j + 16. With d = 0.5, the byte 0x9f gives (15 - 8) * 0.5 = 3.5 at j and (9 -
            // 8) * 0.5 = 0.5 at j + 16.
            for (int j = 0; j < 16; ++j) {
                out[j] = static_cast<float>((qs[j] & 15) - 8) * d;
                out[j + 16] = static_cast<float>((qs[j] >> 4) - 8) * d;
            }
            break;
        }
        case WeightType::q4_1: {
            const float d = half_to_float(u16_at(b)), m = half_to_float(u16_at(b + 2));
            const unsigned char* qs = b + 4;
            for (int j = 0; j < 16; ++j) {
                out[j] = static_cast<float>(qs[j] & 15) * d + m;
                out[j + 16] = static_cast<float>(qs[j] >> 4) * d + m;
            }
            break;
        }
        case WeightType::q5_0: {
            const float d = half_to_float(u16_at(b));
            // The fifth bit of each value sits apart in this 32-bit word, bit i belonging to
            // output i. A nibble of 3 with its bit set is 19, stored as 19 - 16 = 3 times the
            // scale; with the bit clear it is -13 times the scale.
            const std::uint32_t qh = u32_at(b + 2);
            const unsigned char* qs = b + 6;
            for (int j = 0; j < 16; ++j) {
                const int lo = (qs[j] & 15) | static_cast<int>(((qh >> j) & 1u) << 4);
                const int hi = (qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
                out[j] = static_cast<float>(lo - 16) * d;
                out[j + 16] = static_cast<float>(hi - 16) * d;
            }
            break;
        }
        case WeightType::q5_1: {
            const float d = half_to_float(u16_at(b)), m = half_to_float(u16_at(b + 2));
            // The same split as in q5_0, but the values stay unsigned, 0 to 31, and the offset m
            // takes the place of subtracting 16.
            const std::uint32_t qh = u32_at(b + 4);
            const unsigned char* qs = b + 8;
            for (int j = 0; j < 16; ++j) {
                const int lo = (qs[j] & 15) | static_cast<int>(((qh >> j) & 1u) << 4);
                const int hi = (qs[j] >> 4) | static_cast<int>(((qh >> (j + 16)) & 1u) << 4);
                out[j] = static_cast<float>(lo) * d + m;
                out[j + 16] = static_cast<float>(hi) * d + m;
            }
            break;
        }
        default:
            break;
    }
}

}  // namespace

// For block types `n` should be a multiple of 32, since the loop converts whole blocks only and
// leaves any remainder of dst untouched.
void to_float(WeightType type, const unsigned char* src, float* dst, std::size_t n) {
    switch (type) {
        case WeightType::f32:
            std::memcpy(dst, src, n * sizeof(float));
            return;
        case WeightType::f16:
            for (std::size_t i = 0; i < n; ++i) dst[i] = half_to_float(u16_at(src + 2 * i));
            return;
        default: {
            const std::size_t bytes = static_cast<std::size_t>(block_shape(static_cast<int>(type)).bytes);
            for (std::size_t i = 0; i + 32 <= n; i += 32) expand_block(type, src + i / 32 * bytes, dst + i);
        }
    }
}

// Gives bytes and values per block, so q4_0 is 2 bytes of scale plus 16 of nibbles for 32 values.
// An unknown type yields zero values; test for that before dividing by it, as read_model does.
BlockShape block_shape(int type) {
    switch (type) {
        case 0: return {4, 1};
        case 1: return {2, 1};
        case 2: return {18, 32};
        case 3: return {20, 32};
        case 6: return {22, 32};
        case 7: return {24, 32};
        case 8: return {34, 32};
        default: return {0, 0};
    }
}

const char* weight_type_name(WeightType type) {
    switch (type) {
        case WeightType::f32: return "f32";
        case WeightType::f16: return "f16";
        case WeightType::q4_0: return "q4_0";
        case WeightType::q4_1: return "q4_1";
        case WeightType::q5_0: return "q5_0";
        case WeightType::q5_1: return "q5_1";
        case WeightType::q8_0: return "q8_0";
    }
    return "?";
}

// The alignment must match the one in the constructor's operator new[], as aligned storage has to
// be released with the same alignment.
void Weights::Free::operator()(unsigned char* p) const { ::operator delete[](p, std::align_val_t(64)); }

// `type` must be one block_shape knows, and `cols` a whole number of its blocks. A q5_0 row of
// 1280 columns takes 1280 / 32 * 22 = 880 bytes.
Weights::Weights(WeightType type, int rows, int cols) : type_(type), rows_(rows), cols_(cols) {
    const BlockShape bs = block_shape(static_cast<int>(type));
    row_bytes_ = static_cast<std::size_t>(cols) / static_cast<std::size_t>(bs.values) * static_cast<std::size_t>(bs.bytes);
    // Left unfilled: the loader writes every byte.
    data_.reset(static_cast<unsigned char*>(::operator new[](std::max<std::size_t>(1, size_bytes()), std::align_val_t(64))));
}

void Weights::row_to_float(int r, float* out) const { whisper::to_float(type_, row(r), out, static_cast<std::size_t>(cols_)); }

std::vector<float> Weights::to_float() const {
    std::vector<float> out(static_cast<std::size_t>(rows_) * cols_);
    for (int r = 0; r < rows_; ++r) row_to_float(r, out.data() + static_cast<std::size_t>(r) * cols_);
    return out;
}

// Linear scan that returns the lowest matching id if a token occurs twice, and -1 if there is
// none.
int Vocabulary::find(std::string_view token) const {
    for (std::size_t i = 0; i < size(); ++i)
        if ((*this)[i] == token) return static_cast<int>(i);
    return -1;
}

// Counts vector capacity rather than size, so that it reflects what is really held. A weight
// member added to the model or its layers must be added here too.
std::size_t Model::memory_bytes() const {
    std::size_t n = 0;
    auto lin = [&](const Linear& l) { n += l.w.size_bytes() + l.b.capacity() * sizeof(float); };
    auto nor = [&](const Norm& x) { n += (x.g.capacity() + x.b.capacity()) * sizeof(float); };
    lin(conv1);
    lin(conv2);
    n += (enc_pos.capacity() + dec_pos.capacity() + mel_filters.capacity()) * sizeof(float);
    n += tok_emb.size_bytes();
    for (const auto& l : enc) {
        nor(l.attn_ln);
        lin(l.qkv);
        lin(l.out);
        nor(l.mlp_ln);
        lin(l.mlp0);
        lin(l.mlp2);
    }
    for (const auto& l : dec) {
        nor(l.attn_ln);
        lin(l.qkv);
        lin(l.out);
        nor(l.cross_ln);
        lin(l.cross_q);
        lin(l.cross_kv);
        lin(l.cross_out);
        nor(l.mlp_ln);
        lin(l.mlp0);
        lin(l.mlp2);
    }
    nor(enc_ln);
    nor(dec_ln);
    n += vocab.memory_bytes();
    return n;
}

namespace {

// The header: magic, hyper-parameters this engine reads, and a file large
// enough for the weights they describe.
Hparams read_header(Reader& r) {

    // Gives a tiny file its own message before the magic number is read.
    if (r.remaining() < 4) r.fail("arquivo truncado (menor que o cabeçalho)");
    const auto magic = static_cast<std::uint32_t>(r.i32("o número mágico"));
    if (magic != kMagic) {
        std::ostringstream s;
        s << "número mágico 0x" << std::hex << magic << " (esperado 0x" << kMagic
          << "); não é um modelo ggml do Whisper";
        r.fail(s.str());
    }
    Hparams hp;
    // The fields are read in their file order, so these lines must not be rearranged.
    hp.n_vocab = r.i32("o cabeçalho");
    hp.n_audio_ctx = r.i32("o cabeçalho");
    hp.n_audio_state = r.i32("o cabeçalho");
    hp.n_audio_head = r.i32("o cabeçalho");
    hp.n_audio_layer = r.i32("o cabeçalho");
    hp.n_text_ctx = r.i32("o cabeçalho");
    hp.n_text_state = r.i32("o cabeçalho");
    hp.n_text_head = r.i32("o cabeçalho");
    hp.n_text_layer = r.i32("o cabeçalho");
    hp.n_mels = r.i32("o cabeçalho");
    hp.ftype = r.i32("o cabeçalho");

    // The header's weight format: quantisation version x 1000 + file type.
    const int qnt_version = hp.ftype / 1000, base_type = hp.ftype % 1000;
    if (hp.ftype < 0 || qnt_version > 2 || !header_type_known(base_type)) {
        r.fail("formato de pesos " + std::to_string(hp.ftype) +
               " não suportado (aceitos: f32, f16, q8_0, q5_0, q5_1, q4_0 e q4_1)");
    }
    const bool quantised = base_type >= 2;
    if (quantised && qnt_version < 2) {
        r.fail("formato de pesos " + std::to_string(hp.ftype) + ": quantização antiga (versão " +
               std::to_string(qnt_version) + "), não suportada; baixe o modelo de novo");
    }
    if (hp.n_vocab != 51864 && hp.n_vocab != 51865 && hp.n_vocab != 51866) {
        r.fail("vocabulário de " + std::to_string(hp.n_vocab) +
               " tokens não suportado (esperado 51864, só inglês, ou 51865 ou 51866, multilíngues)");
    }
    auto bad_dim = [&](const char* name, int v, int lo, int hi) {
        if (v < lo || v > hi) r.fail(std::string("valor inválido no cabeçalho: ") + name + " = " + std::to_string(v));
    };
    // Equal bounds demand an exact value. These range checks also have to come before the modulo
    // below, which would divide by zero with no heads, and before least_model_bytes.
    bad_dim("n_audio_ctx", hp.n_audio_ctx, 1500, 1500);
    bad_dim("n_audio_state", hp.n_audio_state, 1, 8192);
    bad_dim("n_audio_head", hp.n_audio_head, 1, 256);
    bad_dim("n_audio_layer", hp.n_audio_layer, 1, 128);
    bad_dim("n_text_ctx", hp.n_text_ctx, 8, 4096);
    // The text width must equal the audio width: the cross-attention key and value matrices are
    // registered with t columns and work on encoder output, which is s wide.
    bad_dim("n_text_state", hp.n_text_state, hp.n_audio_state, hp.n_audio_state);
    bad_dim("n_text_head", hp.n_text_head, 1, 256);
    bad_dim("n_text_layer", hp.n_text_layer, 1, 128);
    bad_dim("n_mels", hp.n_mels, 1, 512);
    if (hp.n_audio_state % hp.n_audio_head != 0 || hp.n_text_state % hp.n_text_head != 0) {
        r.fail("número de cabeças de atenção incompatível com a largura do estado");
    }
    // Nothing is allocated for a model the file cannot hold.
    const Count least = least_model_bytes(hp, quantised);
    // Counts the whole file, header included, against a lower bound, so passing does not prove the
    // file complete; the tensor loop does the exact checks.
    if (least.overflow || least.value > r.size()) {
        r.fail("arquivo truncado ou cabeçalho inválido: o cabeçalho descreve um modelo de pelo menos " +
               (least.overflow ? std::string("2^64") : std::to_string(least.value)) + " bytes, mas o arquivo tem " +
               std::to_string(r.size()) + " bytes");
    }
    return hp;
}

Model read_model(const std::filesystem::path& file) {
    Reader r(file);
    Model m;
    m.file = file;
    m.hp = read_header(r);
    const Hparams& hp = m.hp;

    // Mel filters.
    const int rows = r.i32("os filtros mel");
    const int cols = r.i32("os filtros mel");
    // The 201 columns are the frequency bins of a 400-point transform, the width
    // log_mel_spectrogram assumes for its filters.
    if (rows != hp.n_mels || cols != 201) {
        r.fail("filtros mel com forma [" + std::to_string(rows) + ", " + std::to_string(cols) + "], esperada [" +
               std::to_string(hp.n_mels) + ", 201]");
    }
    m.mel_filter_cols = cols;
    m.mel_filters.resize(static_cast<std::size_t>(rows) * cols);
    r.read(m.mel_filters.data(), m.mel_filters.size() * 4, "os filtros mel");

    // Vocabulary.
    const int n_tokens = r.i32("o vocabulário");
    if (n_tokens < 0 || n_tokens > hp.n_vocab) {
        r.fail("vocabulário com " + std::to_string(n_tokens) + " tokens (no máximo " + std::to_string(hp.n_vocab) +
               ")");
    }
    // Assumes about 8 bytes per token, capped by what is left in the file so that a false count
    // cannot cause a large reservation.
    m.vocab.reserve(static_cast<std::size_t>(n_tokens), std::min<std::size_t>(r.remaining(), 8u * n_tokens));
    std::string token;
    for (int i = 0; i < n_tokens; ++i) {
        const int len = r.i32("o vocabulário");
        // The limit bounds the resize below. A zero-length token is legal and is still pushed,
        // because a token's id is its position in the vocabulary.
        if (len < 0 || len > 4096) r.fail("token " + std::to_string(i) + " com comprimento inválido");
        token.resize(len);
        if (len) r.read(token.data(), len, "o vocabulário");
        m.vocab.push_back(token);
    }

    // Weights.
    const int s = hp.n_audio_state, t = hp.n_text_state;
    const std::int64_t V = hp.n_vocab;
    std::map<std::string, Slot> slots;
    // Captures dst.data(), so the vector must already have its final size; resizing it afterwards
    // would leave the slot dangling.
    auto vec = [&](const std::string& name, std::vector<float>& dst, std::vector<std::int64_t> ne) {
        Slot sl;
        sl.ne = std::move(ne);
        sl.dst = dst.data();
        slots[name] = sl;
    };
    // Stores the address of the Weights object instead of its data, as nothing is allocated until
    // the tensor's type is known.
    auto matrix = [&](const std::string& name, Weights& w, int in, int total_rows, int row_offset, int rows) {
        Slot sl;
        sl.ne = {in, rows};
        sl.matrix = &w;
        sl.matrix_rows = total_rows;
        sl.row_offset = row_offset;
        slots[name] = sl;
    };
    auto norm = [&](const std::string& name, Norm& n, int w) {
        init_norm(n, w);
        vec(name + ".weight", n.g, {w});
        vec(name + ".bias", n.b, {w});
    };
    auto linear = [&](const std::string& name, Linear& l, int in, int out, bool bias) {
        init_linear(l, in, out, bias);
        matrix(name + ".weight", l.w, in, out, 0, out);
        if (bias) vec(name + ".bias", l.b, {out});
    };
    // Query, key and value stacked into one (3 x w) x w layer.
    auto attention = [&](const std::string& name, Linear& qkv, Linear& out, int w) {
        init_linear(qkv, w, 3 * w, true);
        matrix(name + ".query.weight", qkv.w, w, 3 * w, 0, w);
        matrix(name + ".key.weight", qkv.w, w, 3 * w, w, w);
        matrix(name + ".value.weight", qkv.w, w, 3 * w, 2 * w, w);
        // There is no slot for a key bias, so the middle third of qkv.b keeps the zeros set by
        // init_linear.
        slots[name + ".query.bias"] = Slot{{w}, qkv.b.data()};
        slots[name + ".value.bias"] = Slot{{w}, qkv.b.data() + 2 * w};
        linear(name + ".out", out, w, w, true);
    };

    init_linear(m.conv1, 3 * hp.n_mels, s, true);
    init_linear(m.conv2, 3 * s, s, true);
    // Allocated now, unlike the other matrices, because convolution weights always become f32.
    // Each output is a row over 3 * in columns, the three kernel positions laid side by side.
    m.conv1.w = Weights(WeightType::f32, s, 3 * hp.n_mels);
    m.conv2.w = Weights(WeightType::f32, s, 3 * s);
    {
        Slot c1{{3, hp.n_mels, s}, reinterpret_cast<float*>(m.conv1.w.data()), hp.n_mels, s};
        slots["encoder.conv1.weight"] = c1;
        Slot b1{{1, s}, m.conv1.b.data()};
        b1.conv_bias = true;
        slots["encoder.conv1.bias"] = b1;
        Slot c2{{3, s, s}, reinterpret_cast<float*>(m.conv2.w.data()), s, s};
        slots["encoder.conv2.weight"] = c2;
        Slot b2{{1, s}, m.conv2.b.data()};
        b2.conv_bias = true;
        slots["encoder.conv2.bias"] = b2;
    }
    m.enc_pos.assign(static_cast<std::size_t>(hp.n_audio_ctx) * s, 0.0f);
    vec("encoder.positional_embedding", m.enc_pos, {s, hp.n_audio_ctx});
    // Resized before any slot is registered, because the slots point into these elements and a
    // reallocation would invalidate them.
    m.enc.resize(hp.n_audio_layer);
    for (int i = 0; i < hp.n_audio_layer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        auto& L = m.enc[i];
        norm(p + ".attn_ln", L.attn_ln, s);
        attention(p + ".attn", L.qkv, L.out, s);
        norm(p + ".mlp_ln", L.mlp_ln, s);
        linear(p + ".mlp.0", L.mlp0, s, 4 * s, true);
        linear(p + ".mlp.2", L.mlp2, 4 * s, s, true);
    }
    norm("encoder.ln_post", m.enc_ln, s);

    matrix("decoder.token_embedding.weight", m.tok_emb, t, static_cast<int>(V), 0, static_cast<int>(V));
    m.dec_pos.assign(static_cast<std::size_t>(hp.n_text_ctx) * t, 0.0f);
    vec("decoder.positional_embedding", m.dec_pos, {t, hp.n_text_ctx});
    m.dec.resize(hp.n_text_layer);
    for (int i = 0; i < hp.n_text_layer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        auto& L = m.dec[i];
        norm(p + ".attn_ln", L.attn_ln, t);
        attention(p + ".attn", L.qkv, L.out, t);
        norm(p + ".cross_attn_ln", L.cross_ln, t);
        linear(p + ".cross_attn.query", L.cross_q, t, t, true);
        // Keys fill rows 0 to t - 1 and values rows t to 2t - 1. Only the value half has a bias in
        // the file; the key half stays zero.
        init_linear(L.cross_kv, t, 2 * t, true);
        matrix(p + ".cross_attn.key.weight", L.cross_kv.w, t, 2 * t, 0, t);
        matrix(p + ".cross_attn.value.weight", L.cross_kv.w, t, 2 * t, t, t);
        slots[p + ".cross_attn.value.bias"] = Slot{{t}, L.cross_kv.b.data() + t};
        linear(p + ".cross_attn.out", L.cross_out, t, t, true);
        norm(p + ".mlp_ln", L.mlp_ln, t);
        linear(p + ".mlp.0", L.mlp0, t, 4 * t, true);
        linear(p + ".mlp.2", L.mlp2, 4 * t, t, true);
    }
    norm("decoder.ln", m.dec_ln, t);

    std::vector<float> tmp;
    // Runs until the exact end of the file, so stray bytes after the last tensor are parsed as
    // another record and rejected.
    while (!r.at_end()) {
        const int n_dims = r.i32("o cabeçalho de um tensor");
        const int name_len = r.i32("o cabeçalho de um tensor");
        const int type = r.i32("o cabeçalho de um tensor");
        if (n_dims < 1 || n_dims > 4) r.fail("tensor com " + std::to_string(n_dims) + " dimensões");
        if (name_len < 1 || name_len > 512) r.fail("tensor com nome de comprimento " + std::to_string(name_len));
        std::vector<std::int64_t> ne(n_dims);
        std::int64_t count = 1;
        for (int d = 0; d < n_dims; ++d) {
            ne[d] = r.i32("o cabeçalho de um tensor");
            if (ne[d] < 1) r.fail("tensor com extensão inválida " + std::to_string(ne[d]));
            // Checked before multiplying: a product that would pass 2^40 never wraps.
            if (count > (std::int64_t(1) << 40) / ne[d]) r.fail("tensor grande demais " + extents_text(ne));
            count *= ne[d];
        }
        std::string name(name_len, '\0');
        r.read(name.data(), name_len, "o nome de um tensor");
        const BlockShape bs = block_shape(type);
        // Applies even to tensors that will be skipped, since without a block size their length is
        // unknown. It must also precede the modulo below.
        if (bs.values == 0) {
            r.fail("tensor \"" + name + "\" do tipo " + std::to_string(type) +
                   " não suportado (aceitos: f32, f16, q8_0, q5_0, q5_1, q4_0 e q4_1)");
        }
        const char* type_name = weight_type_name(static_cast<WeightType>(type));
        // Rows made of whole blocks let a row be addressed and decoded on its own, which the
        // stacked matrices and row_to_float rely on.
        if (ne[0] % bs.values != 0) {
            r.fail("tensor \"" + name + "\" do tipo " + type_name + " com linhas de " + std::to_string(ne[0]) +
                   " valores, que não formam blocos inteiros de " + std::to_string(bs.values));
        }
        // A 1280 x 1280 tensor in q5_0 has 1638400 / 32 = 51200 blocks of 22 bytes, 1126400 bytes.
        const std::size_t bytes = static_cast<std::size_t>(count / bs.values) * static_cast<std::size_t>(bs.bytes);
        const std::string what = "os dados do tensor \"" + name + "\"";
        if (bytes > r.remaining()) {
            r.fail("arquivo truncado: os dados do tensor \"" + name + "\" (" + type_name + ", " +
                   std::to_string(bytes) + " bytes) passam do fim do arquivo, que tem " + std::to_string(r.size()) +
                   " bytes");
        }
        auto it = slots.find(name);
        if (it == slots.end()) {  // a tensor this engine does not use
            r.skip(bytes, what.c_str());
            continue;
        }
        Slot& sl = it->second;
        if (sl.loaded) r.fail("tensor \"" + name + "\" repetido");
        // Vector comparison covers the number of dimensions as well, so [1, n] and [n] differ; the
        // next line lets that one case through for convolution biases.
        bool ok = ne == sl.ne;
        if (!ok && sl.conv_bias) ok = ne == std::vector<std::int64_t>{sl.ne[1]};
        if (!ok) {
            r.fail("tensor \"" + name + "\" com extensões " + extents_text(ne) + ", esperadas " +
                   extents_text(sl.ne));
        }
        if (sl.matrix) {
            Weights& w = *sl.matrix;
            // Whichever part of a stack comes first fixes the storage type and allocates all the
            // rows. Later parts must have the same type, since the matrix has a single row size.
            if (w.empty()) {
                w = Weights(static_cast<WeightType>(type), sl.matrix_rows, static_cast<int>(ne[0]));
            } else if (static_cast<int>(w.type()) != type) {
                r.fail("tensor \"" + name + "\" do tipo " + type_name + ", mas as outras partes da mesma camada são " +
                       weight_type_name(w.type()));
            }
            // With w = 384, the value part has row offset 768 and lands right after the query and
            // key rows.
            r.read(w.data() + w.row_bytes() * static_cast<std::size_t>(sl.row_offset), bytes, what.c_str());
        } else if (sl.conv_in > 0) {
            // Widened into tmp first because the kernel index moves from fastest to middle. With
            // in = 80, the file value for o = 0, c = 1, k = 2 is tmp[5] and goes to dst[2 * 80 +
            // 1] = dst[161].
            tmp.resize(count);
            read_floats(r, type, count, tmp.data(), what);
            const int in = sl.conv_in, out = sl.conv_out;
            for (int o = 0; o < out; ++o)
                for (int c = 0; c < in; ++c)
                    for (int k = 0; k < 3; ++k)
                        sl.dst[(static_cast<std::size_t>(o) * 3 + k) * in + c] =
                            tmp[(static_cast<std::size_t>(o) * in + c) * 3 + k];
        } else {
            read_floats(r, type, count, sl.dst, what);
        }
        sl.loaded = true;
    }
    // Matrix memory starts out unfilled, so this check is what guarantees that every part of every
    // stack was written before the model is returned.
    for (const auto& [name, sl] : slots) {
        if (!sl.loaded) r.fail("tensor \"" + name + "\" ausente (esperado com extensões " + extents_text(sl.ne) + ")");
    }
    return m;
}

}  // namespace

// Reads only the header, so a file can be refused early without allocating its weights. Passing
// does not mean load_model will succeed, as filters, vocabulary and tensors are not looked at.
Hparams check_model_header(const std::filesystem::path& file) {
    Reader r(file);
    return read_header(r);
}

// Turns a failed allocation into a ModelFileError, so callers handle it like a bad file; errors
// already raised by the reader pass through unchanged.
Model load_model(const std::filesystem::path& file) {
    try {
        return read_model(file);
    } catch (const std::bad_alloc&) {
        throw ModelFileError("Memória insuficiente para carregar o modelo Whisper " + quoted(file) + ".");
    }
}

// Expands a single row on demand, so the embedding table can stay in its stored type. `tok` must
// be a valid row, and `out` needs room for n_text_state floats.
void Model::token_embedding(int tok, float* out) const { tok_emb.row_to_float(tok, out); }

}  // namespace movelira::whisper
