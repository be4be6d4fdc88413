/*
 * Turns subtitle bytes into timed cues and writes timed cues back as SubRip text. On the way in,
 * read_subtitle_text settles the encoding and refuses a file it cannot read fully as text, while
 * parse_srt also takes raw bytes and is more lenient: it replaces broken UTF-8 and drops control
 * characters, but still throws on a malformed entry. On the way out, segments_to_srt passes the
 * transcript through subtitle_cues, which cleans, sorts and trims the cues, and then numbers and
 * wraps what is left. Both directions share the helpers for lines, tags and control characters,
 * and nothing read or written is remembered between calls.
 */
#include "captions/srt.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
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

// Plain ASCII digits, so signs and inner spaces fail. An empty text fails too, and parse_stamp
// relies on that to refuse "1::2" and a stamp ending in a bare comma such as "00:00:01,".
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// One time stamp: H+:MM:SS followed by ',' or '.' and 1 to 3 digits of a
// fraction of a second. Returns false when the text is not such a stamp.
bool parse_stamp(std::string_view s, double& seconds) {
    // "1:2:3,5" is accepted and gives 3600 + 120 + 3 + 0.5 = 3723.5 seconds. A third colon would
    // fall into the seconds piece and fail the digit check.
    const size_t c1 = s.find(':');
    if (c1 == std::string_view::npos) return false;
    const size_t c2 = s.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return false;
    size_t sep = s.find_first_of(",.", c2 + 1);
    const std::string_view hh = s.substr(0, c1), mm = s.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view ss = s.substr(c2 + 1, sep == std::string_view::npos ? std::string_view::npos : sep - c2 - 1);
    const std::string_view frac = sep == std::string_view::npos ? std::string_view{} : s.substr(sep + 1);
    // The digit and length checks must stay ahead of the conversions: std::stoi throws on text
    // that is no number or is out of range, and here a bad stamp has to come back as false.
    if (!all_digits(hh) || !all_digits(mm) || !all_digits(ss) || mm.size() > 2 || ss.size() > 2) return false;
    if (sep != std::string_view::npos && (!all_digits(frac) || frac.size() > 3)) return false;
    const int m = std::stoi(std::string(mm)), sec = std::stoi(std::string(ss));
    if (m > 59 || sec > 59 || hh.size() > 6) return false;
    double f = 0.0;
    // The number of digits sets the divisor, so "5" is 5/10 = 0.5 s while "050" is 50/1000 = 0.05
    // s.
    if (!frac.empty()) f = std::stoi(std::string(frac)) / std::pow(10.0, double(frac.size()));
    // The output is written only here, after the last check, so a refused stamp leaves the
    // caller's value as it was.
    seconds = std::stod(std::string(hh)) * 3600.0 + m * 60.0 + sec + f;
    return true;
}

// "start --> end", perhaps followed by position settings that are ignored.
bool parse_time_line(std::string_view line, double& start, double& end) {
    return parse_cue_times(line, parse_stamp, start, end);
}

// The line of `text` (counting from 1) that its byte `at` stands on.
size_t line_at(std::string_view text, size_t at) {
    // Counts the line feeds before `at`, so CR LF is one break and a byte on the first line gives
    // 1. A position past the end is clamped to the last line.
    return size_t(std::count(text.begin(), text.begin() + long(std::min(at, text.size())), '\n')) + 1;
}

