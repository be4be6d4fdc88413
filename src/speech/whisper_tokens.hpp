// The two Whisper vocabularies (multilingual, and the English-only one of the
// ".en" models): their special token ids, non-speech symbols and languages,
// and the byte-pair encoding of a text into tokens.
#pragma once
#include <string>
#include <vector>

#include "speech/whisper_model.hpp"

namespace movelira::whisper {

struct SpecialTokens {
    int n_vocab = 0;
    bool multilingual = true;  // false: the English-only vocabulary (no language token in a prompt)
    int eot = 0, sot = 0, lang_begin = 0, n_langs = 0;
    int translate = 0, transcribe = 0, sot_lm = 0, sot_prev = 0, no_speech = 0, no_timestamps = 0;
    int timestamp_begin = 0;
};

// Ids of the vocabulary of a model with n_vocab tokens: 51864 English-only,
// 51865 multilingual with 99 languages, 51866 with 100.
SpecialTokens special_tokens(int n_vocab);

// Language codes in the canonical order ("en", "zh", "de", ...), 100 of them.
const std::vector<std::string>& language_codes();

// Tokens removed before every step (the vocabulary's non-speech symbols and the
// special tokens other than end of text, the languages, no-timestamps and timestamps), sorted.
std::vector<int> suppress_tokens(const SpecialTokens& st);
// Tokens removed at the first sampled step only: the space and end of text.
std::vector<int> blank_tokens(const SpecialTokens& st);

// "<|endoftext|>", "<|pt|>", ... for a special token below the first timestamp; empty otherwise.
std::string special_name(const SpecialTokens& st, int id);

// The pieces the byte-pair encoding works on, one at a time: contractions, a
// run of letters, of digits or of other symbols (each with one leading space),
// and runs of white space.
std::vector<std::string> split_pretokens(const std::string& utf8);

// The tokens of a text (UTF-8) in the model's vocabulary: each piece is split
// into bytes and the adjacent pair whose joined bytes have the lowest token id
// is joined first, until no joined pair is a token.
std::vector<int> encode_text(const Model& m, const std::string& utf8);

}  // namespace movelira::whisper
