// One row of activations against a weight matrix in its storage type: the
// decoder's step for one token, where every weight is read once and the time
// is the time to read and expand the weights. Also the choice of the vector
// instructions the kernels run on.
//
// Every vector path adds the products in one fixed order, so that a processor
// with AVX-512 and one with only AVX2 give the same floats, bit for bit:
//  - each weight is expanded exactly as to_float does (an integer times the
//    block's scale is exact in float; the offset of the "_1" types rounds once);
//  - a row keeps 64 running sums: sum j takes the products of values j, j + 64,
//    j + 128, ... in that order, one fused multiply-add each (values past the
//    end of a row that is not whole blocks count as zeros);
//  - the 64 sums are folded in halves: j with j + 32, then with j + 16, + 8,
//    + 4, + 2, + 1.
// The plain path (processors without AVX2, other architectures) keeps the same
// sums without fused multiply-adds.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "speech/whisper_kernels.hpp"
#include "speech/whisper_model.hpp"

#include "speech/simd_target.hpp"

namespace movelira::whisper {
namespace {

SimdPath processor_best() {
#ifdef MV_X86
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
        return SimdPath::avx512;
    if (avx2) return SimdPath::avx2;
#endif
    return SimdPath::plain;
}

// The processor's best path, lowered by MOVELIRA_SIMD when that names a lesser one.
SimdPath path_from_environment() {
    const SimdPath best = processor_best();
    const char* e = std::getenv("MOVELIRA_SIMD");
    if (e == nullptr || *e == '\0') return best;
    std::string v(e);
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SimdPath want = best;
    if (v == "avx512" || v == "avx-512") {
        want = SimdPath::avx512;
    } else if (v == "avx2") {
        want = SimdPath::avx2;
    } else if (v == "plain") {
        want = SimdPath::plain;
    } else {
        std::fprintf(stderr, "MOVELIRA_SIMD=\"%s\" ignorado: os valores aceitos são avx512, avx2 e plain.\n", e);
    }
    return std::min(want, best);
}

std::atomic<int> g_set_path{-1};  // set_simd_path: wins over the environment

}  // namespace

SimdPath simd_best() {
    static const SimdPath best = processor_best();
    return best;
}

SimdPath simd_path() {
    const int set = g_set_path.load(std::memory_order_relaxed);
    if (set >= 0) return static_cast<SimdPath>(set);
    static const SimdPath chosen = path_from_environment();
    return chosen;
}

SimdPath set_simd_path(SimdPath p) {
    p = std::min(p, simd_best());
    g_set_path.store(static_cast<int>(p), std::memory_order_relaxed);
    return p;
}

const char* simd_path_name(SimdPath p) {
    switch (p) {
        case SimdPath::avx512: return "AVX-512";
        case SimdPath::avx2: return "AVX2";
        case SimdPath::plain: return "plain";
    }
    return "?";
}

namespace {

// ---------------------------------------------------------------------------
// Plain path.

// The 64 running sums folded in halves.
float fold64(float* s) {
    for (int w = 32; w >= 1; w /= 2)
        for (int j = 0; j < w; ++j) s[j] = s[j] + s[j + w];
    return s[0];
}

void rows_plain(const Weights& W, const float* x, int n0, int n1, float beta, float* y) {
    const int K = W.cols(), full = K / 32;
    const bool blocks = W.type() != WeightType::f16 && W.type() != WeightType::f32;
    const std::size_t bytes32 = blocks ? static_cast<std::size_t>(block_shape(static_cast<int>(W.type())).bytes)
                                       : static_cast<std::size_t>(block_shape(static_cast<int>(W.type())).bytes) * 32;
    float w[32];
    for (int n = n0; n < n1; ++n) {
        const unsigned char* row = W.row(n);
        float s[64] = {};
        for (int b = 0; b < full; ++b) {
            to_float(W.type(), row + bytes32 * b, w, 32);
            const float* xb = x + 32 * b;
            float* sb = s + 32 * (b % 2);
            for (int j = 0; j < 32; ++j) sb[j] += xb[j] * w[j];
        }
        const int tail = K - 32 * full;  // only f16 and f32 rows end inside a block
        if (tail > 0) {
            to_float(W.type(), row + bytes32 * full, w, static_cast<std::size_t>(tail));
            float* sb = s + 32 * (full % 2);
            for (int j = 0; j < tail; ++j) sb[j] += x[32 * full + j] * w[j];
        }
        const float sum = fold64(s);
        y[n] = beta == 0.0f ? sum : sum + beta * y[n];
    }
}

#ifdef MV_X86
// ---------------------------------------------------------------------------
// Both vector paths read the half-precision scales of the block types through
// a table of all 65536 halves as floats: a load and a broadcast from memory,
// where widening each scale in registers would take three shuffles per block,
// as many as the weights themselves. Only the few scales a model uses stay in cache.

const float* half_table() {
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (std::uint32_t h = 0; h < 65536; ++h) t[h] = half_to_float(static_cast<std::uint16_t>(h));
        return t;
    }();
    return table.data();
}

inline float half_at(const float* table, const unsigned char* p) {
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    return table[h];
}

// ---------------------------------------------------------------------------
// AVX2: a row's 32 sums in four registers.

MV_AVX2 inline float fold4(__m128 s4) {
    const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    return _mm_cvtss_f32(_mm_add_ss(s2, _mm_movehdup_ps(s2)));
}

MV_AVX2 inline float fold8(__m256 s8) {
    return fold4(_mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1)));
}

