// Whisper decoding: special tokens, logit filters (blank and token suppression,
// timestamp rules), greedy and sampled decoding of one window, and the seek loop
// that turns a whole recording into segments.
#pragma once
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "speech/whisper_model.hpp"
#include "speech/whisper_net.hpp"
#include "speech/whisper_timing.hpp"
#include "speech/whisper_tokens.hpp"

namespace movelira::whisper {

// The timestamp rules on one row of logits, given the tokens sampled so far in
// this window. max_initial_timestamp_index: latest allowed first timestamp (50 = 1.0 s).
void apply_timestamp_rules(float* logits, const SpecialTokens& st, const int* sampled, int n_sampled,
                           int max_initial_timestamp_index = 50);

// The raw bytes of tokens below end of text; special tokens below the first
// timestamp as their "<|name|>" text when `with_specials`.
std::string token_bytes(const Model& m, const std::vector<int>& tokens, bool with_specials = false);

// The text without leading and trailing white space (ASCII and Unicode separators alike).
std::string strip_text(const std::string& s);

// Text bytes / zlib-compressed bytes.
double compression_ratio(const std::string& text);

struct LanguageGuess {
    int token = 0;
    std::string code;
    std::vector<std::pair<std::string, double>> probs;  // every language, most likely first
};
// Language of the audio set on the decoder.
LanguageGuess detect_language(const Model& m, Decoder& dec);

struct DecodeResult {
    std::vector<int> tokens;  // sampled tokens without the final end of text
    std::string text;         // decoded, stripped
    double sum_logprob = 0.0;
    double avg_logprob = 0.0;
    double no_speech_prob = 0.0;
    double temperature = 0.0;
    double compression_ratio = 0.0;
};

// Decodes the window whose audio is set on the decoder from `initial_tokens`
// (the prompt). Temperature 0: greedy; above 0: best of `best_of` samples.
DecodeResult decode_window(const Model& m, Decoder& dec, const std::vector<int>& initial_tokens,
                           double temperature, int best_of, std::mt19937_64& rng);

struct Segment {
    int id = 0;
    int seek = 0;
    double start = 0.0, end = 0.0;
    std::string text;  // as decoded (not stripped); empty for a blank or instantaneous segment
    std::vector<int> tokens;
    double avg_logprob = 0.0, no_speech_prob = 0.0, compression_ratio = 0.0, temperature = 0.0;
    std::vector<WordTime> words;  // with TranscribeOptions::word_timestamps
};

struct WindowRecord {
    int seek = 0;
    int segment_size = 0;
    std::vector<int> initial_tokens;
    DecodeResult result;
    bool skipped = false;
};

struct TranscribeOptions {
    std::vector<double> temperatures{0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
    int best_of = 5;
    double compression_ratio_threshold = 2.4;
    double logprob_threshold = -1.0;
    double no_speech_threshold = 0.6;
    bool condition_on_previous_text = true;
    // Word times in every segment (one more decoder pass per window); the next
    // window then starts at the end of the last word.
    bool word_timestamps = false;
    std::string language;  // empty: detected from the first 30 s ("en" for an English-only model)
    bool translate = false;  // English text from speech in any language (multilingual models only)
    // Words to spell as given (names, jargon): decoded as if said just before the recording.
    std::string initial_prompt;
    std::uint64_t seed = 0x5eed;
    std::function<void(double)> progress;                // fraction of the audio done
    std::function<void(const WindowRecord&)> on_window;  // every decoded window
};

struct TranscribeResult {
    std::string language;
    int language_token = 0;
    std::vector<Segment> segments;
};

// The refusals of an English-only model asked for another language or for translation.
std::string english_only_language(const std::string& language);
std::string english_only_translation();

// The whole recording (16 kHz mono samples in [-1, 1)) as segments. An
// English-only model refuses another language and translation (runtime_error).
TranscribeResult transcribe_audio(const Model& m, const float* samples, std::size_t n,
                                  const TranscribeOptions& options = {});

}  // namespace movelira::whisper
