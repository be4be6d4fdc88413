// Two doubles processed as one: the left and right channel of a frame side by
// side, so independent per-channel recurrences run in one vector register.
// Each lane computes exactly what the scalar code computes.
#pragma once
#include <cstdint>
#include <cstring>

#if defined(__GNUC__)
#define MOVELIRA_STEREO_PAIR 1

namespace movelira::stereo {

using Pair = double __attribute__((vector_size(16)));
using Mask = int64_t __attribute__((vector_size(16)));

inline Pair load(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

inline Pair abs(Pair v) {
    const Mask no_sign = {INT64_MAX, INT64_MAX};
    return reinterpret_cast<Pair>(reinterpret_cast<Mask>(v) & no_sign);
}

}  // namespace movelira::stereo
#endif
