// The model file reader: f16, f32 and block-quantised files, and clear refusals of bad files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>

#include "speech/whisper_mel.hpp"
#include "speech/whisper_model.hpp"
#include "speech/whisper_net.hpp"
#include "support/fixtures.hpp"

namespace movelira::whisper {
namespace {

// The half-precision bits of f when f is exactly representable in half precision.
bool exact_half(float f, std::uint16_t& h) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    // Moves the sign from bit 31 of the float to bit 15 of the half.
    const std::uint32_t sign = (u >> 16) & 0x8000u;
    const int exp = static_cast<int>((u >> 23) & 0xffu);
    const std::uint32_t man = u & 0x7fffffu;
    if (exp == 0xff) return false;  // infinities and NaN: keep the floats
    if (exp == 0 && man == 0) {
        h = static_cast<std::uint16_t>(sign);
        return true;
    }
    if (exp == 0) return false;  // float subnormals are far below half's range
    // Changes the exponent bias from 127 to 15. For 1.0 the stored exponent 127 becomes 15, and 15
    // << 10 gives 0x3c00.
    const int e = exp - 127 + 15;
    // Exponent 31 is kept for infinities and NaN in half precision, so 65536 and above are refused
    // here.
    if (e >= 31) return false;
    if (e >= 1) {
        // A float has 23 fraction bits and a half has 10, so the low 13 must be zero. 1 + 2^-11
        // sets bit 12 and is refused; -2.5 passes and gives 0xc100.
        if (man & 0x1fffu) return false;
        h = static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(e) << 10) | (man >> 13));
        return true;
    }
    const int shift = 13 + (1 - e);  // a half subnormal: m x 2^-24
    // `full` below has 24 bits, so a shift of 24 or more would leave nothing, and 32 or more would
    // be undefined. 2^-24 has shift 23 and passes; 2^-25 has shift 24 and is refused.
    if (shift >= 24) return false;
    // A subnormal has no implied leading one, so the float's hidden bit is made explicit before
    // shifting. For 2^-15 the shift is 14 and 0x800000 >> 14 is 0x200.
    const std::uint32_t full = man | 0x800000u;
    if (full & ((1u << shift) - 1)) return false;
    h = static_cast<std::uint16_t>(sign | (full >> shift));
    return true;
}

namespace fs = std::filesystem;

fs::path fixture_model() { return test::data_dir() / "whisper-reference" / "ggml-random-small.bin"; }

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& p, const std::string& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// Offsets follow names of arbitrary length and need not be aligned, hence memcpy instead of a
// pointer cast. The caller must keep o + 4 within the string.
std::int32_t get_i32(const std::string& b, std::size_t o) {
    std::int32_t v;
    std::memcpy(&v, b.data() + o, 4);
    return v;
}
void put_i32(std::string& b, std::size_t o, std::int32_t v) { std::memcpy(b.data() + o, &v, 4); }
void append_i32(std::string& b, std::int32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }

// The fixture split into its header part (up to the tensors) and its tensors.
struct Tensor {
    std::string name;
    // The type number as stored in the file; the tests use 0 for f32, 1 for f16, 2 for q4_0, 3 for
    // q4_1 and 8 for q8_0.
    int type;
    // Extents with the row length first: {64, 51865} is 51865 rows of 64 values.
    std::vector<std::int32_t> ne;
    std::string data;
};
// Tests edit the tensors and call write() to get a new file. Extents, type and data are
// independent here, so a test can make them disagree on purpose.
struct Parsed {
    std::string head;
    std::vector<Tensor> tensors;
    std::string write() const {
        // Each record is three integers (number of extents, name length, type), then the extents,
        // the name and the data, in the order parse() reads them. The two lengths are recomputed,
        // so renaming or reshaping a tensor keeps the record readable.
        std::string b = head;
        for (const auto& t : tensors) {
            append_i32(b, static_cast<std::int32_t>(t.ne.size()));
            append_i32(b, static_cast<std::int32_t>(t.name.size()));
            append_i32(b, t.type);
            for (auto e : t.ne) append_i32(b, e);
            b += t.name;
            b += t.data;
        }
        return b;
    }
    // Returns a reference into `tensors`, so edits through it show up in the next write(); it
    // lasts only while the vector is not resized.
    Tensor& find(const std::string& name) {
        for (auto& t : tensors)
            if (t.name == name) return t;
        throw std::runtime_error("no tensor " + name);
    }
};

