// The model files people download: block-quantised weights (q8_0, q5_0, q5_1,
// q4_0, and q4_1 made from q4_0), the large-v3 layout and an English-only
// vocabulary, against the known answers of tests/data/whisper-variants.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>

#include "speech/whisper_decode.hpp"
#include "speech/whisper_kernels.hpp"
#include "speech/whisper_mel.hpp"
#include "speech/whisper_net.hpp"
#include "speech/simd_paths.hpp"
#include "support/fixtures.hpp"

namespace movelira::whisper {
namespace {

namespace fs = std::filesystem;

fs::path variants_dir() { return test::data_dir() / "whisper-variants"; }

fs::path model_file(const std::string& variant) {
    for (const auto& e : fs::directory_iterator(variants_dir() / variant))
        if (e.path().extension() == ".bin") return e.path();
    throw std::runtime_error("no model in " + variant);
}

nlohmann::json expected(const std::string& variant) {
    return nlohmann::json::parse(test::read_file(variants_dir() / variant / "expected.json"));
}

std::vector<float> speech_samples() {
    const std::string b = test::read_file(test::data_dir() / "whisper-reference" / "speech.s16le");
    std::vector<float> s(b.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::int16_t v;
        std::memcpy(&v, b.data() + 2 * i, 2);
        s[i] = static_cast<float>(v) / 32768.0f;
    }
    return s;
}

std::string bytes_of(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// One block of each type with hand-worked values: nibble order (low nibbles
// are values 0..15, high nibbles 16..31), the fifth bit from qh, the offset m.
TEST(WhisperBlocks, EachTypeExpandsAsItsLayoutSays) {
    struct Case {
        WeightType type;
        std::string block;
        std::vector<std::pair<int, float>> values;  // (index, value)
    };
    // d = 0.5 (0x3800), m = -1.0 (0xbc00), d = 2.0 (0x4000)
    std::string q8 = bytes_of({0x00, 0x38});
    for (int j = 0; j < 32; ++j) q8.push_back(static_cast<char>(j - 16));
    std::string q4 = bytes_of({0x00, 0x40});
    for (int j = 0; j < 16; ++j) q4.push_back(static_cast<char>((15 - (j % 16)) << 4 | (j % 16)));
    std::string q41 = bytes_of({0x00, 0x38, 0x00, 0xbc}) + q4.substr(2);
    // qh: bit 0 (value 0), bit 15 (value 15), bit 16 (value 16) and bit 31 (value 31) set
    const std::string qh = bytes_of({0x01, 0x80, 0x01, 0x80});
    std::string q50 = bytes_of({0x00, 0x40}) + qh + q4.substr(2);
    std::string q51 = bytes_of({0x00, 0x38, 0x00, 0xbc}) + qh + q4.substr(2);
    const Case cases[] = {
        {WeightType::q8_0, q8, {{0, -8.0f}, {16, 0.0f}, {31, 7.5f}}},
        // low nibble j, high nibble 15 - j: value j -> (j - 8) d, value j + 16 -> (7 - j) d
        {WeightType::q4_0, q4, {{0, -16.0f}, {15, 14.0f}, {16, 14.0f}, {31, -16.0f}}},
        {WeightType::q4_1, q41, {{0, -1.0f}, {15, 6.5f}, {16, 6.5f}, {31, -1.0f}}},
        // q5_0: (q | b << 4) - 16 with b set at 0, 15, 16, 31
        {WeightType::q5_0, q50, {{0, 0.0f}, {1, -30.0f}, {15, 30.0f}, {16, 30.0f}, {17, -4.0f}, {31, 0.0f}}},
        {WeightType::q5_1, q51, {{0, 7.0f}, {1, -0.5f}, {15, 14.5f}, {16, 14.5f}, {31, 7.0f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(weight_type_name(c.type));
        ASSERT_EQ(c.block.size(), static_cast<std::size_t>(block_shape(static_cast<int>(c.type)).bytes));
        std::vector<float> out(32, NAN);
        to_float(c.type, reinterpret_cast<const unsigned char*>(c.block.data()), out.data(), 32);
        for (const auto& [i, v] : c.values) EXPECT_EQ(out[i], v) << "value " << i;
    }
}

// The matrix kernels expand blocks with exactly the values of to_float: a
// product with unit vectors (one row at a time, and 16 rows at once) gives the
// matrix back bit for bit.
void expands_exactly_as_stored() {
    for (const std::string v : {"q8_0", "q5_0", "q5_1", "q4_0"}) {
        SCOPED_TRACE(v);
        const Model m = load_model(model_file(v));
        const Weights& w = m.dec[1].mlp2.w;  // 64 rows of 256 values
        const std::vector<float> want = w.to_float();
        const int K = w.cols(), N = w.rows();
        for (int rows : {1, 16}) {
            std::vector<float> unit(static_cast<std::size_t>(rows) * K, 0.0f), out(static_cast<std::size_t>(rows) * N);
            for (int k0 = 0; k0 < K; k0 += rows) {
                std::fill(unit.begin(), unit.end(), 0.0f);
                for (int r = 0; r < rows; ++r) unit[static_cast<std::size_t>(r) * K + k0 + r] = 1.0f;
                pmatmul_weights(rows, unit.data(), K, w, 0.0f, out.data(), N);
                for (int r = 0; r < rows; ++r)
                    for (int n = 0; n < N; ++n)
                        ASSERT_EQ(out[static_cast<std::size_t>(r) * N + n], want[static_cast<std::size_t>(n) * K + k0 + r])
                            << "row " << n << " value " << k0 + r;
            }
        }
    }
}

TEST(WhisperBlocks, KernelsExpandExactlyAsStored) {
    // On every vector path the processor has.
    for (SimdPath path : simd_paths()) {
        OnPath on(path);
        expands_exactly_as_stored();
    }
}

// Every fixture through the engine: header, where each tensor's type went,
// memory against the file, language, first-step logits, every window and segment.
class Variant : public ::testing::TestWithParam<std::string> {};

void reproduces_known_answers(const std::string& v) {
    const fs::path file = model_file(v);
    const nlohmann::json ex = expected(v);
    const Model m = load_model(file);

    const auto& h = ex["model_header"];
    EXPECT_EQ(m.hp.n_vocab, h["n_vocab"].get<int>());
    EXPECT_EQ(m.hp.n_mels, h["n_mels"].get<int>());
    EXPECT_EQ(m.hp.ftype, h["ftype"].get<int>());
    // Matrices keep the file's storage type.
    for (const auto& [type, names] : ex["model_tensor_types"].items()) {
        for (const auto& n : names) {
            const std::string name = n.get<std::string>();
            const Weights* w = nullptr;
            if (name == "decoder.token_embedding.weight") w = &m.tok_emb;
            if (name == "encoder.blocks.1.attn.key.weight") w = &m.enc[1].qkv.w;
            if (name == "encoder.blocks.0.mlp.2.weight") w = &m.enc[0].mlp2.w;
            if (name == "decoder.blocks.1.cross_attn.value.weight") w = &m.dec[1].cross_kv.w;
            if (name == "decoder.blocks.0.mlp.0.weight") w = &m.dec[0].mlp0.w;
            if (w) {
                EXPECT_EQ(weight_type_name(w->type()), type) << name;
            }
        }
    }
    EXPECT_LE(static_cast<double>(m.memory_bytes()), 1.3 * static_cast<double>(fs::file_size(file)));

    const std::vector<float> samples = speech_samples();
    ASSERT_EQ(samples.size(), ex["audio"]["samples"].get<std::size_t>());
    const Mel mel = log_mel_spectrogram(samples.data(), samples.size(), m.mel_filters.data(), m.hp.n_mels);
    const std::vector<float> w0 = mel_window(mel, 0, kWindowFrames);
    const std::vector<float> enc = encode(m, w0.data());
    Decoder dec(m);
    dec.set_audio(enc.data());
    const SpecialTokens st = special_tokens(m.hp.n_vocab);
    if (st.multilingual) {
        const LanguageGuess g = detect_language(m, dec);
        EXPECT_EQ(g.code, ex["language"]["code"].get<std::string>());
        EXPECT_EQ(g.token, ex["language"]["token"].get<int>());
        EXPECT_NEAR(g.probs[0].second, ex["language"]["top3"][0][1].get<double>(), 1e-4);
    }
    const auto& fs_ = ex["first_step"];
    const std::vector<int> prompt = fs_["prompt"].get<std::vector<int>>();
    dec.reset(1);
    std::vector<float> logits;
    dec.forward(prompt.data(), static_cast<int>(prompt.size()), {static_cast<int>(prompt.size()) - 1}, logits);
    const auto ids = fs_["top10_ids"].get<std::vector<int>>();
    const auto vals = fs_["top10_logits"].get<std::vector<double>>();
    std::vector<int> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + 10, order.end(), [&](int a, int b) { return logits[a] > logits[b]; });
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 10), ids);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_NEAR(logits[ids[i]], vals[i], 1e-3) << "token " << ids[i];

    const auto& tr = ex["transcribe"];
    EXPECT_EQ(suppress_tokens(st), tr["suppress_tokens"].get<std::vector<int>>());
    EXPECT_EQ(blank_tokens(st), tr["blank_tokens"].get<std::vector<int>>());
    TranscribeOptions opt;
    opt.temperatures = {0.0};
    std::vector<WindowRecord> windows;
    opt.on_window = [&](const WindowRecord& w) { windows.push_back(w); };
    const TranscribeResult res = transcribe_audio(m, samples.data(), samples.size(), opt);
    EXPECT_EQ(res.language, tr["language"].get<std::string>());
    const auto& ew = tr["windows"];
    ASSERT_EQ(windows.size(), ew.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE("window " + std::to_string(i));
        EXPECT_EQ(windows[i].seek, ew[i]["seek"].get<int>());
        EXPECT_EQ(windows[i].initial_tokens, ew[i]["initial_tokens"].get<std::vector<int>>());
        EXPECT_EQ(windows[i].result.tokens, ew[i]["sampled_tokens"].get<std::vector<int>>());
        EXPECT_EQ(windows[i].result.text, ew[i]["text"].get<std::string>());
    }
    const auto& es = tr["segments"];
    ASSERT_EQ(res.segments.size(), es.size());
    for (std::size_t i = 0; i < res.segments.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(res.segments[i].start, es[i]["start"].get<double>());
        EXPECT_EQ(res.segments[i].end, es[i]["end"].get<double>());
        EXPECT_EQ(res.segments[i].text, es[i]["text"].get<std::string>());
    }
}

TEST_P(Variant, ReproducesTheKnownAnswers) {
    // On every vector path the processor has: the same tokens, times and texts.
    for (SimdPath path : simd_paths()) {
        OnPath on(path);
        reproduces_known_answers(GetParam());
    }
}

// The vector paths add in one order: the encoder output, the cross-attention
// keys and values, a prompt's logits and those of each token after it are the
// same floats on AVX-512 and on AVX2, for f16 and every block type.
TEST(WhisperPaths, VectorPathsGiveTheSameFloats) {
    if (simd_best() != SimdPath::avx512) GTEST_SKIP() << "this processor has one vector path";
    const std::vector<float> samples = speech_samples();
    for (const std::string v : {"en", "q8_0", "q5_0", "q5_1", "q4_0"}) {
        SCOPED_TRACE(v);
        const Model m = load_model(model_file(v));
        const Mel mel = log_mel_spectrogram(samples.data(), samples.size(), m.mel_filters.data(), m.hp.n_mels);
        const std::vector<float> w0 = mel_window(mel, 0, kWindowFrames);
        const SpecialTokens st = special_tokens(m.hp.n_vocab);
        std::vector<std::vector<float>> runs[2];
        for (int i = 0; i < 2; ++i) {
            OnPath on(i == 0 ? SimdPath::avx512 : SimdPath::avx2);
            const std::vector<float> enc = encode(m, w0.data());
            runs[i].push_back(enc);
            Decoder dec(m);
            dec.set_audio(enc.data());
            std::vector<int> prompt = {st.sot, st.transcribe, st.no_timestamps};
            std::vector<float> logits;
            dec.forward(prompt.data(), 3, {0, 1, 2}, logits);
            runs[i].push_back(logits);
            for (int tok : {440, 1029, 307, 257, 1332}) {
                dec.forward(&tok, 1, {0}, logits);
                runs[i].push_back(logits);
            }
        }
        ASSERT_EQ(runs[0].size(), runs[1].size());
        for (std::size_t k = 0; k < runs[0].size(); ++k) {
            SCOPED_TRACE(k == 0 ? std::string("encoder") : "step " + std::to_string(k - 1));
            ASSERT_EQ(runs[0][k].size(), runs[1][k].size());
            EXPECT_EQ(std::memcmp(runs[0][k].data(), runs[1][k].data(), runs[0][k].size() * sizeof(float)), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Variant, ::testing::Values("q8_0", "q5_0", "q5_1", "q4_0", "v3/q5_0", "en"),
                         [](const auto& info) {
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '/', '_');
                             return n;
                         });

}  // namespace
}  // namespace movelira::whisper
