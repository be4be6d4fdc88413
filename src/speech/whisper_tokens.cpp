/*
 * Turns text into Whisper token ids and derives the ids of the special tokens from the vocabulary
 * size alone. vocabulary_kind() picks the constants of the multilingual or the English-only
 * vocabulary; special_tokens() and suppress_tokens() both build on it, so they agree for a given
 * n_vocab. encode_text() cuts its input with split_pretokens(), looks the pieces up in the model's
 * vocabulary and merges bytes by rank where a whole piece is no token. No mutable state is kept
 * between calls.
 */
#include "speech/whisper_tokens.hpp"

#include <QChar>

#include <algorithm>
#include <climits>
#include <iterator>
#include <string_view>
#include <unordered_map>

namespace movelira::whisper {
namespace {

// A vocabulary's own numbers: where its specials start, how many language
// tokens follow, and its non-speech symbols (punctuation and markup that the
// canonical tokenizer lists, in that vocabulary's ids).
struct VocabularyKind {
    int eot;
    int n_langs;
    bool multilingual;
    // Points into one of the constant arrays below: copies of the struct share it and nothing has
    // to be freed.
    const int* non_speech;
    std::size_t non_speech_count;
};

// Identical in both multilingual vocabularies.
const int kMultilingualNonSpeech[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,
    918,   922,   931,   1350,  1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,
    4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
    15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650,
    32302, 32470, 36865, 42863, 47425, 49870, 50254};

// The English-only (byte-pair vocabulary of 50256 tokens) ids of the same symbols.
const int kEnglishNonSpeech[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,
    60,    61,    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,
    930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,
    3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709,
    11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007,
    30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282, 49146};

VocabularyKind vocabulary_kind(int n_vocab) {
    if (n_vocab < 51865)  // English-only: 99 language ids are still reserved after start of transcript
        return {50256, n_vocab - 51765, false, kEnglishNonSpeech, std::size(kEnglishNonSpeech)};
    // Both branches leave 1501 ids from timestamp_begin up. The extra 1 makes up for end of text
    // being one id higher here: 51865 gives 99 languages and 51866 gives 100, while 51864 gives 99
    // in the branch above.
    return {50257, n_vocab - 51765 - 1, true, kMultilingualNonSpeech, std::size(kMultilingualNonSpeech)};
}

// Decodes the code point at s[i]; `len` gets its byte length (1 for a stray byte).
char32_t code_point(const std::string& s, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The bounds test comes first, so a sequence cut off by the end of the string is taken as
    // stray bytes instead of being read past. `bits` has no such test and may be called only after
    // cont() accepted the same byte.
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    };
    auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3f); };
    if (c < 0x80) {
        len = 1;
        return c;
    }
    if ((c & 0xe0) == 0xc0 && cont(1)) {
        len = 2;
        // Bytes c3 a9 give (0x03 << 6) | 0x29 = 0xe9.
        return (static_cast<char32_t>(c & 0x1f) << 6) | bits(1);
    }
    if ((c & 0xf0) == 0xe0 && cont(1) && cont(2)) {
        len = 3;
        return (static_cast<char32_t>(c & 0x0f) << 12) | (bits(1) << 6) | bits(2);
    }
    if ((c & 0xf8) == 0xf0 && cont(1) && cont(2) && cont(3)) {
        len = 4;
        return (static_cast<char32_t>(c & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    }
    len = 1;
    // The replacement character only serves to classify the bad byte, as Kind::other. Pieces are
    // cut from the string by byte offset, so the encoder still sees the original byte.
    return 0xfffd;
}

enum class Kind { letter, number, space, other };

// The tests cover all of Unicode, not just ASCII. A combining mark is neither letter nor number,
// so it ends a run of letters.
Kind kind_of(char32_t c) {
    if (QChar::isLetter(c)) return Kind::letter;
    if (QChar::isNumber(c)) return Kind::number;
    if (QChar::isSpace(c)) return Kind::space;
    return Kind::other;
}

}  // namespace

