// What the command line prints about a run besides the results: the plan of a
// dry run, an error as JSON, a command as it could be typed again.
#pragma once
#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "pipeline/request.hpp"

namespace movelira::cli {

// The plan of a run, as --dry-run prints it.
nlohmann::ordered_json plan_json(const PipelineRequest& request);

// {"error": {"message": ..., and for a failed stage its step, file, reason, status, command, stderr}}.
nlohmann::ordered_json error_json(const std::exception& e);

// The JSON as text (indented by 2): bytes that are not UTF-8 (a file name, a
// tool's output) come out as U+FFFD, never as an error.
std::string json_text(const nlohmann::ordered_json& json, int indent = 2);

// Text for a terminal: control characters written as escapes (\n, \t, \x1b…)
// and invalid UTF-8 bytes as \xNN, so a file name cannot move the cursor, clear
// the screen or break a line.
std::string terminal_text(const std::string& text, bool keep_line_breaks = false);

// The system's reason for a file error, in Portuguese.
std::string system_reason(const std::error_code& ec);

// Why `folder` cannot be an output folder (an existing file, a parent that is a
// file, a folder that cannot be written), or empty when it can.
std::string output_folder_problem(const std::filesystem::path& folder);

// Two paths that name one file (the same spelling once made absolute and
// normal, a link to it, or another hard link).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Messages for the person on standard error: plain lines, or with
// "--progress json" one JSON object per line ({"event": "error" | "warning" |
// "file" | "info", "message": …, and the extra fields}), so that standard
// error carries nothing but JSON lines.
void use_json_messages(bool on);
bool json_messages();
void tell(const std::string& event, const std::string& text,
          const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

// The argument list as a line a shell reads back as the same arguments.
std::string command_text(const std::vector<std::string>& command);

}  // namespace movelira::cli