// The bytes read in `from` by iconv, as UTF-8; on bytes it cannot read,
// nothing, with the line they stand on in `bad_line`.
std::optional<std::string> with_iconv(std::string_view bytes, const std::string& from, size_t& bad_line) {
    iconv_t cd = iconv_open("UTF-8", from.c_str());
    if (cd == iconv_t(-1)) throw std::invalid_argument("Codificação desconhecida: \"" + from + "\".");
    struct Closer {
        iconv_t cd;
        ~Closer() { iconv_close(cd); }
    } closer{cd};
    // A first estimate, not a limit: 100 euro signs in Windows-1252 need 300 bytes of UTF-8 but
    // get 216, so the loop doubles the buffer to 432. The extra 16 keep the size above zero for
    // empty input, since doubling zero would never make room.
    std::string out(bytes.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    size_t done = 0;
    while (true) {
        // Worked out afresh on each pass, because growing `out` may move its storage. `done` is
        // the count of bytes already written, and iconv itself moves `in` and `in_left` forward.
        char* out_at = out.data() + done;
        size_t out_left = out.size() - done;
        const size_t r = iconv(cd, in_left ? &in : nullptr, &in_left, &out_at, &out_left);
        done = out.size() - out_left;
        if (r != size_t(-1)) {
            if (in_left == 0) break;
            continue;
        }
        // A full buffer is no error in the input. iconv has stopped between characters and
        // recorded its progress, so the next pass goes on from there without converting anything
        // twice.
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ or EINVAL: bytes this encoding does not read (or cut short).
        bad_line = line_at(std::string_view(out.data(), done), done);
        return std::nullopt;
    }
    out.resize(done);
    return out;
}

// The first byte of `bytes` that is no part of valid UTF-8, or npos.
size_t first_invalid_utf8(std::string_view bytes) {
    // Finds the fault by comparing with the repaired copy, which relies on valid text passing
    // through the repair unchanged. For the bytes "ol" and E1 the copy has EF BF BD in place of
    // E1, so the first difference is at 2. A U+FFFD properly encoded in the input is the same in
    // both and is not reported.
    const std::string repaired = utf8_with_replacement(bytes);
    if (repaired.size() == bytes.size() && repaired == bytes) return std::string_view::npos;
    size_t i = 0;
    while (i < bytes.size() && i < repaired.size() && bytes[i] == repaired[i]) ++i;
    return i;
}

// The first control character of the text that is no tab or line break
// (C0, DEL, C1), and the line it stands on; false when there is none.
bool find_control(std::string_view utf8, char32_t& found, size_t& line_no) {
    line_no = 1;
    // Expects valid UTF-8. A line is counted at its LF, or at a CR with no LF after it, so CR LF
    // moves the number on once.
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
            // U+0080 to U+009F are encoded as C2 followed by a byte equal to the code point
            // itself, so C2 85 is U+0085.
            found = static_cast<unsigned char>(utf8[i + 1]);
            return true;
        }
    }
    return false;
}

}  // namespace

// Line breaks are control characters here and vanish without leaving a space, so "a", LF, "b"
// becomes "ab". This is why parse_srt joins its lines with spaces before calling it. UTF-8 input
// is expected, as C1 characters are recognised by their two-byte form.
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

namespace {

// Spaces inside a tag stand as a control character (never in a cue's text)
// while the text is cut.
constexpr char kHeld = '\x01';

// Makes a tag such as <font color="red"> look like a single word to the wrapping and splitting
// functions. One byte replaces one byte, so the text keeps its length; callers must turn kHeld
// back into a space afterwards.
std::string with_tag_spaces_held(std::string_view text) {
    std::string held(text);
    for (size_t open = held.find('<'); open != std::string::npos; open = held.find('<', open + 1)) {
        const size_t close = held.find('>', open);
        // With no closing bracket left there is no tag to protect, so the spaces in "2 < 3" remain
        // places to break.
        if (close == std::string::npos) break;
        std::replace(held.begin() + static_cast<std::ptrdiff_t>(open), held.begin() + static_cast<std::ptrdiff_t>(close),
                     ' ', kHeld);
    }
    return held;
}

}  // namespace

std::vector<std::string> wrap_cue_text(std::string_view text, int width) {
    std::vector<std::string> lines = wrap_text(with_tag_spaces_held(text), width);
    for (auto& line : lines) std::replace(line.begin(), line.end(), kHeld, ' ');
    return lines;
}

// With <i> and </i> as tags, "<i> Oi </i>" splits into three pieces and comes back as the single
// word "<i>Oi</i>": the opening tag waits in `pending` for a visible word, and the closing one is
// added to the last word. A text of tags alone gives one word holding them all, and an empty text
// gives none.
std::vector<std::string> split_cue_words(std::string_view text) {
    std::vector<std::string> words;
    std::string pending;  // tags alone so far
    for (auto& word : split_words(with_tag_spaces_held(text))) {
        std::replace(word.begin(), word.end(), kHeld, ' ');
        if (strip_subrip_tags(word).empty()) {
            pending += word;
            continue;
        }
        words.push_back(pending + word);
        pending.clear();
    }
    if (!pending.empty()) {
        if (words.empty()) words.push_back(pending);
        else words.back() += pending;
    }
    return words;
}

