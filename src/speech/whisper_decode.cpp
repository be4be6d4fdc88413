/*
 * Turns audio samples into timed text segments with a Whisper model. transcribe_audio computes the
 * mel spectrogram, settles the language, then moves a seek position through the frames: it encodes
 * a window, sets it on the decoder, calls decode_window at one or more temperatures and cuts the
 * tokens into segments at their timestamps. decode_window filters each row of logits (blank and
 * suppressed tokens, then the timestamp rules) before it picks a token. The decoder is shared
 * state, so the audio has to be set on it before detect_language or decode_window runs. Tokens of
 * finished windows feed the prompt of later ones until a reset.
 */
#include "speech/whisper_decode.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "media/run_context.hpp"
#include "media/text.hpp"
#include "speech/whisper_kernels.hpp"
#include "speech/whisper_mel.hpp"

namespace movelira::whisper {
namespace {

// A logit set to this has probability zero after exp, which is how the filters below ban a token.
constexpr float kNegInf = -INFINITY;

// Unicode white space (the separators of categories Zs, Zl and Zp, the ASCII and
// C1 controls that act as spaces: U+0009-000D, U+001C-001F, U+0085), at position i of s;
// returns its byte length, 0 when not white space.
std::size_t space_len(const std::string& s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
    // Bytes past the end read as 0, so looking ahead stays inside the string.
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    // U+0085 and U+00A0.
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
    // U+2000-200A, U+2028, U+2029 and U+202F.
    if (c == 0xe2 && at(1) == 0x80 && (at(2) <= 0x8a || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf)) return 3;
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

}  // namespace

std::string strip_text(const std::string& s) {
    std::size_t b = 0;
    while (b < s.size()) {
        const std::size_t l = space_len(s, b);
        if (!l) break;
        b += l;
    }
    std::size_t e = s.size();
    // The end is trimmed by whole characters: step back over continuation bytes (10xxxxxx) to the
    // lead byte, then test from there.
    while (e > b) {
        // find the start of the last character
        std::size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
        const std::size_t l = space_len(s, k);
        // The white space has to fill exactly the bytes up to e; otherwise the last character is
        // text and trimming stops.
        if (l != e - k) break;
        e = k;
    }
    return s.substr(b, e - b);
}

namespace {

// log of the sum of exp over [b, e)
double logsumexp(const float* x, int b, int e) { return log_sum_exp(x + b, static_cast<std::size_t>(e - b)); }

// Ties go to the lowest index, so greedy decoding is repeatable.
int argmax(const float* x, int n) {
    const float m = max_value(x, static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        if (x[i] == m) return i;
    return 0;
}

int sample_token(const float* x, int n, double temperature, std::mt19937_64& rng) {
    const float mx = max_value(x, static_cast<std::size_t>(n));
    // Kept between calls, so that not every token allocates a buffer the size of the vocabulary.
    thread_local std::vector<float> p;
    p.resize(n);
    exp_shifted(x, p.data(), static_cast<std::size_t>(n), mx, static_cast<float>(1.0 / temperature));
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += p[i];
    double u = std::uniform_real_distribution<double>(0.0, sum)(rng);
    int last = 0;
    for (int i = 0; i < n; ++i) {
        // Banned tokens have weight zero and are passed over, so they can't become the rounding
        // fallback either.
        if (p[i] <= 0.0f) continue;
        last = i;
        if (u < p[i]) return i;
        u -= p[i];
    }
    // Rounding in the subtractions can leave u just past the final weight; the last token with a
    // positive weight is taken then.
    return last;
}

}  // namespace

// Edits the row in place. Timestamps come in pairs around text: after an opening one, text has to
// follow; after a closing one, the next opening one or end of text.
void apply_timestamp_rules(float* lg, const SpecialTokens& st, const int* sampled, int ns, int max_initial) {
    const int V = st.n_vocab, tb = st.timestamp_begin;
    lg[st.no_timestamps] = kNegInf;

    const bool last_ts = ns >= 1 && sampled[ns - 1] >= tb;
    // With fewer than two tokens the one before last counts as a timestamp, so the window's first
    // timestamp is an opening one and text must come next.
    const bool pen_ts = ns < 2 || sampled[ns - 2] >= tb;
    if (last_ts) {
        if (pen_ts) {
            std::fill(lg + tb, lg + V, kNegInf);  // has to be text (or end of text)
        } else {
            std::fill(lg, lg + st.eot, kNegInf);  // a timestamp or end of text
        }
    }
    int last_timestamp = -1;
    for (int i = 0; i < ns; ++i)
        if (sampled[i] >= tb) last_timestamp = sampled[i];
    if (last_timestamp >= 0) {
        // Time can't run backwards. After a closing tb+50 the ban stops at tb+49, so the next
        // segment may open at the same instant; after text it includes tb+50, so a segment can't
        // close at the time it opened.
        const int upto = (last_ts && !pen_ts) ? last_timestamp : last_timestamp + 1;
        std::fill(lg + tb, lg + std::min(upto, V), kNegInf);
    }
    // The first token has to be a timestamp, which rules out even end of text. With max_initial 50
    // the positions 0 to 50 stay and 51 upwards are banned; a negative value lifts that limit.
    if (ns == 0) {
        std::fill(lg, lg + tb, kNegInf);
        if (max_initial >= 0 && tb + max_initial + 1 < V) std::fill(lg + tb + max_initial + 1, lg + V, kNegInf);
    }
    // When the timestamps together are likelier than any text token, take a timestamp.
    const double ts_lse = logsumexp(lg, tb, V);
    const float max_text = max_value(lg, static_cast<std::size_t>(tb));
    // Unnormalised logits are enough, as both sides share one normaliser. Ten timestamps at 1.0
    // sum to 1.0 + ln 10 = 3.3 and beat a text token at 3.0, though each one alone would lose.
    if (ts_lse > static_cast<double>(max_text)) std::fill(lg, lg + tb, kNegInf);
}

// Joins raw bytes because one UTF-8 character may be split over several tokens; callers repair the
// encoding on the joined string. Timestamps and ids outside the vocabulary add nothing.
std::string token_bytes(const Model& m, const std::vector<int>& tokens, bool with_specials) {
    const SpecialTokens st = special_tokens(m.hp.n_vocab);
    std::string out;
    for (int t : tokens) {
        if (t < st.eot) {
            if (t >= 0 && t < static_cast<int>(m.vocab.size())) out += m.vocab[t];
        } else if (with_specials && t < st.timestamp_begin) {
            out += special_name(st, t);
        }
    }
    return out;
}

// Repeated phrases compress well, so a high value marks a decoder stuck in a loop;
// transcribe_audio compares it with a threshold.
double compression_ratio(const std::string& text) {
    // cap goes into compress2 as the buffer's capacity and comes back as the compressed size.
    uLongf cap = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> buf(cap);
    if (compress2(buf.data(), &cap, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK || cap == 0) {
        return 0.0;
    }
    return static_cast<double>(text.size()) / static_cast<double>(cap);
}

// Runs one decoder step from the start token alone and compares just the logits of the language
// tokens, so the probabilities sum to 1 over the languages and not over the vocabulary.
LanguageGuess detect_language(const Model& m, Decoder& dec) {
    const SpecialTokens st = special_tokens(m.hp.n_vocab);
    if (!st.multilingual) return {-1, "en", {{"en", 1.0}}};  // nothing to detect
    dec.reset(1);
    std::vector<float> logits;
    const int sot = st.sot;
    dec.forward(&sot, 1, {0}, logits);
    const float* lg = logits.data() + st.lang_begin;
    const int n = st.n_langs;
    LanguageGuess g;
    const int best = argmax(lg, n);
    g.token = st.lang_begin + best;
    g.code = language_codes()[best];
    const double lse = logsumexp(lg, 0, n);
    for (int i = 0; i < n; ++i) g.probs.emplace_back(language_codes()[i], std::exp(lg[i] - lse));
    // A stable sort keeps equal probabilities in table order, which agrees with argmax taking the
    // first of equals.
    std::stable_sort(g.probs.begin(), g.probs.end(), [](auto& a, auto& b) { return a.second > b.second; });
    return g;
}

// Runs the prompt once, forks the decoder into B sequences and extends them in step, one token
// each per pass. The prompt must not be empty, as the logits of its last token start the sampling.
DecodeResult decode_window(const Model& m, Decoder& dec, const std::vector<int>& initial, double temperature,
                           int best_of, std::mt19937_64& rng) {
    const SpecialTokens st = special_tokens(m.hp.n_vocab);
    const int V = m.hp.n_vocab, n_ctx = m.hp.n_text_ctx;
    const int sample_len = n_ctx / 2;
    // Greedy decoding gives the same result each time, so more than one sequence pays off just
    // above temperature 0.
    const int B = temperature > 0.0 ? std::max(1, best_of) : 1;
    const auto sot_it = std::find(initial.begin(), initial.end(), st.sot);
    const int sot_index = sot_it == initial.end() ? 0 : static_cast<int>(sot_it - initial.begin());
    const int L = static_cast<int>(initial.size());
    if (L >= n_ctx) throw std::runtime_error("Whisper: prompt longo demais");

    const std::vector<int> suppress = suppress_tokens(st);
    const std::vector<int> blank = blank_tokens(st);

    dec.reset(1);
    std::vector<float> logits;
    // Asks for two rows of V logits: the first at the start token, for the no-speech probability,
    // the second at the last prompt token, for the first sampled token.
    dec.forward(initial.data(), L, {sot_index, L - 1}, logits);

    DecodeResult res;
    res.temperature = temperature;
    {
        const float* row = logits.data();
        const double lse = logsumexp(row, 0, V);
        // Taken from the raw row, before any filter changes the probabilities.
        res.no_speech_prob = std::exp(static_cast<double>(row[st.no_speech]) - lse);
    }
    std::vector<float> last(static_cast<std::size_t>(B) * V);
    // Each sequence gets its own copy of the row, since filtering overwrites it and the draws
    // differ.
    for (int b = 0; b < B; ++b) std::copy(logits.begin() + V, logits.begin() + 2 * V, last.begin() + b * V);
    if (B > 1) dec.fork(B);

    std::vector<std::vector<int>> sampled(B);
    std::vector<double> sum_logprob(B, 0.0);
    std::vector<int> next(B);
    for (int i = 0; i < sample_len; ++i) {
        throw_if_cancelled();
        bool all_done = true;
        for (int b = 0; b < B; ++b) {
            auto& seq = sampled[b];
            int tok = st.eot;  // a finished sequence only repeats end of text
            if (seq.empty() || seq.back() != st.eot) {
                float* row = last.data() + static_cast<std::size_t>(b) * V;  // filtered in place
                if (i == 0)
                    for (int t : blank) row[t] = kNegInf;
                for (int t : suppress) row[t] = kNegInf;
                // Has to follow the suppression: the rules weigh timestamps against the best text
                // token, and a banned one must not win that comparison.
                apply_timestamp_rules(row, st, seq.data(), static_cast<int>(seq.size()));
                tok = temperature > 0.0 ? sample_token(row, V, temperature, rng) : argmax(row, V);
                // Scored on the filtered logits without the temperature, so results at different
                // temperatures can be compared. The first end of text is counted too; its repeats
                // are not.
                sum_logprob[b] += static_cast<double>(row[tok]) - logsumexp(row, 0, V);
            }
            seq.push_back(tok);
            next[b] = tok;
            if (tok != st.eot) all_done = false;
        }
        // The new token would sit at position L + i. With a context of 448 and a prompt of 440,
        // the pass for i = 7 still fits and i = 8 stops here.
        if (all_done || L + i + 1 > n_ctx) break;
        dec.forward(next.data(), 1, {0}, logits);
        // Puts the new rows, one per sequence, in last and recycles the old buffer for the next
        // pass.
        last.swap(logits);
    }

    // Tokens up to the first end of text; the best sample by mean log-probability.
    int best = 0;
    double best_score = -INFINITY;
    for (int b = 0; b < B; ++b) {
        auto& seq = sampled[b];
        const auto e = std::find(seq.begin(), seq.end(), st.eot);
        seq.erase(e, seq.end());
        // This mean leaves end of text out of the count, unlike avg_logprob: a sum of -6 over 5
        // tokens scores -1.2 here and -1.0 there.
        const double score = sum_logprob[b] / static_cast<double>(std::max<std::size_t>(1, seq.size()));
        if (b == 0 || score > best_score) {
            best_score = score;
            best = b;
        }
    }
    res.tokens = sampled[best];
    res.sum_logprob = sum_logprob[best];
    res.avg_logprob = res.sum_logprob / static_cast<double>(res.tokens.size() + 1);
    res.text = strip_text(utf8_with_replacement(token_bytes(m, res.tokens, true)));
    res.compression_ratio = compression_ratio(res.text);
    return res;
}

std::string english_only_language(const std::string& language) {
    return "O modelo de fala é só para inglês e não transcreve o idioma \"" + language +
           "\". Use --language en ou auto, ou escolha um modelo multilíngue (sem \".en\" no nome).";
}

std::string english_only_translation() {
    return "O modelo de fala é só para inglês e não traduz. Para traduzir para o inglês, escolha um modelo "
           "multilíngue (sem \".en\" no nome).";
}

TranscribeResult transcribe_audio(const Model& m, const float* samples, std::size_t n,
                                  const TranscribeOptions& opt) {
    const SpecialTokens st = special_tokens(m.hp.n_vocab);
    const Mel mel = log_mel_spectrogram(samples, n, m.mel_filters.data(), m.hp.n_mels);
    // The spectrogram is one window longer than the content, so these last frames serve as padding
    // and are not transcribed.
    const int content_frames = mel.n_frames - kWindowFrames;
    constexpr int kInputStride = 2;  // mel frames per audio position
    const double time_precision = static_cast<double>(kInputStride * kHop) / kSampleRate;  // 0.02

    TranscribeResult out;
    Decoder dec(m);
    std::vector<float> enc;
    bool enc_is_window0 = false;

    int lang_token = -1;
    if (!st.multilingual) {
        // One language, no language token and no other task.
        if (!opt.language.empty() && opt.language != "en") throw std::runtime_error(english_only_language(opt.language));
        if (opt.translate) throw std::runtime_error(english_only_translation());
        out.language = "en";
    } else if (!opt.language.empty()) {
        const auto& codes = language_codes();
        for (int i = 0; i < st.n_langs; ++i)
            if (codes[i] == opt.language) lang_token = st.lang_begin + i;
        if (lang_token < 0) throw std::runtime_error("Idioma desconhecido para o Whisper: " + opt.language);
        out.language = opt.language;
    } else if (content_frames > 0) {
        const std::vector<float> w = mel_window(mel, 0, kWindowFrames);
        enc = encode(m, w.data());
        // The encoding made for detection is reused for the first window only if the content fills
        // it; a shorter one is cut to segment_size in the loop and has to be encoded again.
        enc_is_window0 = content_frames >= kWindowFrames;
        dec.set_audio(enc.data());
        const LanguageGuess g = detect_language(m, dec);
        lang_token = g.token;
        out.language = g.code;
    }
    // Stays -1 for an English-only model, and when there is no content to detect a language from;
    // the loop doesn't run in that case.
    out.language_token = lang_token;

    const std::vector<int> sot_sequence = st.multilingual
                                              ? std::vector<int>{st.sot, lang_token,
                                                                 opt.translate ? st.translate : st.transcribe}
                                              : std::vector<int>{st.sot};
    const std::vector<std::pair<int, int>> heads =
        opt.word_timestamps ? alignment_heads(m) : std::vector<std::pair<int, int>>{};
    double last_speech_end = 0.0;
    // The initial prompt counts as earlier text: the first window, and the
    // following ones until a reset, see it after the previous-text token.
    std::vector<int> all_tokens;
    if (!strip_text(opt.initial_prompt).empty()) all_tokens = encode_text(m, " " + strip_text(opt.initial_prompt));
    // Index into all_tokens; tokens before it are no longer shown to the decoder as earlier text.
    std::size_t prompt_reset_since = 0;
    // One generator serves all windows, so the draws of one window shift those of the next.
    std::mt19937_64 rng(opt.seed);
    int seek = 0;
    while (seek < content_frames) {
        throw_if_cancelled();
        const double time_offset = static_cast<double>(seek * kHop) / kSampleRate;
        const int segment_size = std::min(kWindowFrames, content_frames - seek);
        const double segment_duration = static_cast<double>(segment_size * kHop) / kSampleRate;
        if (!(seek == 0 && enc_is_window0)) {
            const std::vector<float> w = mel_window(mel, seek, segment_size);
            enc = encode(m, w.data());
            dec.set_audio(enc.data());
        }
        enc_is_window0 = false;

        WindowRecord rec;
        rec.seek = seek;
        rec.segment_size = segment_size;
        std::vector<int>& initial = rec.initial_tokens;
        if (all_tokens.size() > prompt_reset_since) {
            // Keeps the most recent tokens, up to half the context less one place for sot_prev.
            // With a context of 448 that is 223 tokens, and 227 with the three start tokens.
            const std::size_t keep = static_cast<std::size_t>(m.hp.n_text_ctx / 2 - 1);
            const std::size_t avail = all_tokens.size() - prompt_reset_since;
            initial.push_back(st.sot_prev);
            initial.insert(initial.end(), all_tokens.end() - static_cast<std::ptrdiff_t>(std::min(keep, avail)),
                           all_tokens.end());
        }
        initial.insert(initial.end(), sot_sequence.begin(), sot_sequence.end());

        // Decode, again at higher temperatures while the result looks wrong.
        DecodeResult result;
        const std::vector<double> temps = opt.temperatures.empty() ? std::vector<double>{0.0} : opt.temperatures;
        // If no temperature passes the checks, the result of the last one stands.
        for (double t : temps) {
            result = decode_window(m, dec, initial, t, opt.best_of, rng);
            bool fallback = false;
            if (result.compression_ratio > opt.compression_ratio_threshold) fallback = true;
            if (result.avg_logprob < opt.logprob_threshold) fallback = true;
            if (result.no_speech_prob > opt.no_speech_threshold && result.avg_logprob < opt.logprob_threshold)
                fallback = false;  // silence
            if (!fallback) break;
        }
        rec.result = result;

        // A high no-speech probability is not enough by itself: with the default limits, 0.8 with
        // a mean of -1.3 is skipped, while 0.8 with -0.5 is kept as speech.
        if (result.no_speech_prob > opt.no_speech_threshold && !(result.avg_logprob > opt.logprob_threshold)) {
            rec.skipped = true;
            if (opt.on_window) opt.on_window(rec);
            seek += segment_size;
            if (opt.progress) opt.progress(static_cast<double>(std::min(seek, content_frames)) / content_frames);
            continue;
        }
        if (opt.on_window) opt.on_window(rec);

        const int previous_seek = seek;
        const std::vector<int>& tokens = result.tokens;
        const int tb = st.timestamp_begin;
        const int nt = static_cast<int>(tokens.size());
        auto is_ts = [&](int i) { return tokens[i] >= tb; };
        // Text followed by one closing timestamp means nothing was begun after it, so the whole
        // window counts as done.
        const bool single_timestamp_ending = nt >= 2 && !is_ts(nt - 2) && is_ts(nt - 1);
        std::vector<int> consecutive;
        // Records the second of two adjacent timestamps, where one segment ends and the next
        // begins. For [0, A, 50, 50, B, 120], with numbers as timestamp positions, the cut is at
        // index 3 and the segments run 0-1.0 s and 1.0-2.4 s.
        for (int i = 1; i < nt; ++i)
            if (is_ts(i - 1) && is_ts(i)) consecutive.push_back(i);

        std::vector<Segment> current;
        auto add_segment = [&](double start, double end, std::vector<int> toks) {
            Segment sg;
            // seek is captured by reference, so segments must be added before it advances.
            sg.seek = seek;
            sg.start = start;
            sg.end = end;
            std::vector<int> text_tokens;
            for (int t : toks)
                if (t < st.eot) text_tokens.push_back(t);
            sg.text = utf8_with_replacement(token_bytes(m, text_tokens));
            sg.tokens = std::move(toks);
            sg.avg_logprob = result.avg_logprob;
            sg.no_speech_prob = result.no_speech_prob;
            sg.compression_ratio = result.compression_ratio;
            sg.temperature = result.temperature;
            current.push_back(std::move(sg));
        };
        if (!consecutive.empty()) {
            std::vector<int> slices = consecutive;
            if (single_timestamp_ending) slices.push_back(nt);
            int last_slice = 0;
            for (int cur : slices) {
                std::vector<int> sl(tokens.begin() + last_slice, tokens.begin() + cur);
                const int start_pos = sl.front() - tb, end_pos = sl.back() - tb;
                add_segment(time_offset + static_cast<double>(start_pos) * time_precision,
                            time_offset + static_cast<double>(end_pos) * time_precision, std::move(sl));
                last_slice = cur;
            }
            if (single_timestamp_ending) {
                seek += segment_size;
            } else {
                // Text after the last pair was left unclosed, so the next window starts at that
                // pair and decodes it again. Position 50 moves seek by 100 frames, one second.
                const int last_timestamp_pos = tokens[last_slice - 1] - tb;
                seek += last_timestamp_pos * kInputStride;
            }
        } else {
            double duration = segment_duration;
            int last_ts = -1;
            for (int t : tokens)
                if (t >= tb) last_ts = t;
            // Position 0 would give an empty segment, so the full window length is kept then;
            // position 150 gives 3.0 s.
            if (last_ts >= 0 && last_ts != tb) duration = static_cast<double>(last_ts - tb) * time_precision;
            add_segment(time_offset, time_offset + duration, tokens);
            seek += segment_size;
        }

        if (opt.word_timestamps) {
            add_word_timestamps(m, dec, current, sot_sequence, segment_size, out.language, heads, last_speech_end);
            double last_word_end = 0.0;
            // The next window starts at the last word's end, so 12.34 s becomes frame 1234. A
            // window that ended on a single timestamp keeps its full advance.
            if (!single_timestamp_ending && speech_end(current, last_word_end) && last_word_end > time_offset)
                seek = static_cast<int>(std::nearbyint(last_word_end * 100.0));  // frames per second
            speech_end(current, last_speech_end);
        }
        // A pair at position 0, for example, adds no frames and would decode the same window for
        // ever.
        if (seek <= previous_seek) seek = previous_seek + segment_size;  // never stand still

        for (auto& sg : current) {
            // Emptied segments stay in the list, so that id equals the index, but add no tokens to
            // the next prompt.
            if (sg.start == sg.end || strip_text(sg.text).empty()) {
                sg.text.clear();
                sg.tokens.clear();
                sg.words.clear();
            }
            sg.id = static_cast<int>(out.segments.size());
            all_tokens.insert(all_tokens.end(), sg.tokens.begin(), sg.tokens.end());
            out.segments.push_back(sg);
        }
        // Text from a high temperature is too unreliable to steer the next window. The reset drops
        // the initial prompt as well.
        if (!opt.condition_on_previous_text || result.temperature > 0.5) prompt_reset_since = all_tokens.size();
        if (opt.progress) opt.progress(static_cast<double>(std::min(seek, content_frames)) / content_frames);
    }
    return out;
}

}  // namespace movelira::whisper
