/*
 * Divides the fraction still to go by a measured rate to get the remaining seconds.
 */
#include "pipeline/eta.hpp"

#include <algorithm>

namespace movelira {
namespace {

constexpr double kWindowS = 30.0;
constexpr double kMinSpanS = 10.0;
constexpr double kFirstEstimateAt = 0.02;

}  // namespace

std::optional<double> EtaEstimator::update(double p, double elapsed_s) {
    recent_.emplace_back(elapsed_s, p);
    while (recent_.size() > 1 && recent_.front().first < elapsed_s - kWindowS) recent_.pop_front();
    if (p <= kFirstEstimateAt) return std::nullopt;
    if (p >= 1.0) return 0.0;

    double rate = elapsed_s > 0.0 ? p / elapsed_s : 0.0;
    const auto& [t0, p0] = recent_.front();
    // With 0.2 at 20 s and 0.8 at 50 s the rate is 0.02 per second, which leaves 10 s.
    if (elapsed_s - t0 >= kMinSpanS && p > p0) rate = (p - p0) / (elapsed_s - t0);
    if (!(rate > 0.0)) return std::nullopt;
    return std::max(0.0, (1.0 - p) / rate);
}

}  // namespace movelira
