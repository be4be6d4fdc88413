// Numeric building blocks of the Whisper network: BLAS products, layer norm,
// GELU, softmax, and a small pool of threads for element-wise work.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

namespace movelira::whisper {

struct Linear;
class Weights;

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
