#include "library/interrupt.hpp"

#include <atomic>
#include <csignal>

namespace movelira {
namespace {

std::atomic<int> recorded{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes it");
struct sigaction old_int, old_term;

extern "C" void record_signal(int sig) { recorded.store(sig); }

}  // namespace

InterruptWatch::InterruptWatch() {
    recorded.store(0);
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int);
    ::sigaction(SIGTERM, &action, &old_term);
}

InterruptWatch::~InterruptWatch() {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    recorded.store(0);
}

int interrupt_signal() { return recorded.load(); }

void end_by_recorded_signal() {
    const int sig = recorded.load();
    if (sig == 0) return;
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace movelira
