// The decoder's matrix-vector step on every vector path the processor has,
// against plain sums, and the choice of path by MOVELIRA_SIMD.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "media/process.hpp"
#include "speech/whisper_kernels.hpp"
#include "speech/whisper_model.hpp"
#include "speech/simd_paths.hpp"
#include "support/fixtures.hpp"

namespace movelira::whisper {
namespace {


// Scales worth trying: ordinary, negative, tiny (subnormal halves), the largest half, zero.
const std::uint16_t kScales[] = {0x2e66, 0x3c00, 0xb4cd, 0x0001, 0x03ff, 0x8200, 0x7bff, 0x0000, 0x1555, 0xa3d7};

// A matrix of `rows` rows of `cols` values in `type`, every byte random but the
// scales, which come from kScales.
Weights random_weights(WeightType type, int rows, int cols, std::mt19937& rng) {
    Weights w(type, rows, cols);
    std::uniform_int_distribution<int> byte(0, 255), pick(0, static_cast<int>(std::size(kScales)) - 1);
    for (std::size_t i = 0; i < w.size_bytes(); ++i) w.data()[i] = static_cast<unsigned char>(byte(rng));
    if (type == WeightType::f16) {
        // Halves of moderate size, both signs, subnormals among them; no infinities.
        for (std::size_t i = 0; i < w.size_bytes(); i += 2) w.data()[i + 1] &= 0xbb;
        return w;
    }
    const bool offset = type == WeightType::q4_1 || type == WeightType::q5_1;
    const std::size_t bytes = static_cast<std::size_t>(block_shape(static_cast<int>(type)).bytes);
    for (std::size_t b = 0; b < w.size_bytes() / bytes; ++b) {
        unsigned char* p = w.data() + b * bytes;
        std::memcpy(p, &kScales[pick(rng)], 2);
        if (offset) std::memcpy(p + 2, &kScales[pick(rng)], 2);
    }
    return w;
}

// The vector paths' sums written out plainly: 64 running sums, sum j taking
// values j, j + 64, ... by fused multiply-adds, folded in halves.
float fused_reference(const float* x, const float* w, int K) {
    float s[64] = {};
    for (int k = 0; k < K; ++k) s[k % 64] = std::fma(x[k], w[k], s[k % 64]);
    for (int half = 32; half >= 1; half /= 2)
        for (int j = 0; j < half; ++j) s[j] = s[j] + s[j + half];
    return s[0];
}

struct Case {
    WeightType type;
    int cols;
};

// Rows of 1 to 17 blocks (a row of a block type is whole blocks of 32, taken
// two at a time), and half-precision rows of every length around the 8, 16, 32
// and 64 values the kernels take at a time; ranges of rows that start and end
// anywhere.
TEST(WhisperMatvec, EveryTypeOnEveryPathAgainstPlainSums) {
    std::vector<Case> cases;
    for (int cols : {1, 7, 8, 15, 16, 17, 31, 33, 47, 63, 65, 100, 257, 512}) cases.push_back({WeightType::f16, cols});
    for (WeightType t : {WeightType::q8_0, WeightType::q5_0, WeightType::q5_1, WeightType::q4_0, WeightType::q4_1})
        for (int cols : {32, 64, 96, 544}) cases.push_back({t, cols});
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(weight_type_name(c.type)) + " x " + std::to_string(c.cols));
        const int rows = 11;
        const Weights w = random_weights(c.type, rows, c.cols, rng);
        const std::vector<float> wf = w.to_float();
        std::vector<float> x(static_cast<std::size_t>(c.cols)), before(rows);
        for (float& v : x) v = u(rng);
        for (float& v : before) v = u(rng);
        for (float beta : {0.0f, 1.0f}) {
            for (SimdPath p : simd_paths()) {
                SCOPED_TRACE(std::string(simd_path_name(p)) + (beta == 0.0f ? "" : ", added"));
                for (auto [n0, n1] : {std::pair{0, rows}, std::pair{3, rows}, std::pair{5, 6}}) {
                    std::vector<float> y = before;
                    matvec_rows(w, x.data(), n0, n1, beta, y.data(), p);
                    for (int n = 0; n < rows; ++n) {
                        if (n < n0 || n >= n1) {
                            ASSERT_EQ(y[n], before[n]) << "row " << n << " is outside the range";
                            continue;
                        }
                        const float* wr = wf.data() + static_cast<std::size_t>(n) * c.cols;
                        const float fused = fused_reference(x.data(), wr, c.cols);
                        if (p != SimdPath::plain) {
                            // The vector paths give exactly these floats.
                            const float want = beta == 0.0f ? fused : fused + beta * before[n];
                            ASSERT_EQ(y[n], want) << "row " << n;
                        } else {
                            double exact = beta * before[n], size = std::fabs(exact);
                            for (int k = 0; k < c.cols; ++k) {
                                exact += static_cast<double>(x[k]) * wr[k];
                                size += std::fabs(static_cast<double>(x[k]) * wr[k]);
                            }
                            // Each of the 64 sums rounds once per value, the fold six times more.
                            const double bound = (c.cols / 64 + 9) * std::ldexp(1.0, -24) * size;
                            ASSERT_NEAR(y[n], exact, bound + 1e-30) << "row " << n;
                        }
                    }
                }
            }
        }
    }
}

