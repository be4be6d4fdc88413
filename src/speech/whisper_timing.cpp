/*
 * Finds when each word of already decoded segments is spoken. alignment_matrix feeds the text
 * through the decoder once more and turns the cross-attention scores of chosen heads into a token
 * by time matrix; dtw_path finds the cheapest monotonic path through it, and find_alignment reads
 * word times off that path. add_word_timestamps drives this, then trims overlong words, joins
 * punctuation and shares the words out among the segments. The decoder must already hold the
 * window's audio, and whatever text it had cached is dropped.
 */
#include "speech/whisper_timing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "media/text.hpp"
#include "speech/whisper_decode.hpp"
#include "speech/whisper_kernels.hpp"
#include "speech/whisper_mel.hpp"

namespace movelira::whisper {

// Marks that are joined to the word after them, and below those joined to the word before. Both
// are searched as substrings, so a run that stands here in the same order, such as "([", matches
// too.
const char* const PREPEND_PUNCTUATIONS = "\"'\u201c\u00bf([{-";
const char* const APPEND_PUNCTUATIONS = "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";

namespace {

constexpr int kMedianWidth = 7;
// Position 75 is therefore 1.5 s into the window, and no time is finer than 0.02 s before the
// adjustments.
constexpr double kPositionsPerSecond = 50.0;  // audio positions of the encoder output
constexpr const char* kAsciiPunctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
constexpr const char* kSentenceEnds = ".\u3002!\uff01?\uff1f";

// "needle in haystack" as the reference tokenizer asks it: a substring test, so
// the empty text counts as found.
bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

bool starts_with_space(const std::string& s) { return !s.empty() && s.front() == ' '; }
bool ends_with_space(const std::string& s) { return !s.empty() && s.back() == ' '; }

// Code points of valid UTF-8 (what utf8_with_replacement returns).
std::u32string code_points(const std::string& s) {
    // The lead byte gives the length and its low bits the start of the value; each further byte
    // adds six bits. C3 A9 gives 3, then 3 * 64 + 41 = 233.
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        int len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        // A sequence cut off by the end of the string is taken one byte at a time, so nothing is
        // read past the end.
        if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// The tokens are decoded together, not one by one, because the bytes of one character may be
// spread over several tokens.
std::string decode_tokens(const Model& m, const std::vector<int>& tokens) {
    return utf8_with_replacement(token_bytes(m, tokens, true));
}

// Collects tokens until they decode to whole characters, so that no piece ends inside one. Returns
// the pieces' texts and, in parallel, their token ids.
std::pair<std::vector<std::string>, std::vector<std::vector<int>>> split_on_unicode(const Model& m,
                                                                                     const std::vector<int>& tokens) {
    constexpr char32_t kReplacement = 0xfffd;
    // The whole text tells a character that is merely unfinished from bytes that stay invalid
    // however many tokens follow.
    const std::u32string full = code_points(decode_tokens(m, tokens));
    std::vector<std::string> words;
    std::vector<std::vector<int>> word_tokens;
    std::vector<int> current;
    // Counted in code points, not bytes, so it indexes full directly.
    std::size_t offset = 0;
    for (int t : tokens) {
        current.push_back(t);
        const std::string decoded = decode_tokens(m, current);
        const std::u32string cps = code_points(decoded);
        const std::size_t at = cps.find(kReplacement);
        // A piece ends where it decodes to whole characters, or where its
        // replacement character is one of the whole text's too.
        if (at == std::u32string::npos || (offset + at < full.size() && full[offset + at] == kReplacement)) {
            // With a three-byte character split over two tokens, the first alone decodes to a
            // replacement character while full has the real one there, so nothing is pushed; the
            // second completes the piece.
            words.push_back(decoded);
            word_tokens.push_back(std::move(current));
            current.clear();
            offset += cps.size();
        }
    }
    return {std::move(words), std::move(word_tokens)};
}

// Median of width 7 along a row, the ends mirrored (reflect padding of 3); rows
// of 3 values or fewer are left as they are. The seven neighbours of every
// position go through a sorting network column-wise, which vectorises.
void median_filter_row(const float* in, float* out, int n, std::vector<float>& work) {
    constexpr int half = kMedianWidth / 2;
    // Mirroring reads in[1] .. in[3], so at least four values are needed.
    if (n <= half) {
        std::copy(in, in + n, out);
        return;
    }
    const std::size_t N = static_cast<std::size_t>(n);
    // Seven rows of N values for the network, followed by the padded input of N + 6.
    work.resize((kMedianWidth + 1) * N + 2 * half);
    float* pad = work.data() + kMedianWidth * N;
    std::copy(in, in + n, pad + half);
    for (int k = 1; k <= half; ++k) {
        // The end value itself is not repeated: 1 2 3 4 5 becomes 4 3 2 1 2 3 4 5 4 3 2.
        pad[half - k] = in[k];
        pad[half + n - 1 + k] = in[n - 1 - k];
    }
    float* v[kMedianWidth];
    for (int k = 0; k < kMedianWidth; ++k) {
        // Row k is the padded input shifted by k, so column c of the seven rows holds the window
        // centred on position c.
        v[k] = work.data() + static_cast<std::size_t>(k) * N;
        std::copy(pad + k, pad + k + n, v[k]);
    }
    // Each pair leaves the smaller value in the first row and the larger in the second. The order
    // of the pairs matters; after the last one, row 3 holds the medians.
    static constexpr int kNetwork[][2] = {{0, 6}, {2, 3}, {4, 5}, {0, 2}, {1, 4}, {3, 6}, {0, 1}, {2, 5},
                                          {3, 4}, {1, 2}, {4, 6}, {2, 3}, {4, 5}, {1, 2}, {3, 4}, {5, 6}};
    for (const auto& [i, j] : kNetwork) {
        float* a = v[i];
        float* b = v[j];
        for (std::size_t c = 0; c < N; ++c) {
            // Both results are computed before either row is written, since a and b are also the
            // inputs.
            const float lo = b[c] < a[c] ? b[c] : a[c];
            const float hi = b[c] < a[c] ? a[c] : b[c];
            a[c] = lo;
            b[c] = hi;
        }
    }
    std::copy(v[half], v[half] + n, out);
}

// Takes a copy because it sorts. v must not be empty; the caller tests that. An even count
// averages the middle two: 0.2, 0.3, 0.5, 0.9 gives 0.4.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

// Returns (layer, head) pairs of the decoder whose cross-attention follows the audio. A model is
// recognised by its dimensions; one that fits no table gets every head in the upper half of its
// layers.
std::vector<std::pair<int, int>> alignment_heads(const Model& m) {
    using Heads = std::vector<std::pair<int, int>>;
    const Hparams& hp = m.hp;
    const bool multilingual = hp.n_vocab >= 51865;
    // Encoder depth is left out and tested at each call, since it can differ from decoder depth:
    // the last table has 32 encoder and 4 decoder layers.
    auto dims = [&](int state, int layers, int heads) {
        return hp.n_text_state == state && hp.n_text_layer == layers && hp.n_text_head == heads &&
               hp.n_audio_state == state && hp.n_audio_ctx == 1500 && hp.n_text_ctx == 448;
    };
    if (dims(384, 4, 6) && hp.n_audio_layer == 4)
        return multilingual ? Heads{{2, 2}, {3, 0}, {3, 2}, {3, 3}, {3, 4}, {3, 5}}
                            : Heads{{1, 0}, {2, 0}, {2, 5}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}};
    if (dims(512, 6, 8) && hp.n_audio_layer == 6)
        return multilingual ? Heads{{3, 1}, {4, 2}, {4, 3}, {4, 7}, {5, 1}, {5, 2}, {5, 4}, {5, 6}}
                            : Heads{{3, 3}, {4, 7}, {5, 1}, {5, 5}, {5, 7}};
    if (dims(768, 12, 12) && hp.n_audio_layer == 12)
        return multilingual ? Heads{{5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7}, {8, 8}, {9, 0}, {9, 7}, {9, 9}, {10, 5}}
                            : Heads{{6, 6},  {7, 0},  {7, 3},  {7, 8},  {8, 2},  {8, 5},  {8, 7},
                                    {9, 0},  {9, 4},  {9, 8},  {9, 10}, {10, 0}, {10, 1}, {10, 2},
                                    {10, 3}, {10, 6}, {10, 11}, {11, 2}, {11, 4}};
    if (dims(1024, 24, 16) && hp.n_audio_layer == 24)
        return multilingual ? Heads{{13, 15}, {15, 4}, {15, 15}, {16, 1}, {20, 0}, {23, 4}}
                            : Heads{{11, 4},  {14, 1},  {14, 12}, {14, 14}, {15, 4},  {16, 0},
                                    {16, 4},  {16, 9},  {17, 12}, {17, 14}, {18, 7},  {18, 10},
                                    {18, 15}, {20, 0},  {20, 3},  {20, 9},  {20, 14}, {21, 12}};
    if (dims(1280, 32, 20) && hp.n_audio_layer == 32 && multilingual) {
        // Vocabulary and mel size settle this case first. The remaining large models are not told
        // apart by their hyper-parameters here, so the file name decides, and a name without "v1"
        // gets the last table.
        if (hp.n_vocab == 51866 && hp.n_mels == 128)
            return {{7, 0}, {10, 17}, {12, 18}, {13, 12}, {16, 1}, {17, 14}, {19, 11}, {21, 4}, {24, 1}, {25, 6}};
        if (m.file.filename().string().find("v1") != std::string::npos)
            return {{9, 19}, {11, 2}, {11, 4}, {11, 17}, {22, 7}, {22, 11}, {22, 17}, {23, 2}, {23, 15}};
        return {{10, 12}, {13, 17}, {16, 11}, {16, 12}, {16, 13}, {17, 15}, {17, 16}, {18, 4},
                {18, 11}, {18, 19}, {19, 11}, {21, 2},  {21, 3},  {22, 3},  {22, 9},  {22, 12},
                {23, 5},  {23, 7},  {23, 13}, {25, 5},  {26, 1},  {26, 12}, {27, 15}};
    }
    if (dims(1280, 4, 20) && hp.n_audio_layer == 32 && hp.n_vocab == 51866 && hp.n_mels == 128)
        return {{2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14}};  // large v3 turbo
    Heads all;
    // Integer division: 12 layers give 6 .. 11, and 5 layers give 2 .. 4.
    for (int l = hp.n_text_layer / 2; l < hp.n_text_layer; ++l)
        for (int h = 0; h < hp.n_text_head; ++h) all.emplace_back(l, h);
    return all;
}

// The decoder is fed the start sequence, the no-timestamps token, the text and the end token, L =
// S + nt + 2 in all. The result has nt + 1 rows, the no-timestamps token first, and one column per
// audio position kept.
AlignmentMatrix alignment_matrix(const Model& m, Decoder& dec, const std::vector<int>& sot_sequence,
                                 const std::vector<int>& text_tokens, int num_frames,
                                 const std::vector<std::pair<int, int>>& heads) {
    const SpecialTokens st = special_tokens(m.hp.n_vocab);
    const int V = m.hp.n_vocab, P = m.hp.n_audio_ctx;
    const int S = static_cast<int>(sot_sequence.size()), nt = static_cast<int>(text_tokens.size());
    std::vector<int> tokens = sot_sequence;
    tokens.push_back(st.no_timestamps);
    tokens.insert(tokens.end(), text_tokens.begin(), text_tokens.end());
    tokens.push_back(st.eot);
    const int L = static_cast<int>(tokens.size());
    // Also guards the average over heads below against a division by zero.
    if (heads.empty()) throw std::invalid_argument("Whisper: nenhuma cabeça de alinhamento");

    // Logits at the positions whose next token is a text token.
    std::vector<int> positions(static_cast<std::size_t>(nt));
    // Logits at a position predict the token after it. The no-timestamps token sits at S, so its
    // row predicts text token 0, and row S + k predicts text token k.
    for (int k = 0; k < nt; ++k) positions[k] = S + k;
    std::vector<float> logits;
    // Order matters: reset makes room for a fresh pass over the same audio, the capture request
    // applies to the next forward only, and the scores are taken after it. forward throws if L
    // exceeds the text context.
    dec.reset(1);
    dec.capture_cross_scores(heads);
    dec.forward(tokens.data(), L, positions, logits);
    const std::vector<std::vector<float>> scores = dec.take_cross_scores();

    AlignmentMatrix out;
    out.token_probs.resize(static_cast<std::size_t>(nt));
    for (int k = 0; k < nt; ++k) {
        const float* row = logits.data() + static_cast<std::size_t>(k) * V;
        // Normalised over the ids below the end token only, so special and timestamp tokens take
        // no share of the probability.
        out.token_probs[k] = std::exp(static_cast<double>(row[text_tokens[k]]) - log_sum_exp(row, st.eot));
    }

    // The encoder halves the frame rate, so 2000 frames fill 1000 positions. Columns past the
    // audio are left out.
    const int F = std::clamp(num_frames / 2, 0, P);
    out.rows = nt + 1;
    out.cols = F;
    out.data.assign(static_cast<std::size_t>(out.rows) * F, 0.0f);
    // Without audio there is nothing to normalise; the caller sees cols == 0 and returns no words.
    if (F == 0) return out;
    const int H = static_cast<int>(heads.size());
    // Each task fills its own head's entry, so the tasks need no lock.
    std::vector<std::vector<float>> filtered(static_cast<std::size_t>(H));
    parallel_tasks(static_cast<std::size_t>(H), [&](std::size_t h, int) {
        // Softmax along the kept positions, then each position standardised over the tokens.
        std::vector<float> w(static_cast<std::size_t>(L) * F);
        for (int r = 0; r < L; ++r) {
            // Source rows are P wide but only the first F scores are used, so positions after the
            // audio get no weight in the softmax.
            const float* src = scores[h].data() + static_cast<std::size_t>(r) * P;
            float* dst = w.data() + static_cast<std::size_t>(r) * F;
            // Taking out the largest score before the exponential keeps it from overflowing and
            // makes the sum at least 1.
            const float mx = max_value(src, static_cast<std::size_t>(F));
            exp_shifted(src, dst, static_cast<std::size_t>(F), mx);
            double sum = 0.0;
            for (int c = 0; c < F; ++c) sum += dst[c];
            const float inv = static_cast<float>(1.0 / sum);
            for (int c = 0; c < F; ++c) dst[c] *= inv;
        }
        // Statistics run down each column over all L tokens, the start sequence and end token
        // included, although those rows are not returned.
        std::vector<double> mean(static_cast<std::size_t>(F), 0.0), var(static_cast<std::size_t>(F), 0.0);
        for (int r = 0; r < L; ++r)
            for (int c = 0; c < F; ++c) mean[c] += w[static_cast<std::size_t>(r) * F + c];
        for (int c = 0; c < F; ++c) mean[c] /= L;
        for (int r = 0; r < L; ++r)
            for (int c = 0; c < F; ++c) {
                const double d = w[static_cast<std::size_t>(r) * F + c] - mean[c];
                var[c] += d * d;
            }
        // From here on var holds the standard deviation, not the variance.
        for (int c = 0; c < F; ++c) var[c] = std::sqrt(var[c] / L);
        // Only the rows the warping reads: no-timestamps and the text tokens.
        std::vector<float>& f = filtered[h];
        f.resize(static_cast<std::size_t>(nt + 1) * F);
        std::vector<float> norm(static_cast<std::size_t>(F)), work;
        for (int r = 0; r <= nt; ++r) {
            // Row r of the result is input token S + r: r = 0 is the no-timestamps token and r =
            // nt the last text token.
            const float* src = w.data() + static_cast<std::size_t>(S + r) * F;
            for (int c = 0; c < F; ++c) norm[c] = static_cast<float>((src[c] - mean[c]) / var[c]);
            median_filter_row(norm.data(), f.data() + static_cast<std::size_t>(r) * F, F, work);
        }
    });
    // Averaged in a fixed head order after the parallel part, so the result does not depend on
    // thread timing.
    for (std::size_t i = 0; i < out.data.size(); ++i) {
        double sum = 0.0;
        for (int h = 0; h < H; ++h) sum += filtered[h][i];
        out.data[i] = static_cast<float>(sum / H);
    }
    return out;
}

// Returns the cheapest path through the N x M row-major costs x as parallel row and column indices
// in forward order. Each step moves one row, one column or both. The tables have an extra row and
// column 0, so cell (i, j) stands for x at (i - 1, j - 1).
std::pair<std::vector<int>, std::vector<int>> dtw_path(const std::vector<double>& x, int N, int M) {
    // Accumulated cost in single precision, as the reference keeps it; column-major
    // because the fill runs down each column.
    const std::size_t ld = static_cast<std::size_t>(N) + 1;
    // The infinite border with a single 0 in the corner forces every path to start at the first
    // row and column.
    std::vector<float> cost(ld * (static_cast<std::size_t>(M) + 1), std::numeric_limits<float>::infinity());
    std::vector<signed char> trace(cost.size(), -1);
    cost[0] = 0.0f;
    for (int j = 1; j <= M; ++j) {
        for (int i = 1; i <= N; ++i) {
            const float c0 = cost[(j - 1) * ld + (i - 1)];
            const float c1 = cost[j * ld + (i - 1)];
            const float c2 = cost[(j - 1) * ld + i];
            float c;
            signed char t;
            // Only a strict minimum selects the diagonal or the step down a row; every tie for the
            // smallest goes to the last branch, a step along the row. Loosening a comparison would
            // change word times.
            if (c0 < c1 && c0 < c2) {
                c = c0;
                t = 0;
            } else if (c1 < c0 && c1 < c2) {
                c = c1;
                t = 1;
            } else {
                c = c2;
                t = 2;
            }
            cost[j * ld + i] = static_cast<float>(x[static_cast<std::size_t>(i - 1) * M + (j - 1)] + static_cast<double>(c));
            trace[j * ld + i] = t;
        }
    }
    // The borders get fixed directions, so the walk back cannot leave the table and ends at the
    // corner.
    for (int j = 0; j <= M; ++j) trace[j * ld] = 2;  // row 0: left
    for (int i = 0; i <= N; ++i) trace[i] = 1;       // column 0: up
    std::vector<int> rows, cols;
    int i = N, j = M;
    while (i > 0 || j > 0) {
        // Table indices are one higher than matrix indices.
        rows.push_back(i - 1);
        cols.push_back(j - 1);
        const signed char t = trace[j * ld + i];
        if (t == 0) {
            --i;
            --j;
        } else if (t == 1) {
            --i;
        } else {
            --j;
        }
    }
    // The walk went from the end to the start.
    std::reverse(rows.begin(), rows.end());
    std::reverse(cols.begin(), cols.end());
    return {std::move(rows), std::move(cols)};
}

// Joins the pieces of split_on_unicode into words. A new word starts at a leading space, a
// punctuation mark or a special token: " wor", "ld", "!" gives " world" and "!".
std::pair<std::vector<std::string>, std::vector<std::vector<int>>> split_to_word_tokens(
    const Model& m, const std::vector<int>& tokens, const std::string& language) {
    static const char* const kNoSpaces[] = {"zh", "ja", "th", "lo", "my", "yue"};
    auto pieces = split_on_unicode(m, tokens);
    // Written without spaces between words, so each piece counts as a word of its own.
    if (std::find(std::begin(kNoSpaces), std::end(kNoSpaces), language) != std::end(kNoSpaces)) return pieces;
    const int eot = special_tokens(m.hp.n_vocab).eot;
    std::vector<std::string> words;
    std::vector<std::vector<int>> word_tokens;
    for (std::size_t k = 0; k < pieces.first.size(); ++k) {
        const std::string& piece = pieces.first[k];
        // Keeps the end token from being glued to the last word; find_alignment counts on it being
        // the last entry.
        const bool special = pieces.second[k].front() >= eot;
        const bool punctuation = contains(kAsciiPunctuation, strip_text(piece));
        if (special || starts_with_space(piece) || punctuation || words.empty()) {
            words.push_back(piece);
            word_tokens.push_back(pieces.second[k]);
        } else {
            // A piece without a leading space also joins a mark before it: " don", "'", "t" gives
            // " don" and "'t".
            words.back() += piece;
            word_tokens.back().insert(word_tokens.back().end(), pieces.second[k].begin(), pieces.second[k].end());
        }
    }
    return {std::move(words), std::move(word_tokens)};
}

// Gives each word the time span in which the path passes through its tokens. Words are in text
// order, and the end token gets no entry.
std::vector<WordTiming> find_alignment(const Model& m, Decoder& dec, const std::vector<int>& sot_sequence,
                                       const std::vector<int>& text_tokens, int num_frames,
                                       const std::string& language, const std::vector<std::pair<int, int>>& heads) {
    if (text_tokens.empty()) return {};
    const AlignmentMatrix a = alignment_matrix(m, dec, sot_sequence, text_tokens, num_frames, heads);
    if (a.cols == 0) return {};
    std::vector<double> cost(a.data.size());
    // Negated because the path minimises cost, while strong attention should attract it.
    for (std::size_t i = 0; i < cost.size(); ++i) cost[i] = -static_cast<double>(a.data[i]);
    const auto [text_idx, time_idx] = dtw_path(cost, a.rows, a.cols);

    std::vector<int> with_eot = text_tokens;
    // The extra entry closes the last word: its start is where that word ends.
    with_eot.push_back(special_tokens(m.hp.n_vocab).eot);
    const auto [words, word_tokens] = split_to_word_tokens(m, with_eot, language);
    if (word_tokens.size() <= 1) return {};
    // First token of each word, then that of the end token. Words of 2 and 1 tokens give 0, 2, 3,
    // so the first runs from jumps[0] to jumps[2] and the second from there to jumps[3].
    std::vector<std::size_t> bounds{0};
    for (std::size_t w = 0; w + 1 < word_tokens.size(); ++w) bounds.push_back(bounds.back() + word_tokens[w].size());
    // The time at which the path enters each token row.
    std::vector<double> jumps;
    // A path with rows 0 0 1 and columns 0 1 2 enters row 0 at 0 s and row 1 at 2 / 50 = 0.04 s.
    // The nt + 1 rows give one time more than there are text tokens.
    for (std::size_t p = 0; p < text_idx.size(); ++p)
        if (p == 0 || text_idx[p] != text_idx[p - 1]) jumps.push_back(static_cast<double>(time_idx[p]) / kPositionsPerSecond);

    std::vector<WordTiming> out;
    for (std::size_t w = 0; w + 1 < bounds.size(); ++w) {
        const std::size_t b = bounds[w], e = bounds[w + 1];
        if (e >= jumps.size() || e > a.token_probs.size()) break;  // a path that skipped a row
        double p = 0.0;
        // A word's probability is the plain mean over its tokens.
        for (std::size_t k = b; k < e; ++k) p += a.token_probs[k];
        out.push_back(WordTiming{words[w], word_tokens[w], jumps[b], jumps[e], p / static_cast<double>(e - b)});
    }
    return out;
}

namespace {

// Moves text and tokens of punctuation into the neighbouring word. The donor is emptied, not
// erased, so positions stay valid; add_word_timestamps skips it. The receiving word keeps its own
// times and probability.
void merge_punctuations(std::vector<WordTiming>& alignment) {
    const std::string prepended = PREPEND_PUNCTUATIONS, appended = APPEND_PUNCTUATIONS;
    if (alignment.size() >= 2) {
        std::size_t j = alignment.size() - 1;
        // Runs from the end so that several opening marks in a row pile up on the same word; j is
        // the word that receives them. " (" before "a" gives " (a".
        for (std::size_t i = alignment.size() - 1; i-- > 0;) {
            WordTiming& previous = alignment[i];
            WordTiming& following = alignment[j];
            if (starts_with_space(previous.word) && contains(prepended, strip_text(previous.word))) {
                following.word = previous.word + following.word;
                following.tokens.insert(following.tokens.begin(), previous.tokens.begin(), previous.tokens.end());
                previous.word.clear();
                previous.tokens.clear();
            } else {
                j = i;
            }
        }
    }
    // Forwards this time, with i as the receiver, so closing marks collect in order: "end", ".",
    // ")" becomes "end.)". An entry emptied by the first pass counts as found and adds nothing.
    std::size_t i = 0;
    for (std::size_t j = 1; j < alignment.size(); ++j) {
        WordTiming& previous = alignment[i];
        WordTiming& following = alignment[j];
        if (!ends_with_space(previous.word) && contains(appended, following.word)) {
            previous.word += following.word;
            previous.tokens.insert(previous.tokens.end(), following.tokens.begin(), following.tokens.end());
            following.word.clear();
            following.tokens.clear();
        } else {
            i = j;
        }
    }
}

}  // namespace

double round2(double x) {
    // Infinities and NaN are passed through without the trip through text.
    if (!std::isfinite(x)) return x;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", x);  // correctly rounded, ties to even
    return std::strtod(buf, nullptr);
}

// Fills in the words of all segments in place and adjusts segment starts and ends to them. The
// segments must belong to one window: they are aligned in one pass and share the first one's seek
// as time origin.
void add_word_timestamps(const Model& m, Decoder& dec, std::vector<Segment>& segments,
                         const std::vector<int>& sot_sequence, int num_frames, const std::string& language,
                         const std::vector<std::pair<int, int>>& heads, double last_speech_end) {
    if (segments.empty()) return;
    const int eot = special_tokens(m.hp.n_vocab).eot;
    std::vector<std::vector<int>> per_segment;
    std::vector<int> text_tokens;
    for (const Segment& s : segments) {
        // Timestamp and special tokens are dropped here, so the counts match the tokens the
        // alignment returns.
        per_segment.emplace_back();
        for (int t : s.tokens)
            if (t < eot) per_segment.back().push_back(t);
        text_tokens.insert(text_tokens.end(), per_segment.back().begin(), per_segment.back().end());
    }
    std::vector<WordTiming> alignment = find_alignment(m, dec, sot_sequence, text_tokens, num_frames, language, heads);

    // Words of zero length are left out, or they would pull the median down.
    std::vector<double> durations;
    for (const WordTiming& w : alignment)
        if (w.end - w.start != 0.0) durations.push_back(w.end - w.start);
    // Capped at 0.7 s so that slow or badly aligned speech cannot loosen the limits. Durations
    // 0.2, 0.3 and 0.5 give a median of 0.3 and a maximum of 0.6.
    const double median_duration = std::min(0.7, durations.empty() ? 0.0 : median_of(durations));
    const double max_duration = median_duration * 2;

    // Words at sentence ends no longer than twice the median.
    if (!durations.empty()) {
        // An overlong mark is cut at its end, and an overlong word after a mark at its start, so
        // the pause between sentences belongs to neither. Word 0 has no predecessor and is handled
        // per segment below.
        for (std::size_t i = 1; i < alignment.size(); ++i) {
            WordTiming& w = alignment[i];
            if (w.end - w.start > max_duration) {
                if (contains(kSentenceEnds, w.word))
                    w.end = w.start + max_duration;
                else if (contains(kSentenceEnds, alignment[i - 1].word))
                    w.start = w.end - max_duration;
            }
        }
    }
    // Must follow the loop above, which recognises sentence ends as entries of their own; after
    // joining, "end." would no longer match.
    merge_punctuations(alignment);

    // Turns the window's first mel frame into seconds; word times so far count from the start of
    // the window.
    const double time_offset = static_cast<double>(segments.front().seek * kHop) / kSampleRate;
    std::size_t word_index = 0;
    for (std::size_t si = 0; si < segments.size(); ++si) {
        Segment& segment = segments[si];
        std::size_t saved = 0;
        std::vector<WordTime> words;
        // Words are dealt out by token count. One that crosses a segment boundary goes whole to
        // the earlier segment.
        while (word_index < alignment.size() && saved < per_segment[si].size()) {
            const WordTiming& t = alignment[word_index];
            if (!t.word.empty())
                words.push_back(WordTime{t.word, round2(time_offset + t.start), round2(time_offset + t.end), t.probability});
            // Emptied entries add 0, their tokens being counted with the word that took them.
            saved += t.tokens.size();
            ++word_index;
        }
        // A segment without words keeps its times and leaves last_speech_end as it was.
        if (!words.empty()) {
            // The first (and second) word after a pause no longer than twice the median.
            if (words[0].end - last_speech_end > median_duration * 4 &&
                (words[0].end - words[0].start > max_duration ||
                 (words.size() > 1 && words[1].end - words[0].start > max_duration * 2))) {
                if (words.size() > 1 && words[1].end - words[1].start > max_duration) {
                    // With a maximum of 0.6, a second word from 10.0 to 11.0 gets the boundary
                    // max(5.5, 10.4) = 10.4; the first word then ends there and starts no earlier
                    // than 9.8.
                    const double boundary = std::max(words[1].end / 2, words[1].end - max_duration);
                    words[0].end = words[1].start = boundary;
                }
                words[0].start = std::max(0.0, words[0].end - max_duration);
            }
            // The segment's own start when the first word is too long, else the word's.
            if (segment.start < words[0].end && segment.start - 0.5 > words[0].start)
                words[0].start = std::max(0.0, std::min(words[0].end - median_duration, segment.start));
            else
                segment.start = words[0].start;
            // Mirrors the rule for the start: a last word running more than 0.5 s past the segment
            // is cut back, but keeps at least the median length. Segment end 12.0, word 11.8 to
            // 13.0 and median 0.3 give max(12.1, 12.0) = 12.1.
            if (segment.end > words.back().start && segment.end + 0.5 < words.back().end)
                words.back().end = std::max(words.back().start + median_duration, segment.end);
            else
                segment.end = words.back().end;
            // The next segment measures its pause from here. The parameter is a copy, so the
            // caller does not see the change.
            last_speech_end = segment.end;
        }
        // Also runs when no words were found, which replaces any earlier list with an empty one.
        segment.words = std::move(words);
    }
}

// Gives the end of the last word in the segments, searching backwards past those without words. If
// none has words, the last segment's end serves; with no segments it returns false and leaves end
// untouched.
bool speech_end(const std::vector<Segment>& segments, double& end) {
    for (auto s = segments.rbegin(); s != segments.rend(); ++s)
        if (!s->words.empty()) {
            end = s->words.back().end;
            return true;
        }
    if (segments.empty()) return false;
    end = segments.back().end;
    return true;
}

}  // namespace movelira::whisper
