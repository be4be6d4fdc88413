// Child processes, the one mechanism behind every external tool (ffmpeg, the
// video-platform downloader, font look-ups): an argument vector (never a
// shell), standard input from the null device, standard output and error
// captured whole and handed over line by line as they come, and a stop when
// the current run is cancelled.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace movelira {

struct ProcessOutput {
    int status = 0;       // exit status; 128 + signal number when killed by a signal
    std::string out;      // raw bytes of standard output
    std::string err;      // raw bytes of standard error
};

using LineCallback = std::function<void(const std::string&)>;
// Receives standard output piece by piece as it arrives.
using OutputSink = std::function<void(const char* data, std::size_t size)>;

struct ProcessOptions {
    // Added to the child's environment ("NAME=value"), replacing same-named entries.
    std::vector<std::string> extra_env;
    // Each complete line, without its line ending, as soon as it has arrived; the
    // last unterminated piece when the stream ends. Called on the caller's thread.
    LineCallback on_stdout_line;
    LineCallback on_stderr_line;
    // Standard output as raw pieces, as they arrive, instead of being kept in
    // `out` (for outputs too large to hold whole, such as decoded sound).
    OutputSink on_stdout_data;
    // The longest the child may run: once it has run that long it is stopped
    // as on a cancel and ToolTimedOut is thrown. Zero: no limit.
    std::chrono::milliseconds time_limit{0};
    // Called on the caller's thread with the child's process id once it runs.
    std::function<void(int pid)> on_start;
};

// A child that ran past its time limit and was stopped; what() says so in
// Portuguese, naming the program.
class ToolTimedOut : public std::runtime_error {
public:
    ToolTimedOut(std::string program, std::chrono::milliseconds limit);
    std::string program;
    std::chrono::milliseconds limit;
};

// How long a tool may take to answer a question about a file (ffprobe,
// "-version", a font look-up) before it is taken for hung.
inline constexpr std::chrono::seconds kQuickToolLimit{20};

// "20 s", "3 min", "1 h 20 min": a time limit as a person reads it.
std::string limit_text(std::chrono::milliseconds limit);

// Runs argv[0] (looked up on PATH when it has no slash) and waits for it.
// Throws std::system_error when the program cannot be started at all.
// While the child runs, the current run's cancel flag (media/run_context.hpp) is
// looked at several times a second; once it is set, the child and everything it
// started get SIGTERM, then SIGKILL half a second later, are waited for, and
// Cancelled is thrown (also when the child ended by itself meanwhile). A line
// callback that throws stops the child the same way and its exception travels
// on; so does the time limit, with ToolTimedOut.
ProcessOutput run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

namespace detail {
// Splits `pending` at line breaks, hands every complete line to `cb` (a
// trailing "\r" dropped) and keeps the rest; at_end hands over the rest too.
void deliver_lines(std::string& pending, const LineCallback& cb, bool at_end);
}  // namespace detail

}  // namespace movelira