// Does no checking of its own: it expects a well-formed file, and damage is applied to its result
// or to the raw bytes.
Parsed parse(const std::string& b) {
    Parsed p;
    // Skips the 4-byte magic and eleven 4-byte header fields, 48 bytes in all.
    std::size_t o = 4 + 11 * 4;
    const int rows = get_i32(b, o), cols = get_i32(b, o + 4);
    // Skips the two filter dimensions and rows x cols floats; the cast makes the product
    // std::size_t instead of int.
    o += 8 + static_cast<std::size_t>(rows) * cols * 4;
    const int n = get_i32(b, o);
    o += 4;
    // Each vocabulary entry is a 4-byte length followed by that many bytes.
    for (int i = 0; i < n; ++i) o += 4 + get_i32(b, o);
    p.head = b.substr(0, o);
    while (o < b.size()) {
        Tensor t;
        const int nd = get_i32(b, o), nl = get_i32(b, o + 4);
        t.type = get_i32(b, o + 8);
        o += 12;
        std::size_t count = 1;
        for (int d = 0; d < nd; ++d) {
            t.ne.push_back(get_i32(b, o));
            count *= t.ne.back();
            o += 4;
        }
        t.name = b.substr(o, nl);
        o += nl;
        const BlockShape bs = block_shape(t.type);
        // Whole blocks times bytes per block: 64 values of q4_0 are 2 blocks of 18 bytes, 36 in
        // all.
        const std::size_t bytes = count / bs.values * bs.bytes;
        t.data = b.substr(o, bytes);
        o += bytes;
        p.tensors.push_back(std::move(t));
    }
    return p;
}

class Loader : public ::testing::Test {
protected:
    test::TempDir dir{"whisper_loader"};
    std::string original = read_bytes(fixture_model());

    // Writes `bytes` to a file and expects load_model to refuse it with a
    // message that names the file and contains every one of `parts`.
    void expect_refused(const std::string& bytes, const std::vector<std::string>& parts) {
        const fs::path f = dir / "model.bin";
        write_bytes(f, bytes);
        // Only ModelFileError is caught, so any other exception leaves the helper and fails the
        // test.
        try {
            load_model(f);
            FAIL() << "accepted";
        } catch (const ModelFileError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(f.string()), std::string::npos) << msg;
            for (const auto& p : parts) EXPECT_NE(msg.find(p), std::string::npos) << "'" << p << "' in: " << msg;
        }
    }
};

TEST_F(Loader, ReadsTheF16Fixture) {
    const Model m = load_model(fixture_model());
    EXPECT_EQ(m.hp.ftype, 1);
    EXPECT_EQ(m.enc.size(), 2u);
    EXPECT_EQ(m.dec.size(), 2u);
    EXPECT_EQ(m.tok_emb.type(), WeightType::f16) << "f16 matrices stay in half precision";
    EXPECT_EQ(m.tok_emb.rows(), 51865);
    EXPECT_EQ(m.enc[0].qkv.w.type(), WeightType::f16);
    // Query, key and value are separate 64 x 64 tensors in the file and one matrix of 192 rows in
    // memory.
    EXPECT_EQ(m.enc[0].qkv.w.rows(), 3 * 64);
    EXPECT_EQ(m.vocab[220], " ");
    // Widening f16 to f32 doubles a value from 2 to 4 bytes, so this limit leaves no room for
    // expanding the bulk of the weights.
    EXPECT_LE(static_cast<double>(m.memory_bytes()), 1.3 * static_cast<double>(original.size()));
}

