// WebVTT subtitle text: writing a transcript (with its word times as cue-internal
// timestamps, which players use to highlight the words), and reading one back.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "speech/transcript_segment.hpp"

namespace movelira {

// HH:MM:SS.mmm, rounded to the millisecond.
std::string _fmt_vtt_time(double seconds);

// The whole WebVTT text: the "WEBVTT" header, then one numbered cue per cue of
// subtitle_cues (the same cues as segments_to_srt's)
// (LF line breaks; texts wrapped at 60 columns; &, < and > escaped, SubRip's
// <i>, <b> and <u> kept as tags, <font> left out). A segment whose word times
// spell its text carries them as <HH:MM:SS.mmm> before every word after the first.
std::string segments_to_vtt(const Transcript& segments);

// Reads WebVTT text (optional BOM; CRLF, LF or CR; NOTE, STYLE and REGION blocks
// and cue settings ignored; tags removed, entities decoded; multi-line texts joined
// with a space). Cue-internal timestamps become the words' times: the words
// between two timestamps share that stretch evenly, the last ones run to the cue's
// end. Throws std::runtime_error naming the line of a malformed cue.
Transcript parse_vtt(std::string_view text);

// A subtitle file of either kind: WebVTT when it starts with the WEBVTT header or
// its name ends in ".vtt", SubRip otherwise. Its bytes are read as
// read_subtitle_text reads them (`encoding`: the one given, or none); what a
// person should be told about that is put in `notice` (see encoding_notice).
Transcript read_subtitles(const std::filesystem::path& file, const std::string& encoding = {},
                          std::string* notice = nullptr);

// The WebVTT file beside the SubRip one of the motion stage: subtitle_path_for()
// with the extension ".vtt".
std::filesystem::path vtt_path_for(const std::filesystem::path& output_path);

}  // namespace movelira
