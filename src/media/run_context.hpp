// What a run carries down to every stage, the tool runner and the speech
// engine without passing it through each signature: the cancel flag, the
// encoder settings and the user's file (named in failures). A run installs its
// context on its own thread with a RunScope; code called outside any scope
// sees the defaults and is never cancelled.
#pragma once
#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace movelira {

// Set once from anywhere (another thread, a signal handler) to stop a run.
class CancelToken {
public:
    void cancel() noexcept { flag_.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return flag_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> flag_{false};
};
static_assert(std::atomic<bool>::is_always_lock_free, "the cancel flag is set from signal handlers");

// The error a cancelled run ends with. Temporary files are held by RAII
// holders, so unwinding with it cleans them.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("Processamento cancelado.") {}
};

// How every stage that encodes writes picture and sound.
struct EncoderSettings {
    int crf = 18;                  // libx264 constant rate factor, 0 (lossless) .. 51
    std::string preset = "fast";   // libx264 speed preset
    int audio_bitrate = 128;       // AAC, kbit/s (the encoder's own default)
};

// The libx264 presets, fastest first.
const std::vector<std::string>& x264_presets();

// "-c:v libx264 -preset P -crf N" of the current run's settings.
std::vector<std::string> video_encoder_args();
// "-c:a aac -b:a Nk" of the current run's settings.
std::vector<std::string> audio_encoder_args();

struct RunContext {
    const CancelToken* cancel = nullptr;
    EncoderSettings encoder;
    std::filesystem::path user_file;  // the video the person chose; empty outside a run
    // The run's own working folder: temporary files of the run go there rather
    // than to the system's temporary folder, and go with it. Empty outside a run.
    std::filesystem::path work_folder;
    // The length of the user's file in seconds once it has been read: what
    // the time limits of the run's tools are sized by. Empty when unknown.
    std::optional<double> media_seconds{};
};

// Makes `context` the current thread's run context until the scope ends, then
// puts back the previous one.
class RunScope {
public:
    explicit RunScope(RunContext context);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    RunContext context_;
    const RunContext* previous_;
};

// The current thread's run context (defaults outside any scope).
const RunContext& current_run();

bool cancel_requested() noexcept;

// Throws Cancelled when the current run has been asked to stop.
void throw_if_cancelled();

}  // namespace movelira
