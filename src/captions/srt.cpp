#include "captions/srt.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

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
    const size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos) return false;
    const std::string left = trim(line.substr(0, arrow));
    const std::string rest = trim(line.substr(arrow + 3));
    const std::string right = rest.substr(0, rest.find_first_of(" \t"));
    return parse_stamp(left, start) && parse_stamp(right, end);
}

// A line that opens a new entry although no empty line came before it: a
// time line, or an entry number followed by one.
bool starts_entry(const std::vector<std::string_view>& lines, size_t i) {
    double a = 0, b = 0;
    if (parse_time_line(lines[i], a, b)) return true;
    return all_digits(trim(lines[i])) && i + 1 < lines.size() && parse_time_line(lines[i + 1], a, b);
}

}  // namespace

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
    const std::string text = utf8_with_replacement(raw);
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
        seg.text = trim(joined);
        segments.push_back(std::move(seg));
    }
    return segments;
}

Transcript read_srt(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Não foi possível ler o arquivo de legendas: " + file.string());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("Não foi possível ler o arquivo de legendas: " + file.string());
    return parse_srt(bytes);
}

}  // namespace movelira