// The views point into `rest`, so the text must outlive the result. Empty lines are kept, since
// blank ones separate cues, but a break at the very end adds no extra empty line.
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

// Looking one line ahead lets a cue end without a blank line after it. A caption line "7" stays
// text unless the next line holds an arrow. `i` must be a valid index.
bool starts_cue(const std::vector<std::string_view>& lines, size_t i) {
    if (lines[i].find("-->") != std::string_view::npos) return true;
    return i + 1 < lines.size() && all_digits(trim(lines[i])) && lines[i + 1].find("-->") != std::string_view::npos;
}

// Taking the stamp reader as a parameter keeps this independent of the time format. `start` may
// already be written when the end proves unreadable, so neither value should be used after a false
// result.
bool parse_cue_times(std::string_view line, bool (*stamp)(std::string_view, double&), double& start, double& end) {
    const size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos) return false;
    const std::string left = trim(line.substr(0, arrow));
    const std::string rest = trim(line.substr(arrow + 3));
    // The end time stops at the first space or tab, which leaves out settings such as "X1:40"
    // after it.
    const std::string right = rest.substr(0, rest.find_first_of(" \t"));
    return stamp(left, start) && stamp(right, end);
}

std::string _fmt_time(double seconds) {
    // Rounding to whole milliseconds comes before the split into fields so that a carry reaches
    // all of them: 59.9996 s is 60000 ms and prints as 00:01:00,000, not with 60 in the seconds
    // field. Hours simply grow beyond two digits.
    const long long total_ms = seconds > 0.0 ? std::llround(seconds * 1000.0) : 0;  // NaN and negatives: 0
    const long long total = total_ms / 1000;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", total / 3600, (total % 3600) / 60, total % 60,
                  total_ms % 1000);
    return buf;
}