// Registers i = 0..3 holding values 8i..8i+7.
MV_AVX2 inline float fold32_avx2(const __m256* a) {
    return fold8(_mm256_add_ps(_mm256_add_ps(a[0], a[2]), _mm256_add_ps(a[1], a[3])));
}

// Registers i = 0..3 holding values 4i..4i+3 and 16+4i..16+4i+3: the same pairs.
MV_AVX2 inline float fold32_spread(const __m256* a) {
    __m128 t[4];
    for (int i = 0; i < 4; ++i) t[i] = _mm_add_ps(_mm256_castps256_ps128(a[i]), _mm256_extractf128_ps(a[i], 1));
    return fold4(_mm_add_ps(_mm_add_ps(t[0], t[2]), _mm_add_ps(t[1], t[3])));
}

// Each type: the 32 weights of one block as four registers, exactly as stored.
// kSpread types put values 4i..4i+3 and 16+4i..16+4i+3 in register i (the
// nibbles widened to 32 bits by one shuffle each); the others values 8i..8i+7.
struct F16Avx2 {
    static constexpr int kBytes = 64;
    static constexpr bool kSpread = false;
    MV_AVX2 static void get(const unsigned char* p, const float*, __m256* w) {
        for (int i = 0; i < 4; ++i) w[i] = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)));
    }
};

struct Q8Avx2 {
    static constexpr int kBytes = 34;
    static constexpr bool kSpread = false;
    MV_AVX2 static void get(const unsigned char* p, const float* halves, __m256* w) {
        const __m256 d = _mm256_set1_ps(half_at(halves, p));
        for (int i = 0; i < 4; ++i) {
            const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 + 8 * i));
            w[i] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), d);
        }
    }
};

// The 32 values of a 4-bit block as bytes: value j is the low nibble of byte j,
// value j + 16 its high nibble.
MV_AVX2 inline __m256i nibbles(const unsigned char* q16) {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q16));
    return _mm256_and_si256(_mm256_set_m128i(_mm_srli_epi16(q, 4), q), _mm256_set1_epi8(0x0f));
}

// q d + m in the spread layout: register i from bytes 4i..4i+3 of each half.
// m is stored after d in the "_1" types; the "_0" types have m = zero * d,
// which makes (q - 8) d or (q - 16) d one exact fused multiply-add.
template <bool kOffset>
MV_AVX2 inline void spread(__m256i v, const unsigned char* p, const float* halves, float zero, __m256* w) {
    const float df = half_at(halves, p);
    const __m256 d = _mm256_set1_ps(df), m = _mm256_set1_ps(kOffset ? half_at(halves, p + 2) : df * zero);
    for (int i = 0; i < 4; ++i) {
        // In each half, dword l takes byte 4i + l and three zero bytes.
        const __m256i pick = _mm256_setr_epi32(
            static_cast<int>(0x80808000u) + 4 * i, static_cast<int>(0x80808001u) + 4 * i,
            static_cast<int>(0x80808002u) + 4 * i, static_cast<int>(0x80808003u) + 4 * i,
            static_cast<int>(0x80808000u) + 4 * i, static_cast<int>(0x80808001u) + 4 * i,
            static_cast<int>(0x80808002u) + 4 * i, static_cast<int>(0x80808003u) + 4 * i);
        w[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(v, pick)), d, m);
    }
}

