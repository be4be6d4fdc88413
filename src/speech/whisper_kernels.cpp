/*
 * Runs the dense arithmetic of a neural network on the CPU: matrix products through BLAS or the
 * block kernels, and element-wise loops over rows of floats. Public functions cut their work into
 * ranges and pass them to one process-wide thread pool, created on first use, which also sets
 * OpenBLAS to a single thread. Small inputs and calls made from inside a pool task stay on the
 * calling thread. Weights kept in half precision or 32-value blocks are turned into floats a row
 * at a time just before they are multiplied. The pool runs one job at a time, and its claim word
 * and epoch must be published in a fixed order.
 */
#include "speech/whisper_kernels.hpp"

#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "speech/simd_target.hpp"
#include "speech/whisper_model.hpp"

extern "C" void openblas_set_num_threads(int num_threads);

// The element-wise routines are written once (name_body) and compiled for each
// vector path; the one for the path in use runs. The speech sources are built
// without contracting a * b + c into one rounding, so that every path gives
// the same floats.
#define MV_BODY [[gnu::always_inline]] inline
#ifdef MV_X86
// The body is always_inline so that it is compiled afresh inside each wrapper with that wrapper's
// instructions. The path is looked up on every call, so a change of path applies from the next
// call on. `args` must repeat the names in `params`, in the order the body takes them.
#define MV_PATHS(ret, name, params, args)                            \
    MV_AVX2 ret name##_avx2 params { return name##_body args; }     \
    MV_AVX512 ret name##_avx512 params { return name##_body args; } \
    ret name params {                                               \
        switch (simd_path()) {                                      \
            case SimdPath::avx512: return name##_avx512 args;       \
            case SimdPath::avx2: return name##_avx2 args;           \
            default: return name##_body args;                       \
        }                                                           \
    }
