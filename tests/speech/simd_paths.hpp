// The vector paths of the matrix kernels that this processor runs, for tests
// that check every one of them.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/whisper_kernels.hpp"

namespace movelira::whisper {

// Every path this processor has, the best first (plain always).
inline std::vector<SimdPath> simd_paths() {
    std::vector<SimdPath> v;
    for (SimdPath p : {SimdPath::avx512, SimdPath::avx2, SimdPath::plain})
        if (p <= simd_best()) v.push_back(p);
    return v;
}

// Runs the kernels on one path while it lives, then on the one in use before.
class OnPath {
public:
    explicit OnPath(SimdPath p) : before_(simd_path()), trace_(__FILE__, __LINE__, simd_path_name(p)) {
        set_simd_path(p);
    }
    ~OnPath() { set_simd_path(before_); }
    OnPath(const OnPath&) = delete;
    OnPath& operator=(const OnPath&) = delete;

private:
    SimdPath before_;
    ::testing::ScopedTrace trace_;
};

}  // namespace movelira::whisper
