#include "captions/srt.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// A line that opens a new entry although no empty line came before it: a
// time line, or an entry number followed by one.
bool starts_entry(const std::vector<std::string_view>& lines, size_t i) {
    double a = 0, b = 0;
    if (parse_time_line(lines[i], a, b)) return true;
    return all_digits(trim(lines[i])) && i + 1 < lines.size() && parse_time_line(lines[i + 1], a, b);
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

// Caption text without control characters (C0, DEL, C1): a NUL or an escape
// byte never reaches a subtitle file or a filter. A tab becomes a space.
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

}  // namespace

bool parse_cue_times(std::string_view line, bool (*stamp)(std::string_view, double&), double& start, double& end) {
    const size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos) return false;
    const std::string left = trim(line.substr(0, arrow));
    const std::string rest = trim(line.substr(arrow + 3));
    const std::string right = rest.substr(0, rest.find_first_of(" \t"));
    return stamp(left, start) && stamp(right, end);
}

std::string _fmt_time(double seconds) {
    if (!(seconds > 0.0)) seconds = 0.0;  // negative or not a number
    const double whole = std::floor(seconds);
    const long long total = static_cast<long long>(whole);
    const long long h = total / 3600;
    const long long m = (total % 3600) / 60;
    const long long s = total % 60;
    const long long ms = static_cast<long long>((seconds - whole) * 1000.0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", h, m, s, ms);
    return buf;
}

std::string segments_to_srt(const Transcript& segments) {
    std::string out;
    for (size_t n = 0; n < segments.size(); ++n) {
        const auto& seg = segments[n];
        if (n > 0) out += '\n';
        out += std::to_string(n + 1);
        out += '\n';
        out += _fmt_time(seg.start) + " --> " + _fmt_time(seg.end);
        out += '\n';
        const auto lines = wrap_text(seg.text, kSrtWidth);
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) out += '\n';
            out += lines[i];
        }
        out += '\n';
    }
    return out;
}

Transcript parse_srt(std::string_view raw) {
    std::string text;
    if (raw.starts_with("\xFF\xFE")) {
        text = utf16_to_utf8(raw.substr(2), true);
    } else if (raw.starts_with("\xFE\xFF")) {
        text = utf16_to_utf8(raw.substr(2), false);
    } else {
        text = utf8_with_replacement(raw);
    }
    std::string_view rest = text;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);

    // Lines without their terminators: LF, CR LF or a lone CR all end a line.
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
            if (!all_digits(first)) malformed(i + 1, "esperado o número da legenda, encontrado \"" + first + "\".");
            ++i;
            if (i >= lines.size() || is_blank(lines[i]))
                malformed(i + 1, "faltam os horários depois do número da legenda.");
        }
        TranscriptSegment seg;
        if (!parse_time_line(lines[i], seg.start, seg.end))
            malformed(i + 1, "esperados os horários no formato 00:00:01,000 --> 00:00:02,500, encontrado \"" +
                                 trim(lines[i]) + "\".");
        if (seg.end < seg.start) malformed(i + 1, "o fim da legenda vem antes do início.");
        ++i;
        std::string joined;
        while (i < lines.size() && !is_blank(lines[i]) && !starts_entry(lines, i)) {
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

Transcript read_srt(const std::filesystem::path& file) {
    std::string name = "\"";
    name.append(file.string()).append("\"");
    auto cannot_read = [&](int err) {
        return std::runtime_error("Não foi possível ler o arquivo de legendas " + name + ": " + std::strerror(err));
    };
    // Non-blocking, so that a pipe or a device is refused rather than waited on.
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
    Transcript segments = parse_srt(bytes);
    if (segments.empty()) throw std::runtime_error("O arquivo de legendas " + name + " não contém nenhuma legenda.");
    return segments;
}

}  // namespace movelira
