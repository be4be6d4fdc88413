// Stopping a command from the terminal, and the exit statuses every command shares.
#pragma once
#include <filesystem>
#include <memory>

#include "media/run_context.hpp"

namespace movelira::cli {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;  // as a shell reports a program stopped by Ctrl+C

// The program's one stop flag: Ctrl+C or SIGTERM only raise it; the run notices
// it within a fraction of a second, stops its tools, cleans up and ends with Cancelled.
CancelToken& stop_flag();
void install_stop_handlers();

// The run context of a subcommand that runs outside the pipeline.
RunContext stoppable(const std::filesystem::path& file);

// The request's handle on the stop flag, which lives as long as the program: it owns nothing.
std::shared_ptr<CancelToken> stop_token();

// Says the run was stopped and gives the status for it.
int cancelled_exit();

}  // namespace movelira::cli
