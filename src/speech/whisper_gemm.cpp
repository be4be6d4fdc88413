// Matrix products of many rows (the encoder, a prompt, the cross-attention
// keys and values of a window): C = A B + beta C, blocked for the caches.
//
// Every path gives the same floats: element (i, j) takes the products along k
// in stretches of kStretch values; within a stretch one running sum from zero,
// a fused multiply-add per product in the order of k; each stretch's sum is
// then added to C (the first one to beta C, or stored when beta is 0). Only
// the tiling around that differs between AVX-512, AVX2 and the plain loops.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "speech/whisper_kernels.hpp"
#include "speech/whisper_model.hpp"

#include "speech/simd_target.hpp"

namespace movelira::whisper {
namespace {

constexpr int kStretch = 256;  // values of k per running sum (whole blocks of 32)
constexpr int kRowsPerPack = 192;  // rows of A packed at a time

// How a stretch's sum joins C.
struct Join {
    bool first;  // the first stretch: C = sum (beta 0) or sum + beta C
    float beta;
};

// Where B comes from.
struct Source {
    const float* f = nullptr;  // floats: B^T as N rows of ld (transposed) or B as K rows of ld
    std::size_t ld = 0;
    bool transposed = true;
    const Weights* w = nullptr;  // or the rows of a weight matrix (B^T)
};

// Columns [j0, j0 + nc) of B, values [k0, k0 + kc) along k, packed in panels of
// kNr columns: panel p holds k-major rows of kNr values (zeros past column nc).
template <int kNr>
void pack_b(const Source& B, int j0, int nc, int k0, int kc, float* out, float* row) {
    const int panels = (nc + kNr - 1) / kNr;
    for (int p = 0; p < panels; ++p) {
        float* dst = out + static_cast<std::size_t>(p) * kc * kNr;
        const int cols = std::min(kNr, nc - p * kNr);
        if (!B.transposed) {
            for (int k = 0; k < kc; ++k) {
                const float* src = B.f + B.ld * static_cast<std::size_t>(k0 + k) + j0 + p * kNr;
                std::memcpy(dst + static_cast<std::size_t>(k) * kNr, src, static_cast<std::size_t>(cols) * sizeof(float));
                std::fill(dst + static_cast<std::size_t>(k) * kNr + cols, dst + static_cast<std::size_t>(k + 1) * kNr, 0.0f);
            }
            continue;
        }
        for (int c = 0; c < kNr; ++c) {
            const float* src;
            if (c >= cols) {
                for (int k = 0; k < kc; ++k) dst[static_cast<std::size_t>(k) * kNr + c] = 0.0f;
                continue;
            }
            const int j = j0 + p * kNr + c;
            if (B.w) {
                expand_weights(*B.w, j, k0, k0 + kc, row);
                src = row;
            } else {
                src = B.f + B.ld * static_cast<std::size_t>(j) + k0;
            }
            for (int k = 0; k < kc; ++k) dst[static_cast<std::size_t>(k) * kNr + c] = src[k];
        }
    }
}

// Rows [i0, i0 + mc) of A, values [k0, k0 + kc), in panels of kMr rows: panel
// p holds k-major groups of kMr values (zeros past row mc).
template <int kMr>
void pack_a(const float* A, std::size_t lda, int i0, int mc, int k0, int kc, float* out) {
    const int panels = (mc + kMr - 1) / kMr;
    for (int p = 0; p < panels; ++p) {
        float* dst = out + static_cast<std::size_t>(p) * kc * kMr;
        const int rows = std::min(kMr, mc - p * kMr);
        for (int r = 0; r < kMr; ++r) {
            if (r >= rows) {
                for (int k = 0; k < kc; ++k) dst[static_cast<std::size_t>(k) * kMr + r] = 0.0f;
                continue;
            }
            const float* src = A + lda * static_cast<std::size_t>(i0 + p * kMr + r) + k0;
            for (int k = 0; k < kc; ++k) dst[static_cast<std::size_t>(k) * kMr + r] = src[k];
        }
    }
}

// Adds a tile's sums (rows x cols of t, kNr apart) to C.
inline void join_tile(const float* t, int rows, int cols, int ld_t, float* C, std::size_t ldc, Join j) {
    for (int r = 0; r < rows; ++r) {
        float* c = C + ldc * static_cast<std::size_t>(r);
        const float* s = t + static_cast<std::size_t>(r) * ld_t;
        for (int x = 0; x < cols; ++x) {
            if (!j.first) {
                c[x] = c[x] + s[x];
            } else {
                c[x] = j.beta == 0.0f ? s[x] : s[x] + j.beta * c[x];
            }
        }
    }
}

// The plain tile: 4 x 4 sums without fused multiply-adds.
void tile_plain(int kc, const float* a, const float* b, int rows, int cols, float* C, std::size_t ldc, Join j) {
    float t[4 * 4] = {};
    for (int k = 0; k < kc; ++k)
        for (int r = 0; r < 4; ++r)
            for (int x = 0; x < 4; ++x) t[r * 4 + x] += a[k * 4 + r] * b[k * 4 + x];
    join_tile(t, rows, cols, 4, C, ldc, j);
}

#ifdef MV_X86
// A row of a full tile joins C: the sums s (kN registers) added to c.
template <int kN>
MV_AVX2 inline void join_row_avx2(const __m256* s, float* c, Join j) {
    for (int h = 0; h < kN; ++h) {
        __m256 v;
        if (!j.first) {
            v = _mm256_add_ps(_mm256_loadu_ps(c + 8 * h), s[h]);
        } else if (j.beta == 0.0f) {
            v = s[h];
        } else {
            v = _mm256_add_ps(s[h], _mm256_mul_ps(_mm256_set1_ps(j.beta), _mm256_loadu_ps(c + 8 * h)));
        }
        _mm256_storeu_ps(c + 8 * h, v);
    }
}

// AVX2: 6 rows x 16 columns, twelve registers of sums kept along k; a full
// tile joins C from the registers, a tile at an edge through t.
MV_AVX2 void tile_avx2(int kc, const float* a, const float* b, int rows, int cols, float* C, std::size_t ldc, Join j) {
    __m256 s00 = _mm256_setzero_ps(), s01 = s00, s10 = s00, s11 = s00, s20 = s00, s21 = s00, s30 = s00, s31 = s00,
           s40 = s00, s41 = s00, s50 = s00, s51 = s00;
    for (int k = 0; k < kc; ++k, a += 6, b += 16) {
        const __m256 b0 = _mm256_load_ps(b), b1 = _mm256_load_ps(b + 8);
        // Row r of the tile: its value of A at k times both halves of B.
#define MV_ROW(r)                                      \
    {                                                  \
        const __m256 av = _mm256_broadcast_ss(a + r);  \
        s##r##0 = _mm256_fmadd_ps(av, b0, s##r##0);    \
        s##r##1 = _mm256_fmadd_ps(av, b1, s##r##1);    \
    }
        MV_ROW(0) MV_ROW(1) MV_ROW(2) MV_ROW(3) MV_ROW(4) MV_ROW(5)
#undef MV_ROW
    }
    const __m256 s[12] = {s00, s01, s10, s11, s20, s21, s30, s31, s40, s41, s50, s51};
    if (cols == 16) {
        for (int r = 0; r < rows; ++r) join_row_avx2<2>(s + 2 * r, C + ldc * static_cast<std::size_t>(r), j);
        return;
    }
    alignas(32) float t[6 * 16];
    for (int i = 0; i < 12; ++i) _mm256_store_ps(t + 8 * i, s[i]);
    join_tile(t, rows, cols, 16, C, ldc, j);
}

// AVX-512: 12 rows x 32 columns, twenty-four registers of sums.
MV_AVX512 void tile_avx512(int kc, const float* a, const float* b, int rows, int cols, float* C, std::size_t ldc,
                           Join j) {
    __m512 s[12][2];
    for (int r = 0; r < 12; ++r) s[r][0] = s[r][1] = _mm512_setzero_ps();
    for (int k = 0; k < kc; ++k, a += 12, b += 32) {
        const __m512 b0 = _mm512_load_ps(b), b1 = _mm512_load_ps(b + 16);
#pragma GCC unroll 12
        for (int r = 0; r < 12; ++r) {
            const __m512 av = _mm512_set1_ps(a[r]);
            s[r][0] = _mm512_fmadd_ps(av, b0, s[r][0]);
            s[r][1] = _mm512_fmadd_ps(av, b1, s[r][1]);
        }
    }
    if (cols == 32) {
        for (int r = 0; r < rows; ++r) {
            float* c = C + ldc * static_cast<std::size_t>(r);
            for (int h = 0; h < 2; ++h) {
                __m512 v;
                if (!j.first) {
                    v = _mm512_add_ps(_mm512_loadu_ps(c + 16 * h), s[r][h]);
                } else if (j.beta == 0.0f) {
                    v = s[r][h];
                } else {
                    v = _mm512_add_ps(s[r][h], _mm512_mul_ps(_mm512_set1_ps(j.beta), _mm512_loadu_ps(c + 16 * h)));
                }
                _mm512_storeu_ps(c + 16 * h, v);
            }
        }
        return;
    }
    alignas(64) float t[12 * 32];
    for (int r = 0; r < 12; ++r) {
        _mm512_store_ps(t + 32 * r, s[r][0]);
        _mm512_store_ps(t + 32 * r + 16, s[r][1]);
    }
    join_tile(t, rows, cols, 32, C, ldc, j);
}
#endif

using Tile = void (*)(int, const float*, const float*, int, int, float*, std::size_t, Join);

// Columns [n0, n1) of C on one thread.
template <int kMr, int kNr>
void gemm_columns(int M, int n0, int n1, int K, const float* A, std::size_t lda, const Source& B, float beta, float* C,
                  std::size_t ldc, Tile tile) {
    const int nc = n1 - n0;
    if (nc <= 0 || M <= 0) return;
    thread_local std::vector<float, std::allocator<float>> packed_b, packed_a, row;
    const std::size_t b_size = static_cast<std::size_t>((nc + kNr - 1) / kNr) * kNr * kStretch + 16;
    const std::size_t a_size = static_cast<std::size_t>((kRowsPerPack + kMr - 1) / kMr) * kMr * kStretch + 16;
    if (packed_b.size() < b_size) packed_b.resize(b_size);
    if (packed_a.size() < a_size) packed_a.resize(a_size);
    if (row.size() < static_cast<std::size_t>(kStretch)) row.resize(kStretch);
    // 64-byte aligned panels for the aligned loads of the tiles.
    float* bp = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(packed_b.data()) + 63) & ~std::uintptr_t(63));
    float* ap = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(packed_a.data()) + 63) & ~std::uintptr_t(63));
    if (K == 0) {
        for (int i = 0; i < M; ++i)
            for (int x = n0; x < n1; ++x) {
                float& c = C[ldc * static_cast<std::size_t>(i) + x];
                c = beta == 0.0f ? 0.0f : beta * c;
            }
        return;
    }
    for (int k0 = 0; k0 < K; k0 += kStretch) {
        const int kc = std::min(kStretch, K - k0);
        const Join join{k0 == 0, beta};
        pack_b<kNr>(B, n0, nc, k0, kc, bp, row.data());
        for (int i0 = 0; i0 < M; i0 += kRowsPerPack) {
            const int mc = std::min(kRowsPerPack, M - i0);
            pack_a<kMr>(A, lda, i0, mc, k0, kc, ap);
            for (int jr = 0; jr < nc; jr += kNr) {
                const float* b = bp + static_cast<std::size_t>(jr / kNr) * kc * kNr;
                for (int ir = 0; ir < mc; ir += kMr) {
                    tile(kc, ap + static_cast<std::size_t>(ir / kMr) * kc * kMr, b, std::min(kMr, mc - ir),
                         std::min(kNr, nc - jr), C + ldc * static_cast<std::size_t>(i0 + ir) + n0 + jr, ldc, join);
                }
            }
        }
    }
}

