// Several inputs, one after the other with the same settings, into one folder.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "cli/run_one.hpp"

namespace movelira::cli {

// A failed input does not stop the others; the table at the end says how each
// went. Returns the exit status.
int run_batch(const std::vector<std::string>& inputs, const PipelineRequest& settings,
              const std::filesystem::path& folder, const std::string& transcript_file, const RunFlags& flags);

}  // namespace movelira::cli