#else
#define MV_PATHS(ret, name, params, args) \
    ret name params { return name##_body args; }
#endif

namespace movelira::whisper {
namespace {

thread_local bool t_in_pool = false;  // inside a pool job: nested parallel calls run serially

// A fixed set of worker threads. A job is a number of tasks that every thread,
// the caller included, claims one at a time; the caller waits only for tasks
// that a worker has already started, so a worker that the system does not run
// at that moment (another program busy on its core) delays nothing. Workers
// spin briefly for the next job (jobs come microseconds apart while decoding)
// and then sleep.
class Pool {
public:
    // Starts n - 1 workers numbered from 1, because the calling thread takes part as thread 0.
    // They start in the constructor body, when the mutexes and atomics they use have already been
    // built.
    explicit Pool(int n) : n_(std::max(1, n)) {
        for (int i = 1; i < n_; ++i) workers_.emplace_back([this, i] { loop(i); });
    }
    ~Pool() { stop(); }

    int size() const { return n_; }

    // Runs task(i, thread) for i in [0, count) (count < 2^20).
    void run(std::size_t count, const std::function<void(std::size_t, int)>& task) {
        // Two outside threads may ask for work at once. The second waits here, since there is only
        // one task pointer and one claim word.
        std::lock_guard<std::mutex> one_job_at_a_time(run_m_);
        // Written before the claim word: a worker reads this pointer only after a successful claim
        // on that word, so it sees the new job's function.
        task_ = &task;
        const std::uint64_t epoch = (epoch_.load() + 1) & kEpochMask;
        // The claim word: epoch (bits 40..63), task count (20..39), next task (0..19).
        next_.store((epoch << 40) | (static_cast<std::uint64_t>(count) << 20));
        {
            // Taken so that the change cannot fall between a worker's test of the wait condition
            // and its going to sleep; the notification would then be lost.
            std::lock_guard<std::mutex> lk(m_);
            epoch_.store(epoch);
        }
        cv_.notify_all();
        // Marks the caller too, so that a task which calls parallel_for here runs it serially
        // instead of locking run_m_ a second time.
        t_in_pool = true;
        work(epoch, 0);
        t_in_pool = false;
        // All tasks are claimed by now, but some may still be running in workers. `task` belongs
        // to the caller, so run() must not return before they end. A worker that registers later
        // finds nothing to claim and never touches the pointer.
        for (int spin = 0; active_.load() != 0; ++spin) {
            if (spin < 4000) {
                cpu_relax();
            } else {
                // After the short spin the core is offered to others, perhaps to the very worker
                // being waited for.
                std::this_thread::yield();
            }
        }
    }

private:
    // The epoch has 24 bits in the claim word, so the counter wraps at the same width: after
    // 16777215 comes 0. Without the mask the comparison in work() would fail from then on.
    static constexpr std::uint64_t kEpochMask = (std::uint64_t(1) << 24) - 1;

    static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    // Claims and runs tasks of one job until none is left. A thread that arrives late, with the
    // epoch of a finished job, leaves without running anything.
    void work(std::uint64_t epoch, int thread) {
        for (;;) {
            std::uint64_t w = next_.load();
            const std::uint64_t idx = w & 0xfffff, count = (w >> 20) & 0xfffff;
            // Epoch and index come from the same load, so a stale epoch cannot be paired with a
            // newer job's index.
            if ((w >> 40) != epoch || idx >= count) return;
            // Adding 1 moves only the next-task field: idx is below count, which is at most 2^20 -
            // 1, so nothing carries into the count. With 5 tasks and 2 claimed, the winner runs
            // task 2 and leaves 3. A failed exchange, spurious or not, just reads the word again.
            if (next_.compare_exchange_weak(w, w + 1)) (*task_)(static_cast<std::size_t>(idx), thread);
        }
    }

    void loop(int index) {
        t_in_pool = true;
        // A worker that starts after a job was published takes that job as seen and skips it; the
        // other threads finish it.
        std::uint64_t seen = epoch_.load();
        for (;;) {
            std::uint64_t e = epoch_.load();
            for (int spin = 0; e == seen && spin < 8000 && !stopping_.load(); ++spin) {
                cpu_relax();
                e = epoch_.load();
            }
            if (e == seen) {
                std::unique_lock<std::mutex> lk(m_);
                // The condition is tested under m_, which run() and stop() hold while they change
                // it, so no wake-up is missed. It also covers spurious wake-ups.
                cv_.wait(lk, [&] { return stopping_.load() || epoch_.load() != seen; });
                e = epoch_.load();
            }
            if (stopping_.load()) return;
            // Jobs published while this worker was busy or asleep are skipped; only the epoch just
            // read is joined.
            seen = e;
            // Registered before claiming: the caller then waits for this task.
            active_.fetch_add(1);
            work(e, index);
            active_.fetch_sub(1);
        }
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lk(m_);
            // Set under m_ for the same reason as the epoch in run(): a worker about to sleep must
            // see it. Workers inside a task finish it before they test the flag.
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : workers_) t.join();
        workers_.clear();
    }

    // Threads in all, the caller included, so workers_ holds n_ - 1.
    int n_ = 1;
    std::vector<std::thread> workers_;
    // m_ guards the sleep and wake-up of workers; run_m_ lets one job in at a time.
    std::mutex m_, run_m_;
    std::condition_variable cv_;
    const std::function<void(std::size_t, int)>* task_ = nullptr;
    std::atomic<std::uint64_t> epoch_{0};
    // The claim word. Epoch, count and next task share one atomic so that a single exchange checks
    // all three.
    std::atomic<std::uint64_t> next_{0};
    // Workers now between registering and leaving work(); the caller is not counted.
    std::atomic<int> active_{0};
    std::atomic<bool> stopping_{false};
};

// A positive MOVELIRA_THREADS wins, up to 64. Zero, a negative number or text without a leading
// number falls through to the core count, held between 1 and 8, with 2 when the system reports
// none.
int default_threads() {
    if (const char* e = std::getenv("MOVELIRA_THREADS")) {
        const int v = std::atoi(e);
        if (v > 0) return std::min(v, 64);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw == 0 ? 2u : hw, 1u, 8u));
}

std::mutex g_pool_mutex;
std::atomic<Pool*> g_pool{nullptr};

Pool& pool() {
    // The acquire load pairs with the store below, so a thread that sees the pointer sees a fully
    // built pool and skips the lock.
    if (Pool* p = g_pool.load(std::memory_order_acquire)) return *p;
    std::lock_guard<std::mutex> lk(g_pool_mutex);
    // Tested again under the lock: another thread may have built the pool since the first look.
    if (!g_pool.load()) {
        openblas_set_num_threads(1);  // all parallel work runs on this pool
        g_pool.store(new Pool(default_threads()));  // lives for the whole process
    }
    return *g_pool.load();
}

// exp(x) for float, accurate to about 2 ulp; 0 below -87.3. Branch-free so
// that loops over it vectorise.
MV_BODY float exp_approx(float x) {
    const float xc = std::min(std::max(x, -87.3f), 88.7f);
    // Rounds to the nearest whole number without a call: at 1.5 * 2^23 neighbouring floats are 1
    // apart, so the addition drops the fraction and the subtraction restores the size. This relies
    // on the compiler not simplifying the pair away.
    const float n = (xc * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    // ln 2 is subtracted in two parts. The first has so few bits that n times it is exact, and the
    // small second part corrects the rest. For x = 1, n is 1 and r is about 0.3069.
    float r = xc - n * 0.693359375f;
    r = r + n * 2.12194440e-4f;
    const float z = r * r;
    float y = 1.9875691500e-4f;
    y = y * r + 1.3981999507e-3f;
    y = y * r + 8.3334519073e-3f;
    y = y * r + 4.1665795894e-2f;
    y = y * r + 1.6666665459e-1f;
    y = y * r + 5.0000001201e-1f;
    // Ends the polynomial for exp(r), adding the largest terms last to keep the rounding error
    // small; r = 0.3069 gives about 1.3591.
    y = y * z + r + 1.0f;
    // Builds 2^n straight in the exponent bits of a float. The lower clamp keeps n at -126 or
    // above, so the exponent field is at least 1. For x = 1 the scale is 2, and 2 * 1.3591 gives
    // 2.7183.
    const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, 4);
    const float e = y * scale;  // computed either way: a select, not a branch, for AVX2 too
    return x < -87.3f ? 0.0f : e;
}

MV_BODY void gelu_range_body(float* x, std::size_t n) {
    // erf by Abramowitz & Stegun 7.1.26 (absolute error below 1.5e-7).
    for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i];
        const float z = std::fabs(v) * 0.70710678118654752f;
        const float t = 1.0f / (1.0f + 0.3275911f * z);
        float p = 1.061405429f;
        p = p * t - 1.453152027f;
        p = p * t + 1.421413741f;
        p = p * t - 0.284496736f;
        p = p * t + 0.254829592f;
        // The formula holds for z >= 0, so it works on |v|, and the sign is put back below because
        // erf is odd. For large |v| the exponential is 0 and e is 1.
        const float e = 1.0f - p * t * exp_approx(-z * z);
        const float minus_e = -e;
        const float erf_v = v < 0.0f ? minus_e : e;
        // For v = 1, erf_v is about 0.6827 and the result 0.8413. Far below zero the bracket
        // becomes 0, so the output is zero.
        x[i] = 0.5f * v * (1.0f + erf_v);
    }
}