// (q - zero) d for the "_0" types without converting integers: each value
// byte v becomes the float 128 + v by setting it under the bytes of 128.0f
// (two byte and two word interleaves make the four registers, in the spread
// layout), and (128 + v) d - (128 + zero) d is one fused multiply-add. Both
// the product (16 significant bits at most) and (128 + zero) d are exact, so
// the one rounding gives (v - zero) d exactly, as the conversion did.
template <int kZero>
MV_AVX2 inline void spread_biased(__m256i v, const unsigned char* p, const float* halves, __m256* w) {
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    const __m256 d = _mm256_broadcast_ss(halves + h);
    const __m256 m = _mm256_mul_ps(d, _mm256_set1_ps(-128.0f - kZero));
    const __m256i high = _mm256_set1_epi8(0x43), zero = _mm256_setzero_si256();  // 128.0f is 0x43000000
    const __m256i a = _mm256_unpacklo_epi8(v, high), b = _mm256_unpackhi_epi8(v, high);
    w[0] = _mm256_fmadd_ps(_mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, a)), d, m);
    w[1] = _mm256_fmadd_ps(_mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, a)), d, m);
    w[2] = _mm256_fmadd_ps(_mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, b)), d, m);
    w[3] = _mm256_fmadd_ps(_mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, b)), d, m);
}

template <bool kOffset>
struct Q4Avx2 {
    static constexpr int kBytes = kOffset ? 20 : 18;
    static constexpr bool kSpread = true;
    MV_AVX2 static void get(const unsigned char* p, const float* halves, __m256* w) {
        if constexpr (kOffset)
            spread<true>(nibbles(p + 4), p, halves, 0.0f, w);
        else
            spread_biased<8>(nibbles(p + 2), p, halves, w);
    }
};

// q5: as q4 with bit j of qh as the fifth bit of value j.
template <bool kOffset>
struct Q5Avx2 {
    static constexpr int kBytes = kOffset ? 24 : 22;
    static constexpr bool kSpread = true;
    MV_AVX2 static void get(const unsigned char* p, const float* halves, __m256* w) {
        std::int32_t qh;
        std::memcpy(&qh, p + (kOffset ? 4 : 2), 4);
        // Byte j of each half: byte j / 8 of that half's 16 bits of qh, then its bit j % 8.
        const __m256i bytes = _mm256_shuffle_epi8(
            _mm256_set1_epi32(qh), _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 3, 3, 3, 3));
        const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
        const __m256i fifth = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(bytes, bit), bit), _mm256_set1_epi8(16));
        const __m256i v = _mm256_or_si256(nibbles(p + (kOffset ? 8 : 6)), fifth);
        if constexpr (kOffset)
            spread<true>(v, p, halves, 0.0f, w);
        else
            spread_biased<16>(v, p, halves, w);
    }
};

