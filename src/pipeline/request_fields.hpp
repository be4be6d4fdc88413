// The one table of a run's settings: name, command-line flag, kind, default,
// accepted range or choices, unit, help text and the window card that shows it.
// The command line and its --help, the checks made before any work, the JSON of
// the settings used and the window's cards all read it, so they never disagree.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pipeline/request.hpp"

namespace movelira {

using OptionValue = std::variant<bool, int, double, std::string>;

enum class OptionKind {
    Switch,   // on/off; the command line has --flag and --no-flag
    Integer,  // whole number within [min, max]
    Real,     // number within [min, max]
    Choice,   // one of choices()
    Text,     // free text
    Path,     // a file or folder path
};

struct RequestField {
    const char* name;  // snake case, as the request and the JSON call it
    const char* flag;  // the command-line flag without its dashes
    OptionKind kind;
    const char* unit;  // "dB", "ms", "s", "LUFS", ... or ""
    const char* help;  // Portuguese, for --help
    const char* card;  // the window card that shows it: "silence", "eq", "motion", "memes", or "" (command line)
    // Accepted values (numbers): below min (or at it when min_exclusive) or above max is refused.
    std::optional<double> min = std::nullopt;
    bool min_exclusive = false;
    std::optional<double> max = std::nullopt;
    // The range the window's slider offers (numbers).
    double ui_min = 0.0;
    double ui_max = 0.0;
    // The valid names of a Choice; a Choice may also accept other values when
    // `choice_check` says so (a model file path, for instance).
    std::vector<std::string> (*choices)() = nullptr;
    bool (*choice_check)(const std::string&) = nullptr;
    // Reading and writing the setting in a request. Settings of the motion and
    // memes stages live in their option records; reading an absent entry gives
    // the stage's default, writing one creates the record.
    OptionValue (*get)(const PipelineRequest&) = nullptr;
    void (*set)(PipelineRequest&, const OptionValue&) = nullptr;
    // What else `choice_check` accepts, for messages and --help ("o caminho de um arquivo").
    const char* other_choice = nullptr;
    // How --help shows one choice (a model with its download size), where not by its name alone.
    std::string (*choice_label)(const std::string&) = nullptr;
    // A number that may also be set by this word ("auto"): the setting is then
    // worked out by the stage, and the request holds the word as its value.
    const char* auto_word = nullptr;
    // How the window's menu shows one choice in Portuguese ("forte" for
    // "strong"), where not by its name; the run still gets the name.
    std::string (*menu_word)(const std::string&) = nullptr;

    OptionValue default_value() const;
    bool is_switch() const { return kind == OptionKind::Switch; }
    // Whether a value is this field's auto word.
    bool is_auto(const OptionValue& v) const {
        return auto_word && std::holds_alternative<std::string>(v) && std::get<std::string>(v) == auto_word;
    }
};

std::span<const RequestField> request_fields();

// The field of that name; throws std::out_of_range for an unknown name.
const RequestField& request_field(std::string_view name);

// The field's command-line flag with its dashes ("--silence-thresh-db").
std::string cli_flag_name(const RequestField& field);

// The value as the command line and the JSON write it ("-40", "2.5", "voice", "sim").
std::string option_text(const OptionValue& value);

// Reads a command-line text as the field's value and checks it. Throws
// std::invalid_argument with a Portuguese message naming the flag and the
// valid range or names.
OptionValue parse_option(const RequestField& field, const std::string& text);

// Throws std::invalid_argument with a Portuguese message for the first setting
// that is out of range or not one of its choices.
void validate_request(const PipelineRequest& request);

// "--flag/--no-flag (padrão: ligado)", "-40 dB (de -100 a 0)", "voice, podcast, music, flat".
std::string option_help(const RequestField& field);

// The containers a run can write, by the output's extension (lower case, with the dot).
const std::vector<std::string>& output_extensions();

// The video files the open dialogs offer and the desktop opens with the
// program, by extension (lower case, with the dot).
const std::vector<std::string>& input_extensions();

}  // namespace movelira