// Largest of x[0..n); 16 lanes so that it vectorises.
MV_BODY float max_of(const float* x, std::size_t n) {
    std::size_t i = 0;
#if defined(__GNUC__)
    typedef float v16 __attribute__((vector_size(64)));
    v16 acc;
    // Starting at -infinity makes an empty range return -infinity, which the softmax and
    // log_sum_exp test for.
    for (int k = 0; k < 16; ++k) acc[k] = -INFINITY;
    for (; i + 16 <= n; i += 16) {
        v16 v;
        // memcpy reads the 64 bytes without asking for alignment, which a cast to v16 would.
        std::memcpy(&v, x + i, sizeof v);
        // A lane changes only when the new value is greater. A NaN compares false and is passed
        // over.
        acc = v > acc ? v : acc;
    }
    float m = -INFINITY;
    for (int k = 0; k < 16; ++k) m = acc[k] > m ? acc[k] : m;
#else
    float acc[16];
    for (float& a : acc) a = -INFINITY;
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 16; ++k) acc[k] = x[i + k] > acc[k] ? x[i + k] : acc[k];
    float m = -INFINITY;
    for (float a : acc) m = a > m ? a : m;
#endif
    // The last n % 16 values, or all of them when n is below 16.
    for (; i < n; ++i) m = x[i] > m ? x[i] : m;
    return m;
}

MV_BODY void softmax_row_body(float* x, int n, float scale) {
    const float mx = max_of(x, static_cast<std::size_t>(n));
    int i = 0;
    // Without this case the shift below would compute -infinity minus -infinity, a NaN. An empty
    // row also ends here.
    if (mx == -INFINITY) {  // fully masked: leave zeros
        for (int j = 0; j < n; ++j) x[j] = 0.0f;
        return;
    }
    const float m = mx * scale;
    // With a positive scale the largest exponent is exactly 0, since both sides form the same
    // product. Its exponential is 1, so the sum cannot be zero. For 1, 2, 3 and scale 1 the terms
    // are 0.135, 0.368 and 1, giving 0.090, 0.245 and 0.665. Entries of -infinity become 0.
    for (int j = 0; j < n; ++j) x[j] = exp_approx(x[j] * scale - m);
    float acc[16] = {};
    i = 0;
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 16; ++k) acc[k] += x[i + k];
    float sum = 0.0f;
    for (; i < n; ++i) sum += x[i];
    for (float a : acc) sum += a;
    const float inv = 1.0f / sum;
    for (int j = 0; j < n; ++j) x[j] *= inv;
}

