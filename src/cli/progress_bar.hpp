// A one-line progress bar on standard error, drawn only on a terminal.
#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace movelira {

class ProgressBar {
public:
    explicit ProgressBar(std::vector<std::string> steps);
    ~ProgressBar();
    void update(double p);
    void finish();  // clears the line

private:
    std::vector<std::string> steps_;
    std::chrono::steady_clock::time_point start_;
    bool enabled_;
    bool drawn_ = false;
    int last_permille_ = -1;
};

}  // namespace movelira
