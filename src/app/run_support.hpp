// Pieces shared by a single run and a queue: the clock, the bar's scale, and
// tool failures told in Portuguese.
#pragma once
#include <QString>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>

#include "pipeline/eta.hpp"

namespace movelira {

// Seconds on a monotonic clock.
inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A fraction as the progress bars' value (they run from 0 to 1000).
inline int bar_value(double p) { return static_cast<int>(std::lround(std::clamp(p, 0.0, 1.0) * 1000.0)); }

// The estimator's remaining time once it has something to go on: a few
// seconds of work and a few percent of progress; nullopt before.
inline std::optional<double> settled_estimate(EtaEstimator& estimator, double p, double elapsed_s) {
    const std::optional<double> left = estimator.update(p, elapsed_s);
    if (elapsed_s < 3.0 || p < 0.05) return std::nullopt;
    return left;
}

// What a failure says to a person: its own text when it is one of ours (in
// Portuguese), or a Portuguese sentence for a tool's or the system's words.
// `details` receives the raw text when it was replaced.
QString failure_text(const std::exception& e, QString* details = nullptr);

}  // namespace movelira
