#include "captions/srt.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <algorithm>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "captions/ass_script.hpp"
#include "captions/utf8.hpp"
#include "captions/wrap.hpp"
#include "media/text.hpp"

namespace movelira {
namespace {

constexpr int kSrtWidth = 60;

[[noreturn]] void malformed(size_t line_no, const std::string& what) {
    throw std::runtime_error("Arquivo de legendas inválido (linha " + std::to_string(line_no) + "): " + what);
}

bool is_blank(std::string_view line) { return trim(line).empty(); }

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// One time stamp: H+:MM:SS followed by ',' or '.' and 1 to 3 digits of a
// fraction of a second. Returns false when the text is not such a stamp.
bool parse_stamp(std::string_view s, double& seconds) {
    const size_t c1 = s.find(':');
    if (c1 == std::string_view::npos) return false;
    const size_t c2 = s.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return false;
    size_t sep = s.find_first_of(",.", c2 + 1);
    const std::string_view hh = s.substr(0, c1), mm = s.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view ss = s.substr(c2 + 1, sep == std::string_view::npos ? std::string_view::npos : sep - c2 - 1);
    const std::string_view frac = sep == std::string_view::npos ? std::string_view{} : s.substr(sep + 1);
    if (!all_digits(hh) || !all_digits(mm) || !all_digits(ss) || mm.size() > 2 || ss.size() > 2) return false;
    if (sep != std::string_view::npos && (!all_digits(frac) || frac.size() > 3)) return false;
    const int m = std::stoi(std::string(mm)), sec = std::stoi(std::string(ss));
    if (m > 59 || sec > 59 || hh.size() > 6) return false;
    double f = 0.0;
    if (!frac.empty()) f = std::stoi(std::string(frac)) / std::pow(10.0, double(frac.size()));
    seconds = std::stod(std::string(hh)) * 3600.0 + m * 60.0 + sec + f;
    return true;
}

// "start --> end", perhaps followed by position settings that are ignored.
bool parse_time_line(std::string_view line, double& start, double& end) {
    return parse_cue_times(line, parse_stamp, start, end);
}

// UTF-16 text (little- or big-endian, BOM already removed) as UTF-8; unpaired
// surrogates and an odd last byte become U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool little_endian) {
    std::u32string cps;
    cps.reserve(bytes.size() / 2);
    auto unit = [&](size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return little_endian ? char16_t(a | (b << 8)) : char16_t((a << 8) | b);
    };
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char16_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char16_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cps.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                i += 2;
                continue;
            }
        }
        cps.push_back(u >= 0xD800 && u <= 0xDFFF ? char32_t(0xFFFD) : char32_t(u));
    }
    if (i < bytes.size()) cps.push_back(0xFFFD);
    return to_utf8(cps);
}