SpecialTokens special_tokens(int n_vocab) {
    const VocabularyKind k = vocabulary_kind(n_vocab);
    SpecialTokens st;
    st.n_vocab = n_vocab;
    st.multilingual = k.multilingual;
    st.eot = k.eot;
    // From here the ids follow each other without gaps, so one more language shifts everything
    // from translate up. With 51865 tokens the languages are 50259 to 50357, translate is 50358
    // and timestamp_begin 50364; with 51866 the last two become 50359 and 50365.
    st.sot = k.eot + 1;
    st.lang_begin = st.sot + 1;
    st.n_langs = k.n_langs;  // 99 or 100
    st.translate = st.lang_begin + st.n_langs;
    st.transcribe = st.translate + 1;
    st.sot_lm = st.translate + 2;
    st.sot_prev = st.translate + 3;
    st.no_speech = st.translate + 4;
    st.no_timestamps = st.translate + 5;
    st.timestamp_begin = st.translate + 6;
    return st;
}

const std::vector<std::string>& language_codes() {
    // The position in the list is the offset from lang_begin, so reordering it would rename
    // tokens: "pt" at index 8 is 50267 in the multilingual vocabularies. "yue" has to stay last,
    // as a vocabulary with 99 languages stops at "su".
    static const std::vector<std::string> codes = {
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
    return codes;
}

std::vector<int> suppress_tokens(const SpecialTokens& st) {
    const VocabularyKind k = vocabulary_kind(st.n_vocab);
    std::vector<int> out(k.non_speech, k.non_speech + k.non_speech_count);
    out.insert(out.end(), {st.transcribe, st.translate, st.sot, st.sot_prev, st.sot_lm, st.no_speech});
    // std::unique drops only adjacent duplicates, hence the sort before it.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<int> blank_tokens(const SpecialTokens& st) { return {220, st.eot}; }

std::string special_name(const SpecialTokens& st, int id) {
    if (id == st.eot) return "<|endoftext|>";
    if (id == st.sot) return "<|startoftranscript|>";
    // The meaning of an id depends on the vocabulary: 50358 is "yue" with 51866 tokens but
    // translate with 51865.
    if (id >= st.lang_begin && id < st.lang_begin + st.n_langs) return "<|" + language_codes()[id - st.lang_begin] + "|>";
    if (id == st.translate) return "<|translate|>";
    if (id == st.transcribe) return "<|transcribe|>";
    if (id == st.sot_lm) return "<|startoflm|>";
    if (id == st.sot_prev) return "<|startofprev|>";
    if (id == st.no_speech) return "<|nospeech|>";
    if (id == st.no_timestamps) return "<|notimestamps|>";
    return "";
}

std::vector<std::string> split_pretokens(const std::string& s) {
    // The code points with their byte offsets and kinds.
    std::vector<std::size_t> at;
    std::vector<Kind> kind;
    std::vector<char32_t> cp;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        const char32_t c = code_point(s, i, len);
        at.push_back(i);
        cp.push_back(c);
        kind.push_back(kind_of(c));
        i += len;
    }
    const std::size_t n = cp.size();
    // A closing offset, so that at[end] is valid when a piece runs to the end of the text.
    at.push_back(s.size());
    std::vector<std::string> out;
    std::size_t i = 0;
    auto run = [&](std::size_t from, auto pred) {
        std::size_t j = from;
        while (j < n && pred(j)) ++j;
        return j;
    };
    while (i < n) {
        std::size_t end = i;
        // Contractions: 's 't 're 've 'm 'll 'd
        if (cp[i] == U'\'') {
            static const char* const kTails[] = {"s", "t", "re", "ve", "m", "ll", "d"};
            for (const char* t : kTails) {
                const std::string_view tail(t);
                if (s.compare(at[i] + 1, tail.size(), tail) == 0) {
                    // The tails are ASCII, so their byte length is also their number of code
                    // points.
                    end = i + 1 + tail.size();
                    break;
                }
            }
        }
        // An optional space, then a run of letters, of digits, or of other symbols.
        if (end == i) {
            // Only U+0020 can lead a run. If another white space character follows it, none of the
            // runs below match and the white space rule takes over.
            const std::size_t b = cp[i] == U' ' && i + 1 < n ? i + 1 : i;
            for (Kind k : {Kind::letter, Kind::number}) {
                if (end == i && kind[b] == k) end = run(b, [&](std::size_t j) { return kind[j] == k; });
            }
            if (end == i && kind[b] == Kind::other) end = run(b, [&](std::size_t j) { return kind[j] == Kind::other; });
        }
        // White space: a run not followed by something else, else a run less
        // its last character, else the single character.
        if (end == i && kind[i] == Kind::space) {
            const std::size_t j = run(i, [&](std::size_t k) { return kind[k] == Kind::space; });
            // Leaving the last character lets a space join the next word: "a  b" with two spaces
            // gives "a", " " and " b".
            end = (j == n || j - i == 1) ? j : j - 1;
        }
        if (end == i) end = i + 1;
        out.push_back(s.substr(at[i], at[end] - at[i]));
        i = end;
    }
    return out;
}

std::vector<int> encode_text(const Model& m, const std::string& utf8) {
    const SpecialTokens st = special_tokens(m.hp.n_vocab);
    std::unordered_map<std::string_view, int> rank;
    // Stopping at end of text keeps the special tokens out of the table, so a text containing
    // "<|endoftext|>" is encoded as ordinary characters.
    const std::size_t ranked = std::min<std::size_t>(m.vocab.size(), static_cast<std::size_t>(st.eot));
    rank.reserve(ranked);
    // The keys are views that own no text, so the vocabulary must stay unchanged while the table
    // is in use. emplace keeps the first entry, so a repeated string gets its lowest id.
    for (std::size_t i = 0; i < ranked; ++i) rank.emplace(m.vocab[i], static_cast<int>(i));
    auto rank_of = [&](std::string_view b) {
        const auto it = rank.find(b);
        return it == rank.end() ? INT_MAX : it->second;
    };
    std::vector<int> out;
    for (const std::string& piece : split_pretokens(utf8)) {
        // A piece that is a token as a whole skips the merging.
        if (const int r = rank_of(piece); r != INT_MAX) {
            out.push_back(r);
            continue;
        }
        // Part boundaries; join the pair of lowest rank (the leftmost of equals) until none joins.
        std::vector<std::size_t> cut(piece.size() + 1);
        for (std::size_t k = 0; k <= piece.size(); ++k) cut[k] = k;
        const std::string_view view(piece);
        for (;;) {
            int best = INT_MAX;
            std::size_t where = 0;
            // Part k lies between cut[k] and cut[k + 1], so a pair spans cut[k] to cut[k + 2].
            // With a single part left, cut has two entries, the loop does not run and best stays
            // INT_MAX.
            for (std::size_t k = 0; k + 2 < cut.size(); ++k) {
                const int r = rank_of(view.substr(cut[k], cut[k + 2] - cut[k]));
                if (r < best) {
                    best = r;
                    where = k;
                }
            }
            if (best == INT_MAX) break;
            // Removing the middle boundary joins the pair: with cuts 0 1 2 3 4 and where = 1, cuts
            // 0 1 3 4 remain and bytes 1 and 2 form one part. Each round removes one boundary, so
            // the loop ends.
            cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(where) + 1);
        }
        // A part longer than one byte exists only because its lookup succeeded, so only single
        // bytes can fail here.
        for (std::size_t k = 0; k + 1 < cut.size(); ++k) {
            const int r = rank_of(view.substr(cut[k], cut[k + 1] - cut[k]));
            if (r != INT_MAX) out.push_back(r);  // a byte missing from a damaged vocabulary is left out
        }
    }
    return out;
}

}  // namespace movelira::whisper
