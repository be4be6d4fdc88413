// The error raised when an external tool exits with a non-zero status.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace movelira {

class ToolFailure : public std::runtime_error {
public:
    // A failure outside any named step: the message names the command and the status.
    ToolFailure(int status, std::vector<std::string> command, std::string stdout_bytes,
                std::string stderr_text);
    // A failure of one step of the work: the message names the step, the
    // user's file (when there is one) and the tool's own reason, then the
    // command and the status.
    ToolFailure(int status, std::vector<std::string> command, std::string stdout_bytes, std::string stderr_text,
                std::string step, std::string file);

    int status;                        // the exit status, never 0
    std::vector<std::string> command;  // the argument list as it was run
    std::string stdout_bytes;          // what the tool wrote to its standard output
    std::string stderr_text;           // its error output, UTF-8 with U+FFFD for bad bytes
    std::string step;                  // what the run was doing ("corte do vídeo"); may be empty
    std::string file;                  // the user's file the step worked for; may be empty
    std::string reason;                // the tool's own explanation, taken from its error output
    // The filter graph the command read from a file, read when it failed (the
    // file is a temporary one and goes soon after); empty when it read none.
    std::string graph_text;
};

// The tool's own explanation in its error output: its last two meaningful lines
// (banner, stream listing, progress and "Conversion failed!" passed over; the
// reader's "[name @ 0x...]" prefix dropped), at most 300 bytes.
std::string tool_reason(const std::string& stderr_text);

}  // namespace movelira