// Rows [n0, n1), one at a time: a row's bytes are read in one stream (rows
// read side by side slow the memory down on some processors). Even blocks
// go to one set of four registers, odd blocks to the other.
template <class D>
MV_AVX2 void rows_avx2(const Weights& W, const float* x0, int n0, int n1, float beta, float* y) {
    const int K = W.cols(), full = K / 32, tail = K - 32 * full;
    const float* x = x0;
    if constexpr (D::kSpread) {  // x in the order of the spread registers
        thread_local std::vector<float> spread_x;
        spread_x.resize(static_cast<std::size_t>(full) * 32);
        for (int b = 0; b < full; ++b)
            for (int i = 0; i < 4; ++i)
                for (int l = 0; l < 4; ++l) {
                    spread_x[32 * b + 8 * i + l] = x0[32 * b + 4 * i + l];
                    spread_x[32 * b + 8 * i + 4 + l] = x0[32 * b + 16 + 4 * i + l];
                }
        x = spread_x.data();
    }
    const float* halves = half_table();
    for (int n = n0; n < n1; ++n) {
        const unsigned char* p = W.row(n);
        __m256 even[4], odd[4];
        for (int i = 0; i < 4; ++i) even[i] = odd[i] = _mm256_setzero_ps();
        int b = 0;
        for (; b + 2 <= full; b += 2, p += 2 * D::kBytes) {
            __m256 w[4];
            D::get(p, halves, w);
            for (int i = 0; i < 4; ++i) even[i] = _mm256_fmadd_ps(_mm256_loadu_ps(x + 32 * b + 8 * i), w[i], even[i]);
            D::get(p + D::kBytes, halves, w);
            for (int i = 0; i < 4; ++i) odd[i] = _mm256_fmadd_ps(_mm256_loadu_ps(x + 32 * b + 32 + 8 * i), w[i], odd[i]);
        }
        if (b < full) {
            __m256 w[4];
            D::get(p, halves, w);
            for (int i = 0; i < 4; ++i) even[i] = _mm256_fmadd_ps(_mm256_loadu_ps(x + 32 * b + 8 * i), w[i], even[i]);
            p += D::kBytes;
        }
        if (tail > 0) {  // half-precision rows only: the rest of the values against zeros
            alignas(32) float xt[32] = {};
            alignas(32) std::uint16_t ht[32] = {};
            std::memcpy(xt, x + 32 * full, static_cast<std::size_t>(tail) * 4);
            std::memcpy(ht, p, static_cast<std::size_t>(tail) * 2);
            __m256 w[4];
            F16Avx2::get(reinterpret_cast<const unsigned char*>(ht), nullptr, w);
            __m256* set = full % 2 == 0 ? even : odd;
            for (int i = 0; i < 4; ++i) set[i] = _mm256_fmadd_ps(_mm256_load_ps(xt + 8 * i), w[i], set[i]);
        }
        for (int i = 0; i < 4; ++i) even[i] = _mm256_add_ps(even[i], odd[i]);
        const float sum = D::kSpread ? fold32_spread(even) : fold32_avx2(even);
        y[n] = beta == 0.0f ? sum : sum + beta * y[n];
    }
}

// ---------------------------------------------------------------------------
// AVX-512: a row's 32 sums in two registers (values 0-15 and 16-31).

MV_AVX512 inline float fold32_avx512(__m512 lo, __m512 hi) {
    const __m512 s16 = _mm512_add_ps(lo, hi);
    return fold8(_mm256_add_ps(_mm512_castps512_ps256(s16), _mm512_extractf32x8_ps(s16, 1)));
}

MV_AVX512 inline __m512 iota16(float from) {
    return _mm512_add_ps(_mm512_set1_ps(from), _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

struct F16Avx512 {
    static constexpr int kBytes = 64;
    MV_AVX512 static void get(const unsigned char* p, const float*, __m512& w0, __m512& w1) {
        w0 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        w1 = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
    }
};

struct Q8Avx512 {
    static constexpr int kBytes = 34;
    MV_AVX512 static void get(const unsigned char* p, const float* halves, __m512& w0, __m512& w1) {
        const __m512 d = _mm512_set1_ps(half_at(halves, p));
        const __m512i q0 = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)));
        const __m512i q1 = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 18)));
        w0 = _mm512_mul_ps(_mm512_cvtepi32_ps(q0), d);
        w1 = _mm512_mul_ps(_mm512_cvtepi32_ps(q1), d);
    }
};

// The 4- and 5-bit types by table: the 16 (or 32) values a block can hold,
// q d + m, are worked out once per block, then each weight is picked by its
// bits (a permutation reads only the low 4, or 5, bits of each index).
template <bool kOffset>
struct Q4Avx512 {
    static constexpr int kBytes = kOffset ? 20 : 18;
    MV_AVX512 static void get(const unsigned char* p, const float* halves, __m512& w0, __m512& w1) {
        const __m512 table = kOffset ? _mm512_fmadd_ps(iota16(0.0f), _mm512_set1_ps(half_at(halves, p)),
                                                       _mm512_set1_ps(half_at(halves, p + 2)))
                                     : _mm512_mul_ps(iota16(-8.0f), _mm512_set1_ps(half_at(halves, p)));
        const __m512i q = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + (kOffset ? 4 : 2))));
        w0 = _mm512_permutexvar_ps(q, table);
        w1 = _mm512_permutexvar_ps(_mm512_srli_epi32(q, 4), table);
    }
};