void gemm_path(int M, int n0, int n1, int K, const float* A, std::size_t lda, const Source& B, float beta, float* C,
               std::size_t ldc) {
#ifdef MV_X86
    switch (simd_path()) {
        case SimdPath::avx512: return gemm_columns<12, 32>(M, n0, n1, K, A, lda, B, beta, C, ldc, tile_avx512);
        case SimdPath::avx2: return gemm_columns<6, 16>(M, n0, n1, K, A, lda, B, beta, C, ldc, tile_avx2);
        default: break;
    }
#endif
    gemm_columns<4, 4>(M, n0, n1, K, A, lda, B, beta, C, ldc, tile_plain);
}

}  // namespace

void gemm_nt(int M, int N, int K, const float* A, int lda, const float* B, int ldb, float beta, float* C, int ldc) {
    Source s;
    s.f = B;
    s.ld = static_cast<std::size_t>(ldb);
    gemm_path(M, 0, N, K, A, static_cast<std::size_t>(lda), s, beta, C, static_cast<std::size_t>(ldc));
}

void gemm_nn(int M, int N, int K, const float* A, int lda, const float* B, int ldb, float beta, float* C, int ldc) {
    Source s;
    s.f = B;
    s.ld = static_cast<std::size_t>(ldb);
    s.transposed = false;
    gemm_path(M, 0, N, K, A, static_cast<std::size_t>(lda), s, beta, C, static_cast<std::size_t>(ldc));
}

void gemm_weights(int M, int n0, int n1, const float* A, int lda, const Weights& W, float beta, float* C, int ldc) {
    Source s;
    s.w = &W;
    gemm_path(M, n0, n1, W.cols(), A, static_cast<std::size_t>(lda), s, beta, C, static_cast<std::size_t>(ldc));
}

}  // namespace movelira::whisper
