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

// Reads SubRip text (CRLF or LF, an optional BOM, multi-line texts joined with
// a space). Throws std::runtime_error naming the line of a malformed entry.
Transcript parse_srt(std::string_view text);
Transcript read_srt(const std::filesystem::path& file);

}  // namespace movelira