template <bool kOffset>
struct Q5Avx512 {
    static constexpr int kBytes = kOffset ? 24 : 22;
    MV_AVX512 static void get(const unsigned char* p, const float* halves, __m512& w0, __m512& w1) {
        const __m512 d = _mm512_set1_ps(half_at(halves, p));
        __m512 t0, t1;  // the values with the fifth bit clear, and set
        if constexpr (kOffset) {
            const __m512 m = _mm512_set1_ps(half_at(halves, p + 2));
            t0 = _mm512_fmadd_ps(iota16(0.0f), d, m);
            t1 = _mm512_fmadd_ps(iota16(16.0f), d, m);
        } else {
            t0 = _mm512_mul_ps(iota16(-16.0f), d);
            t1 = _mm512_mul_ps(iota16(0.0f), d);
        }
        std::int32_t qh;
        std::memcpy(&qh, p + (kOffset ? 4 : 2), 4);
        const __m512i q = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + (kOffset ? 8 : 6))));
        // Bit j of qh rotated to bit 4 of lane j, under the nibble: (a & 15) | (b & ~15)
        // (the permutation reads bits 0-4 of each index only).
        const __m512i bits = _mm512_set1_epi32(qh);
        const __m512i rot0 = _mm512_setr_epi32(4, 3, 2, 1, 0, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21);
        const __m512i rot1 = _mm512_setr_epi32(20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5);
        const __m512i low4 = _mm512_set1_epi32(15);
        const __m512i i0 = _mm512_ternarylogic_epi32(q, _mm512_rolv_epi32(bits, rot0), low4, 0xe4);
        const __m512i i1 = _mm512_ternarylogic_epi32(_mm512_srli_epi32(q, 4), _mm512_rolv_epi32(bits, rot1), low4, 0xe4);
        w0 = _mm512_permutex2var_ps(t0, i0, t1);
        w1 = _mm512_permutex2var_ps(t0, i1, t1);
    }
};

template <class D>
MV_AVX512 void rows_avx512(const Weights& W, const float* x, int n0, int n1, float beta, float* y) {
    const int K = W.cols(), full = K / 32, tail = K - 32 * full;
    const float* halves = half_table();
    for (int n = n0; n < n1; ++n) {
        const unsigned char* p = W.row(n);
        __m512 lo_e = _mm512_setzero_ps(), hi_e = lo_e, lo_o = lo_e, hi_o = lo_e;  // even and odd blocks
        int b = 0;
        for (; b + 2 <= full; b += 2, p += 2 * D::kBytes) {
            __m512 w0, w1;
            D::get(p, halves, w0, w1);
            lo_e = _mm512_fmadd_ps(_mm512_loadu_ps(x + 32 * b), w0, lo_e);
            hi_e = _mm512_fmadd_ps(_mm512_loadu_ps(x + 32 * b + 16), w1, hi_e);
            D::get(p + D::kBytes, halves, w0, w1);
            lo_o = _mm512_fmadd_ps(_mm512_loadu_ps(x + 32 * b + 32), w0, lo_o);
            hi_o = _mm512_fmadd_ps(_mm512_loadu_ps(x + 32 * b + 48), w1, hi_o);
        }
        if (b < full) {
            __m512 w0, w1;
            D::get(p, halves, w0, w1);
            lo_e = _mm512_fmadd_ps(_mm512_loadu_ps(x + 32 * b), w0, lo_e);
            hi_e = _mm512_fmadd_ps(_mm512_loadu_ps(x + 32 * b + 16), w1, hi_e);
            p += D::kBytes;
        }
        if (tail > 0) {  // half-precision rows only: masked loads read zeros past the end
            const __mmask16 m0 = static_cast<__mmask16>(tail >= 16 ? 0xffff : (1u << tail) - 1);
            const __mmask16 m1 = static_cast<__mmask16>(tail <= 16 ? 0 : (1u << (tail - 16)) - 1);
            const __m512 x0 = _mm512_maskz_loadu_ps(m0, x + 32 * full), x1 = _mm512_maskz_loadu_ps(m1, x + 32 * full + 16);
            const __m512 w0 = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m0, p));
            const __m512 w1 = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m1, p + 32));
            if (full % 2 == 0) {
                lo_e = _mm512_fmadd_ps(x0, w0, lo_e);
                hi_e = _mm512_fmadd_ps(x1, w1, hi_e);
            } else {
                lo_o = _mm512_fmadd_ps(x0, w0, lo_o);
                hi_o = _mm512_fmadd_ps(x1, w1, hi_o);
            }
        }
        const float sum = fold32_avx512(_mm512_add_ps(lo_e, lo_o), _mm512_add_ps(hi_e, hi_o));
        y[n] = beta == 0.0f ? sum : sum + beta * y[n];
    }
}
#endif

}  // namespace

