// Settings read from the environment (the MOVELIRA_* variables), checked
// before they are used: a value the program cannot work with is refused by
// the variable's name, never taken for something else without a word.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>

namespace movelira {

// A variable whose value cannot be used; what() names the variable, its value
// and what it takes, in Portuguese.
class EnvironmentError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The whole number in the variable `name`; nothing when it is unset or empty.
// Anything but a whole number from `min` to `max` raises EnvironmentError.
std::optional<long long> env_whole_number(const char* name, long long min, long long max);

// Checks every MOVELIRA_* variable the program reads, and raises
// EnvironmentError for the first it cannot use:
//   MOVELIRA_FFMPEG, MOVELIRA_FFPROBE   an executable regular file (a bare
//                                       name: one found on PATH)
//   MOVELIRA_STALL_SECONDS             a whole number, 1 .. 86400
//   MOVELIRA_THREADS                   a whole number, 1 .. 64
//   MOVELIRA_MODELS_DIR                a folder, or a path where one can be made
//   MOVELIRA_MODEL_URL                 an http:// or https:// address
void check_environment();

}  // namespace movelira
