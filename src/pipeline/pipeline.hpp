// run_pipeline: the single entry point of all processing.
#pragma once
#include <functional>

#include "pipeline/request.hpp"

namespace movelira {

// The stage functions a run calls. The defaults are the real stages; tests hand
// in fakes to pin down the pipeline's own behaviour.
struct PipelineStages {
    std::function<SilenceResult(const std::filesystem::path&, const std::filesystem::path&, const SilenceSettings&,
                                const ProgressCallback&)>
        silence;
    std::function<EqResult(const std::filesystem::path&, const std::filesystem::path&, const EqSettings&,
                           const ProgressCallback&)>
        eq;
    std::function<MotionResult(const std::filesystem::path&, const std::filesystem::path&, const MotionOptions&,
                               const ProgressCallback&, const Transcriber&)>
        motion;
    Transcriber transcribe;
    std::function<MemeResult(const std::filesystem::path&, const std::filesystem::path&, const Transcript&,
                             const std::optional<std::string>&, bool, bool, double, const ProgressCallback&)>
        memes;

    static PipelineStages real();
};

// The folder the output goes to ("." for a bare file name).
std::filesystem::path output_folder(const std::filesystem::path& output_path);

// Runs the enabled stages in order (silence, eq, motion, memes) through a
// working folder of the run's own (a fresh ".movelira-XXXXXX" beside the
// output), moves the last stage file to output_path and returns the stages'
// records. Values a stage cannot work with are refused before any work
// (std::invalid_argument). A second run naming the same output while one runs
// is refused (OutputBusyError, naming the process). Any failure ends the run:
// nothing is written to output_path, the working folder is removed, and the
// error reaches the caller (DiskFullError when a volume filled up).
PipelineResults run_pipeline(const PipelineRequest& request, const PipelineStages& stages = PipelineStages::real());

}  // namespace movelira
