#include "captions/vtt.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "captions/ass_script.hpp"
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

// A SubRip <font ...> or </font> tag at the start of s: its length, or 0.
size_t font_tag_length(std::string_view s) {
    std::string head(s.substr(0, 7));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (!head.starts_with("<font") && !head.starts_with("</font")) return 0;
    if (head.size() > 5 && head[1] != '/' && head[5] != ' ' && head[5] != '>') return 0;
    const size_t close = s.find('>');
    return close == std::string_view::npos ? 0 : close + 1;
}

// WebVTT's class for the colour of a SubRip <font> tag: "red" for
// color="#ff0000"; empty for a colour WebVTT has no class for.
std::string colour_class(std::string_view font_tag) {
    const RichText r = parse_subrip_tags(std::string(font_tag) + "x");
    if (r.format.empty() || !r.format.back().color) return {};
    static const std::pair<uint32_t, const char*> kClasses[] = {
        {0xffffff, "white"}, {0x00ff00, "lime"}, {0x00ffff, "cyan"}, {0xff0000, "red"},
        {0xffff00, "yellow"}, {0xff00ff, "magenta"}, {0x0000ff, "blue"}, {0x000000, "black"}};
    for (const auto& [rgb, name] : kClasses)
        if (*r.format.back().color == rgb) return name;
    return {};
}

// Cue text for WebVTT: &, < and > escaped, except the italic, bold and
// underline tags, which WebVTT shares with SubRip and keeps as tags, and a
// colour, which becomes its class where WebVTT names it (<c.red>). `fonts`
// holds the <font> spans open so far in the cue (whether each became a class).
std::string escape(std::string_view s, std::vector<bool>& fonts) {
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
                if (s[i + 1] == '/') {
                    if (!fonts.empty() && fonts.back()) out += "</c>";
                    if (!fonts.empty()) fonts.pop_back();
                } else {
                    const std::string name = colour_class(s.substr(i, len));
                    if (!name.empty()) out += "<c." + name + ">";
                    fonts.push_back(!name.empty());
                }
                i += len;
                continue;
            }
            // A '<' kept from opening a SubRip tag needs no keeping here.
            if (s.substr(i + 1, 3) == "\u2060") len = 3;
        }
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
        i += 1 + len;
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

// Stands for a '<' of the cue's text while the cue is read (a character no
// cue text holds: a private-use one).
constexpr char kLiteralBracket[] = "\uE000";

// The colours WebVTT names as classes (<c.yellow>), as SubRip writes them.
struct NamedColour {
    std::string_view name;
    std::string_view hex;
};
constexpr NamedColour kVttColours[] = {{"white", "#ffffff"}, {"lime", "#00ff00"},    {"cyan", "#00ffff"},
                                       {"red", "#ff0000"},   {"yellow", "#ffff00"}, {"magenta", "#ff00ff"},
                                       {"blue", "#0000ff"},  {"black", "#000000"}};