void matvec_rows(const Weights& W, const float* x, int n0, int n1, float beta, float* y, SimdPath path) {
#ifdef MV_X86
    if (path == SimdPath::avx512) {
        switch (W.type()) {
            case WeightType::f16: return rows_avx512<F16Avx512>(W, x, n0, n1, beta, y);
            case WeightType::q8_0: return rows_avx512<Q8Avx512>(W, x, n0, n1, beta, y);
            case WeightType::q4_0: return rows_avx512<Q4Avx512<false>>(W, x, n0, n1, beta, y);
            case WeightType::q4_1: return rows_avx512<Q4Avx512<true>>(W, x, n0, n1, beta, y);
            case WeightType::q5_0: return rows_avx512<Q5Avx512<false>>(W, x, n0, n1, beta, y);
            case WeightType::q5_1: return rows_avx512<Q5Avx512<true>>(W, x, n0, n1, beta, y);
            default: break;
        }
    } else if (path == SimdPath::avx2) {
        switch (W.type()) {
            case WeightType::f16: return rows_avx2<F16Avx2>(W, x, n0, n1, beta, y);
            case WeightType::q8_0: return rows_avx2<Q8Avx2>(W, x, n0, n1, beta, y);
            case WeightType::q4_0: return rows_avx2<Q4Avx2<false>>(W, x, n0, n1, beta, y);
            case WeightType::q4_1: return rows_avx2<Q4Avx2<true>>(W, x, n0, n1, beta, y);
            case WeightType::q5_0: return rows_avx2<Q5Avx2<false>>(W, x, n0, n1, beta, y);
            case WeightType::q5_1: return rows_avx2<Q5Avx2<true>>(W, x, n0, n1, beta, y);
            default: break;
        }
    }
#endif
    rows_plain(W, x, n0, n1, beta, y);
}

// ---------------------------------------------------------------------------
// Attention of one query: the dot products with the keys, and the sum of the
// values weighted by the softmax. The same orders on every vector path:
//  - a dot product of d values keeps 16 running sums (sum j takes values j,
//    j + 16, ...) folded in halves as above;
//  - value column k sums the weighted rows in one running sum, in the order of
//    the positions.

namespace {

// The fold of 16 running sums, in place.
float fold16(float* s) {
    for (int w = 8; w >= 1; w /= 2)
        for (int j = 0; j < w; ++j) s[j] = s[j] + s[j + w];
    return s[0];
}

void dots_plain(const float* q, const float* K, int len, int d, std::size_t ld, float* out) {
    for (int p = 0; p < len; ++p) {
        const float* k = K + ld * static_cast<std::size_t>(p);
        float s[16] = {};
        for (int i = 0; i < d; ++i) s[i % 16] += q[i] * k[i];
        out[p] = fold16(s);
    }
}

void weighted_plain(const float* w, const float* V, int len, int d, std::size_t ld, float* out) {
    for (int k = 0; k < d; ++k) {
        float sum = 0.0f;
        for (int p = 0; p < len; ++p) sum += w[p] * V[ld * p + k];
        out[k] = sum;
    }
}

#ifdef MV_X86
// The values past the last whole 16 of a row, by scalar fused multiply-adds
// into the same running sums.
MV_AVX2 inline void dots_tail(const float* q, const float* k, int from, int d, float* s) {
    for (int i = from; i < d; ++i) s[i % 16] = std::fma(q[i], k[i], s[i % 16]);
}

MV_AVX2 void dots_avx2(const float* q, const float* K, int len, int d, std::size_t ld, float* out) {
    const int d16 = d & ~15;
    for (int p = 0; p < len; ++p) {
        const float* k = K + ld * static_cast<std::size_t>(p);
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        for (int i = 0; i < d16; i += 16) {
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(k + i), a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), _mm256_loadu_ps(k + i + 8), a1);
        }
        if (d16 < d) {
            alignas(32) float s[16];
            _mm256_store_ps(s, a0);
            _mm256_store_ps(s + 8, a1);
            dots_tail(q, k, d16, d, s);
            a0 = _mm256_load_ps(s);
            a1 = _mm256_load_ps(s + 8);
        }
        out[p] = fold8(_mm256_add_ps(a0, a1));
    }
}

