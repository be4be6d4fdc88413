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

class Reader {
public:
    explicit Reader(const std::filesystem::path& file) : file_(file) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) fail("o arquivo não existe");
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
        if (static_cast<std::size_t>(in_.gcount()) != n) {
            fail(std::string("arquivo truncado (fim do arquivo ao ler ") + what + ")");
        }
        pos_ += n;
    }

    std::int32_t i32(const char* what) {
        unsigned char b[4];
        read(b, 4, what);
        const std::uint32_t v = std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
                                (std::uint32_t(b[3]) << 24);
        return static_cast<std::int32_t>(v);
    }

    void skip(std::size_t n, const char* what) {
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

struct Slot {
    std::vector<std::int64_t> ne;  // expected extents, fastest first
    float* dst = nullptr;
    int conv_in = 0, conv_out = 0;  // > 0: conv weight to reorder (out, in, k) -> (out, k, in)
    bool conv_bias = false;         // [1, n] (also [n] accepted)
    bool loaded = false;
};

void init_linear(Linear& l, int in, int out, bool bias) {
    l.in = in;
    l.out = out;
    l.w.assign(static_cast<std::size_t>(in) * out, 0.0f);
    if (bias) l.b.assign(out, 0.0f);
}

void init_norm(Norm& n, int s) {
    n.g.assign(s, 1.0f);
    n.b.assign(s, 0.0f);
}

void read_floats(Reader& r, int type, std::size_t count, float* dst) {
    constexpr std::size_t kChunk = 1 << 20;
    if (type == 0) {
        r.read(dst, count * sizeof(float), "os dados de um tensor");
        return;
    }
    std::vector<std::uint16_t> buf(std::min(count, kChunk));
    std::size_t done = 0;
    while (done < count) {
        const std::size_t n = std::min(kChunk, count - done);
        r.read(buf.data(), n * 2, "os dados de um tensor");
        for (std::size_t i = 0; i < n; ++i) dst[done + i] = half_to_float(buf[i]);
        done += n;
    }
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
std::uint64_t product(std::initializer_list<std::uint64_t> factors, bool& overflow) {
    std::uint64_t p = 1;
    for (auto f : factors) overflow = overflow || __builtin_mul_overflow(p, f, &p);
    return p;
}

// The fewest bytes a file holding every tensor the header asks for can have:
// each element at least half precision, each tensor at least its record head.
Count least_model_bytes(const Hparams& hp) {
    bool of = false;
    const std::uint64_t s = std::uint64_t(hp.n_audio_state), t = std::uint64_t(hp.n_text_state);
    Count elements;
    elements.add(product({3, std::uint64_t(hp.n_mels), s}, of)).add(s);  // conv1
    elements.add(product({3, s, s}, of)).add(s);                          // conv2
    elements.add(product({s, std::uint64_t(hp.n_audio_ctx)}, of)).add(2 * s);
    const std::uint64_t enc_layer = product({12, s, s}, of) + 12 * s;  // attention, out, mlp, norms
    elements.add(product({enc_layer, std::uint64_t(hp.n_audio_layer)}, of));
    elements.add(product({t, std::uint64_t(hp.n_vocab)}, of));
    elements.add(product({t, std::uint64_t(hp.n_text_ctx)}, of)).add(2 * t);
    const std::uint64_t dec_layer = product({16, t, t}, of) + 17 * t;  // self and cross attention, mlp, norms
    elements.add(product({dec_layer, std::uint64_t(hp.n_text_layer)}, of));
    Count bytes;
    bytes.add(product({elements.value, 2}, of));
    const std::uint64_t tensors = 11 + 15 * std::uint64_t(hp.n_audio_layer) + 24 * std::uint64_t(hp.n_text_layer);
    bytes.add(product({tensors, 20}, of));  // count, name length, type, one extent, a name of 4 bytes or more
    bytes.add(product({std::uint64_t(hp.n_mels), 201, 4}, of));
    bytes.overflow = bytes.overflow || elements.overflow || of;
    return bytes;
}

// Moves the token embedding to half precision when every value survives the
// trip unchanged.
void compact_token_embedding(Model& m) {
    std::vector<std::uint16_t> halves(m.tok_emb.size());
    for (std::size_t i = 0; i < m.tok_emb.size(); ++i)
        if (!exact_half(m.tok_emb[i], halves[i])) return;
    m.tok_emb_h = std::move(halves);
    std::vector<float>().swap(m.tok_emb);
}

}  // namespace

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
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            mant &= 0x3ffu;
            bits = sign | (std::uint32_t(127 - 15 - e) << 23) | (mant << 13);
        }
    } else if (exp == 0x1f) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

