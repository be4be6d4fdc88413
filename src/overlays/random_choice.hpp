// Uniform random choice from a process-wide source that is seeded afresh on
// every start, so the same input gives different picks from run to run.
#pragma once
#include <cstddef>

namespace movelira {

// A uniformly chosen index in [0, n); n must be at least 1.
std::size_t random_index(std::size_t n);

}  // namespace movelira