// Three passes: mean, variance, output. Nothing is written to y until both sums are complete, so x
// and y may be the same row.
MV_BODY void layer_norm_row_body(const float* x, float* y, int n, const float* g, const float* b) {
    // 16 partial sums so that the reductions vectorise.
    float acc[16] = {};
    int i = 0;
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 16; ++k) acc[k] += x[i + k];
    float sum = 0.0f;
    for (; i < n; ++i) sum += x[i];
    for (float a : acc) sum += a;
    const float mean = sum / static_cast<float>(n);
    float acc2[16] = {};
    i = 0;
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 16; ++k) {
            const float d = x[i + k] - mean;
            acc2[k] += d * d;
        }
    float var = 0.0f;
    for (; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
    for (float a : acc2) var += a;
    // Divided by n, not n - 1. The row 1, 3 has mean 2 and variance 1, and becomes about -1, 1
    // before gain and bias.
    var /= static_cast<float>(n);
    // The small constant keeps the root above zero for a row of equal values, which then comes out
    // as just b.
    const float inv = 1.0f / std::sqrt(var + 1e-5f);
    for (i = 0; i < n; ++i) y[i] = (x[i] - mean) * inv * g[i] + b[i];
}

MV_BODY float max_range_body(const float* x, std::size_t n) { return max_of(x, n); }

// Sums exp((x - shift) * scale). log_sum_exp passes the maximum as shift, so no term exceeds 1 and
// the float partial sums stay small.
MV_BODY double sum_exp_range_body(const float* x, std::size_t n, float shift, float scale) {
    // 16 partial sums in float, added up in double.
    float acc[16] = {};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        float e[16];
        for (int k = 0; k < 16; ++k) e[k] = exp_approx((x[i + k] - shift) * scale);
        for (int k = 0; k < 16; ++k) acc[k] += e[k];
    }
    double s = 0.0;
    for (; i < n; ++i) s += exp_approx((x[i] - shift) * scale);
    for (float a : acc) s += a;
    return s;
}

MV_BODY void exp_range_body(const float* x, float* y, std::size_t n, float shift, float scale) {
    for (std::size_t i = 0; i < n; ++i) y[i] = exp_approx((x[i] - shift) * scale);
}

MV_BODY void add_range_body(float* y, const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] += x[i];
}

MV_PATHS(void, gelu_range, (float* x, std::size_t n), (x, n))
MV_PATHS(void, softmax_row, (float* x, int n, float scale), (x, n, scale))
MV_PATHS(void, layer_norm_row, (const float* x, float* y, int n, const float* g, const float* b), (x, y, n, g, b))
MV_PATHS(float, max_range, (const float* x, std::size_t n), (x, n))
MV_PATHS(double, sum_exp_range, (const float* x, std::size_t n, float shift, float scale), (x, n, shift, scale))
MV_PATHS(void, exp_range, (const float* x, float* y, std::size_t n, float shift, float scale), (x, y, n, shift, scale))
MV_PATHS(void, add_range, (float* y, const float* x, std::size_t n), (y, x, n))

}  // namespace

int num_threads() { return pool().size(); }

void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn, int chunks_per_thread) {
    if (n == 0) return;
    Pool& p = pool();
    // Never more parts than items, so each part holds at least one.
    const std::size_t parts =
        std::min<std::size_t>(static_cast<std::size_t>(p.size()) * std::max(1, chunks_per_thread), n);
    // A nested call must not reach run(): the outer job holds run_m_ until its tasks end, and this
    // task would wait for itself.
    if (p.size() == 1 || parts <= 1 || t_in_pool) {
        fn(0, n);
        return;
    }
    p.run(parts, [&](std::size_t i, int) {
        // Bounds come from one formula, so the end of a part is the start of the next. With n = 10
        // and 4 parts the cuts are 0, 2, 5, 7, 10.
        const std::size_t b = n * i / parts, e = n * (i + 1) / parts;
        if (b < e) fn(b, e);
    });
}

void parallel_tasks(std::size_t n, const std::function<void(std::size_t, int)>& fn) {
    if (n == 0) return;
    Pool& p = pool();
    if (p.size() == 1 || n == 1 || t_in_pool) {
        // A serial run passes thread 0 for every i, also when the call is nested in a task of
        // another thread.
        for (std::size_t i = 0; i < n; ++i) fn(i, 0);
        return;
    }
    // The most tasks the 20-bit count of the claim word can hold.
    constexpr std::size_t kMaxTasks = (1u << 20) - 1;
    if (n <= kMaxTasks) {
        p.run(n, fn);
        return;
    }
    // Larger counts run as jobs one after another, each finished before the next begins. For n =
    // 2^21 they hold 1048575, 1048575 and 2 tasks, and b + i restores the index the caller
    // expects.
    for (std::size_t b = 0; b < n; b += kMaxTasks) {
        const std::size_t e = std::min(n, b + kMaxTasks);
        p.run(e - b, [&](std::size_t i, int thread) { fn(b + i, thread); });
    }
}

