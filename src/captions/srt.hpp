// SubRip subtitle text: writing a transcript, and reading one back.
#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "speech/transcript_segment.hpp"

namespace movelira {

// HH:MM:SS,mmm, rounded to the nearest millisecond as the WebVTT times are
// (2.34 s is 00:00:02,340; 1.4 s is 00:00:01,400).
std::string _fmt_time(double seconds);

// The cues a subtitle file gets from a transcript: times rounded to the
// millisecond and clipped to [0, length_s] (when the length is known); no cue
// without text (formatting tags alone are none) or without length; in order of their start, each ending no
// later than the next one starts. A "-->" in a text becomes "->" (it would
// start a cue of its own). Word times are kept only where the words spell the
// cue's own text, so a file never shows a neighbouring cue's words.
Transcript subtitle_cues(const Transcript& segments, std::optional<double> length_s);

// The whole SRT text of a transcript's subtitle_cues (LF line breaks; texts
// wrapped at 60 columns): no cue without text or length, in order, none overlapping.
std::string segments_to_srt(const Transcript& segments);

// The largest subtitle file either reader accepts.
inline constexpr unsigned long long MAX_SRT_BYTES = 20ull * 1024 * 1024;

// A subtitle file whose bytes do not read in the encoding tried; `line` is
// the first line that does not.
class SubtitleEncodingError : public std::runtime_error {
public:
    SubtitleEncodingError(const std::string& what, size_t line) : std::runtime_error(what), line(line) {}
    size_t line;
};

// The text of a subtitle file and what its bytes were read as.
struct SubtitleText {
    std::string text;      // UTF-8 without a byte-order mark
    std::string encoding;  // "UTF-8", "UTF-16LE", "UTF-16BE", "Windows-1252" or the name given
    bool guessed = false;  // not UTF-8, none given: read as Windows-1252
};

// True when iconv reads text in an encoding of that name; an empty name
// (none given) counts too.
bool is_known_encoding(const std::string& name);

// The encodings the window offers for a file that reads in neither UTF-8 nor
// Windows-1252, the Brazilian ones first.
const std::vector<std::string>& common_encodings();

// The front door of both subtitle readers: the text of a subtitle file a
// person names, as UTF-8 without a byte-order mark. A byte-order mark decides
// the encoding (UTF-8, UTF-16 LE/BE); else the `encoding` given (any name
// iconv knows); else UTF-8 when the bytes are UTF-8, Windows-1252 when they
// are not and it reads them. Refuses, before anything is read, what is not a
// regular file (a pipe, a device, a folder, a link to one) and a file over
// MAX_SRT_BYTES; then a file whose bytes do not read in the encoding tried
// (SubtitleEncodingError, naming the line), a file that holds nothing but
// white space, and a file with a control character other than tab and line
// breaks (NUL, BEL, ESC, DEL, C1), naming its line. Every refusal is a
// std::runtime_error in Portuguese naming the file.
SubtitleText read_subtitle_text(const std::filesystem::path& file, const std::string& encoding = {});

// The one line a person is told about how a file was read, or empty when it
// was read as it should be (UTF-8, or UTF-16 with its mark): the encoding it
// was read in, and characters already lost (U+FFFD) in the file itself.
std::string encoding_notice(const std::filesystem::path& file, const SubtitleText& read);

// Reads SubRip text (CRLF or LF; UTF-8 with an optional BOM, or UTF-16 LE/BE
// with its BOM; multi-line texts joined with a space; control characters
// dropped from the texts). A line holding "-->" always starts a new entry.
// Throws std::runtime_error naming the line of a malformed entry.
Transcript parse_srt(std::string_view text);

// Subtitle text with its lines cut out: LF, CR LF or a lone CR end a line.
std::vector<std::string_view> subtitle_lines(std::string_view text);

// True when line i starts a new cue: it holds "-->", or it is a number whose
// next line holds "-->" (the cue's number or identifier).
bool starts_cue(const std::vector<std::string_view>& lines, size_t i);

// A cue text wrapped at `width` columns as a subtitle file writes it: a tag
// (<font color="...">) is never broken across lines.
std::vector<std::string> wrap_cue_text(std::string_view text, int width);

// The words of a cue's text: split at white space, but never inside a tag
// (<font color="...">); a tag standing alone goes with the word after it
// (the last one, with the word before it).
std::vector<std::string> split_cue_words(std::string_view text);

// Caption text without control characters (C0, DEL, C1); a tab becomes a space.
std::string without_controls(std::string_view utf8);

// The two times of a cue's "start --> end" line, each read by `stamp`; what
// follows the end (cue settings) is ignored. False when either is unreadable.
bool parse_cue_times(std::string_view line, bool (*stamp)(std::string_view, double&), double& start, double& end);

}  // namespace movelira