// The whole product with weights of each type goes through these kernels for
// one row of activations, on every path: the same floats on both vector paths.
TEST(WhisperMatvec, OneRowProductsAgreeBetweenVectorPaths) {
    if (simd_best() != SimdPath::avx512) GTEST_SKIP() << "this processor has one vector path";
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (WeightType t : {WeightType::f16, WeightType::q8_0, WeightType::q5_0, WeightType::q5_1, WeightType::q4_0,
                         WeightType::q4_1}) {
        SCOPED_TRACE(weight_type_name(t));
        const Weights w = random_weights(t, 1000, 256, rng);
        std::vector<float> x(256);
        for (float& v : x) v = u(rng);
        std::vector<std::vector<float>> out;
        for (SimdPath p : {SimdPath::avx512, SimdPath::avx2}) {
            OnPath on(p);
            out.emplace_back(1000);
            pmatmul_weights(1, x.data(), 256, w, 0.0f, out.back().data(), 1000);
        }
        EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0);
    }
}

// What the child process below runs: the path the environment chose.
TEST(WhisperSimdPath, ReportsThePathInUse) { std::printf("kernels: %s\n", simd_path_name(simd_path())); }

// MOVELIRA_SIMD names a path for a whole process; the processor's best path
// when it is unset, names a better one than the processor has, or names nothing known.
TEST(WhisperSimdPath, EnvironmentChoosesThePath) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto run = [&](const std::optional<std::string>& value) {
        test::EnvVar env("MOVELIRA_SIMD", value);
        return run_process({self, "--gtest_filter=WhisperSimdPath.ReportsThePathInUse"});
    };
    const std::string best = simd_path_name(simd_best());
    const std::string avx2 = simd_path_name(std::min(SimdPath::avx2, simd_best()));
    const struct {
        std::optional<std::string> value;
        std::string path;
    } cases[] = {{std::nullopt, best}, {"", best}, {"avx512", best}, {"AVX2", avx2}, {"avx2", avx2},
                 {"plain", "plain"}, {"sse9", best}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? "MOVELIRA_SIMD=\"" + *c.value + "\"" : "MOVELIRA_SIMD unset");
        const ProcessOutput r = run(c.value);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("kernels: " + c.path + "\n"), std::string::npos) << r.out;
        const bool warned = r.err.find("MOVELIRA_SIMD=\"sse9\" ignorado") != std::string::npos;
        EXPECT_EQ(warned, c.value == std::optional<std::string>("sse9")) << r.err;
    }
}

}  // namespace
}  // namespace movelira::whisper