void pmatmul_nt(int M, int N, int K, const float* A, int lda, const float* B, int ldb, float beta, float* C,
                int ldc) {
    const int T = num_threads();
    // One multiplication and one addition per inner step, in double because the product can exceed
    // an int. Below 2e5 the hand-over to other threads would outweigh the gain.
    const double flops = 2.0 * M * N * K;
    if (T == 1 || flops < 2e5 || t_in_pool) {
        matmul_nt(M, N, K, 1.0f, A, lda, B, ldb, beta, C, ldc);
        return;
    }
    // At this limit two chunks per thread still leave 16 rows in each, enough for BLAS to work in
    // blocks. Each chunk writes its own rows of C, so beta is applied once to each entry.
    if (M >= 32 * T) {  // rows split between the threads
        parallel_for(
            static_cast<std::size_t>(M),
            [&](std::size_t r0, std::size_t r1) {
                matmul_nt(static_cast<int>(r1 - r0), N, K, 1.0f, A + r0 * lda, lda, B, ldb, beta, C + r0 * ldc, ldc);
            },
            2);
        return;
    }
    // Few rows: the output columns (the weight rows) split, so that every
    // thread streams its own part of B.
    const std::size_t blocks = static_cast<std::size_t>((N + 15) / 16);
    parallel_for(blocks, [&](std::size_t b0, std::size_t b1) {
        const int n0 = static_cast<int>(b0 * 16), n1 = std::min(N, static_cast<int>(b1 * 16));
        if (M == 1) {
            // With one row of A the product is matrix times vector: rows n0 to n1 of B against A,
            // written to the same columns of C.
            cblas_sgemv(CblasRowMajor, CblasNoTrans, n1 - n0, K, 1.0f, B + static_cast<std::size_t>(n0) * ldb, ldb,
                        A, 1, beta, C + n0, 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, n1 - n0, K, 1.0f, A, lda,
                        B + static_cast<std::size_t>(n0) * ldb, ldb, beta, C + n0, ldc);
        }
    });
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
// AVX2 (with FMA and F16C) is there and in use: both vector paths expand and dot with it.
bool vector_path() { return simd_path() != SimdPath::plain; }
// Whole groups of 8 go through the vector conversion. The rest are converted singly, so nothing is
// read or written past K.
__attribute__((target("avx2,fma,f16c"))) void widen_half_f16c(const std::uint16_t* b, float* w, int K) {
    const int K8 = K & ~7;
    for (int k = 0; k < K8; k += 8)
        _mm256_storeu_ps(w + k, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k))));
    for (int k = K8; k < K; ++k) w[k] = half_to_float(b[k]);
}
// sum of a[k] * b[k], k < K
__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, int K) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    int k = 0;
    for (; k + 16 <= K; k += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 8), _mm256_loadu_ps(b + k + 8), acc1);
    }
    for (; k + 8 <= K; k += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(b + k), acc0);
    const __m256 sum8 = _mm256_add_ps(acc0, acc1);
    __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(sum8), _mm256_extractf128_ps(sum8, 1));
    s4 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    s4 = _mm_add_ss(s4, _mm_shuffle_ps(s4, s4, 1));
    float acc = _mm_cvtss_f32(s4);
    for (; k < K; ++k) acc += a[k] * b[k];
    return acc;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The fifth bits of 8 values, one per byte as 0 or 16, for each byte of qh.
struct HighBits {
    std::uint64_t v[256];
    HighBits() {
        for (int b = 0; b < 256; ++b) {
            v[b] = 0;
            for (int i = 0; i < 8; ++i)
                if (b >> i & 1) v[b] |= std::uint64_t(16) << (8 * i);
        }
    }
};
const HighBits kHighBits;

// 16 bytes (as signed or unsigned integers) times d (plus m) into out[0..16).
__attribute__((target("avx2,fma,f16c"))) inline void bytes_to_float(__m128i q, bool is_signed, __m256 d, __m256 m,
                                                                    bool offset, float* out) {
    const __m256i a = is_signed ? _mm256_cvtepi8_epi32(q) : _mm256_cvtepu8_epi32(q);
    // The widening takes the low 8 bytes only, so the upper 8 are first shifted down.
    const __m256i b = is_signed ? _mm256_cvtepi8_epi32(_mm_srli_si128(q, 8)) : _mm256_cvtepu8_epi32(_mm_srli_si128(q, 8));
    // The product of an integer below 2^8 and a half is exact: a fused add rounds once, as a separate one would.
    if (offset) {
        _mm256_storeu_ps(out, _mm256_fmadd_ps(_mm256_cvtepi32_ps(a), d, m));
        _mm256_storeu_ps(out + 8, _mm256_fmadd_ps(_mm256_cvtepi32_ps(b), d, m));
    } else {
        _mm256_storeu_ps(out, _mm256_mul_ps(_mm256_cvtepi32_ps(a), d));
        _mm256_storeu_ps(out + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(b), d));
    }
}

