// Motion graphics stage: transcribe (with word times), write the subtitle files
// (SubRip, WebVTT and/or the styled script), and lay the captions out as one
// subtitle script for the render to draw, optionally behind a 3-second title card.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/files.hpp"
#include "media/progress.hpp"
#include "speech/transcribe.hpp"

namespace movelira {

// Named settings of the stage; a missing entry takes the stage's default.
struct MotionOptions {
    std::optional<std::string> style_name;     // default "Legendas Clássicas"
    std::optional<std::string> whisper_model;  // default "base"
    std::optional<bool> add_title_card;        // default false
    std::optional<std::string> title_text;     // default ""
    std::optional<std::string> subtitle_text;  // default ""
    std::optional<bool> kinetic;               // default false
    std::optional<bool> keywords_only;         // default false
    std::optional<std::string> subtitle_format;  // "srt", "vtt", "both" (default) or "ass"
    std::optional<std::string> prompt;         // names and jargon for the transcription; default ""
    std::optional<bool> translate;             // English captions whatever is spoken; default false
    std::optional<bool> highlight;             // "destaque": each word lights up as spoken; default false
};

// The subtitle formats a run can write, in the order of the option's choices.
inline constexpr const char* SUBTITLE_FORMATS[] = {"srt", "vtt", "both", "ass"};

// Throws std::invalid_argument (Portuguese text) for a subtitle format other than
// srt, vtt, both or ass.
void check_subtitle_format(const MotionOptions& options);

struct MotionResult {
    int segments = 0;                       // number of transcript segments
    std::filesystem::path srt_path;         // the SubRip file written (empty when only WebVTT was asked for)
    std::string style;                      // the style name as requested
    Transcript segment_data;                // the transcript, on the output's timeline
    std::filesystem::path vtt_path = {};    // the WebVTT file written (empty when only SubRip was asked for)
    // Fonts the system lacked and what drew the captions instead, as
    // "Impact → DejaVu Sans Bold (/usr/share/fonts/...)"; for --verbose.
    std::vector<std::string> font_substitutions = {};
    // Cues written to each subtitle file (none empty, none past the end); with
    // the styled script alone, the captions it holds (its words, word by word).
    int cues = 0;
    std::filesystem::path ass_path = {};    // the styled subtitle script written (only when asked for)
};

// What the stage hands the render: the caption script and the title card.
struct CaptionPlan {
    std::filesystem::path script;        // the captions as one subtitle script; empty: nothing to draw
    std::filesystem::path fonts_dir;     // a folder holding the font files the script names
    std::optional<TempFile> title_card;  // the card's picture, at the frame's size; none without a card
};

// The stage's decisions without any encode: transcribes `speech` (a sound
// track or a video, on the output's timeline before the card), writes the
// subtitle files named after output_path, and lays the captions and the card
// out for the picture of video_path. The caption script and its fonts folder
// are written beside output_path (the run's working folder).
MotionResult plan_motion_graphics(const std::filesystem::path& video_path, const std::filesystem::path& speech,
                                  const std::filesystem::path& output_path, const MotionOptions& options,
                                  const ProgressCallback& progress_cb, const Transcriber& transcriber,
                                  CaptionPlan& plan);

}  // namespace movelira
