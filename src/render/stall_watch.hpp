// The watch over a long encode. It stops the tool through a cancel flag of
// its own when the run is cancelled, or when the tool has shown no sign of
// life for the stall limit. Signs of life: the output time moving, more frames
// written, the output growing (as the tool reports it and on disk), and the
// tool at work on the processor: an encoder that has read all its input and
// is flushing its look-ahead reports nothing and may write little for a long
// while, but it works. A stopped tool, or one blocked on an input that never
// comes, shows none of these.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "media/run_context.hpp"

namespace movelira {

// How long a render may go without a sign of life: MOVELIRA_STALL_SECONDS
// (a whole number of seconds, 1 .. 86400), else 60 s. A value it cannot use
// raises EnvironmentError naming the variable.
std::chrono::seconds stall_limit();

class StallWatch {
public:
    // Watches the tool that writes `output` under the run `outer` (which must
    // outlive the watch).
    StallWatch(const RunContext& outer, std::filesystem::path output, std::chrono::seconds limit = stall_limit());
    ~StallWatch();
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // The outer run's context with the watch's own cancel flag: the tool runs under it.
    const RunContext& context() const { return inner_; }
    // The tool's process, once it runs: its processor time counts as life.
    void started(int pid);
    // One line of ffmpeg's machine-readable progress ("frame=120"): a frame
    // count, an output size or an output time that moves counts as life.
    void progress_line(const std::string& line);
    // Any other sign of life.
    void moved();

    bool stalled() const { return stalled_.load(); }
    std::chrono::seconds limit() const { return limit_; }
    // Why the tool was stopped, in Portuguese: "a gravação não avançou por
    // 60 s e foi interrompida: ..." with what the watch saw of the tool.
    std::string stall_reason() const;

private:
    void watch();
    void look_at_tool(std::chrono::steady_clock::time_point now);

    const RunContext& outer_;
    RunContext inner_;
    CancelToken stop_;
    std::filesystem::path output_;
    std::chrono::seconds limit_;
    std::atomic<std::chrono::steady_clock::rep> last_move_{0};
    std::atomic<bool> stalled_{false};
    std::atomic<int> pid_{0};
    std::atomic<char> tool_state_{0};  // the tool's state as the system last showed it ('T': stopped)

    // The watch's thread alone touches these four,
    long long last_size_ = -1;
    long long cpu_ticks_ = -1;
    std::chrono::steady_clock::time_point cpu_since_{};
    // and the thread that runs the tool alone these.
    std::string frame_, total_size_, out_time_;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace movelira