// A character reference at the start of s (&amp; &#233; &#xE9;): the
// character as UTF-8 and the reference's length; empty when there is none.
std::string character_reference(std::string_view s, size_t& len) {
    static const std::pair<std::string_view, std::string_view> kNamed[] = {
        {"&amp;", "&"},       {"&lt;", kLiteralBracket}, {"&gt;", ">"}, {"&nbsp;", "\u00a0"},
        {"&lrm;", "\u200e"}, {"&rlm;", "\u200f"},        {"&quot;", "\""}, {"&apos;", "'"}};
    for (const auto& [name, value] : kNamed)
        if (s.substr(0, name.size()) == name) {
            len = name.size();
            return std::string(value);
        }
    if (!s.starts_with("&#")) return {};
    const bool hex = s.size() > 2 && (s[2] == 'x' || s[2] == 'X');
    size_t i = hex ? 3 : 2;
    char32_t code = 0;
    const size_t digits_from = i;
    for (; i < s.size() && i < digits_from + 8; ++i) {
        const char c = s[i];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) break;
        code = code * (hex ? 16 : 10) + char32_t(d);
    }
    if (i == digits_from || i >= s.size() || s[i] != ';') return {};
    len = i + 1;
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return "\uFFFD";
    if (code == U'<') return kLiteralBracket;
    return to_utf8(std::u32string(1, code));
}

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// Cue text without its markup, cut at its timestamps. Italic, bold and
// underline become SubRip's tags, a class naming a colour a SubRip colour;
// voices, languages and other classes leave their text alone; a ruby's
// annotation follows its base in brackets. Character references are decoded.
std::vector<Chunk> parse_payload(std::string_view s, double start, double end, bool& timed) {
    std::vector<Chunk> chunks{{start, ""}};
    timed = false;
    std::vector<bool> classes;  // open <c> spans: whether each became a colour
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '<') {
            const size_t close = s.find('>', i);
            if (close != std::string_view::npos) {
                const std::string tag_text = trim(s.substr(i + 1, close - i - 1));
                const std::string_view tag = tag_text;
                i = close + 1;
                double t = 0.0;
                if (parse_stamp(std::string(tag), t)) {
                    timed = true;
                    chunks.push_back({std::clamp(t, std::max(start, chunks.back().time), end), ""});
                    continue;
                }
                const bool closing = tag.starts_with("/");
                const std::string_view body = closing ? tag.substr(1) : tag;
                const size_t name_end = body.find_first_of(". \t");
                const std::string name = lowered(body.substr(0, name_end));
                std::string& text = chunks.back().text;
                if (name == "i" || name == "b" || name == "u") {
                    text += std::string(closing ? "</" : "<") + name + ">";
                } else if (name == "c" && !closing) {
                    std::string colour;
                    if (name_end != std::string_view::npos && body[name_end] == '.') {
                        const std::string_view cls = body.substr(name_end + 1, body.find_first_of(" \t", name_end) - name_end - 1);
                        for (size_t from = 0; from <= cls.size() && colour.empty();) {
                            const size_t dot = std::min(cls.find('.', from), cls.size());
                            for (const auto& [n, hex] : kVttColours)
                                if (cls.substr(from, dot - from) == n) colour = hex;
                            from = dot + 1;
                        }
                    }
                    if (!colour.empty()) text += "<font color=\"" + colour + "\">";
                    classes.push_back(!colour.empty());
                } else if (name == "c") {
                    if (!classes.empty() && classes.back()) text += "</font>";
                    if (!classes.empty()) classes.pop_back();
                } else if (name == "rt") {
                    text += closing ? ")" : "(";
                }
                continue;  // <v Speaker>, <lang en>, <ruby>, anything else: no text
            }
        } else if (s[i] == '&') {
            size_t len = 0;
            const std::string decoded = character_reference(s.substr(i), len);
            if (len > 0) {
                chunks.back().text += decoded;
                i += len;
                continue;
            }
        }
        chunks.back().text += s[i++];
    }
    for (; !classes.empty(); classes.pop_back())
        if (classes.back()) chunks.back().text += "</font>";
    return chunks;
}

// The cue's literal '<' characters as text: each one that would open a SubRip
// tag is kept from doing so.
std::string with_literal_brackets(std::string text) {
    const std::string_view mark = kLiteralBracket;
    for (size_t at; (at = text.find(mark)) != std::string::npos;) {
        const std::string rest = text.substr(at + mark.size());
        text.replace(at, mark.size(), opens_subrip_tag(rest) ? "<\u2060" : "<");
    }
    return text;
}

void fill_cue(TranscriptSegment& seg, const std::string& payload) {
    bool timed = false;
    std::vector<Chunk> chunks = parse_payload(payload, seg.start, seg.end, timed);
    std::string text;
    for (const auto& c : chunks) text += c.text;
    seg.text = trim(with_literal_brackets(text));
    if (!timed) return;
    for (auto& c : chunks) c.text = with_literal_brackets(c.text);
    for (size_t k = 0; k < chunks.size(); ++k) {
        const auto words = split_cue_words(chunks[k].text);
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
        for (auto& piece : split_cue_words(w.word)) spelled.push_back(std::move(piece));
    if (spelled.empty() || spelled != split_cue_words(seg.text)) return lines;
    size_t width = 0;
    std::vector<bool> fonts;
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
        piece += escape(w.word, fonts);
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
        std::vector<bool> fonts;
        if (lines.empty())
            for (const auto& line : wrap_cue_text(seg.text, kVttWidth)) lines.push_back(escape(line, fonts));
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

Transcript read_subtitles(const fs::path& file, const std::string& encoding, std::string* notice) {
    // The same checks for both kinds, before anything is read.
    const SubtitleText read = read_subtitle_text(file, encoding);
    if (notice) *notice = encoding_notice(file, read);
    const std::string& text = read.text;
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
