// Child processes: an argument vector (never a shell), standard input from the
// null device, standard output and error captured whole.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace movelira {

struct ProcessOutput {
    int status = 0;       // exit status; 128 + signal number when killed by a signal
    std::string out;      // raw bytes of standard output
    std::string err;      // raw bytes of standard error
};

// Receives standard output piece by piece as it arrives.
using OutputSink = std::function<void(const char* data, std::size_t size)>;

// Runs argv[0] (looked up on PATH when it has no slash) and waits for it.
// With `on_out`, standard output goes to it as it arrives instead of being kept
// in `out` (for outputs too large to hold whole). Throws std::system_error when
// the program cannot be started at all.
ProcessOutput run_process(const std::vector<std::string>& argv, const OutputSink& on_out = {});

}  // namespace movelira