__attribute__((target("avx2,fma,f16c"))) inline __m256 half_splat(const unsigned char* p) {
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    return _mm256_set1_ps(_cvtsh_ss(h));
}

// A row of blocks expanded with the same arithmetic as to_float, 16 values at a time.
__attribute__((target("avx2,fma,f16c"))) void expand_blocks_avx2(WeightType type, const unsigned char* src, float* out,
                                                                int blocks) {
    const __m128i low4 = _mm_set1_epi8(0x0f);
    const __m256 zero = _mm256_setzero_ps();
    for (int b = 0; b < blocks; ++b, out += 32) {
        switch (type) {
            // 34 bytes a block: a half-precision scale, then 32 signed bytes. A byte of -3 with
            // scale 0.5 gives -1.5.
            case WeightType::q8_0: {
                const unsigned char* x = src + 34 * static_cast<std::size_t>(b);
                const __m256 d = half_splat(x);
                bytes_to_float(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 2)), true, d, zero, false, out);
                bytes_to_float(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 18)), true, d, zero, false, out + 16);
                break;
            }
            case WeightType::q4_0:
            case WeightType::q4_1: {
                // q4_0 has only a scale and centres its values by subtracting 8; q4_1 also stores
                // an offset that is added, and keeps its values unsigned.
                const bool one = type == WeightType::q4_1;
                const unsigned char* x = src + (one ? 20 : 18) * static_cast<std::size_t>(b);
                const __m256 d = half_splat(x);
                const __m256 m = one ? half_splat(x + 2) : zero;
                const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + (one ? 4 : 2)));
                // Low halves of the 16 bytes are values 0 to 15 of the block, high halves 16 to
                // 31. The shift works on 16-bit units, so the mask must also clear bits from the
                // neighbouring byte. Byte 0xA3 holds 3 and 10: -5d and 2d in q4_0, 3d + m and 10d
                // + m in q4_1.
                __m128i lo = _mm_and_si128(q, low4), hi = _mm_and_si128(_mm_srli_epi16(q, 4), low4);
                if (!one) {
                    lo = _mm_sub_epi8(lo, _mm_set1_epi8(8));
                    hi = _mm_sub_epi8(hi, _mm_set1_epi8(8));
                }
                bytes_to_float(lo, !one, d, m, one, out);
                bytes_to_float(hi, !one, d, m, one, out + 16);
                break;
            }
            case WeightType::q5_0:
            case WeightType::q5_1: {
                const bool one = type == WeightType::q5_1;
                const unsigned char* x = src + (one ? 24 : 22) * static_cast<std::size_t>(b);
                const __m256 d = half_splat(x);
                const __m256 m = one ? half_splat(x + 2) : zero;
                std::uint32_t qh;
                // Bit j of these 4 bytes is the fifth bit of value j; the low four bits follow in
                // 16 bytes, laid out as in the q4 types.
                std::memcpy(&qh, x + (one ? 4 : 2), 4);
                const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + (one ? 8 : 6)));
                // The second argument fills the low half, so bits 0 to 7 of qh go to values 0 to
                // 7.
                const __m128i h0 = _mm_set_epi64x(static_cast<long long>(kHighBits.v[(qh >> 8) & 255]),
                                                  static_cast<long long>(kHighBits.v[qh & 255]));
                const __m128i h1 = _mm_set_epi64x(static_cast<long long>(kHighBits.v[(qh >> 24) & 255]),
                                                  static_cast<long long>(kHighBits.v[(qh >> 16) & 255]));
                __m128i lo = _mm_or_si128(_mm_and_si128(q, low4), h0);
                __m128i hi = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(q, 4), low4), h1);
                // Moves 0..31 to -16..15. Low bits 3 with the fifth bit set make 19, which is 3d
                // here and 19d + m in q5_1.
                if (!one) {
                    lo = _mm_sub_epi8(lo, _mm_set1_epi8(16));
                    hi = _mm_sub_epi8(hi, _mm_set1_epi8(16));
                }
                bytes_to_float(lo, !one, d, m, one, out);
                bytes_to_float(hi, !one, d, m, one, out + 16);
                break;
            }
            default:
                return;
        }
    }
}
#endif