// Raw file bytes as UTF-8 text without a byte-order mark.
std::string decode_subtitle_bytes(std::string_view raw) {
    std::string text;
    if (raw.starts_with("\xFF\xFE")) text = utf16_to_utf8(raw.substr(2), true);
    else if (raw.starts_with("\xFE\xFF")) text = utf16_to_utf8(raw.substr(2), false);
    else text = utf8_with_replacement(raw);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

// The first control character of the text that is no tab or line break
// (C0, DEL, C1), and the line it stands on; false when there is none.
bool find_control(std::string_view utf8, char32_t& found, size_t& line_no) {
    line_no = 1;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c == '\n' || (c == '\r' && !(i + 1 < utf8.size() && utf8[i + 1] == '\n'))) {
            ++line_no;
        } else if (c == '\r' || c == '\t') {
        } else if (c < 0x20 || c == 0x7F) {
            found = c;
            return true;
        } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            found = static_cast<unsigned char>(utf8[i + 1]);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string without_controls(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c == '\t') {
            out += ' ';
        } else if (c < 0x20 || c == 0x7F) {
            continue;
        } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            ++i;  // U+0080..U+009F
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::vector<std::string> wrap_cue_text(std::string_view text, int width) {
    // Spaces inside a tag stand as a control character (never in a cue's text)
    // while the lines are made.
    constexpr char kHeld = '\x01';
    std::string held(text);
    for (size_t open = held.find('<'); open != std::string::npos; open = held.find('<', open + 1)) {
        const size_t close = held.find('>', open);
        if (close == std::string::npos) break;
        std::replace(held.begin() + static_cast<std::ptrdiff_t>(open), held.begin() + static_cast<std::ptrdiff_t>(close),
                     ' ', kHeld);
    }
    std::vector<std::string> lines = wrap_text(held, width);
    for (auto& line : lines) std::replace(line.begin(), line.end(), kHeld, ' ');
    return lines;
}

std::vector<std::string_view> subtitle_lines(std::string_view rest) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos <= rest.size()) {
        const size_t nl = rest.find_first_of("\r\n", pos);
        if (nl == std::string_view::npos) {
            if (pos < rest.size()) lines.push_back(rest.substr(pos));
            break;
        }
        lines.push_back(rest.substr(pos, nl - pos));
        pos = nl + ((rest[nl] == '\r' && nl + 1 < rest.size() && rest[nl + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

bool starts_cue(const std::vector<std::string_view>& lines, size_t i) {
    if (lines[i].find("-->") != std::string_view::npos) return true;
    return i + 1 < lines.size() && all_digits(trim(lines[i])) && lines[i + 1].find("-->") != std::string_view::npos;
}

bool parse_cue_times(std::string_view line, bool (*stamp)(std::string_view, double&), double& start, double& end) {
    const size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos) return false;
    const std::string left = trim(line.substr(0, arrow));
    const std::string rest = trim(line.substr(arrow + 3));
    const std::string right = rest.substr(0, rest.find_first_of(" \t"));
    return stamp(left, start) && stamp(right, end);
}

std::string _fmt_time(double seconds) {
    const long long total_ms = seconds > 0.0 ? std::llround(seconds * 1000.0) : 0;  // NaN and negatives: 0
    const long long total = total_ms / 1000;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", total / 3600, (total % 3600) / 60, total % 60,
                  total_ms % 1000);
    return buf;
}

Transcript subtitle_cues(const Transcript& segments, std::optional<double> length_s) {
    auto to_ms = [](double s) { return s > 0.0 ? std::llround(s * 1000.0) : 0LL; };
    const long long limit = length_s ? to_ms(*length_s) : std::numeric_limits<long long>::max();
    struct Cue {
        long long start, end;
        const TranscriptSegment* seg;
        std::string text;
    };
    std::vector<Cue> cues;
    for (const auto& seg : segments) {
        std::string text = trim(without_controls(seg.text));
        for (size_t at; (at = text.find("-->")) != std::string::npos;) text.replace(at, 3, "->");
        // A cue of formatting tags alone shows nothing.
        if (trim(strip_subrip_tags(text)).empty() || !std::isfinite(seg.start) || !std::isfinite(seg.end)) continue;
        Cue c{std::min(to_ms(seg.start), limit), std::min(to_ms(seg.end), limit), &seg, std::move(text)};
        if (c.end > c.start) cues.push_back(std::move(c));
    }
    std::stable_sort(cues.begin(), cues.end(), [](const Cue& a, const Cue& b) { return a.start < b.start; });
    Transcript out;
    for (size_t i = 0; i < cues.size(); ++i) {
        Cue& c = cues[i];
        if (i + 1 < cues.size()) c.end = std::min(c.end, cues[i + 1].start);
        if (c.end <= c.start) continue;
        TranscriptSegment cue{c.start / 1000.0, c.end / 1000.0, c.text};
        // Words from the recogniser may stray over a segment's edge (the
        // aligner splits by token counts): only words that spell this very
        // text keep their times.
        std::vector<std::string> spelled;
        for (const auto& w : c.seg->words)
            for (auto& piece : split_words(w.word)) spelled.push_back(std::move(piece));
        if (!spelled.empty() && spelled == split_words(c.text)) {
            for (const auto& w : c.seg->words) {
                if (split_words(w.word).empty()) continue;
                TranscriptWord word = w;
                word.start = std::clamp(w.start, cue.start, cue.end);
                word.end = std::clamp(w.end, word.start, cue.end);
                cue.words.push_back(std::move(word));
            }
        }
        out.push_back(std::move(cue));
    }
    return out;
}

std::string segments_to_srt(const Transcript& transcript) {
    // Every writer of a subtitle file writes clean cues (subtitle_cues is
    // idempotent: cues already made pass unchanged).
    const Transcript segments = subtitle_cues(transcript, std::nullopt);
    std::string out;
    for (size_t n = 0; n < segments.size(); ++n) {
        const auto& seg = segments[n];
        if (n > 0) out += '\n';
        out += std::to_string(n + 1);
        out += '\n';
        out += _fmt_time(seg.start) + " --> " + _fmt_time(seg.end);
        out += '\n';
        const auto lines = wrap_cue_text(seg.text, kSrtWidth);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) out += '\n';
            out += lines[i];
        }
        out += '\n';
    }
    return out;
}