// Times are handled as whole milliseconds, so the comparisons are exact and the results match what
// the file will show. The steps depend on their order: text and times are cleaned first, then cues
// are sorted, and only then can each end be cut at the next start.
Transcript subtitle_cues(const Transcript& segments, std::optional<double> length_s) {
    auto to_ms = [](double s) { return s > 0.0 ? std::llround(s * 1000.0) : 0LL; };
    // An unknown length becomes the largest integer, so the clipping below needs no special case.
    const long long limit = length_s ? to_ms(*length_s) : std::numeric_limits<long long>::max();
    // `seg` points into the caller's transcript, which stays in place throughout, so moving cues
    // while sorting does not disturb it. It is kept to reach the word times later.
    struct Cue {
        long long start, end;
        const TranscriptSegment* seg;
        std::string text;
    };
    std::vector<Cue> cues;
    for (const auto& seg : segments) {
        std::string text = trim(without_controls(seg.text));
        // Searches from the start again after each replacement, because one can form a new arrow:
        // "--->" becomes "-->" and then "->". Each pass removes one character, so the loop ends.
        for (size_t at; (at = text.find("-->")) != std::string::npos;) text.replace(at, 3, "->");
        // A cue of formatting tags alone shows nothing.
        if (trim(strip_subrip_tags(text)).empty() || !std::isfinite(seg.start) || !std::isfinite(seg.end)) continue;
        // With a length of 10 s, a segment from 9.5 to 12 s becomes 9500 to 10000 ms. One from
        // 10.2 to 12 s has both ends at 10000 and is dropped by the next test.
        Cue c{std::min(to_ms(seg.start), limit), std::min(to_ms(seg.end), limit), &seg, std::move(text)};
        if (c.end > c.start) cues.push_back(std::move(c));
    }
    // A stable sort keeps cues with equal starts in their input order, which decides which of them
    // remains below.
    std::stable_sort(cues.begin(), cues.end(), [](const Cue& a, const Cue& b) { return a.start < b.start; });
    Transcript out;
    for (size_t i = 0; i < cues.size(); ++i) {
        Cue& c = cues[i];
        // Cues at 1.0 to 3.0 s and 2.5 to 4.0 s become 1.0 to 2.5 and 2.5 to 4.0. When several
        // share a start, the earlier ones shrink to no length and are skipped, so the last in
        // input order remains.
        if (i + 1 < cues.size()) c.end = std::min(c.end, cues[i + 1].start);
        if (c.end <= c.start) continue;
        TranscriptSegment cue{c.start / 1000.0, c.end / 1000.0, c.text};
        // Words from the recogniser may stray over a segment's edge (the
        // aligner splits by token counts): only words that spell this very
        // text keep their times.
        std::vector<std::string> spelled;
        for (const auto& w : c.seg->words)
            for (auto& piece : split_cue_words(w.word)) spelled.push_back(std::move(piece));
        // Both sides go through split_cue_words, so differences in spacing and in where tags stand
        // alone do not matter. On a mismatch the cue is still written, but without word times.
        if (!spelled.empty() && spelled == split_cue_words(c.text)) {
            for (const auto& w : c.seg->words) {
                if (split_words(w.word).empty()) continue;
                TranscriptWord word = w;
                // The start is clamped first and then serves as the lower bound for the end, so a
                // word stays inside its trimmed cue and does not end before it starts.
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
    // Numbers are given after the cleaning, so they run from 1 without gaps even when segments
    // were dropped. The blank line goes in front of each cue but the first, and an empty
    // transcript gives an empty text.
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
    std::string text;
    if (raw.starts_with("\xFF\xFE") || raw.starts_with("\xFE\xFF")) {
        size_t bad_line = 0;
        // The two mark bytes are cut off first, because with the byte order named outright iconv
        // would treat them as a character of the text.
        text = with_iconv(raw.substr(2), raw.starts_with("\xFF\xFE") ? "UTF-16LE" : "UTF-16BE", bad_line)
                   .value_or(std::string());
        if (text.empty()) malformed(bad_line, "texto UTF-16 inválido.");
    } else {
        text = utf8_with_replacement(raw);
    }
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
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
        // The number only has to be digits. Its value is not kept or checked, so gaps, repeats and
        // entries out of order are accepted.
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
        // Equal times pass here, as do entries without text; subtitle_cues is what leaves such
        // cues out when writing.
        if (seg.end < seg.start) malformed(i + 1, "o fim da legenda vem antes do início.");
        ++i;
        std::string joined;
        // The text ends at a blank line, at the end of the file or where the next cue starts, so
        // files without blank lines between entries still parse. `i` is left on that line for the
        // outer loop.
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

bool is_known_encoding(const std::string& name) {
    // An empty name means that read_subtitle_text is to work out the encoding, so it passes
    // without asking iconv.
    if (name.empty()) return true;
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == iconv_t(-1)) return false;
    iconv_close(cd);
    return true;
}

const std::vector<std::string>& common_encodings() {
    static const std::vector<std::string> names = {
        "windows-1252", "iso-8859-1", "iso-8859-15", "cp850",       "macintosh",   "utf-16",
        "windows-1256", "iso-8859-6", "windows-1255", "iso-8859-8", "windows-1251", "koi8-r",
        "gb18030",      "big5",       "shift_jis",   "euc-jp",      "euc-kr",      "windows-874"};
    return names;
}

SubtitleText read_subtitle_text(const std::filesystem::path& file, const std::string& encoding) {
    std::string name = "\"";
    name.append(file.string()).append("\"");
    // Takes the error code as an argument so that errno is read before building the message can
    // change it.
    auto cannot_read = [&](int err) {
        return std::runtime_error("Não foi possível ler o arquivo de legendas " + name + ": " + std::strerror(err));
    };
    // Non-blocking, so that a pipe or a device is refused rather than waited on;
    // what the name points at is judged by the open file itself.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw cannot_read(errno);
    // Closes the descriptor on every way out, including the many throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw cannot_read(errno);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("O arquivo de legendas " + name + " não é um arquivo comum.");
    // A file of exactly 20 * 1024 * 1024 = 20971520 bytes is still accepted. The test must come
    // before the buffer is allocated, as its size is taken from st_size.
    if (static_cast<unsigned long long>(st.st_size) > MAX_SRT_BYTES)
        throw std::runtime_error("O arquivo de legendas " + name + " é grande demais (mais de 20 MB).");

    // Never more than the limit, even when the file grows meanwhile.
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A read interrupted by a signal is tried again; a short read just moves `got` on and the
        // loop asks for the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw cannot_read(errno);
        if (n == 0) break;  // the file shrank meanwhile
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);

    SubtitleText read;
    size_t bad_line = 0;
    // Records the name even when the conversion fails, so a branch that wants another label, as
    // the Windows-1252 one does, sets it afterwards.
    auto in = [&](const std::string& from, std::string_view data) {
        read.encoding = from;
        if (auto text = with_iconv(data, from, bad_line)) {
            read.text = std::move(*text);
            return true;
        }
        return false;
    };
    // The order of these branches is the rule: a byte-order mark outranks the encoding the caller
    // gave, and guessing happens only with neither. A file with a mark is not retried in another
    // encoding when its bytes do not fit.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        read.encoding = "UTF-8";
        read.text = bytes.substr(3);
        if (const size_t at = first_invalid_utf8(read.text); at != std::string::npos)
            throw SubtitleEncodingError("O arquivo de legendas " + name + " diz ser UTF-8, mas a linha " +
                                            std::to_string(line_at(read.text, at)) + " não é.",
                                        line_at(read.text, at));
    } else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        if (!in(bytes.starts_with("\xFF\xFE") ? "UTF-16LE" : "UTF-16BE", std::string_view(bytes).substr(2)))
            throw SubtitleEncodingError("O arquivo de legendas " + name + " diz ser UTF-16, mas a linha " +
                                            std::to_string(bad_line) + " não é.",
                                        bad_line);
    } else if (!encoding.empty()) {
        if (!is_known_encoding(encoding))
            throw std::invalid_argument("Codificação desconhecida para as legendas: \"" + encoding + "\".");
        if (!in(encoding, bytes))
            throw SubtitleEncodingError("O arquivo de legendas " + name + " não está em " + encoding + ": a linha " +
                                            std::to_string(bad_line) + " não pode ser lida nessa codificação.",
                                        bad_line);
    } else if (const size_t at = first_invalid_utf8(bytes); at == std::string::npos) {
        read.encoding = "UTF-8";
        read.text = std::move(bytes);
    } else if (in("CP1252", bytes)) {
        // The encoding of most subtitle files made on Windows in Brazil.
        read.encoding = "Windows-1252";
        read.guessed = true;
    } else {
        // `at` is still in scope from the UTF-8 test above, so the line named is the first that is
        // not UTF-8, not the one where Windows-1252 failed.
        const size_t line = line_at(bytes, at);
        throw SubtitleEncodingError("O arquivo de legendas " + name + " não está em UTF-8 nem em Windows-1252 (linha " +
                                        std::to_string(line) +
                                        "). Informe a codificação em que foi gravado (na linha de comando, "
                                        "--transcript-encoding).",
                                    line);
    }
    // Tested on the decoded text, so a file holding just a byte-order mark ends here as well.
    if (trim(read.text).empty())
        throw std::runtime_error("O arquivo de legendas " + name + " está vazio: não contém nenhuma legenda.");
    char32_t control = 0;
    size_t line_no = 0;
    // Also needs decoded text, since in UTF-16 the raw bytes of ordinary letters include zeros.
    // parse_srt would drop these characters silently; here they stop the reading.
    if (find_control(read.text, control, line_no)) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(control));
        throw std::runtime_error("O arquivo de legendas " + name + " tem um caractere de controle (" + code +
                                 ") na linha " + std::to_string(line_no) + ": legendas só podem conter texto.");
    }
    return read;
}

std::string encoding_notice(const std::filesystem::path& file, const SubtitleText& read) {
    std::string notice;
    const std::string name = file.filename().string();
    if (read.guessed)
        notice = "Legendas de " + name + " lidas como Windows-1252 (o arquivo não está em UTF-8).";
    else if (read.encoding != "UTF-8" && !read.encoding.starts_with("UTF-16"))
        notice = "Legendas de " + name + " lidas como " + read.encoding + ".";
    // EF BF BD is U+FFFD in UTF-8. This check is separate from the encoding, so both sentences can
    // appear, joined by a space, and just the first affected line is named.
    if (const size_t lost = read.text.find("\xEF\xBF\xBD"); lost != std::string::npos)
        notice += std::string(notice.empty() ? "" : " ") + "O arquivo " + name +
                  " já traz caracteres perdidos (\xEF\xBF\xBD) a partir da linha " +
                  std::to_string(line_at(read.text, lost)) + ".";
    return notice;
}

}  // namespace movelira
