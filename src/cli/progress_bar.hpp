// Progress of a run on standard error: a one-line bar drawn only on a
// terminal, or one JSON object per update for scripts and other front ends.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "pipeline/eta.hpp"
#include "pipeline/summary.hpp"

namespace movelira {

class ProgressBar {
public:
    enum class Mode { bar, json };

    explicit ProgressBar(std::vector<RunStep> steps, Mode mode = Mode::bar);
    ~ProgressBar();
    // json: {"stage": label, "fraction": p, "elapsed": seconds, "eta": seconds or null}.
    void update(double p);
    void finish();  // clears the line

private:
    std::vector<RunStep> steps_;
    Mode mode_;
    std::chrono::steady_clock::time_point start_;
    EtaEstimator eta_;
    bool enabled_;
    bool drawn_ = false;
    int last_permille_ = -1;
};

}  // namespace movelira
