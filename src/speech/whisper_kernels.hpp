// Numeric building blocks of the Whisper network: BLAS products, layer norm,
// GELU, softmax, and a small pool of threads for element-wise work.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace movelira::whisper {

struct Linear;
class Weights;

// The vector instructions the matrix kernels run on, lowest first.
enum class SimdPath : int { plain = 0, avx2 = 1, avx512 = 2 };

// The best path this processor has (AVX2 with FMA and F16C; AVX-512 with F, BW,
// DQ and VL on top), plain otherwise.
SimdPath simd_best();
// The path in use: simd_best(), or a lesser one named by the environment
// variable MOVELIRA_SIMD ("avx2" or "plain"; read at the first call). Every
// path gives the same results; the variable lets one machine time them all.
SimdPath simd_path();
// Uses `p` from now on (the best the processor has, when that is less), for
// tests and benchmarks; returns the path now in use.
SimdPath set_simd_path(SimdPath p);
// "AVX-512", "AVX2" or "plain".
const char* simd_path_name(SimdPath p);

// y[n] = (row n of W) . x + beta * y[n] for n in [n0, n1): one row of
// activations against a weight matrix in its storage type (f16 or a block
// type), the weights read once. The vector paths give the same floats.
void matvec_rows(const Weights& W, const float* x, int n0, int n1, float beta, float* y,
                 SimdPath path = simd_path());

// The blocked products of many rows, on one thread, the same floats on every
// vector path (sums along k in stretches of 256 values, each from zero by fused
// multiply-adds, added to C in order): C = A B^T + beta C with B given as N
// rows of K values (gemm_nt), C = A B + beta C with B as K rows of N values
// (gemm_nn), and columns [n0, n1) of C = A W^T + beta C (gemm_weights).
void gemm_nt(int M, int N, int K, const float* A, int lda, const float* B, int ldb, float beta, float* C, int ldc);
void gemm_nn(int M, int N, int K, const float* A, int lda, const float* B, int ldb, float beta, float* C, int ldc);
void gemm_weights(int M, int n0, int n1, const float* A, int lda, const Weights& W, float beta, float* C, int ldc);

// Values [k0, k1) of row n of W as floats (k0 and k1 whole blocks for the block types).
void expand_weights(const Weights& W, int n, int k0, int k1, float* out);

// Attention of one query row, for the decoder's step: out[p] = q . K[p] for
// the len rows of K (d values each, ld floats apart), and out = sum of w[p] V[p]
// over the len rows of V. The vector paths give the same floats.
void attention_dots(const float* q, const float* K, int len, int d, std::size_t ld, float* out,
                    SimdPath path = simd_path());
void attention_sum(const float* w, const float* V, int len, int d, std::size_t ld, float* out,
                   SimdPath path = simd_path());

// Threads for BLAS and element-wise work: the machine's cores, at most 8; the
// environment variable MOVELIRA_THREADS, read when the first work starts, overrides.
int num_threads();

// Runs fn(begin, end) over [0, n) split into about chunks_per_thread equal
// chunks per thread, which the threads claim one at a time.
void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn, int chunks_per_thread = 4);

// Runs fn(i, thread) for every i in [0, n), handing the next i to whichever
// thread is free; `thread` is in [0, num_threads()).
void parallel_tasks(std::size_t n, const std::function<void(std::size_t, int)>& fn);

// C = A(M x K) * B(N x K)^T + beta * C over the whole pool (rows split when M is
// large, the columns otherwise).
void pmatmul_nt(int M, int N, int K, const float* A, int lda, const float* B, int ldb, float beta, float* C, int ldc);

// C = A(M x K) * W^T + beta * C for a weight matrix W (N x K) in any storage
// type, over the whole pool (the rows of W split between the threads; each is
// expanded once for all M rows of A).
void pmatmul_weights(int M, const float* A, int lda, const Weights& W, float beta, float* C, int ldc);

// Single-threaded products, for use inside pool tasks (BLAS itself runs on one thread).
// C(M x N) = alpha * A(M x K) * B(N x K)^T + beta * C  (row-major, leading dimensions given)
void matmul_nt(int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb, float beta,
               float* C, int ldc);
// C(M x N) = alpha * A(M x K) * B(K x N) + beta * C
void matmul_nn(int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb, float beta,
               float* C, int ldc);

// y(rows x out) = x(rows x in) W^T + b; y may have a leading dimension ldy.
void linear(const float* x, int rows, const Linear& l, float* y, int ldy = 0);
// y += x W^T + b (residual connection).
void linear_add(const float* x, int rows, const Linear& l, float* y);

// y = LayerNorm(x) * g + b over rows of `cols`, eps 1e-5.
void layer_norm(const float* x, float* y, std::size_t rows, int cols, const float* g, const float* b);

// x = GELU(x), exact (erf) form.
void gelu(float* x, std::size_t n);

// Each row of `cols` values (rows `ld` apart): x = softmax(x * scale).
void softmax_rows(float* x, std::size_t rows, int cols, int ld, float scale);

// Largest value of x[0..n) (-inf for n = 0).
float max_value(const float* x, std::size_t n);
// log of the sum of exp(x[i]); -inf when every entry is -inf.
double log_sum_exp(const float* x, std::size_t n);
// y[i] = exp((x[i] - shift) * scale)
void exp_shifted(const float* x, float* y, std::size_t n, float shift, float scale = 1.0f);

// y[i] += x[i]
void add_inplace(float* y, const float* x, std::size_t n);

}  // namespace movelira::whisper
