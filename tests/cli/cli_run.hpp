// The real movelira-cli, run as a user runs it: the arguments as given, its
// exit status and what it wrote to each stream.
#pragma once
#include <string>
#include <vector>

#include "media/process.hpp"

namespace movelira::test {

inline ProcessOutput cli(std::vector<std::string> args) {
    args.insert(args.begin(), MOVELIRA_CLI_PATH);
    return run_process(args);
}

}  // namespace movelira::test
