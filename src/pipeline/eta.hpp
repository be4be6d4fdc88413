// The remaining time of a run, from the rate at which its progress is
// measured to move rather than from the stages' shares of the bar alone.
#pragma once
#include <deque>
#include <optional>
#include <utility>

namespace movelira {

class EtaEstimator {
public:
    // Records that the overall fraction p was reached elapsed_s seconds after
    // the start; returns the seconds still to go, or nullopt while p <= 0.02
    // (too little seen to judge). The rate is that of the last half minute
    // once that covers at least 10 seconds of moving progress, else that of the
    // whole run so far.
    std::optional<double> update(double p, double elapsed_s);

private:
    std::deque<std::pair<double, double>> recent_;  // (elapsed_s, p), oldest first
};

}  // namespace movelira
