#include "overlays/random_choice.hpp"

#include <random>

namespace movelira {

std::size_t random_index(std::size_t n) {
    // One engine per thread: no locking, and each is seeded from the system's entropy.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    return pick(engine);
}

}  // namespace movelira
