/*
 * Runs the Whisper network: encode turns one mel window into audio states, and the Decoder turns
 * tokens plus those states into logits. Each window's states go through set_audio, which must come
 * before forward; each forward then appends its tokens' keys and values to the cache at n_past_
 * and advances it. reset empties that cache, and fork copies sequence 0's part to further
 * sequences, so a shared prompt is fed once. Every layer reads a normalised copy of the running
 * state x and adds its result back to x.
 */
#include "speech/whisper_net.hpp"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "media/run_context.hpp"
#include "speech/whisper_kernels.hpp"
#include "speech/whisper_mel.hpp"

namespace movelira::whisper {

namespace {

// Work buffers of the encoder, kept between windows: fresh 10 MB blocks for
// every window would cost page faults and zero-filling.
struct EncoderWork {
    // These only grow, so after a larger model they may be longer than the current call needs; the
    // code goes by its own extents, never by their size().
    std::vector<float> col, mt, h1, h, qkv, att, mlp;
    std::vector<std::vector<float>> scratch;
};

// Grows v to at least n elements and never shrinks it. Old contents stay, so callers must write
// whatever they later read, zeros included.
template <typename T>
void ensure(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
}

}  // namespace

std::vector<float> encode(const Model& m, const float* mel) {
    const int s = m.hp.n_audio_state, C = m.hp.n_mels, T = kWindowFrames, P = m.hp.n_audio_ctx;
    const int H = m.hp.n_audio_head, d = s / H;
    const std::size_t S = static_cast<std::size_t>(s);
    // One set of buffers per calling thread, so encodes on different threads do not overwrite each
    // other.
    thread_local EncoderWork w;

    // conv1 (k 3, pad 1) as im2col + one product.
    ensure(w.col, std::max(static_cast<std::size_t>(T) * 3 * C, static_cast<std::size_t>(P) * 3 * S));
    // Row 0 and row T + 1 are the convolution's padding; real frame t sits in row t + 1.
    ensure(w.mt, static_cast<std::size_t>(T + 2) * C);
    {
        float* mt = w.mt.data();  // frame-major, one zero frame each side
        // The buffer is reused, so the padding must be zeroed on every call.
        std::fill(mt, mt + C, 0.0f);
        std::fill(mt + static_cast<std::size_t>(T + 1) * C, mt + static_cast<std::size_t>(T + 2) * C, 0.0f);
        // The mel input is stored band by band; this transposes it so that each frame's C values
        // are contiguous and three frames can be copied at once.
        for (int c = 0; c < C; ++c)
            for (int t = 0; t < T; ++t) mt[static_cast<std::size_t>(t + 1) * C + c] = mel[static_cast<std::size_t>(c) * T + t];
        // Row t takes padded rows t .. t+2, that is frames t-1, t and t+1. Row 0 is thus the zero
        // frame, frame 0 and frame 1, and one matrix product does the whole convolution.
        for (int t = 0; t < T; ++t)
            std::memcpy(w.col.data() + static_cast<std::size_t>(t) * 3 * C, mt + static_cast<std::size_t>(t) * C,
                        3 * C * sizeof(float));
    }
    // Padded like mt, so conv2 can gather its inputs straight from here. Its last row reads up to
    // padded frame 2P, so 2P must not exceed T + 1: with P 1500 and T 3000 it reads 2998 .. 3000.
    ensure(w.h1, static_cast<std::size_t>(T + 2) * S);
    float* h1 = w.h1.data();
    std::fill(h1, h1 + S, 0.0f);
    std::fill(h1 + static_cast<std::size_t>(T + 1) * S, h1 + static_cast<std::size_t>(T + 2) * S, 0.0f);
    linear(w.col.data(), T, m.conv1, h1 + S);
    gelu(h1 + S, static_cast<std::size_t>(T) * S);

    // conv2 (k 3, stride 2, pad 1): output t reads padded frames 2t .. 2t+2.
    for (int t = 0; t < P; ++t) std::memcpy(w.col.data() + t * 3 * S, h1 + 2 * t * S, 3 * S * sizeof(float));
    // This becomes the return value, so it is a fresh vector and not one of the kept buffers.
    std::vector<float> x(P * S);
    linear(w.col.data(), P, m.conv2, x.data());
    gelu(x.data(), x.size());
    add_inplace(x.data(), m.enc_pos.data(), x.size());

    ensure(w.h, P * S);
    ensure(w.qkv, P * 3 * S);
    ensure(w.att, P * S);
    ensure(w.mlp, P * 4 * S);
    float* h = w.h.data();
    float* qkv = w.qkv.data();
    float* att = w.att.data();
    float* mlp = w.mlp.data();
    // Handed to softmax_rows, so the scores in sc are plain dot products until then.
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    // Attention in blocks of query rows, so that a block's scores stay in cache.
    constexpr int kRows = 128;
    // Rounded up so that the remainder gets a block: 1500 positions make 12 blocks, the last with
    // 1500 - 11 * 128 = 92 rows.
    const int blocks = (P + kRows - 1) / kRows;
    w.scratch.resize(std::max<std::size_t>(w.scratch.size(), num_threads()));
    for (auto& b : w.scratch) ensure(b, static_cast<std::size_t>(kRows) * P);
    // A thread_local is not captured by a lambda: naming w inside a task would reach the pool
    // thread's own instance. The tasks therefore use this reference and the raw pointers taken
    // above.
    auto& scratch = w.scratch;
    for (const auto& L : m.enc) {
        throw_if_cancelled();  // a large model's window takes seconds: stop between layers
        layer_norm(x.data(), h, P, s, L.attn_ln.g.data(), L.attn_ln.b.data());
        linear(h, P, L.qkv, qkv);
        // One task per head and row block. With 12 blocks, task 13 is head 1, rows 128 .. 255.
        // Each task writes its own rows and columns of att and its thread's own score buffer, so
        // no locking is needed.
        parallel_tasks(static_cast<std::size_t>(H) * blocks, [&](std::size_t task, int thread) {
            const int hd = static_cast<int>(task) / blocks, r0 = static_cast<int>(task) % blocks * kRows;
            const int rows = std::min(kRows, P - r0);
            float* sc = scratch[thread].data();
            // A row of qkv holds query, key and value side by side, S values each, hence the row
            // stride of 3 * s and the offsets 0, S and 2 * S. Within each part a head owns d
            // consecutive values.
            const float* q = qkv + static_cast<std::size_t>(r0) * 3 * S + hd * d;
            const float* k = qkv + S + hd * d;
            const float* v = qkv + 2 * S + hd * d;
            matmul_nt(rows, P, d, 1.0f, q, 3 * s, k, 3 * s, 0.0f, sc, P);
            softmax_rows(sc, rows, P, P, scale);
            matmul_nn(rows, d, P, 1.0f, sc, P, v, 3 * s, 0.0f, att + static_cast<std::size_t>(r0) * S + hd * d, s);
        });
        // Residual step: the heads' joined output is projected and added to x, which h was only a
        // normalised copy of.
        linear_add(att, P, L.out, x.data());
        layer_norm(x.data(), h, P, s, L.mlp_ln.g.data(), L.mlp_ln.b.data());
        linear(h, P, L.mlp0, mlp);
        gelu(mlp, P * 4 * S);
        linear_add(mlp, P, L.mlp2, x.data());
    }
    layer_norm(x.data(), x.data(), P, s, m.enc_ln.g.data(), m.enc_ln.b.data());
    return x;
}

// Keeps a reference to the model, which must outlive the decoder. The cross-attention lists stay
// empty until set_audio, and forward refuses to run on them.
Decoder::Decoder(const Model& m) : m_(m) {
    cross_kv_.resize(m.hp.n_text_layer);
    self_k_.resize(m.hp.n_text_layer);
    self_v_.resize(m.hp.n_text_layer);
    reset(1);
}

// Leaves the self-attention cache and n_past_ alone; a new window that starts a new text also
// needs reset.
void Decoder::set_audio(const float* enc) {
    const int P = m_.hp.n_audio_ctx, t = m_.hp.n_text_state, H = m_.hp.n_text_head, d = t / H;
    // An alias of a member, so the large buffer is allocated once and not per window.
    Floats& kv = cross_tmp_;
    kv.resize(static_cast<std::size_t>(P) * 2 * t);
    for (std::size_t l = 0; l < m_.dec.size(); ++l) {
        linear(enc, P, m_.dec[l].cross_kv, kv.data());
        // Rearranged per head, keys then values: [2][H][P][d], so that each head
        // reads one contiguous block per token.
        auto& dst = cross_kv_[l];
        // The row index is (part * H + hd) * P + p. With 6 heads and 1500 positions, the values of
        // head 2 start at row (6 + 2) * 1500 = 12000, each row being d floats.
        dst.resize(kv.size());
        for (int part = 0; part < 2; ++part)
            for (int hd = 0; hd < H; ++hd)
                for (int p = 0; p < P; ++p)
                    std::memcpy(dst.data() + ((static_cast<std::size_t>(part) * H + hd) * P + p) * d,
                                kv.data() + static_cast<std::size_t>(p) * 2 * t + part * t + hd * d, d * sizeof(float));
    }
}

// Old keys and values are not erased: with n_past_ at 0 they are out of reach, and forward
// overwrites a position before reading it. Storage is reserved for the full text context, so
// forward never has to grow the cache.
void Decoder::reset(int batch) {
    batch_ = batch;
    n_past_ = 0;
    const std::size_t per = static_cast<std::size_t>(m_.hp.n_text_ctx) * m_.hp.n_text_state;
    for (std::size_t l = 0; l < m_.dec.size(); ++l) {
        if (self_k_[l].size() < per * batch) {
            self_k_[l].resize(per * batch);
            self_v_[l].resize(per * batch);
        }
    }
}

// n_past_ stays as it is, so the next forward continues every sequence from the same position.
void Decoder::fork(int batch) {
    const std::size_t per = static_cast<std::size_t>(m_.hp.n_text_ctx) * m_.hp.n_text_state;
    const std::size_t used = static_cast<std::size_t>(n_past_) * m_.hp.n_text_state;
    for (std::size_t l = 0; l < m_.dec.size(); ++l) {
        // resize keeps the existing elements, so sequence 0 survives a reallocation.
        if (self_k_[l].size() < per * batch) {
            self_k_[l].resize(per * batch);
            self_v_[l].resize(per * batch);
        }
        // Sequence 0 is the source and is skipped. Only the filled positions are copied; the
        // stride stays the full per-sequence size.
        for (int b = 1; b < batch; ++b) {
            std::memcpy(self_k_[l].data() + b * per, self_k_[l].data(), used * sizeof(float));
            std::memcpy(self_v_[l].data() + b * per, self_v_[l].data(), used * sizeof(float));
        }
    }
    batch_ = batch;
}

// All pairs are checked before anything is stored, so a throw leaves an earlier request intact.
void Decoder::capture_cross_scores(std::vector<std::pair<int, int>> heads) {
    for (const auto& [layer, head] : heads)
        if (layer < 0 || layer >= m_.hp.n_text_layer || head < 0 || head >= m_.hp.n_text_head)
            throw std::invalid_argument("Whisper: cabeça de alinhamento fora do modelo");
    capture_heads_ = std::move(heads);
    captured_.assign(capture_heads_.size(), {});
}

std::vector<std::vector<float>> Decoder::take_cross_scores() { return std::move(captured_); }

// Every sequence gets the same number of tokens, so one n_past_ serves the whole batch. The
// argument checks, token ids included, come before the first cache write: a throw from them leaves
// the cache and n_past_ unchanged.
void Decoder::forward(const int* tokens, int n, const std::vector<int>& positions, std::vector<float>& logits) {
    const int t = m_.hp.n_text_state, H = m_.hp.n_text_head, d = t / H, V = m_.hp.n_vocab;
    const int P = m_.hp.n_audio_ctx, ctx = m_.hp.n_text_ctx;
    const std::size_t T = static_cast<std::size_t>(t);
    const int B = batch_, R = B * n;
    // The cache holds exactly ctx positions: with ctx 448 and 440 already fed, 8 more tokens fit
    // and 9 throw.
    if (n_past_ + n > ctx) throw std::runtime_error("Whisper: contexto de texto excedido");
    if (cross_kv_.empty() || cross_kv_[0].empty()) throw std::logic_error("Whisper: decodificador sem áudio");
    const std::size_t per = static_cast<std::size_t>(ctx) * T;
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));

    x_.resize(R * T);
    h_.resize(R * T);
    qkv_.resize(R * 3 * T);
    att_.resize(R * T);
    q_.resize(R * T);
    mlp_.resize(R * 4 * T);
    const int kv_len = n_past_ + n;
    // Only the list is sized here; each task sizes the buffer of its own thread.
    scratch_.resize(num_threads());

    for (int b = 0; b < B; ++b) {
        for (int i = 0; i < n; ++i) {
            const int tok = tokens[b * n + i];
            if (tok < 0 || tok >= V) throw std::runtime_error("Whisper: token fora do vocabulário");
            // Positions count on from the cached tokens, so a token fed alone gets the same
            // embedding as in one long call.
            const float* p = m_.dec_pos.data() + static_cast<std::size_t>(n_past_ + i) * T;
            float* dst = x_.data() + static_cast<std::size_t>(b * n + i) * T;
            m_.token_embedding(tok, dst);
            for (int c = 0; c < t; ++c) dst[c] += p[c];
        }
    }

    for (std::size_t l = 0; l < m_.dec.size(); ++l) {
        const DecoderLayer& L = m_.dec[l];
        // Self-attention with the cache.
        layer_norm(x_.data(), h_.data(), R, t, L.attn_ln.g.data(), L.attn_ln.b.data());
        linear(h_.data(), R, L.qkv, qkv_.data());
        for (int b = 0; b < B; ++b) {
            float* K = self_k_[l].data() + b * per;
            float* Vc = self_v_[l].data() + b * per;
            for (int i = 0; i < n; ++i) {
                const float* src = qkv_.data() + static_cast<std::size_t>(b * n + i) * 3 * T;
                // Stored before the attention runs, since a new token also attends to itself and
                // to the new tokens before it.
                std::memcpy(K + static_cast<std::size_t>(n_past_ + i) * T, src + T, T * sizeof(float));
                std::memcpy(Vc + static_cast<std::size_t>(n_past_ + i) * T, src + 2 * T, T * sizeof(float));
            }
        }
        parallel_tasks(static_cast<std::size_t>(B) * H, [&](std::size_t task, int thread) {
            const int b = static_cast<int>(task) / H, hd = static_cast<int>(task) % H;
            const float* K = self_k_[l].data() + b * per;
            const float* Vc = self_v_[l].data() + b * per;
            Floats& buf = scratch_[thread];
            buf.resize(static_cast<std::size_t>(n) * kv_len);
            float* sc = buf.data();
            const float* q = qkv_.data() + static_cast<std::size_t>(b * n) * 3 * T + hd * d;
            // The cache keeps whole state rows with the heads side by side, so consecutive keys of
            // one head lie T floats apart.
            if (n == 1) {  // one new token: nothing to mask
                attention_dots(q, K + hd * d, kv_len, d, T, sc);
                softmax_rows(sc, 1, kv_len, kv_len, scale);
                attention_sum(sc, Vc + hd * d, kv_len, d, T, att_.data() + static_cast<std::size_t>(b) * T + hd * d);
                return;
            }
            matmul_nt(n, kv_len, d, 1.0f, q, 3 * t, K + hd * d, t, 0.0f, sc, kv_len);
            // Token i may see the cached positions and the new ones up to itself. With n_past_ 3
            // and n 2, row 0 masks column 4 and row 1 masks nothing; minus infinity becomes weight
            // 0 in the softmax.
            for (int i = 0; i < n; ++i)  // causal mask
                for (int j = n_past_ + i + 1; j < kv_len; ++j) sc[static_cast<std::size_t>(i) * kv_len + j] = -INFINITY;
            softmax_rows(sc, n, kv_len, kv_len, scale);
            matmul_nn(n, d, kv_len, 1.0f, sc, kv_len, Vc + hd * d, t, 0.0f,
                      att_.data() + static_cast<std::size_t>(b * n) * T + hd * d, t);
        });
        linear_add(att_.data(), R, L.out, x_.data());

        // Cross-attention on the window's audio.
        layer_norm(x_.data(), h_.data(), R, t, L.cross_ln.g.data(), L.cross_ln.b.data());
        linear(h_.data(), R, L.cross_q, q_.data());
        const float* ckv = cross_kv_[l].data();
        // Split by head only: all sequences share the audio's keys and values, so their R query
        // rows go through together.
        parallel_tasks(static_cast<std::size_t>(H), [&](std::size_t task, int thread) {
            const int hd = static_cast<int>(task);
            Floats& buf = scratch_[thread];
            buf.resize(static_cast<std::size_t>(R) * P);
            float* sc = buf.data();
            const float* Kh = ckv + static_cast<std::size_t>(hd) * P * d;
            const float* Vh = ckv + (static_cast<std::size_t>(H) + hd) * P * d;
            if (n == 1) {  // one token per sequence: one query row at a time
                for (int r = 0; r < R; ++r) attention_dots(q_.data() + static_cast<std::size_t>(r) * T + hd * d, Kh, P, d, d, sc + static_cast<std::size_t>(r) * P);
            } else {
                matmul_nt(R, P, d, 1.0f, q_.data() + hd * d, t, Kh, d, 0.0f, sc, P);
            }
            for (std::size_t c = 0; c < capture_heads_.size(); ++c) {
                // The search goes on after a match, so a pair listed twice fills both of its
                // blocks.
                if (capture_heads_[c].first != static_cast<int>(l) || capture_heads_[c].second != hd) continue;
                std::vector<float>& dst = captured_[c];  // each pair has its own block: no race
                // Rows run sequence by sequence, so the first n are sequence 0. The copy must
                // precede the softmax, which overwrites sc, and applies the scale that sc does not
                // have yet.
                dst.resize(static_cast<std::size_t>(n) * P);
                for (std::size_t k = 0; k < dst.size(); ++k) dst[k] = sc[k] * scale;
            }
            softmax_rows(sc, R, P, P, scale);
            if (n == 1) {
                for (int r = 0; r < R; ++r)
                    attention_sum(sc + static_cast<std::size_t>(r) * P, Vh, P, d, d, att_.data() + static_cast<std::size_t>(r) * T + hd * d);
            } else {
                matmul_nn(R, d, P, 1.0f, sc, P, Vh, d, 0.0f, att_.data() + hd * d, t);
            }
        });
        linear_add(att_.data(), R, L.cross_out, x_.data());

        // MLP.
        layer_norm(x_.data(), h_.data(), R, t, L.mlp_ln.g.data(), L.mlp_ln.b.data());
        linear(h_.data(), R, L.mlp0, mlp_.data());
        gelu(mlp_.data(), static_cast<std::size_t>(R) * 4 * T);
        linear_add(mlp_.data(), R, L.mlp2, x_.data());
    }
    // Advanced only after the last layer, because every layer places its keys by the same n_past_.
    n_past_ += n;
    // A capture request serves one forward; the scores wait in captured_ until taken.
    capture_heads_.clear();

    // Final norm and logits only for the rows asked for.
    const int np = static_cast<int>(positions.size());
    const int rows = B * np;
    // h_ is free again after the last layer and now holds just the requested rows, grouped by
    // sequence.
    h_.resize(static_cast<std::size_t>(rows) * T);
    for (int b = 0; b < B; ++b)
        for (int j = 0; j < np; ++j)
            layer_norm(x_.data() + static_cast<std::size_t>(b * n + positions[j]) * T,
                       h_.data() + static_cast<std::size_t>(b * np + j) * T, 1, t, m_.dec_ln.g.data(),
                       m_.dec_ln.b.data());
    logits.resize(static_cast<std::size_t>(rows) * V);
    // Each row is scored against every token embedding. With 2 sequences and 1 position, the logit
    // of token 7 in sequence 1 is logits[V + 7].
    pmatmul_weights(rows, h_.data(), t, m_.tok_emb, 0.0f, logits.data(), V);
}

}  // namespace movelira::whisper
