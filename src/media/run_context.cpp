/*
 * A pointer kept per thread names the context in force; RunScope sets it and puts it back, and the
 * encoder argument lists and cancel checks read it through current_run, so a thread started inside
 * a run sees the defaults until it opens its own scope.
 */
#include "media/run_context.hpp"

namespace movelira {
namespace {

const RunContext kNoRun{};
thread_local const RunContext* t_current = nullptr;

}  // namespace

const std::vector<std::string>& x264_presets() {
    static const std::vector<std::string> presets = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                                     "medium",    "slow",      "slower",   "veryslow", "placebo"};
    return presets;
}

std::vector<std::string> video_encoder_args() {
    const EncoderSettings& e = current_run().encoder;
    return {"-c:v", "libx264", "-preset", e.preset, "-crf", std::to_string(e.crf)};
}

std::vector<std::string> audio_encoder_args() {
    return {"-c:a", "aac", "-b:a", std::to_string(current_run().encoder.audio_bitrate) + "k"};
}

RunScope::RunScope(RunContext context) : context_(std::move(context)), previous_(t_current) { t_current = &context_; }

// Nested scopes must end in reverse order, on the thread that opened them, or the pointer would be
// left naming a destroyed context.
RunScope::~RunScope() { t_current = previous_; }

const RunContext& current_run() { return t_current ? *t_current : kNoRun; }

bool cancel_requested() noexcept {
    const RunContext& run = current_run();
    return run.cancel && run.cancel->cancelled();
}

void throw_if_cancelled() {
    if (cancel_requested()) throw Cancelled();
}

}  // namespace movelira
