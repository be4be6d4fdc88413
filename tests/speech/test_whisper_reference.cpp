// The engine against the known answers of tests/data/whisper-reference: log-mel,
// encoder output, language, first-step logits, every window's tokens and the segments.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>

#include "media/text.hpp"
#include "speech/whisper_decode.hpp"
#include "speech/whisper_mel.hpp"
#include "speech/whisper_net.hpp"
#include "speech/simd_paths.hpp"
#include "support/fixtures.hpp"

namespace movelira::whisper {
namespace {

namespace fs = std::filesystem;

fs::path ref_dir() { return test::data_dir() / "whisper-reference"; }

// Turns the raw bytes into floats in [-1, 1): -32768 becomes -1.0, 16384 becomes 0.5 and 32767
// lands just below 1. The count is the byte length halved, so an odd trailing byte would be
// dropped.
std::vector<float> speech_samples() {
    const std::string b = test::read_file(ref_dir() / "speech.s16le");
    std::vector<float> s(b.size() / 2);
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::int16_t v;
        // Copying the two bytes avoids reading a char buffer through an int16_t pointer, which
        // would break the alignment and aliasing rules. The value takes the host's byte order.
        std::memcpy(&v, b.data() + 2 * i, 2);
        s[i] = static_cast<float>(v) / 32768.0f;
    }
    return s;
}

// Loaded once for the whole suite: the fixture model, the samples, the answers.
struct Fixture {
    Model model;
    std::vector<float> samples;
    nlohmann::json expected;
    Fixture()
        : model(load_model(ref_dir() / "ggml-random-small.bin")),
          samples(speech_samples()),
          expected(nlohmann::json::parse(test::read_file(ref_dir() / "expected.json"))) {}
};

// Built on the first call, not at program start, so a file that fails to load throws inside the
// test that asked for it. Tests share the object and get it const, so none can change what the
// next one sees.
const Fixture& fx() {
    static const Fixture f;
    return f;
}

// Looks at the common length only and gives 0 for empty input, so callers must assert equal sizes
// first or a short result would pass.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    float m = 0.0f;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

TEST(WhisperReference, ModelHeader) {
    const Hparams& hp = fx().model.hp;
    EXPECT_EQ(hp.n_vocab, 51865);
    EXPECT_EQ(hp.n_audio_ctx, 1500);
    EXPECT_EQ(hp.n_audio_state, 64);
    EXPECT_EQ(hp.n_audio_head, 4);
    EXPECT_EQ(hp.n_audio_layer, 2);
    EXPECT_EQ(hp.n_text_ctx, 448);
    EXPECT_EQ(hp.n_mels, 80);
    EXPECT_EQ(fx().model.vocab.size(), 50257u);
    // Ties the audio to the answers: the later window and segment checks mean something only if
    // both come from the same number of samples.
    EXPECT_EQ(fx().samples.size(), fx().expected["audio"]["samples"].get<std::size_t>());
}

TEST(WhisperReference, MelWindow0) {
    const Model& m = fx().model;
    const Mel mel = log_mel_spectrogram(fx().samples.data(), fx().samples.size(), m.mel_filters.data(), m.hp.n_mels);
    EXPECT_EQ(mel.n_frames, fx().expected["mel_window0"]["total_frames_with_padding"].get<int>());
    const std::vector<float> got = mel_window(mel, 0, kWindowFrames);
    const std::vector<float> want = test::read_f32(ref_dir() / "mel_window0.f32");
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LE(max_abs_diff(got, want), 1e-4f);
}

// A plain function, so that a failed ASSERT returns from here only and the caller's loop still
// goes on to the next vector path.
void encoder_and_first_step() {
    const Model& m = fx().model;
    // The encoder gets the stored mel rather than a computed one, so a mel error cannot show up
    // here as an encoder error.
    const std::vector<float> mel = test::read_f32(ref_dir() / "mel_window0.f32");
    const std::vector<float> enc = encode(m, mel.data());
    const std::vector<float> want = test::read_f32(ref_dir() / "encoder_window0.f32");
    ASSERT_EQ(enc.size(), want.size());
    EXPECT_LE(max_abs_diff(enc, want), 1e-3f);

    // Language from the start-of-transcript logits.
    Decoder dec(m);
    // The audio has to be set before language detection and before the prompt, since both decode
    // against this encoder output.
    dec.set_audio(enc.data());
    const LanguageGuess g = detect_language(m, dec);
    const auto& lang = fx().expected["language"];
    EXPECT_EQ(g.code, lang["code"].get<std::string>());
    EXPECT_EQ(g.token, lang["token"].get<int>());
    // Compared by position, so the ranking of the three languages is checked along with their
    // probabilities.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g.probs[i].first, lang["top3"][i][0].get<std::string>());
        EXPECT_NEAR(g.probs[i].second, lang["top3"][i][1].get<double>(), 1e-4);
    }

