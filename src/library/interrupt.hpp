// Ctrl+C and SIGTERM while downloads run: the signal is only recorded; the
// transfer in progress sees it within a second, stops, and removes its hidden
// files; the program then ends as the signal asked.
#pragma once
#include "media/run_context.hpp"

namespace movelira {

// Holds SIGINT and SIGTERM handlers that record the signal, for its lifetime;
// the handlers that were there before come back afterwards. One at a time.
// A signal also cancels `also_cancel` when one is given, so a tool run under
// that token (media/run_context.hpp) is stopped even while it writes nothing.
class InterruptWatch {
public:
    explicit InterruptWatch(CancelToken* also_cancel = nullptr);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
};

// The signal recorded since the watch began (0 when none, and when no watch is held).
int interrupt_signal();

// Ends the program by the recorded signal, with its default action (so the
// parent sees "killed by SIGINT"), after the caller has cleaned up. Does
// nothing when no signal came.
void end_by_recorded_signal();

}  // namespace movelira
