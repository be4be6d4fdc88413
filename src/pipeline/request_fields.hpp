// One table of the request's own fields: name, kind, accepted range and the
// range the window offers. The command line, the window and the checks of
// run_pipeline all read it, so they never disagree.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "pipeline/request.hpp"

namespace movelira {

struct RequestField {
    const char* name;  // the field's name, snake case
    std::variant<bool PipelineRequest::*, int PipelineRequest::*, double PipelineRequest::*,
                 std::string PipelineRequest::*>
        member;
    const char* help;  // Portuguese, for --help
    // Accepted values (numbers only): below `min` (or at it when min_exclusive) is refused.
    std::optional<double> min = std::nullopt;
    bool min_exclusive = false;
    // The range the window's slider offers (numbers only).
    double ui_min = 0.0;
    double ui_max = 0.0;
    // Accepted values (numbers only): above `max` is refused.
    std::optional<double> max = std::nullopt;
};

std::span<const RequestField> request_fields();
const RequestField& request_field(std::string_view name);

// "silence_thresh_db" -> "silence-thresh-db"; flags drop a leading "do_".
std::string cli_flag_name(const RequestField& field);

// Throws std::invalid_argument with a Portuguese message naming the first
// value a stage cannot work with.
void validate_request(const PipelineRequest& request);

}  // namespace movelira
