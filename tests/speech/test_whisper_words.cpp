// Word timestamps against the known answers of tests/data/whisper-words: the
// alignment heads, each window's time-warping input and path, the word split,
// and every word of every segment of a word-mode transcription.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "speech/whisper_decode.hpp"
#include "speech/whisper_mel.hpp"
#include "speech/whisper_net.hpp"
#include "speech/simd_paths.hpp"
#include "speech/whisper_timing.hpp"
#include "support/fixtures.hpp"

namespace movelira::whisper {
namespace {

namespace fs = std::filesystem;

fs::path words_dir() { return test::data_dir() / "whisper-words"; }

// All tests share this data: the model, the recording as floats, its mel spectrogram and the
// recorded answers. The constructor body fills `mel` last, because it needs both the decoded
// samples and the filters of the loaded model.
struct Fixture {
    Model model;
    std::vector<float> samples;
    nlohmann::json expected;
    Mel mel;
    Fixture()
        : model(load_model(words_dir() / "ggml-random-small.bin")),
          expected(nlohmann::json::parse(test::read_file(words_dir() / "expected_words.json"))) {
        const std::string b = test::read_file(words_dir() / "speech.s16le");
        samples.resize(b.size() / 2);
        // Each pair of bytes is copied into a 16-bit integer, which needs no alignment of the
        // string's buffer, then divided by 32768: -32768 becomes -1.0 and 16384 becomes 0.5. An
        // odd byte at the end is dropped by the division above.
        for (std::size_t i = 0; i < samples.size(); ++i) {
            std::int16_t v;
            std::memcpy(&v, b.data() + 2 * i, 2);
            samples[i] = static_cast<float>(v) / 32768.0f;
        }
        mel = log_mel_spectrogram(samples.data(), samples.size(), model.mel_filters.data(), model.hp.n_mels);
    }
    // `expected` is const here, so `[]` cannot add a missing key: both keys must be in the JSON
    // file.
    const nlohmann::json& windows() const { return expected["debug"]["windows"]; }
};

// Built at the first call and kept for the rest of the process, so the model is loaded and the
// spectrogram computed once. Tests get it const and cannot disturb each other through it.
const Fixture& fx() {
    static const Fixture f;
    return f;
}

// A decoder holding the audio of the window that starts at `seek` (num_frames long).
Decoder window_decoder(int seek, int num_frames) {
    // The model belongs to the static fixture, so it outlives the decoder returned from here.
    const Model& m = fx().model;
    const std::vector<float> w = mel_window(fx().mel, seek, num_frames);
    const std::vector<float> enc = encode(m, w.data());
    Decoder dec(m);
    dec.set_audio(enc.data());
    return dec;
}

// The vectors are compared whole, so the order of the (layer, head) pairs counts as well as their
// set.
TEST(WhisperWords, AlignmentHeadsOfTheFixtureAreTheLastHalfOfTheDecoder) {
    std::vector<std::pair<int, int>> want;
    for (const auto& h : fx().expected["alignment_heads"]) want.emplace_back(h[0].get<int>(), h[1].get<int>());
    EXPECT_EQ(alignment_heads(fx().model), want);
}

TEST(WhisperWords, AlignmentHeadsOfOfficialShapes) {
    // Only the hyperparameters are filled in: no weights are loaded, and the heads must follow
    // from the shape alone.
    Model m;
    m.hp = Hparams{51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, 1};  // base
    EXPECT_EQ(alignment_heads(m), (std::vector<std::pair<int, int>>{
                                      {3, 1}, {4, 2}, {4, 3}, {4, 7}, {5, 1}, {5, 2}, {5, 4}, {5, 6}}));
    // Nothing but the vocabulary size changes from the case above, and the heads must still
    // differ, so the shape of the layers is not enough to choose them.
    m.hp.n_vocab = 51864;  // base.en
    EXPECT_EQ(alignment_heads(m), (std::vector<std::pair<int, int>>{{3, 3}, {4, 7}, {5, 1}, {5, 5}, {5, 7}}));
    m.hp = Hparams{51866, 1500, 1280, 20, 32, 448, 1280, 20, 4, 128, 1};  // large v3 turbo
    EXPECT_EQ(alignment_heads(m), (std::vector<std::pair<int, int>>{{2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14}}));
    m.hp = Hparams{51865, 1500, 512, 8, 6, 448, 512, 8, 5, 80, 1};  // no official shape: layers 2..4
    const auto heads = alignment_heads(m);
    // With 5 decoder layers the last half starts at layer 5 / 2 = 2, so layers 2, 3 and 4 with 8
    // heads each give 24 pairs.
    ASSERT_EQ(heads.size(), 24u);
    EXPECT_EQ(heads.front(), std::make_pair(2, 0));
    EXPECT_EQ(heads.back(), std::make_pair(4, 7));
}

TEST(WhisperWords, TimeWarpingInputAndTokenProbabilitiesOfEveryWindow) {
    const Model& m = fx().model;
    const auto heads = alignment_heads(m);
    for (std::size_t k = 0; k < fx().windows().size(); ++k) {
        SCOPED_TRACE("window " + std::to_string(k));
        const auto& w = fx().windows()[k];
        Decoder dec = window_decoder(w["seek"].get<int>(), w["num_frames"].get<int>());
        // The tokens come from the recorded window and not from a decoding run, so a difference in
        // the matrix cannot be caused by different text.
        const AlignmentMatrix a = alignment_matrix(m, dec, w["sot_sequence"].get<std::vector<int>>(),
                                                   w["text_tokens"].get<std::vector<int>>(),
                                                   w["num_frames"].get<int>(), heads);
        const auto shape = w["matrix"]["shape"];
        ASSERT_EQ(a.rows, shape[0].get<int>());
        ASSERT_EQ(a.cols, shape[1].get<int>());
        const std::vector<float> want = test::read_f32(words_dir() / w["matrix"]["file"].get<std::string>());
        // The sizes must agree before the loop, which indexes both arrays by the length of the
        // recorded one.
        ASSERT_EQ(a.data.size(), want.size());
        float worst = 0.0f;
        // The largest difference is kept and checked once, which gives one failure for a window
        // instead of one for every differing cell.
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(a.data[i] - want[i]));
        EXPECT_LE(worst, 1e-4f);

        const auto probs = w["token_probs"].get<std::vector<double>>();
        ASSERT_EQ(a.token_probs.size(), probs.size());
        for (std::size_t i = 0; i < probs.size(); ++i) EXPECT_NEAR(a.token_probs[i], probs[i], 1e-3) << "token " << i;
    }
}

// The path is computed from the recorded matrix, not from the one alignment_matrix makes, so a
// failure here points at dtw_path alone.
TEST(WhisperWords, TimeWarpingPathOfEveryWindow) {
    for (std::size_t k = 0; k < fx().windows().size(); ++k) {
        SCOPED_TRACE("window " + std::to_string(k));
        const auto& w = fx().windows()[k];
        const int rows = w["matrix"]["shape"][0].get<int>(), cols = w["matrix"]["shape"][1].get<int>();
        const std::vector<float> mat = test::read_f32(words_dir() / w["matrix"]["file"].get<std::string>());
        std::vector<double> cost(mat.size());
        // The sign is turned because the path looks for the lowest cost: the strongest cells of
        // the matrix become the cheapest ones.
        for (std::size_t i = 0; i < mat.size(); ++i) cost[i] = -static_cast<double>(mat[i]);
        const auto [text_idx, time_idx] = dtw_path(cost, rows, cols);
        EXPECT_EQ(text_idx, w["dtw_path"]["text_indices"].get<std::vector<int>>());
        ASSERT_EQ(time_idx.size(), text_idx.size());
        // Whatever the path does between, it has to cover the window from the first time column to
        // the last.
        EXPECT_EQ(time_idx.front(), 0);
        EXPECT_EQ(time_idx.back(), cols - 1);
        std::vector<double> jumps;
        // A row's jump time is the column where the path first enters it, at 50 columns per
        // second. Text indices 0 0 1 2 2 with time indices 0 1 2 3 4 give jumps at 0, 0.04 and
        // 0.06 seconds.
        for (std::size_t p = 0; p < text_idx.size(); ++p)
            if (p == 0 || text_idx[p] != text_idx[p - 1]) jumps.push_back(time_idx[p] / 50.0);
        const auto want = w["jump_times"].get<std::vector<double>>();
        ASSERT_EQ(jumps.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(jumps[i], want[i], 1e-9) << "row " << i;
    }
}

TEST(WhisperWords, SplitIntoWordsOfEveryWindow) {
    const Model& m = fx().model;
    const std::string language = fx().expected["language"].get<std::string>();
    for (std::size_t k = 0; k < fx().windows().size(); ++k) {
        SCOPED_TRACE("window " + std::to_string(k));
        const auto& w = fx().windows()[k];
        std::vector<int> tokens = w["text_tokens"].get<std::vector<int>>();
        // The end token closes the list because the split is recorded with it; it comes out as a
        // word of its own, as the hand-made case in the next test shows.
        tokens.push_back(special_tokens(m.hp.n_vocab).eot);
        const auto [words, word_tokens] = split_to_word_tokens(m, tokens, language);
        EXPECT_EQ(words, w["split_words"].get<std::vector<std::string>>());
        EXPECT_EQ(word_tokens, w["split_word_tokens"].get<std::vector<std::vector<int>>>());
    }
}

TEST(WhisperWords, SplitKeepsBrokenCharactersTogetherAndPunctuationApart) {
    const Model& m = fx().model;
    const int eot = special_tokens(m.hp.n_vocab).eot;
    // Find, in the vocabulary, " a", "b" (no space), "." and a token that ends
    // inside a multi-byte character: the first one whose bytes are not whole UTF-8.
    auto id_of = [&](const std::string& bytes) { return m.vocab.find(bytes); };
    // The bytes c3 and a9 together are the UTF-8 form of "é", so `lead` and `tail` are each half a
    // character and mean nothing when decoded alone.
    const int a = id_of(" a"), b = id_of("b"), dot = id_of("."), lead = id_of("\xc3"), tail = id_of("\xa9");
    ASSERT_TRUE(a >= 0 && b >= 0 && dot >= 0 && lead >= 0 && tail >= 0);
    // " a" opens a word by its space, "b" has none and joins it, and "." stands apart. The second
    // " a" opens another word, which the two halves of "é" join as one character.
    const auto [words, tokens] = split_to_word_tokens(m, {a, b, dot, a, lead, tail, eot}, "pt");
    EXPECT_EQ(words, (std::vector<std::string>{" ab", ".", " a\xc3\xa9", "<|endoftext|>"}));
    EXPECT_EQ(tokens, (std::vector<std::vector<int>>{{a, b}, {dot}, {a, lead, tail}, {eot}}));
    // Languages written without spaces: every whole character is a word.
    const auto [cjk, cjk_tokens] = split_to_word_tokens(m, {a, b, lead, tail, eot}, "ja");
    // "b" is now a word although no space precedes it, while the two halves of "é" still have to
    // stay together.
    EXPECT_EQ(cjk, (std::vector<std::string>{" a", "b", "\xc3\xa9", "<|endoftext|>"}));
}

TEST(WhisperWords, RoundsToTwoDecimalsHalvesToEven) {
    // 0.125 and 0.375 are exact in binary, so these are real ties: 12.5 hundredths go to the even
    // 12 and 37.5 to the even 38.
    EXPECT_EQ(round2(0.125), 0.12);
    EXPECT_EQ(round2(0.375), 0.38);
    // Multiplying by 100 first would not pass: the product rounds to exactly 267.5, and the tie
    // would then go to 2.68. The rounding has to respect the exact binary value.
    EXPECT_EQ(round2(2.675), 2.67);  // 2.67499999... in binary
    EXPECT_EQ(round2(30.380000000000003), 30.38);
    // This is no tie: the double nearest to 0.005 lies slightly above it, so the value rounds away
    // from zero.
    EXPECT_EQ(round2(-0.005), -0.01);
}

// The body is a function of its own so that it can run once per vector path. A failed ASSERT
// leaves only this function, and the caller's loop goes on to the next path.
void word_mode_transcription() {
    const Model& m = fx().model;
    TranscribeOptions opt;
    // A single temperature of zero leaves no random sampling and no higher temperature to fall
    // back to, so the result can be compared exactly.
    opt.temperatures = {0.0};
    opt.word_timestamps = true;
    std::vector<int> seeks;
    opt.on_window = [&](const WindowRecord& w) { seeks.push_back(w.seek); };
    // The raw samples are passed, not the fixture's stored spectrogram, so the work from audio to
    // words is done again on each path.
    const TranscribeResult res = transcribe_audio(m, fx().samples.data(), fx().samples.size(), opt);
    EXPECT_EQ(res.language, fx().expected["language"].get<std::string>());

    std::vector<int> want_seeks;
    for (const auto& w : fx().windows()) want_seeks.push_back(w["seek"].get<int>());
    EXPECT_EQ(seeks, want_seeks);  // the next window starts at the last word's end

    const auto& es = fx().expected["segments"];
    ASSERT_EQ(res.segments.size(), es.size());
    std::size_t n_words = 0;
    for (std::size_t i = 0; i < es.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const Segment& s = res.segments[i];
        EXPECT_EQ(s.id, es[i]["id"].get<int>());
        EXPECT_EQ(s.seek, es[i]["seek"].get<int>());
        EXPECT_NEAR(s.start, es[i]["start"].get<double>(), 1e-6);
        EXPECT_NEAR(s.end, es[i]["end"].get<double>(), 1e-6);
        EXPECT_EQ(s.text, es[i]["text"].get<std::string>());
        EXPECT_EQ(s.tokens, es[i]["tokens"].get<std::vector<int>>());
        const auto& ew = es[i]["words"];
        ASSERT_EQ(s.words.size(), ew.size());
        for (std::size_t k = 0; k < ew.size(); ++k) {
            SCOPED_TRACE("word " + std::to_string(k));
            EXPECT_EQ(s.words[k].word, ew[k]["word"].get<std::string>());
            EXPECT_NEAR(s.words[k].start, ew[k]["start"].get<double>(), 1e-6);
            EXPECT_NEAR(s.words[k].end, ew[k]["end"].get<double>(), 1e-6);
            EXPECT_NEAR(s.words[k].probability, ew[k]["probability"].get<double>(), 1e-3);
        }
        n_words += ew.size();
    }
    // The fixed total guards the comparison itself: expected segments with empty word lists would
    // otherwise pass without checking a single word.
    EXPECT_EQ(n_words, 42u);
}

TEST(WhisperWords, WordModeTranscriptionMatchesEveryWordOfEverySegment) {
    // On every vector path the processor has: the same words and times.
    for (SimdPath path : simd_paths()) {
        OnPath on(path);
        word_mode_transcription();
    }
}

TEST(WhisperWords, WithoutWordModeNoWordsAndTheUsualWindows) {
    TranscribeOptions opt;
    opt.temperatures = {0.0};
    const TranscribeResult res = transcribe_audio(fx().model, fx().samples.data(), fx().samples.size(), opt);
    // Without this check an empty result would pass, since the loop below would have nothing to
    // look at.
    ASSERT_FALSE(res.segments.empty());
    for (const Segment& s : res.segments) EXPECT_TRUE(s.words.empty());
}

}  // namespace
}  // namespace movelira::whisper