float dot_plain(const float* a, const float* b, int K) {
    float acc = 0.0f;
    for (int k = 0; k < K; ++k) acc += a[k] * b[k];
    return acc;
}

float dot(const float* a, const float* b, int K) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (vector_path()) return dot_avx2(a, b, K);
#endif
    return dot_plain(a, b, K);
}

}  // namespace

void expand_weights(const Weights& W, int n, int k0, int k1, float* w) {
    const unsigned char* row = W.row(n);
    switch (W.type()) {
        case WeightType::f32:
            std::memcpy(w, reinterpret_cast<const float*>(row) + k0, static_cast<std::size_t>(k1 - k0) * sizeof(float));
            return;
        case WeightType::f16:
#if defined(__x86_64__) && defined(__GNUC__)
            if (vector_path()) {
                widen_half_f16c(reinterpret_cast<const std::uint16_t*>(row) + k0, w, k1 - k0);
                return;
            }
#endif
            to_float(WeightType::f16, row + 2 * static_cast<std::size_t>(k0), w, static_cast<std::size_t>(k1 - k0));
            return;
        default: {
            const std::size_t bytes = static_cast<std::size_t>(block_shape(static_cast<int>(W.type())).bytes);
            // Blocks hold 32 values, so k0 must be a multiple of 32. With 34-byte blocks, k0 = 64
            // starts 68 bytes into the row.
            const unsigned char* src = row + bytes * static_cast<std::size_t>(k0 / 32);
#if defined(__x86_64__) && defined(__GNUC__)
            if (vector_path()) {
                expand_blocks_avx2(W.type(), src, w, (k1 - k0) / 32);
                return;
            }
#endif
            to_float(W.type(), src, w, static_cast<std::size_t>(k1 - k0));
        }
    }
}

namespace {

// Row n of W as floats in w[0..cols).
void expand_row(const Weights& W, int n, float* w) { expand_weights(W, n, 0, W.cols(), w); }

// Rows [n0, n1) of W against every row of A, one dot product per entry:
// each row of W is expanded once into `row`, then dotted with the rows of A.
void weight_rows_dot(int M, int n0, int n1, const float* A, int lda, const Weights& W, float beta, float* C, int ldc,
                     float* row) {
    if (M == 1) {
        // One row of A needs no expansion into `row`: matvec_rows works on the stored weights
        // directly.
        matvec_rows(W, A, n0, n1, beta, C);
        return;
    }
    const int K = W.cols();
    for (int n = n0; n < n1; ++n) {
        expand_row(W, n, row);
        for (int m = 0; m < M; ++m) {
            const float acc = dot(A + static_cast<std::size_t>(m) * lda, row, K);
            float& c = C[static_cast<std::size_t>(m) * ldc + n];
            // With beta 0 the old value is not used, so C may be uninitialised; multiplying it by
            // 0 would let a NaN through.
            c = beta == 0.0f ? acc : acc + beta * c;
        }
    }
}

}  // namespace

void pmatmul_weights(int M, const float* A, int lda, const Weights& W, float beta, float* C, int ldc) {
    const int N = W.rows(), K = W.cols();
    // Called for its effect: the first call sets BLAS to one thread and starts the workers.
    pool();
    if (M >= 16) {
        // Many rows of A (a whole sequence at once): the blocked product, the
        // columns split between the threads in stretches of whole tiles, so
        // that each weight is expanded once.
        const int T = t_in_pool ? 1 : num_threads();
        // At least one stretch per thread and about 768 columns at most in each, then rounded up
        // to a multiple of T so that the threads get equal shares.
        int parts = std::max(T, (N + 767) / 768);
        parts = (parts + T - 1) / T * T;
        // Rounded up to whole tiles of 32 columns. With N = 5000 and T = 4, parts goes from 7 to
        // 8, the width from 625 to 640, and 8 tasks result, the last covering 4480 to 4999.
        const int width = ((N + parts - 1) / parts + 31) / 32 * 32;
        parallel_tasks(static_cast<std::size_t>((N + width - 1) / width), [&](std::size_t i, int) {
            const int n0 = static_cast<int>(i) * width;
            gemm_weights(M, n0, std::min(N, n0 + width), A, lda, W, beta, C, ldc);
        });
        return;
    }
    // Plain floats need no expansion, so the stored matrix goes to BLAS as it is, its rows K
    // apart.
    if (W.type() == WeightType::f32) {
        pmatmul_nt(M, N, K, A, lda, reinterpret_cast<const float*>(W.data()), K, beta, C, ldc);
        return;
    }
    const std::size_t blocks = static_cast<std::size_t>((N + 63) / 64);
    parallel_for(blocks, [&](std::size_t b0, std::size_t b1) {
        const int n0 = static_cast<int>(b0 * 64), n1 = std::min(N, static_cast<int>(b1 * 64));
        // One buffer per thread, kept between calls and only ever grown, so that a decoding step
        // does not allocate each time.
        thread_local std::vector<float> row;
        if (row.size() < static_cast<std::size_t>(K)) row.resize(K);
        weight_rows_dot(M, n0, n1, A, lda, W, beta, C, ldc, row.data());
    });
}