std::size_t Model::memory_bytes() const {
    std::size_t n = 0;
    auto lin = [&](const Linear& l) { n += (l.w.capacity() + l.b.capacity()) * sizeof(float); };
    auto nor = [&](const Norm& x) { n += (x.g.capacity() + x.b.capacity()) * sizeof(float); };
    lin(conv1);
    lin(conv2);
    n += (enc_pos.capacity() + tok_emb.capacity() + dec_pos.capacity() + mel_filters.capacity()) * sizeof(float);
    n += tok_emb_h.capacity() * sizeof(std::uint16_t);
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
    for (const auto& v : vocab) n += v.capacity() + sizeof(std::string);
    return n;
}

namespace {

Model read_model(const std::filesystem::path& file) {
    Reader r(file);
    Model m;
    m.file = file;

    if (r.remaining() < 4) r.fail("arquivo truncado (menor que o cabeçalho)");
    const auto magic = static_cast<std::uint32_t>(r.i32("o número mágico"));
    if (magic != kMagic) {
        std::ostringstream s;
        s << "número mágico 0x" << std::hex << magic << " (esperado 0x" << kMagic
          << "); não é um modelo ggml do Whisper";
        r.fail(s.str());
    }
    Hparams& hp = m.hp;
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

    if (hp.ftype != 0 && hp.ftype != 1) {
        r.fail("formato de pesos " + std::to_string(hp.ftype) +
               " não suportado (modelo quantizado); use um modelo em f16 ou f32");
    }
    if (hp.n_vocab != 51865 && hp.n_vocab != 51866) {
        r.fail("vocabulário de " + std::to_string(hp.n_vocab) +
               " tokens não suportado (esperado 51865 ou 51866, modelos multilíngues)");
    }
    auto bad_dim = [&](const char* name, int v, int lo, int hi) {
        if (v < lo || v > hi) r.fail(std::string("valor inválido no cabeçalho: ") + name + " = " + std::to_string(v));
    };
    bad_dim("n_audio_ctx", hp.n_audio_ctx, 1500, 1500);
    bad_dim("n_audio_state", hp.n_audio_state, 1, 8192);
    bad_dim("n_audio_head", hp.n_audio_head, 1, 256);
    bad_dim("n_audio_layer", hp.n_audio_layer, 1, 128);
    bad_dim("n_text_ctx", hp.n_text_ctx, 8, 4096);
    bad_dim("n_text_state", hp.n_text_state, hp.n_audio_state, hp.n_audio_state);
    bad_dim("n_text_head", hp.n_text_head, 1, 256);
    bad_dim("n_text_layer", hp.n_text_layer, 1, 128);
    bad_dim("n_mels", hp.n_mels, 1, 512);
    if (hp.n_audio_state % hp.n_audio_head != 0 || hp.n_text_state % hp.n_text_head != 0) {
        r.fail("número de cabeças de atenção incompatível com a largura do estado");
    }
    // Nothing is allocated for a model the file cannot hold.
    const Count least = least_model_bytes(hp);
    if (least.overflow || least.value > r.size()) {
        r.fail("arquivo truncado ou cabeçalho inválido: o cabeçalho descreve um modelo de pelo menos " +
               (least.overflow ? std::string("2^64") : std::to_string(least.value)) + " bytes, mas o arquivo tem " +
               std::to_string(r.size()) + " bytes");
    }

    // Mel filters.
    const int rows = r.i32("os filtros mel");
    const int cols = r.i32("os filtros mel");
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
    m.vocab.resize(n_tokens);
    for (int i = 0; i < n_tokens; ++i) {
        const int len = r.i32("o vocabulário");
        if (len < 0 || len > 4096) r.fail("token " + std::to_string(i) + " com comprimento inválido");
        m.vocab[i].resize(len);
        if (len) r.read(m.vocab[i].data(), len, "o vocabulário");
    }

    // Weights.
    const int s = hp.n_audio_state, t = hp.n_text_state;
    const std::int64_t V = hp.n_vocab;
    std::map<std::string, Slot> slots;
    auto vec = [&](const std::string& name, std::vector<float>& dst, std::vector<std::int64_t> ne) {
        Slot sl;
        sl.ne = std::move(ne);
        sl.dst = dst.data();
        slots[name] = sl;
    };
    auto norm = [&](const std::string& name, Norm& n, int w) {
        init_norm(n, w);
        vec(name + ".weight", n.g, {w});
        vec(name + ".bias", n.b, {w});
    };
    auto linear = [&](const std::string& name, Linear& l, int in, int out, bool bias) {
        init_linear(l, in, out, bias);
        vec(name + ".weight", l.w, {in, out});
        if (bias) vec(name + ".bias", l.b, {out});
    };
    // Query, key and value stacked into one (3 x w) x w layer.
    auto attention = [&](const std::string& name, Linear& qkv, Linear& out, int w) {
        init_linear(qkv, w, 3 * w, true);
        const std::size_t ww = static_cast<std::size_t>(w) * w;
        slots[name + ".query.weight"] = Slot{{w, w}, qkv.w.data()};
        slots[name + ".key.weight"] = Slot{{w, w}, qkv.w.data() + ww};
        slots[name + ".value.weight"] = Slot{{w, w}, qkv.w.data() + 2 * ww};
        slots[name + ".query.bias"] = Slot{{w}, qkv.b.data()};
        slots[name + ".value.bias"] = Slot{{w}, qkv.b.data() + 2 * w};
        linear(name + ".out", out, w, w, true);
    };

    init_linear(m.conv1, 3 * hp.n_mels, s, true);
    init_linear(m.conv2, 3 * s, s, true);
    {
        Slot c1{{3, hp.n_mels, s}, m.conv1.w.data(), hp.n_mels, s};
        slots["encoder.conv1.weight"] = c1;
        Slot b1{{1, s}, m.conv1.b.data()};
        b1.conv_bias = true;
        slots["encoder.conv1.bias"] = b1;
        Slot c2{{3, s, s}, m.conv2.w.data(), s, s};
        slots["encoder.conv2.weight"] = c2;
        Slot b2{{1, s}, m.conv2.b.data()};
        b2.conv_bias = true;
        slots["encoder.conv2.bias"] = b2;
    }
    m.enc_pos.assign(static_cast<std::size_t>(hp.n_audio_ctx) * s, 0.0f);
    vec("encoder.positional_embedding", m.enc_pos, {s, hp.n_audio_ctx});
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

    m.tok_emb.assign(static_cast<std::size_t>(V) * t, 0.0f);
    vec("decoder.token_embedding.weight", m.tok_emb, {t, V});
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
        init_linear(L.cross_kv, t, 2 * t, true);
        const std::size_t tt = static_cast<std::size_t>(t) * t;
        slots[p + ".cross_attn.key.weight"] = Slot{{t, t}, L.cross_kv.w.data()};
        slots[p + ".cross_attn.value.weight"] = Slot{{t, t}, L.cross_kv.w.data() + tt};
        slots[p + ".cross_attn.value.bias"] = Slot{{t}, L.cross_kv.b.data() + t};
        linear(p + ".cross_attn.out", L.cross_out, t, t, true);
        norm(p + ".mlp_ln", L.mlp_ln, t);
        linear(p + ".mlp.0", L.mlp0, t, 4 * t, true);
        linear(p + ".mlp.2", L.mlp2, 4 * t, t, true);
    }
    norm("decoder.ln", m.dec_ln, t);

