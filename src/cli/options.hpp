// The run's options on the command line, one per row of the option table, and
// the help's Portuguese layout.
#pragma once
#include <CLI/CLI.hpp>

#include <map>
#include <string>

#include "pipeline/request.hpp"

namespace movelira::cli {

// Values are read as text and checked by the table after parsing, so every
// door (command line, window, run_pipeline) refuses the same values the same way.
struct TableOptions {
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> switches;
    std::map<std::string, CLI::Option*> options;

    void add_to(CLI::App& app);
    bool given(const char* name) const { return options.at(name)->count() > 0; }
    // Writes every option given into the request. Throws std::invalid_argument.
    void apply(PipelineRequest& request) const;
};

// The help in Portuguese, with every switch written as "--x/--no-x".
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter();
    std::string make_option_name(const CLI::Option* opt, bool is_positional) const override;
};

// "0.001000" as "0,001", "1e+06" as "1000000": a number as a person writes it.
std::string short_number(const std::string& text);

// The option parser's error in Portuguese, naming the option and the value.
std::string parse_error_text(const CLI::ParseError& e);

}  // namespace movelira::cli