    // First-step logits of the window-0 prompt.
    const auto& fs_ = fx().expected["first_step"];
    const std::vector<int> prompt = fs_["prompt"].get<std::vector<int>>();
    // The same decoder has just served language detection, so it starts over before the prompt.
    // The audio is not set again: the expected logits rely on it outlasting the reset.
    dec.reset(1);
    std::vector<float> logits;
    // Asks for the last prompt position only, for example index 2 of a three-token prompt, so
    // logits holds a single row of n_vocab values.
    dec.forward(prompt.data(), static_cast<int>(prompt.size()), {static_cast<int>(prompt.size()) - 1}, logits);
    ASSERT_EQ(logits.size(), static_cast<std::size_t>(m.hp.n_vocab));
    std::vector<int> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    // Sorts token ids by falling logit, but only far enough to put the ten best in front; the rest
    // stay in no particular order.
    std::partial_sort(order.begin(), order.begin() + 10, order.end(),
                      [&](int a, int b) { return logits[a] > logits[b]; });
    const auto ids = fs_["top10_ids"].get<std::vector<int>>();
    const auto vals = fs_["top10_logits"].get<std::vector<double>>();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_NEAR(logits[ids[i]], vals[i], 1e-3) << "token " << ids[i];
    }
    // The ranking must match exactly, while the values above may differ by 1e-3.
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 10), ids);
}

TEST(WhisperReference, EncoderWindow0AndFirstStep) {
    // On every vector path the processor has.
    for (SimdPath path : simd_paths()) {
        // Must be a named object: a temporary would be destroyed before the call on the next line.
        OnPath on(path);
        encoder_and_first_step();
    }
}

TEST(WhisperReference, SuppressedTokens) {
    const SpecialTokens st = special_tokens(51865);
    EXPECT_EQ(suppress_tokens(st), fx().expected["transcribe"]["suppress_tokens"].get<std::vector<int>>());
    EXPECT_EQ(blank_tokens(st), fx().expected["transcribe"]["blank_tokens"].get<std::vector<int>>());
}

void windows_and_segments() {
    const Model& m = fx().model;
    const auto& tr = fx().expected["transcribe"];
    TranscribeOptions opt;
    // With 0.0 as the only temperature there is no higher one to retry a window with, which keeps
    // the tokens repeatable.
    opt.temperatures = {0.0};
    std::vector<WindowRecord> windows;
    // Keeps a copy of each record in call order, so that the windows can be compared by index
    // after the transcription returns.
    opt.on_window = [&](const WindowRecord& w) { windows.push_back(w); };
    const TranscribeResult res = transcribe_audio(m, fx().samples.data(), fx().samples.size(), opt);

    EXPECT_EQ(res.language, tr["language"].get<std::string>());
    const auto& ew = tr["windows"];
    // The loop indexes both lists by the same i, so a differing count has to stop the test here.
    ASSERT_EQ(windows.size(), ew.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE("window " + std::to_string(i));
        EXPECT_EQ(windows[i].initial_tokens, ew[i]["initial_tokens"].get<std::vector<int>>());
        EXPECT_EQ(windows[i].result.tokens, ew[i]["sampled_tokens"].get<std::vector<int>>());
        EXPECT_NEAR(windows[i].result.avg_logprob, ew[i]["avg_logprob"].get<double>(), 1e-4);
        EXPECT_NEAR(windows[i].result.no_speech_prob, ew[i]["no_speech_prob"].get<double>(), 1e-6);
        EXPECT_EQ(windows[i].result.text, ew[i]["text"].get<std::string>());
    }
    const auto& es = tr["segments"];
    ASSERT_EQ(res.segments.size(), es.size());
    for (std::size_t i = 0; i < res.segments.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const Segment& s = res.segments[i];
        EXPECT_EQ(s.id, es[i]["id"].get<int>());
        EXPECT_EQ(s.seek, es[i]["seek"].get<int>());
        // Times are compared as exact doubles, unlike the probabilities above, so even a rounding
        // change in how they are computed fails the test.
        EXPECT_EQ(s.start, es[i]["start"].get<double>());
        EXPECT_EQ(s.end, es[i]["end"].get<double>());
        EXPECT_EQ(s.text, es[i]["text"].get<std::string>());
        EXPECT_EQ(s.tokens, es[i]["tokens"].get<std::vector<int>>());
        EXPECT_NEAR(s.compression_ratio, es[i]["compression_ratio"].get<double>(), 1e-12);
    }
}

TEST(WhisperReference, WindowsAndSegments) {
    // On every vector path the processor has: the same tokens, times and texts.
    for (SimdPath path : simd_paths()) {
        OnPath on(path);
        windows_and_segments();
    }
}

}  // namespace
}  // namespace movelira::whisper