    std::vector<float> tmp;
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
        if (type != 0 && type != 1) {
            r.fail("tensor \"" + name + "\" do tipo " + std::to_string(type) +
                   " não suportado (modelo quantizado); use um modelo em f16 ou f32");
        }
        const std::size_t bytes = static_cast<std::size_t>(count) * (type == 0 ? 4 : 2);
        auto it = slots.find(name);
        if (it == slots.end()) {  // a tensor this engine does not use
            r.skip(bytes, ("os dados do tensor \"" + name + "\"").c_str());
            continue;
        }
        Slot& sl = it->second;
        if (sl.loaded) r.fail("tensor \"" + name + "\" repetido");
        bool ok = ne == sl.ne;
        if (!ok && sl.conv_bias) ok = ne == std::vector<std::int64_t>{sl.ne[1]};
        if (!ok) {
            r.fail("tensor \"" + name + "\" com extensões " + extents_text(ne) + ", esperadas " +
                   extents_text(sl.ne));
        }
        if (bytes > r.remaining()) {
            r.fail("arquivo truncado (fim do arquivo ao ler os dados do tensor \"" + name + "\")");
        }
        if (sl.conv_in > 0) {
            tmp.resize(count);
            read_floats(r, type, count, tmp.data());
            const int in = sl.conv_in, out = sl.conv_out;
            for (int o = 0; o < out; ++o)
                for (int c = 0; c < in; ++c)
                    for (int k = 0; k < 3; ++k)
                        sl.dst[(static_cast<std::size_t>(o) * 3 + k) * in + c] =
                            tmp[(static_cast<std::size_t>(o) * in + c) * 3 + k];
        } else {
            read_floats(r, type, count, sl.dst);
        }
        sl.loaded = true;
    }
    for (const auto& [name, sl] : slots) {
        if (!sl.loaded) r.fail("tensor \"" + name + "\" ausente (esperado com extensões " + extents_text(sl.ne) + ")");
    }
    compact_token_embedding(m);
    return m;
}

}  // namespace

