/*
 * The handler stores the signal number in a lock-free atomic for ordinary code to poll, and
 * cancels the token if one was given; the same signal can be raised again later.
 */
#include "library/interrupt.hpp"

#include <atomic>
#include <csignal>

namespace movelira {
namespace {

std::atomic<int> recorded{0};
std::atomic<CancelToken*> to_cancel{nullptr};
static_assert(std::atomic<CancelToken*>::is_always_lock_free, "the signal handler reads it");
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler writes it");
struct sigaction old_int, old_term;

extern "C" void record_signal(int sig) {
    recorded.store(sig);
    if (CancelToken* token = to_cancel.load()) token->cancel();
}

}  // namespace

InterruptWatch::InterruptWatch(CancelToken* also_cancel) {
    // Reset before the handlers go in, so a signal arriving right after that is not wiped.
    recorded.store(0);
    to_cancel.store(also_cancel);
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int);
    ::sigaction(SIGTERM, &action, &old_term);
}

InterruptWatch::~InterruptWatch() {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    to_cancel.store(nullptr);
    recorded.store(0);
}

int interrupt_signal() { return recorded.load(); }

// Call it while the watch is still held: the destructor sets the number back to 0.
void end_by_recorded_signal() {
    const int sig = recorded.load();
    if (sig == 0) return;
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace movelira
