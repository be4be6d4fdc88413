#include "captions/vtt.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "captions/srt.hpp"
#include "captions/subtitle_path.hpp"
#include "captions/utf8.hpp"
#include "captions/wrap.hpp"
#include "media/text.hpp"

namespace movelira {
namespace fs = std::filesystem;
namespace {

constexpr int kVttWidth = 60;

[[noreturn]] void malformed(size_t line_no, const std::string& what) {
    throw std::runtime_error("Arquivo WebVTT inválido (linha " + std::to_string(line_no) + "): " + what);
}

long long to_ms(double seconds) {
    if (!(seconds > 0.0)) return 0;  // negative or not a number
    return std::llround(seconds * 1000.0);
}

std::string fmt_ms(long long ms) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return buf;
}

// The SubRip tag at the start of s that WebVTT has too (<i>, <b>, <u> and
// their ends, any case), its length in `len`; empty when there is none.
std::string vtt_tag(std::string_view s, size_t& len) {
    for (const char* tag : {"<i>", "</i>", "<b>", "</b>", "<u>", "</u>"}) {
        const std::string_view t = tag;
        if (s.size() >= t.size() && std::equal(t.begin(), t.end(), s.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
            len = t.size();
            return std::string(t);
        }
    }
    return {};
}

// A SubRip <font ...> or </font> tag at the start of s: WebVTT has no such
// tag, so it is left out. Its length, or 0.
size_t font_tag_length(std::string_view s) {
    std::string head(s.substr(0, 7));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (!head.starts_with("<font") && !head.starts_with("</font")) return 0;
    if (head.size() > 5 && head[1] != '/' && head[5] != ' ' && head[5] != '>') return 0;
    const size_t close = s.find('>');
    return close == std::string_view::npos ? 0 : close + 1;
}

// Cue text for WebVTT: &, < and > escaped, except the italic, bold and
// underline tags, which WebVTT shares with SubRip and keeps as tags.
std::string escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        size_t len = 0;
        if (c == '<') {
            const std::string tag = vtt_tag(s.substr(i), len);
            if (!tag.empty()) {
                out += tag;
                i += len;
                continue;
            }
            if ((len = font_tag_length(s.substr(i))) > 0) {
                i += len;
                continue;
            }
        }
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
        ++i;
    }
    return out;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// [HH+:]MM:SS.mmm
bool parse_stamp(std::string_view s, double& seconds) {
    const size_t dot = s.rfind('.');
    if (dot == std::string_view::npos || s.size() - dot - 1 != 3 || !all_digits(s.substr(dot + 1))) return false;
    std::vector<std::string_view> parts;
    std::string_view head = s.substr(0, dot);
    for (size_t c; (c = head.find(':')) != std::string_view::npos; head.remove_prefix(c + 1)) parts.push_back(head.substr(0, c));
    parts.push_back(head);
    if (parts.size() < 2 || parts.size() > 3) return false;
    for (auto p : parts)
        if (!all_digits(p)) return false;
    const auto& mm = parts[parts.size() - 2];
    const auto& ss = parts.back();
    if (mm.size() != 2 || ss.size() != 2) return false;
    if (parts.size() == 3 && (parts[0].size() < 2 || parts[0].size() > 6)) return false;
    const int m = std::stoi(std::string(mm)), sec = std::stoi(std::string(ss));
    if (m > 59 || sec > 59) return false;
    const double h = parts.size() == 3 ? std::stod(std::string(parts[0])) : 0.0;
    seconds = h * 3600.0 + m * 60.0 + sec + std::stoi(std::string(s.substr(dot + 1))) / 1000.0;
    return true;
}

bool parse_timing(std::string_view line, double& start, double& end) {
    return parse_cue_times(line, parse_stamp, start, end);
}

bool starts_with_word(std::string_view line, std::string_view word) {
    return line.substr(0, word.size()) == word &&
           (line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\t');
}

// One stretch of cue text and the time its highlighting starts.
struct Chunk {
    double time;
    std::string text;
};

// Cue text without tags and entities, cut at its timestamps.
std::vector<Chunk> parse_payload(std::string_view s, double start, double end, bool& timed) {
    std::vector<Chunk> chunks{{start, ""}};
    timed = false;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '<') {
            const size_t close = s.find('>', i);
            if (close != std::string_view::npos) {
                double t = 0.0;
                if (parse_stamp(trim(s.substr(i + 1, close - i - 1)), t)) {
                    timed = true;
                    chunks.push_back({std::clamp(t, std::max(start, chunks.back().time), end), ""});
                }
                i = close + 1;  // a timestamp or a style tag: no text either way
                continue;
            }
        } else if (s[i] == '&') {
            static const std::pair<std::string_view, std::string_view> kEntities[] = {
                {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", "\u00a0"}, {"&lrm;", ""}, {"&rlm;", ""}};
            bool found = false;
            for (const auto& [name, value] : kEntities)
                if (s.substr(i, name.size()) == name) {
                    chunks.back().text += value;
                    i += name.size();
                    found = true;
                    break;
                }
            if (found) continue;
        }
        chunks.back().text += s[i++];
    }
    return chunks;
}

void fill_cue(TranscriptSegment& seg, const std::string& payload) {
    bool timed = false;
    const std::vector<Chunk> chunks = parse_payload(payload, seg.start, seg.end, timed);
    std::string text;
    for (const auto& c : chunks) text += c.text;
    seg.text = trim(text);
    if (!timed) return;
    for (size_t k = 0; k < chunks.size(); ++k) {
        const auto words = split_words(chunks[k].text);
        if (words.empty()) continue;
        const double from = chunks[k].time, to = k + 1 < chunks.size() ? chunks[k + 1].time : seg.end;
        const double d = (to - from) / static_cast<double>(words.size());
        for (size_t i = 0; i < words.size(); ++i)
            seg.words.push_back({words[i], from + static_cast<double>(i) * d, from + static_cast<double>(i + 1) * d});
    }
}

size_t code_point_count(std::string_view s) {
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
    return n;
}

// The cue text of a segment with word times: words in greedy lines of at most
// kVttWidth characters, each after the first with its start time in front.
std::vector<std::string> timed_lines(const TranscriptSegment& seg) {
    std::vector<std::string> lines;
    // Only words that spell the cue's own text: the file shows the same text
    // as the SubRip one, never a neighbour's words.
    std::vector<std::string> spelled;
    for (const auto& w : seg.words)
        for (auto& piece : split_words(w.word)) spelled.push_back(std::move(piece));
    if (spelled.empty() || spelled != split_words(seg.text)) return lines;
    size_t width = 0;
    const long long cue_start = to_ms(seg.start), cue_end = to_ms(seg.end);
    long long last = cue_start;
    bool first = true;
    for (const auto& w : seg.words) {
        if (split_words(w.word).empty()) continue;
        const size_t len = code_point_count(w.word);
        std::string piece;
        const long long t = to_ms(w.start);
        // A timestamp must lie inside the cue and after the previous one.
        if (!first && t > last && t < cue_end) {
            piece += '<';
            piece += fmt_ms(t);
            piece += '>';
            last = t;
        }
        piece += escape(w.word);
        if (lines.empty() || (width > 0 && width + 1 + len > static_cast<size_t>(kVttWidth))) {
            lines.push_back(piece);
            width = len;
        } else {
            lines.back() += ' ';
            lines.back() += piece;
            width += 1 + len;
        }
        first = false;
    }
    return lines;
}

}  // namespace

std::string _fmt_vtt_time(double seconds) { return fmt_ms(to_ms(seconds)); }

std::string segments_to_vtt(const Transcript& transcript) {
    // The same cues as the SubRip file.
    const Transcript segments = subtitle_cues(transcript, std::nullopt);
    std::string out = "WEBVTT\n";
    for (size_t n = 0; n < segments.size(); ++n) {
        const auto& seg = segments[n];
        out += '\n';
        out += std::to_string(n + 1);
        out += '\n';
        out += _fmt_vtt_time(seg.start) + " --> " + _fmt_vtt_time(seg.end) + '\n';
        std::vector<std::string> lines = timed_lines(seg);
        if (lines.empty())
            for (const auto& line : wrap_cue_text(seg.text, kVttWidth)) lines.push_back(escape(line));
        for (const auto& line : lines) out += line + '\n';
    }
    return out;
}

Transcript parse_vtt(std::string_view raw) {
    const std::string text = utf8_with_replacement(raw);
    std::string_view rest = text;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    const std::vector<std::string_view> lines = subtitle_lines(rest);
    if (lines.empty() || !starts_with_word(lines[0], "WEBVTT"))
        malformed(1, "a primeira linha deve ser WEBVTT.");

    auto blank = [&](size_t i) { return trim(lines[i]).empty(); };
    auto block_goes_on = [&](size_t i) { return i < lines.size() && !blank(i) && !starts_cue(lines, i); };
    size_t i = 1;
    while (block_goes_on(i)) ++i;  // header settings

    Transcript segments;
    while (i < lines.size()) {
        if (blank(i)) {
            ++i;
            continue;
        }
        const size_t begin = i;
        const std::string first = trim(lines[begin]);
        if (first.find("-->") == std::string::npos &&
            (starts_with_word(first, "NOTE") || first == "STYLE" || first == "REGION")) {
            for (++i; block_goes_on(i);) ++i;
            continue;
        }
        size_t timing = begin;
        if (first.find("-->") == std::string::npos) ++timing;  // a cue identifier first
        TranscriptSegment seg;
        if (timing >= lines.size() || blank(timing) || !parse_timing(lines[timing], seg.start, seg.end))
            malformed(timing + 1, "esperados os horários no formato 00:00:01.000 --> 00:00:02.500, encontrado \"" +
                                      without_controls(timing < lines.size() && !blank(timing) ? trim(lines[timing])
                                                                                               : first) +
                                      "\".");
        if (seg.end < seg.start) malformed(timing + 1, "o fim da legenda vem antes do início.");
        // A line holding "-->" always opens the next cue, blank line or not.
        std::string payload;
        for (i = timing + 1; block_goes_on(i); ++i) {
            if (!payload.empty()) payload += ' ';
            payload += trim(lines[i]);
        }
        fill_cue(seg, without_controls(payload));
        segments.push_back(std::move(seg));
    }
    return segments;
}

Transcript read_subtitles(const fs::path& file) {
    // The same checks for both kinds, before anything is read.
    const std::string text = read_subtitle_text(file);
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool vtt = std::string_view(text).substr(0, 6) == "WEBVTT" || ext == ".vtt";
    Transcript segments = vtt ? parse_vtt(text) : parse_srt(text);
    if (segments.empty())
        throw std::runtime_error("O arquivo de legendas \"" + file.string() + "\" não contém nenhuma legenda.");
    return segments;
}

fs::path vtt_path_for(const fs::path& output_path) {
    fs::path p = subtitle_path_for(output_path);
    p.replace_extension(".vtt");
    if (p == output_path) p += ".vtt";  // never the video's own path
    return p;
}

}  // namespace movelira