Model load_model(const std::filesystem::path& file) {
    try {
        return read_model(file);
    } catch (const std::bad_alloc&) {
        throw ModelFileError("Memória insuficiente para carregar o modelo Whisper " + quoted(file) + ".");
    }
}

void Model::token_embedding(int tok, float* out) const {
    const std::size_t t = static_cast<std::size_t>(hp.n_text_state), at = static_cast<std::size_t>(tok) * t;
    if (!tok_emb_h.empty()) {
        for (std::size_t c = 0; c < t; ++c) out[c] = half_to_float(tok_emb_h[at + c]);
    } else {
        std::copy_n(tok_emb.data() + at, t, out);
    }
}

bool exact_half(float f, std::uint16_t& h) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    const std::uint32_t sign = (u >> 16) & 0x8000u;
    const int exp = static_cast<int>((u >> 23) & 0xffu);
    const std::uint32_t man = u & 0x7fffffu;
    if (exp == 0xff) return false;  // infinities and NaN: keep the floats
    if (exp == 0 && man == 0) {
        h = static_cast<std::uint16_t>(sign);
        return true;
    }
    if (exp == 0) return false;  // float subnormals are far below half's range
    const int e = exp - 127 + 15;
    if (e >= 31) return false;
    if (e >= 1) {
        if (man & 0x1fffu) return false;
        h = static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(e) << 10) | (man >> 13));
        return true;
    }
    const int shift = 13 + (1 - e);  // a half subnormal: m x 2^-24
    if (shift >= 24) return false;
    const std::uint32_t full = man | 0x800000u;
    if (full & ((1u << shift) - 1)) return false;
    h = static_cast<std::uint16_t>(sign | (full >> shift));
    return true;
}

}  // namespace movelira::whisper