MV_AVX512 void dots_avx512(const float* q, const float* K, int len, int d, std::size_t ld, float* out) {
    const int d16 = d & ~15;
    for (int p = 0; p < len; ++p) {
        const float* k = K + ld * static_cast<std::size_t>(p);
        __m512 a = _mm512_setzero_ps();
        for (int i = 0; i < d16; i += 16) a = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), _mm512_loadu_ps(k + i), a);
        if (d16 < d) {
            alignas(64) float s[16];
            _mm512_store_ps(s, a);
            dots_tail(q, k, d16, d, s);
            a = _mm512_load_ps(s);
        }
        out[p] = fold8(_mm256_add_ps(_mm512_castps512_ps256(a), _mm512_extractf32x8_ps(a, 1)));
    }
}

MV_AVX2 inline void weighted_tail(const float* w, const float* V, int len, int from, int d, std::size_t ld, float* out) {
    for (int k = from; k < d; ++k) {
        float sum = 0.0f;
        for (int p = 0; p < len; ++p) sum = std::fma(w[p], V[ld * p + k], sum);
        out[k] = sum;
    }
}

// Columns 64 at a time (eight registers), each row of V read once.
MV_AVX2 void weighted_avx2(const float* w, const float* V, int len, int d, std::size_t ld, float* out) {
    const int d8 = d & ~7;
    for (int c = 0; c < d8; c += 64) {
        const int n = std::min(8, (d8 - c) / 8);  // registers in this pass
        __m256 s[8];
        for (int i = 0; i < 8; ++i) s[i] = _mm256_setzero_ps();
        for (int p = 0; p < len; ++p) {
            const __m256 wp = _mm256_broadcast_ss(w + p);
            const float* v = V + ld * p + c;
            for (int i = 0; i < n; ++i) s[i] = _mm256_fmadd_ps(wp, _mm256_loadu_ps(v + 8 * i), s[i]);
        }
        for (int i = 0; i < n; ++i) _mm256_storeu_ps(out + c + 8 * i, s[i]);
    }
    weighted_tail(w, V, len, d8, d, ld, out);
}

MV_AVX512 void weighted_avx512(const float* w, const float* V, int len, int d, std::size_t ld, float* out) {
    const int d16 = d & ~15;
    for (int c = 0; c < d16; c += 128) {
        const int n = std::min(8, (d16 - c) / 16);  // registers in this pass
        __m512 s[8];
        for (int i = 0; i < 8; ++i) s[i] = _mm512_setzero_ps();
        for (int p = 0; p < len; ++p) {
            const __m512 wp = _mm512_set1_ps(w[p]);
            const float* v = V + ld * p + c;
            for (int i = 0; i < n; ++i) s[i] = _mm512_fmadd_ps(wp, _mm512_loadu_ps(v + 16 * i), s[i]);
        }
        for (int i = 0; i < n; ++i) _mm512_storeu_ps(out + c + 16 * i, s[i]);
    }
    weighted_tail(w, V, len, d16, d, ld, out);
}
#endif

}  // namespace

void attention_dots(const float* q, const float* K, int len, int d, std::size_t ld, float* out, SimdPath path) {
#ifdef MV_X86
    if (path == SimdPath::avx512) return dots_avx512(q, K, len, d, ld, out);
    if (path == SimdPath::avx2) return dots_avx2(q, K, len, d, ld, out);
#endif
    dots_plain(q, K, len, d, ld, out);
}

void attention_sum(const float* w, const float* V, int len, int d, std::size_t ld, float* out, SimdPath path) {
#ifdef MV_X86
    if (path == SimdPath::avx512) return weighted_avx512(w, V, len, d, ld, out);
    if (path == SimdPath::avx2) return weighted_avx2(w, V, len, d, ld, out);
#endif
    weighted_plain(w, V, len, d, ld, out);
}

}  // namespace movelira::whisper
