// SubRip subtitle text: writing a transcript, and reading one back.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "speech/transcript_segment.hpp"

namespace movelira {

// HH:MM:SS,mmm, every field truncated (2.34 s is 00:00:02,339).
std::string _fmt_time(double seconds);

// The whole SRT text of a transcript (LF line breaks; texts wrapped at 60 columns).
std::string segments_to_srt(const Transcript& segments);

// The largest subtitle file read_srt accepts.
inline constexpr unsigned long long MAX_SRT_BYTES = 20ull * 1024 * 1024;

// Reads SubRip text (CRLF or LF; UTF-8 with an optional BOM, or UTF-16 LE/BE
// with its BOM; multi-line texts joined with a space; control characters
// dropped from the texts). Throws std::runtime_error naming the line of a
// malformed entry.
Transcript parse_srt(std::string_view text);

// parse_srt of a file. Refuses (std::runtime_error, Portuguese, naming the
// file) what is not a regular file, a file over MAX_SRT_BYTES, and a file
// that holds no caption.
Transcript read_srt(const std::filesystem::path& file);

// The two times of a cue's "start --> end" line, each read by `stamp`; what
// follows the end (cue settings) is ignored. False when either is unreadable.
bool parse_cue_times(std::string_view line, bool (*stamp)(std::string_view, double&), double& start, double& end);

}  // namespace movelira
