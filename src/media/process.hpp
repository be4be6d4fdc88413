// Child processes: an argument vector (never a shell), standard input from the
// null device, standard output and error captured whole.
#pragma once
#include <string>
#include <vector>

namespace movelira {

struct ProcessOutput {
    int status = 0;       // exit status; 128 + signal number when killed by a signal
    std::string out;      // raw bytes of standard output
    std::string err;      // raw bytes of standard error
};

// Runs argv[0] (looked up on PATH when it has no slash) and waits for it.
// Throws std::system_error when the program cannot be started at all.
ProcessOutput run_process(const std::vector<std::string>& argv);

}  // namespace movelira
