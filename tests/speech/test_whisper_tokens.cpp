// Text to tokens for the initial prompt: the pieces, the byte-pair joins on a
// hand-made vocabulary, and the prompt in front of the first window.
#include <gtest/gtest.h>

#include <cstring>

#include "speech/whisper_decode.hpp"
#include "speech/whisper_tokens.hpp"
#include "support/fixtures.hpp"

namespace movelira::whisper {
namespace {

TEST(WhisperTokens, TextSplitsIntoPieces) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"Hello world's 123!!  ok\n", {"Hello", " world", "'s", " 123", "!!", " ", " ok", "\n"}},
        {" Movelira, LUFS", {" Movelira", ",", " LUFS"}},
        {"é você", {"é", " você"}},
        {"a1b", {"a", "1", "b"}},
        {"we'll 'x", {"we", "'ll", " '", "x"}},
        {"  ", {"  "}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_pretokens(c.text), c.pieces) << c.text;
}

TEST(WhisperTokens, LowestJoinedPairFirst) {
    Model m;
    m.hp.n_vocab = 51865;
    for (int b = 0; b < 256; ++b) m.vocab.push_back(std::string(1, static_cast<char>(b)));
    for (const char* t : {"ab", "bc", "abc", " a", "cd"}) m.vocab.push_back(t);  // ids 256..260
    struct Case {
        std::string text;
        std::vector<int> tokens;
    };
    const Case cases[] = {
        {"abcd", {258, 'd'}},     // ab (256) before bc (257) and cd (260), then abc
        {"bcd", {257, 'd'}},      // bc (257) before cd (260); "bcd" is no token
        {" abc x", {' ', 258, ' ', 'x'}},  // ab (256) before " a" (259)
        {"cd", {260}},            // a whole piece that is a token
    };
    for (const auto& c : cases) EXPECT_EQ(encode_text(m, c.text), c.tokens) << c.text;
}

TEST(WhisperTokens, PromptGoesBeforeTheFirstWindowAfterThePreviousTextToken) {
    const Model m = load_model(test::data_dir() / "whisper-reference" / "ggml-random-small.bin");
    const SpecialTokens st = special_tokens(m.hp.n_vocab);
    // Whole words of the vocabulary: one token each.
    const int hello = m.vocab.find(" Hello"), world = m.vocab.find(" world");
    ASSERT_GE(hello, 0);
    ASSERT_GE(world, 0);
    EXPECT_EQ(encode_text(m, " Hello world"), (std::vector<int>{hello, world}));

    const std::string b = test::read_file(test::data_dir() / "whisper-reference" / "speech.s16le");
    std::vector<float> samples(16000 * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t v;
        std::memcpy(&v, b.data() + 2 * i, 2);
        samples[i] = static_cast<float>(v) / 32768.0f;
    }
    const std::string portuguese = "pt";
    TranscribeOptions opt;
    opt.temperatures = {0.0};
    opt.language.assign(portuguese);
    opt.initial_prompt = "  Hello world \n";
    std::vector<std::vector<int>> firsts;
    opt.on_window = [&](const WindowRecord& w) { firsts.push_back(w.initial_tokens); };
    transcribe_audio(m, samples.data(), samples.size(), opt);
    ASSERT_FALSE(firsts.empty());
    const int pt = st.lang_begin + 8;
    EXPECT_EQ(firsts[0], (std::vector<int>{st.sot_prev, hello, world, st.sot, pt, st.transcribe}));

    opt.initial_prompt.clear();
    opt.translate = true;
    firsts.clear();
    transcribe_audio(m, samples.data(), samples.size(), opt);
    ASSERT_FALSE(firsts.empty());
    EXPECT_EQ(firsts[0], (std::vector<int>{st.sot, pt, st.translate}));
}

}  // namespace
}  // namespace movelira::whisper
