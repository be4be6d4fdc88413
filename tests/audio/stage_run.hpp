// The audio stage alone in a real run: the processed sound under the picture,
// which the one render copies.
#pragma once
#include <filesystem>

#include "pipeline/pipeline.hpp"
#include "support/fixtures.hpp"

namespace movelira::test {

inline EqResult treat_sound(const std::filesystem::path& in, const std::filesystem::path& out,
                            const EqSettings& settings = {}, const ProgressCallback& progress = {}) {
    PipelineRequest r = stage_request(in, out);
    static_cast<EqSettings&>(r) = settings;
    r.do_eq = true;
    r.progress_cb = progress;
    return *run_pipeline(r).eq;
}

}  // namespace movelira::test