void matmul_nt(int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb, float beta,
               float* C, int ldc) {
    // Makes sure BLAS has been set to one thread even when this is the first kernel called.
    pool();
    if (M == 1) {
        cblas_sgemv(CblasRowMajor, CblasNoTrans, N, K, alpha, B, ldb, A, 1, beta, C, 1);
    } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    }
}

void matmul_nn(int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb, float beta,
               float* C, int ldc) {
    pool();
    if (M == 1) {
        // A row vector times B equals B transposed times that vector, hence the transpose flag and
        // the K x N shape.
        cblas_sgemv(CblasRowMajor, CblasTrans, K, N, alpha, B, ldb, A, 1, beta, C, 1);
    } else {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    }
}

void linear(const float* x, int rows, const Linear& l, float* y, int ldy) {
    // 0 stands for rows packed one after another.
    if (ldy == 0) ldy = l.out;
    float beta = 0.0f;
    if (!l.b.empty()) {
        // The bias is laid down first and the product added to it with beta 1, which saves a
        // second pass over y. Without a bias, beta stays 0 and y is overwritten.
        for (int r = 0; r < rows; ++r) std::memcpy(y + static_cast<std::size_t>(r) * ldy, l.b.data(), l.out * 4);
        beta = 1.0f;
    }
    pmatmul_weights(rows, x, l.in, l.w, beta, y, ldy);
}

void linear_add(const float* x, int rows, const Linear& l, float* y) {
    if (!l.b.empty()) {
        // The bias goes into y before the product, which then adds to y with beta 1; the rows of y
        // must be packed l.out apart.
        for (int r = 0; r < rows; ++r) add_range(y + static_cast<std::size_t>(r) * l.out, l.b.data(), l.out);
    }
    pmatmul_weights(rows, x, l.in, l.w, 1.0f, y, l.out);
}

void layer_norm(const float* x, float* y, std::size_t rows, int cols, const float* g, const float* b) {
    auto body = [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) layer_norm_row(x + r * cols, y + r * cols, cols, g, b);
    };
    // Below 65536 values the calling thread does it all. Rows do not depend on each other, so the
    // split does not change the result.
    if (rows * static_cast<std::size_t>(cols) < 65536) {
        body(0, rows);
    } else {
        parallel_for(rows, body);
    }
}

void gelu(float* x, std::size_t n) {
    if (n < 65536) {
        gelu_range(x, n);
        return;
    }
    // Handed out in blocks of 1024 values, the last one clipped to n: for n = 66000 there are 65
    // blocks and the last covers 65536 to 65999.
    parallel_for((n + 1023) / 1024, [&](std::size_t b, std::size_t e) {
        const std::size_t lo = b * 1024, hi = std::min(n, e * 1024);
        gelu_range(x + lo, hi - lo);
    });
}

void softmax_rows(float* x, std::size_t rows, int cols, int ld, float scale) {
    auto body = [&](std::size_t r0, std::size_t r1) {
        // Only the first `cols` values of a row are touched; any padding up to `ld` stays as it
        // was.
        for (std::size_t r = r0; r < r1; ++r) softmax_row(x + r * ld, cols, scale);
    };
    if (rows * static_cast<std::size_t>(cols) < 65536) {
        body(0, rows);
    } else {
        parallel_for(rows, body);
    }
}

void add_inplace(float* y, const float* x, std::size_t n) { add_range(y, x, n); }

float max_value(const float* x, std::size_t n) { return max_range(x, n); }

double log_sum_exp(const float* x, std::size_t n) {
    const float m = max_range(x, n);
    if (m == -INFINITY) return -INFINITY;
    // Taking the maximum out first prevents overflow: two entries of 1000 give 1000 + log(2),
    // about 1000.693, where exp(1000) would be infinite. The largest term counts as 1, so the
    // logarithm is never of zero.
    return static_cast<double>(m) + std::log(sum_exp_range(x, n, m, 1.0f));
}

void exp_shifted(const float* x, float* y, std::size_t n, float shift, float scale) {
    exp_range(x, y, n, shift, scale);
}

}  // namespace movelira::whisper