TEST_F(Loader, F32FileGivesTheSameNetwork) {
    Parsed p = parse(original);
    for (auto& t : p.tensors) {
        // Tensors that are not f16 keep their bytes and type.
        if (t.type != 1) continue;
        std::string f32(t.data.size() * 2, '\0');
        for (std::size_t i = 0; i < t.data.size() / 2; ++i) {
            std::uint16_t h;
            std::memcpy(&h, t.data.data() + 2 * i, 2);
            const float v = half_to_float(h);
            std::memcpy(f32.data() + 4 * i, &v, 4);
        }
        t.data = std::move(f32);
        t.type = 0;
    }
    std::string bytes = p.write();
    // Byte 44 is the eleventh header field, after the magic and ten others.
    put_i32(bytes, 4 + 10 * 4, 0);  // ftype f32
    write_bytes(dir / "f32.bin", bytes);
    const Model a = load_model(fixture_model());
    const Model b = load_model(dir / "f32.bin");
    EXPECT_EQ(b.hp.ftype, 0);
    EXPECT_EQ(b.tok_emb.type(), WeightType::f32);
    // Every finite half is exactly representable as a float, so these comparisons need no
    // tolerance.
    EXPECT_EQ(a.tok_emb.to_float(), b.tok_emb.to_float());
    EXPECT_EQ(a.conv1.w.to_float(), b.conv1.w.to_float());
    EXPECT_EQ(a.dec[1].cross_kv.w.to_float(), b.dec[1].cross_kv.w.to_float());
    std::vector<float> mel(80 * kWindowFrames);
    // A repeatable input spread over -0.5 to 0.5: i = 1 gives 7919 % 1000 = 919, hence 0.419.
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
    const std::vector<float> ea = encode(a, mel.data()), eb = encode(b, mel.data());
    ASSERT_EQ(ea.size(), eb.size());
    float worst = 0.0f;  // the same values; only the order of the sums may differ
    for (std::size_t i = 0; i < ea.size(); ++i) worst = std::max(worst, std::fabs(ea[i] - eb[i]));
    EXPECT_LE(worst, 1e-4f);
}

TEST_F(Loader, HalfFloats) {
    EXPECT_EQ(half_to_float(0x3c00), 1.0f);
    EXPECT_EQ(half_to_float(0xc000), -2.0f);
    EXPECT_EQ(half_to_float(0x7bff), 65504.0f);
    EXPECT_EQ(half_to_float(0x0001), 5.9604644775390625e-8f);  // smallest subnormal
    EXPECT_EQ(half_to_float(0x0000), 0.0f);
    EXPECT_TRUE(std::isinf(half_to_float(0x7c00)));
}

TEST_F(Loader, MissingFile) {
    try {
        load_model(dir / "nope.bin");
        FAIL();
    } catch (const ModelFileError& e) {
        EXPECT_NE(std::string(e.what()).find("nope.bin"), std::string::npos);
    }
}

TEST_F(Loader, WrongMagic) {
    std::string b = original;
    b[0] = 'X';
    expect_refused(b, {"número mágico"});
    // Text saved in place of a model must fail on the magic as well, not on its short length.
    expect_refused("<html>Not found</html>", {"número mágico"});
}

TEST_F(Loader, TruncatedFiles) {
    // 2 cuts the magic, 30 the header fields that end at byte 48, 1000 the filters that start at
    // byte 56, and the last case loses a single byte.
    for (std::size_t n : {std::size_t(2), std::size_t(30), std::size_t(1000), std::size_t(200000), original.size() / 2,
                          original.size() - 1}) {
        SCOPED_TRACE(n);
        expect_refused(original.substr(0, n), {"truncado"});
    }
}

