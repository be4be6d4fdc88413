// The manual page and the bash completion of movelira-cli, written from the
// parser that answers --help: every option it knows, in its groups, with the
// option table's defaults, ranges and choices. The build writes both into the
// package with the hidden switches --manual-page and --bash-completion.
#pragma once
#include <CLI/CLI.hpp>

#include <string>

namespace movelira::cli {

// The manual page (roff, man macros, UTF-8) of the program whose parser is `app`.
std::string manual_page(const CLI::App& app, const std::string& version, const std::string& date);

// A bash completion script for the same program: options, the values of the
// options with choices, subcommands, and file names by extension.
std::string bash_completion(const CLI::App& app);

}  // namespace movelira::cli
