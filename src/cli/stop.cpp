/*
 * Holds the one cancel token that the signal handler raises and that run contexts and requests
 * share by pointer.
 */
#include "cli/stop.hpp"

#include "cli/report.hpp"

#include <csignal>
#include <iostream>

namespace movelira::cli {
namespace {

CancelToken g_stop;

extern "C" void on_stop_signal(int) { g_stop.cancel(); }

}  // namespace

CancelToken& stop_flag() { return g_stop; }

void install_stop_handlers() {
    // Zeroed flags leave SA_RESTART off, so a blocking call interrupted by the signal can return
    // with EINTR instead of being resumed unnoticed.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

RunContext stoppable(const std::filesystem::path& file) {
    RunContext context;
    context.cancel = &g_stop;
    context.user_file = file;
    return context;
}

std::shared_ptr<CancelToken> stop_token() { return {std::shared_ptr<CancelToken>{}, &g_stop}; }

int cancelled_exit() {
    tell("error", Cancelled().what(), {{"status", kExitCancelled}});
    return kExitCancelled;
}

}  // namespace movelira::cli
