// One input's run from the command line: checks, models, the run itself and
// what it prints.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "cli/progress_bar.hpp"
#include "pipeline/request.hpp"

namespace movelira::cli {

struct RunFlags {
    bool json = false;
    bool dry_run = false;
    bool verbose = false;
    ProgressBar::Mode progress = ProgressBar::Mode::bar;
};

// What one input's run came to: its exit status, its JSON (results, plan or
// error) and the line the batch table shows.
struct RunOutcome {
    int status = 0;
    std::filesystem::path output;
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    std::string message;
};

// True when the path names a folder: an existing one, or a name ending in a separator.
bool names_a_folder(const std::filesystem::path& path);

RunOutcome run_one(PipelineRequest request, const std::string& transcript_file, const RunFlags& flags);

// The run of a single input, printing its JSON when asked; returns the exit status.
int run_process_command(PipelineRequest request, const std::string& transcript_file, const RunFlags& flags);

}  // namespace movelira::cli