TEST_F(Loader, UnsupportedWeightFormats) {
    struct Case {
        int ftype;
        std::string part;
    };
    // 4: a mixed q4_1/f16 file; 1008: an older block layout; 3008: a newer one; 2010: a k-quant type.
    for (const Case& c : {Case{4, "formato de pesos 4"}, Case{1008, "quantização antiga"},
                          Case{3008, "formato de pesos 3008"}, Case{2010, "formato de pesos 2010"},
                          Case{-1, "formato de pesos -1"}}) {
        SCOPED_TRACE(c.ftype);
        std::string b = original;
        put_i32(b, 4 + 10 * 4, c.ftype);
        expect_refused(b, {c.part});
    }
    Parsed p = parse(original);
    // Only the type number changes, so the refusal must name both the tensor and that number.
    p.find("encoder.blocks.0.mlp.0.weight").type = 12;  // a k-quant block
    expect_refused(p.write(), {"encoder.blocks.0.mlp.0.weight", "tipo 12"});
    // A block type on rows that are not whole blocks.
    Parsed q = parse(original);
    Tensor& pos = q.find("encoder.conv1.bias");
    pos.type = 8;
    expect_refused(q.write(), {"encoder.conv1.bias", "q8_0", "blocos inteiros"});
    // The three parts of one attention in different types.
    Parsed r = parse(original);
    Tensor& key = r.find("encoder.blocks.1.attn.key.weight");
    key.type = 8;
    // 64 rows of two 34-byte blocks is the right size for q8_0, so the type differing from the
    // other two parts is the only thing wrong.
    key.data.resize(64 * 2 * 34);
    expect_refused(r.write(), {"encoder.blocks.1.attn.key.weight", "q8_0", "f16"});
}

TEST_F(Loader, TensorMissing) {
    Parsed p = parse(original);
    // Removes the whole record, so the file still reads cleanly to its end and only the missing
    // name can be reported.
    std::erase_if(p.tensors, [](const Tensor& t) { return t.name == "decoder.blocks.1.cross_attn.key.weight"; });
    expect_refused(p.write(), {"decoder.blocks.1.cross_attn.key.weight", "ausente"});
}

TEST_F(Loader, WrongExtent) {
    Parsed p = parse(original);
    Tensor& t = p.find("encoder.blocks.1.attn.query.weight");
    t.ne = {64, 32};
    // The data shrinks along with the extents, so the file stays consistent and the shape alone is
    // wrong.
    t.data.resize(64 * 32 * 2);
    expect_refused(p.write(), {"encoder.blocks.1.attn.query.weight", "[64, 32]", "[64, 64]"});

    Parsed q = parse(original);
    Tensor& e = q.find("decoder.token_embedding.weight");
    // One row fewer than the vocabulary size in the header.
    e.ne = {64, 51864};
    e.data.resize(64 * 51864 * 2);
    expect_refused(q.write(), {"decoder.token_embedding.weight", "[64, 51864]", "[64, 51865]"});
}

TEST_F(Loader, UnsupportedVocabulary) {
    std::string b = original;
    // Byte 4 is the first header field, the vocabulary size.
    put_i32(b, 4, 51000);
    expect_refused(b, {"51000"});
}

}  // namespace
}  // namespace movelira::whisper

