// The error raised when an external tool exits with a non-zero status.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace movelira {

class ToolFailure : public std::runtime_error {
public:
    ToolFailure(int status, std::vector<std::string> command, std::string stdout_bytes,
                std::string stderr_text);

    int status;                        // the exit status, never 0
    std::vector<std::string> command;  // the argument list as it was run
    std::string stdout_bytes;          // what the tool wrote to its standard output
    std::string stderr_text;           // its error output, UTF-8 with U+FFFD for bad bytes
};

}  // namespace movelira
