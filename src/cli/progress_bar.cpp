/*
 * Shows the progress of a run on standard error, as a redrawn bar or as JSON lines. Each update
 * feeds the time estimate and then prints; finish, also run by the destructor, erases a drawn bar.
 * In bar mode nothing is printed unless standard error is a terminal.
 */
#include "cli/progress_bar.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "pipeline/summary.hpp"

namespace movelira {

ProgressBar::ProgressBar(std::vector<RunStep> steps, Mode mode)
    : steps_(std::move(steps)),
      mode_(mode),
      start_(std::chrono::steady_clock::now()),
      enabled_(mode == Mode::json || ::isatty(2) == 1) {}

ProgressBar::~ProgressBar() { finish(); }

void ProgressBar::update(double p) {
    if (!enabled_) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Runs before the redraw check below, so the estimator also sees updates that draw nothing.
    const auto remaining = eta_.update(p, elapsed);
    if (mode_ == Mode::json) {
        nlohmann::ordered_json j;
        j["stage"] = steps_.empty() ? std::string() : steps_[stage_index(p, steps_)].label;
        j["fraction"] = p;
        j["elapsed"] = elapsed;
        j["eta"] = remaining ? nlohmann::ordered_json(*remaining) : nlohmann::ordered_json(nullptr);
        std::fprintf(stderr, "%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(stderr);
        return;
    }
    const int permille = static_cast<int>(p * 1000);
    // Redraws once per thousandth: 0.5004 and 0.5009 both give 500, so the second is skipped.
    if (permille == last_permille_) return;
    last_permille_ = permille;
    constexpr int width = 24;
    const int filled = static_cast<int>(p * width);
    std::string bar;
    for (int i = 0; i < width; ++i) bar += i < filled ? "█" : "░";
    std::fprintf(stderr, "\r\033[K%s  %s  %s", bar.c_str(), progress_status(p, steps_).c_str(),
                 eta_text(elapsed, remaining).c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressBar::finish() {
    if (drawn_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        drawn_ = false;
    }
}

}  // namespace movelira
