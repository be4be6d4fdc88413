// A child process whose standard output is handed over line by line while it
// runs (the video-platform downloader reports its progress that way).
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace movelira {

struct StreamedProcessResult {
    int status = 0;   // exit status; 128 + signal number when killed by a signal
    std::string err;  // raw bytes of standard error
};

// Runs argv[0] (looked up on PATH when it has no slash) with standard input from
// the null device and `extra_env` ("NAME=value") added to the environment. Each
// line of standard output goes to on_line without its line ending as soon as it
// is complete. Throws std::system_error when the program cannot be started.
// `check`, when given, is called at least every 200 ms while the child runs.
// If on_line or check throws, the child is killed and waited for, and the
// exception travels on.
StreamedProcessResult run_process_streaming(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& extra_env,
                                            const std::function<void(const std::string&)>& on_line,
                                            const std::function<void()>& check = {});

}  // namespace movelira
