// Progress reporting shared by every long operation.
#pragma once
#include <functional>

namespace movelira {

// Receives the completed fraction (0.0 .. 1.0) of the current operation on the
// caller's thread. An empty function means nobody listens.
using ProgressCallback = std::function<void(double)>;

inline void report(const ProgressCallback& cb, double fraction) {
    if (cb) cb(fraction);
}

// A callback that maps an inner operation's fraction p onto base + p * span of
// the outer one. Empty when the outer callback is empty.
inline ProgressCallback scaled_progress(const ProgressCallback& outer, double base, double span) {
    if (!outer) return {};
    return [outer, base, span](double p) { outer(base + p * span); };
}

}  // namespace movelira