namespace movelira::whisper {
namespace {

// A header of small legal dimensions (every tensor takes ~100 KB), the mel
// filters and an empty vocabulary, then `tail`.
std::string small_header(const std::vector<std::int32_t>& hparams) {
    std::string b;
    append_i32(b, 0x67676d6c);
    for (auto v : hparams) append_i32(b, v);
    append_i32(b, hparams[9]);  // mel rows = n_mels
    append_i32(b, 201);
    // Zeroed filters at their full claimed size: 804 bytes for one mel row, 411648 for 512.
    b.append(static_cast<std::size_t>(hparams[9]) * 201 * 4, '\0');
    append_i32(b, 0);  // no vocabulary
    return b;
}

// Under a 1 GiB address-space limit, in a child process: the file is refused
// with ModelFileError naming it, quickly, whatever its header claims.
void expect_refused_quickly(const fs::path& file, const std::string& bytes, const std::string& part) {
    write_bytes(file, bytes);
    // Started after the file is written, so the time covers the child process and the load only.
    const auto start = std::chrono::steady_clock::now();
    // The limit cannot be lifted again by an ordinary process, so it is set in a child and the
    // test program keeps its memory. The child leaves through _exit on every path, which skips
    // exit handlers and the destructors of the fixture it inherited.
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit limit{1ull << 30, 1ull << 30};
        ::setrlimit(RLIMIT_AS, &limit);
        try {
            // Returning normally means the file was accepted, which falls through to exit code 5.
            load_model(file);
        } catch (const ModelFileError& e) {
            const std::string msg = e.what();
            ::_exit(msg.find(file.string()) != std::string::npos && msg.find(part) != std::string::npos ? 0 : 3);
        } catch (...) {
            ::_exit(4);
        }
        ::_exit(5);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // WEXITSTATUS means something only after a normal exit, so this has to stop the helper first.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: message without the file or the problem; 4: another error; 5: loaded";
    EXPECT_LT(seconds, 1.0);
}

TEST_F(Loader, HostileHeadersFailFastNamingTheFile) {
    // n_vocab, audio ctx/state/head/layer, text ctx/state/head/layer, n_mels, ftype
    const std::vector<std::int32_t> huge = {51865, 1500, 8192, 256, 128, 4096, 8192, 256, 128, 512, 1};
    // Minimal dimensions, so that little data is needed before the reader gets to the tensor
    // records.
    const std::vector<std::int32_t> tiny = {51865, 1500, 1, 1, 1, 8, 1, 1, 1, 1, 1};
    std::string big_claim_64k = small_header(huge);
    // The full header is 411708 bytes, so this cuts it off inside the filters. The expected
    // message is still the one about minimum size, so that check cannot wait for the filters.
    big_claim_64k.resize(64 * 1024, '\0');
    std::string big_claim_412k = small_header(huge);
    // Here the header is complete, with 10180 zero bytes after it, far less than the claimed
    // tensors need.
    big_claim_412k.resize(412 * 1024, '\0');
    // A tensor this engine does not use whose extents multiply to exactly 2^64:
    // a product that wraps to 0 bytes.
    std::string tensor;
    // The record layout of Parsed::write(): three extents, a one-byte name, type f16.
    append_i32(tensor, 3);
    append_i32(tensor, 1);
    append_i32(tensor, 1);
    for (std::int32_t e : {1 << 20, 1 << 20, 1 << 24}) append_i32(tensor, e);
    tensor += "x";
    // The padding stands for the data the tiny header asks for, so the refusal comes from the
    // record's extents and carries a different message.
    const std::string wrapping = small_header(tiny) + tensor + std::string(200 * 1024, '\0');

    expect_refused_quickly(dir / "m64k.bin", big_claim_64k, "pelo menos");
    expect_refused_quickly(dir / "m412k.bin", big_claim_412k, "pelo menos");
    expect_refused_quickly(dir / "wrap.bin", wrapping, "grande demais");
}

// A quantised file cut short, or one whose block data claims more than the
// file holds, is refused at once naming the file; a q4_1 file is read.
TEST_F(Loader, QuantisedFilesCutShortOrOverlong) {
    const std::string q5 = read_bytes(test::data_dir() / "whisper-variants" / "q5_0" / "ggml-random-q5_0.bin");
    const Parsed p = parse(q5);
    // In the header, the vocabulary, a quantised tensor's blocks, the last byte.
    std::size_t in_blocks = p.head.size();
    for (const auto& t : p.tensors) {
        if (t.name == "decoder.token_embedding.weight") {
            // Past the record's integers, extents and name, then 1000 blocks of 22 bytes and 7
            // bytes more.
            in_blocks += 12 + 4 * t.ne.size() + t.name.size() + 22 * 1000 + 7;  // inside block 1001
            break;
        }
        // Steps over a whole record: three integers, extents, name and data.
        in_blocks += 12 + 4 * t.ne.size() + t.name.size() + t.data.size();
    }
    for (std::size_t n : {std::size_t(40), p.head.size() - 100, in_blocks, q5.size() - 1}) {
        SCOPED_TRACE(n);
        expect_refused_quickly(dir / "cut.bin", q5.substr(0, n), "truncado");
    }
    // More rows than the bytes that follow: the data would run past the end.
    Parsed longer = p;
    Tensor& last_matrix = longer.find("decoder.blocks.1.mlp.2.weight");
    // ne[1] is the number of rows. The data is left as it was, so the claim exceeds what the file
    // holds.
    last_matrix.ne[1] = 1 << 20;
    expect_refused_quickly(dir / "long.bin", longer.write(), "decoder.blocks.1.mlp.2.weight");
    expect_refused_quickly(dir / "long.bin", longer.write(), "passam do fim");
}

TEST_F(Loader, Q41FileMadeFromQ40ExpandsToTheSameValues) {
    // A q4_0 block (d, 16 bytes) is the q4_1 block (d, m = -8 d, the same bytes):
    // (q - 8) d and q d + (-8 d) are the same float, both exact.
    const fs::path q40 = test::data_dir() / "whisper-variants" / "q4_0" / "ggml-random-q4_0.bin";
    Parsed p = parse(read_bytes(q40));
    for (auto& t : p.tensors) {
        // Tensors not stored as q4_0 are copied through unchanged.
        if (t.type != 2) continue;
        std::string blocks;
        // 18 bytes are the 2-byte scale and 16 bytes holding 32 four-bit values; each block grows
        // to 20 with the added offset.
        for (std::size_t o = 0; o < t.data.size(); o += 18) {
            std::uint16_t d;
            std::memcpy(&d, t.data.data() + o, 2);
            std::uint16_t m = 0;
            // Multiplying by -8 only changes sign and exponent, so it fails only past half's
            // range. With d = 1 the offset is -8 (0xc800), and q = 3 gives -5 both ways.
            ASSERT_TRUE(exact_half(-8.0f * half_to_float(d), m));
            blocks.append(t.data, o, 2);
            blocks.append(reinterpret_cast<const char*>(&m), 2);
            blocks.append(t.data, o + 2, 16);
        }
        t.data = std::move(blocks);
        t.type = 3;
    }
    std::string bytes = p.write();
    // The header's weight format has to be changed along with the tensor types.
    put_i32(bytes, 4 + 10 * 4, 2003);
    write_bytes(dir / "q4_1.bin", bytes);
    const Model a = load_model(q40);
    const Model b = load_model(dir / "q4_1.bin");
    EXPECT_EQ(b.tok_emb.type(), WeightType::q4_1);
    EXPECT_EQ(a.tok_emb.to_float(), b.tok_emb.to_float());
    EXPECT_EQ(a.dec[0].qkv.w.to_float(), b.dec[0].qkv.w.to_float());
    EXPECT_EQ(a.enc[1].mlp2.w.to_float(), b.enc[1].mlp2.w.to_float());
}

TEST(HalfPrecision, OnlyExactValuesBecomeHalves) {
    struct Case {
        float value;
        bool exact;
        std::uint16_t bits;
    };
    // The refused values are 0.1, whose fraction is too long, 65520, which lies between the
    // largest half and 65536, 2^-25, below the smallest subnormal, and 1 + 2^-11, one bit too
    // fine.
    const Case cases[] = {
        {1.0f, true, 0x3c00},           {-2.5f, true, 0xc100},      {65504.0f, true, 0x7bff},
        {0x1p-24f, true, 0x0001},       {0x1p-15f, true, 0x0200},   {-0.0f, true, 0x8000},
        {0.1f, false, 0},               {65520.0f, false, 0},       {0x1p-25f, false, 0},
        {1.0f + 0x1p-11f, false, 0},
    };
    for (const auto& c : cases) {
        std::uint16_t h = 0;
        EXPECT_EQ(exact_half(c.value, h), c.exact) << c.value;
        // On refusal exact_half leaves `h` untouched, so the bits are compared only for exact
        // values. The bit check also covers the sign of -0.0, which the float comparison cannot
        // see.
        if (c.exact) {
            EXPECT_EQ(h, c.bits) << c.value;
            EXPECT_EQ(half_to_float(h), c.value);
        }
    }
}

}  // namespace
}  // namespace movelira::whisper