Transcript parse_srt(std::string_view raw) {
    const std::string text = decode_subtitle_bytes(raw);
    const std::vector<std::string_view> lines = subtitle_lines(text);

    Transcript segments;
    size_t i = 0;
    while (i < lines.size()) {
        if (is_blank(lines[i])) {
            ++i;
            continue;
        }
        // The entry number (some tools leave it out and start with the times).
        const std::string first = trim(lines[i]);
        if (first.find("-->") == std::string::npos) {
            if (!all_digits(first))
                malformed(i + 1, "esperado o número da legenda, encontrado \"" + without_controls(first) + "\".");
            ++i;
            if (i >= lines.size() || is_blank(lines[i]))
                malformed(i + 1, "faltam os horários depois do número da legenda.");
        }
        TranscriptSegment seg;
        if (!parse_time_line(lines[i], seg.start, seg.end))
            malformed(i + 1, "esperados os horários no formato 00:00:01,000 --> 00:00:02,500, encontrado \"" +
                                 without_controls(trim(lines[i])) + "\".");
        if (seg.end < seg.start) malformed(i + 1, "o fim da legenda vem antes do início.");
        ++i;
        std::string joined;
        while (i < lines.size() && !is_blank(lines[i]) && !starts_cue(lines, i)) {
            const std::string piece = trim(lines[i]);
            if (!joined.empty()) joined += ' ';
            joined += piece;
            ++i;
        }
        seg.text = trim(without_controls(joined));
        segments.push_back(std::move(seg));
    }
    return segments;
}

std::string read_subtitle_text(const std::filesystem::path& file) {
    std::string name = "\"";
    name.append(file.string()).append("\"");
    auto cannot_read = [&](int err) {
        return std::runtime_error("Não foi possível ler o arquivo de legendas " + name + ": " + std::strerror(err));
    };
    // Non-blocking, so that a pipe or a device is refused rather than waited on;
    // what the name points at is judged by the open file itself.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw cannot_read(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw cannot_read(errno);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("O arquivo de legendas " + name + " não é um arquivo comum.");
    if (static_cast<unsigned long long>(st.st_size) > MAX_SRT_BYTES)
        throw std::runtime_error("O arquivo de legendas " + name + " é grande demais (mais de 20 MB).");

    // Never more than the limit, even when the file grows meanwhile.
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw cannot_read(errno);
        if (n == 0) break;  // the file shrank meanwhile
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    std::string text = decode_subtitle_bytes(bytes);
    if (trim(text).empty())
        throw std::runtime_error("O arquivo de legendas " + name + " está vazio: não contém nenhuma legenda.");
    char32_t control = 0;
    size_t line_no = 0;
    if (find_control(text, control, line_no)) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(control));
        throw std::runtime_error("O arquivo de legendas " + name + " tem um caractere de controle (" + code +
                                 ") na linha " + std::to_string(line_no) + ": legendas só podem conter texto.");
    }
    return text;
}

}  // namespace movelira
