/*
 * Turns a cut's kept millisecond ranges into timeline text for a video editor, as XML or as a
 * plain edit list, and writes it to disk. A source description is built first from the cut plan
 * and the probed media facts; each writer then has its ranges rounded to whole source frames by
 * the same helper and lays them end to end. Rounding happens once, in frames, so positions and
 * lengths are sums of integers and cannot drift apart. The writers keep no state between calls and
 * only build strings; files are touched in the last step, once all text exists.
 */
#include "timeline/timeline_export.hpp"

#include <QString>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <regex>
#include <stdexcept>

#include "captions/utf8.hpp"
#include "media/files.hpp"
#include "media/probe.hpp"
#include "media/text.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
QString qs(int64_t v) { return QString::number(v); }

// The rate to count with when the probed one is unusable. The bounds are those of
// exact_frame_rate, so the frame counts and the rate written beside them fall back to 25 together.
// NaN fails both comparisons and also gives 25.
double usable_fps(double fps) { return fps > 0.0 && fps < 1000.0 ? fps : 25.0; }

// A frame count as FCPXML time: a fraction of seconds over the rate's
// numerator ("0s", "100/25s", "2002/30000s"), so every value is a whole frame.
QString fcp_time(int64_t frames, const FrameRate& rate) {
    if (frames == 0) return "0s";
    return QString("%1/%2s").arg(frames * rate.den).arg(rate.num);
}

// Raw bytes of the file name, for display fields only; callers pass it through xml_safe or ascii
// before writing it.
std::string media_name(const TimelineSource& source) { return source.media.filename().string(); }

// Text for an XML document: valid UTF-8, and control characters (which XML
// cannot hold) shown as U+FFFD.
std::string xml_safe(std::string_view s) {
    std::string out;
    for (const char c : utf8_with_replacement(s)) {
        const auto u = static_cast<unsigned char>(c);
        // Testing single bytes is enough: every byte of a multi-byte UTF-8 character is 0x80 or
        // above, so none can match. Line breaks are replaced too; only the tab stays.
        if ((u < 0x20 && c != '\t') || u == 0x7F) out += "\xEF\xBF\xBD";
        else out += c;
    }
    return out;
}

// Whether a path can be written into an XML document as it is.
bool xml_representable(const std::string& s) {
    // If the replacement changes anything, the bytes were not valid UTF-8, and the text written
    // would name another file.
    if (utf8_with_replacement(s) != s) return false;
    return std::none_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// Every byte outside unreserved ASCII and '/' as %XX.
std::string percent_encoded(const std::string& bytes) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // isalnum follows the C locale and may accept bytes above 127, so the second test keeps
        // the result ASCII. The unsigned value matters as well: isalnum is undefined for a
        // negative char.
        if (std::isalnum(u) && u < 0x80) out += c;
        else if (c == '-' || c == '.' || c == '_' || c == '~' || c == '/') out += c;
        else {
            // High half of the byte first, then the low half: "é" is the bytes C3 A9 in UTF-8 and
            // becomes %C3%A9.
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

// Length of the source in frames, never shorter than the last clip's end, so no clip points past
// the media it refers to. At least 1, because mlt_text writes the last frame as length - 1.
int64_t total_frames(const TimelineSource& source, const std::vector<TimelineClip>& clips) {
    int64_t n = ms_to_frame(source.length_ms, source.fps);
    for (const auto& c : clips) n = std::max(n, c.out_frame);
    return std::max<int64_t>(n, 1);
}

std::string finish(QXmlStreamWriter& xml, const QByteArray& bytes);

}  // namespace

std::string file_url(const fs::path& path) { return "file://" + percent_encoded(path.string()); }

// Reads the text in one pass, collecting four numeric fields; `digits` records whether the current
// field has a digit yet, so empty fields such as "01::00:00" are refused. Any of the four
// separators is accepted at any position.
std::optional<int64_t> timecode_to_frames(std::string_view tc, int64_t base) {
    int64_t fields[4] = {0, 0, 0, 0};
    size_t field = 0;
    bool digits = false;
    for (const char c : tc) {
        if (c >= '0' && c <= '9') {
            fields[field] = fields[field] * 10 + (c - '0');
            digits = true;
            // Checked after every digit, so a field is at most 1000000 before the next
            // multiplication and a long run of digits cannot overflow.
            if (fields[field] > 1000000) return std::nullopt;
        } else if ((c == ':' || c == ';' || c == '.' || c == ',') && digits && field < 3) {
            ++field;
            digits = false;
        } else {
            return std::nullopt;
        }
    }
    // Exactly three separators and a digit in the last field; this also refuses empty text and a
    // trailing separator.
    if (field != 3 || !digits || fields[1] > 59 || fields[2] > 59) return std::nullopt;
    // At base 25, "01:00:10:12" is 3610 seconds, so 3610 * 25 + 12 = 90262 frames.
    return ((fields[0] * 60 + fields[1]) * 60 + fields[2]) * base + fields[3];
}

namespace {

// Must be the last step on the writer: it ends the document, closing any element still open,
// before the bytes are copied out.
std::string finish(QXmlStreamWriter& xml, const QByteArray& bytes) {
    xml.writeEndDocument();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace

TimelineFormat parse_timeline_format(std::string_view name) {
    std::string lower(name);
    // Through unsigned char because tolower is undefined for negative values, which bytes of
    // accented text can be.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "fcpxml") return TimelineFormat::fcpxml;
    if (lower == "mlt") return TimelineFormat::mlt;
    if (lower == "edl") return TimelineFormat::edl;
    throw std::invalid_argument("Formato de timeline desconhecido: " + std::string(name) +
                                " (use fcpxml, mlt ou edl).");
}

const char* timeline_extension(TimelineFormat format) {
    switch (format) {
        case TimelineFormat::fcpxml: return ".fcpxml";
        case TimelineFormat::mlt: return ".mlt";
        case TimelineFormat::edl: return ".edl";
    }
    return "";
}

// Only the last extension is replaced: "talk.v2.mp4" becomes "talk.v2.edl". The path is copied
// first since replace_extension changes it in place.
fs::path timeline_path(const fs::path& output_path, TimelineFormat format) {
    return fs::path(output_path).replace_extension(timeline_extension(format));
}

// Tries whole rates first, then the 1000/1001 family, then small fractions. The order matters: the
// later tests are looser and would also accept rates that the earlier ones name exactly. The
// negated range test catches NaN too.
FrameRate exact_frame_rate(double fps) {
    if (!(fps > 0.0 && fps < 1000.0)) return {25, 1};
    // 29.97 is 0.03 away from 30, so it passes on to the next test, while 25.001 is taken as 25.
    if (std::abs(fps - std::round(fps)) < 0.005) return {static_cast<int64_t>(std::llround(fps)), 1};
    // The tolerance has to cover a rate printed with two decimals: 23.98 is about 0.004 away from
    // 24000/1001 = 23.976.
    for (int64_t base : {24, 30, 48, 60, 120, 240})
        if (std::abs(fps - base * 1000.0 / 1001.0) < 0.006) return {base * 1000, 1001};
    // Finds the smallest denominator that fits. The tolerance grows with d because n does, which
    // keeps it at 0.005 frames per second: 12.5 gives n = 25 at d = 2, hence 25/2.
    for (int64_t d = 2; d <= 1000; ++d) {
        const double n = fps * double(d);
        if (std::abs(n - std::round(n)) < 0.005 * double(d)) return {static_cast<int64_t>(std::llround(n)), d};
    }
    return {static_cast<int64_t>(std::llround(fps * 1000.0)), 1000};
}

// Multiplies by the decimal rate as probed, not by the fraction from exact_frame_rate. Halves
// round away from zero: 1500 ms at 25 fps is 37.5, so frame 38.
int64_t ms_to_frame(int64_t ms, double fps) {
    return static_cast<int64_t>(std::llround(double(ms) * usable_fps(fps) / 1000.0));
}

// Expects the ranges in time order, since each one is compared only with the clip before it. Both
// tests work on rounded frames: at 25 fps [1000, 1010) ms is frame 25 to 25 and vanishes, while
// [0, 1000) and [1010, 2000) meet at frame 25 and become the single clip [0, 50).
std::vector<TimelineClip> timeline_clips(const TimelineSource& source) {
    std::vector<TimelineClip> clips;
    for (const auto& [start, end] : source.kept_ms) {
        const TimelineClip c{ms_to_frame(start, source.fps), ms_to_frame(end, source.fps)};
        if (c.out_frame <= c.in_frame) continue;
        // A pause kept whole runs straight into its speech: one clip, not an edit that changes nothing.
        if (!clips.empty() && clips.back().out_frame == c.in_frame) clips.back().out_frame = c.out_frame;
        else clips.push_back(c);
    }
    return clips;
}

// Writes the format and the asset once as resources r1 and r2; every clip on the spine then refers
// to them by id. Attributes belong to the element opened last, so they must be written before its
// first child. Elements begun with writeEmptyElement close themselves and have no matching
// writeEndElement.
std::string fcpxml_text(const TimelineSource& source) {
    const auto clips = timeline_clips(source);
    const FrameRate rate = exact_frame_rate(source.fps);
    // The cut's length is the sum of its clips: [0, 50) and [75, 100) give 75 frames, which is
    // also where `offset` ends below.
    int64_t sequence_frames = 0;
    for (const auto& c : clips) sequence_frames += c.out_frame - c.in_frame;
    const QString name = qs(xml_safe(media_name(source)));

    QByteArray bytes;
    // The writer appends to `bytes`, which therefore has to outlive it.
    QXmlStreamWriter xml(&bytes);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(2);
    xml.writeStartDocument("1.0");
    xml.writeDTD("<!DOCTYPE fcpxml>");
    xml.writeStartElement("fcpxml");
    xml.writeAttribute("version", "1.9");

    xml.writeStartElement("resources");
    xml.writeEmptyElement("format");
    xml.writeAttribute("id", "r1");
    xml.writeAttribute("frameDuration", fcp_time(1, rate));
    xml.writeAttribute("width", qs(source.width > 0 ? source.width : 1920));
    xml.writeAttribute("height", qs(source.height > 0 ? source.height : 1080));
    xml.writeStartElement("asset");
    xml.writeAttribute("id", "r2");
    xml.writeAttribute("name", name);
    // The asset's own time starts at its timecode; the clips' starts count from there.
    xml.writeAttribute("start", fcp_time(source.start_frame, rate));
    xml.writeAttribute("duration", fcp_time(total_frames(source, clips), rate));
    // A width of 0 means a source without a picture. The format element still gets 1920x1080 then,
    // as a sequence needs some frame size.
    xml.writeAttribute("hasVideo", source.width > 0 ? "1" : "0");
    xml.writeAttribute("format", "r1");
    xml.writeAttribute("hasAudio", "1");
    xml.writeAttribute("audioSources", "1");
    xml.writeEmptyElement("media-rep");
    xml.writeAttribute("kind", "original-media");
    // The URL is plain ASCII after percent-encoding, so it needs no xml_safe and still names a
    // file whose bytes are not valid UTF-8.
    xml.writeAttribute("src", qs(file_url(source.media)));
    xml.writeEndElement();  // asset
    xml.writeEndElement();  // resources

    xml.writeStartElement("library");
    xml.writeStartElement("event");
    xml.writeAttribute("name", "Movelira");
    xml.writeStartElement("project");
    xml.writeAttribute("name", qs(xml_safe(source.title)));
    xml.writeStartElement("sequence");
    xml.writeAttribute("format", "r1");
    xml.writeAttribute("duration", fcp_time(sequence_frames, rate));
    xml.writeAttribute("tcStart", "0s");
    xml.writeAttribute("tcFormat", "NDF");
    xml.writeAttribute("audioLayout", "stereo");
    xml.writeAttribute("audioRate", "48k");
    xml.writeStartElement("spine");
    // `offset` is the place on the new timeline, `start` the place in the source including its
    // timecode. At 25 fps with start_frame 90000, clip [75, 100) after a clip of 50 frames gets
    // offset 50/25s, start 90075/25s and duration 25/25s.
    int64_t offset = 0;
    for (const auto& c : clips) {
        xml.writeEmptyElement("asset-clip");
        xml.writeAttribute("ref", "r2");
        xml.writeAttribute("name", name);
        xml.writeAttribute("offset", fcp_time(offset, rate));
        xml.writeAttribute("start", fcp_time(source.start_frame + c.in_frame, rate));
        xml.writeAttribute("duration", fcp_time(c.out_frame - c.in_frame, rate));
        xml.writeAttribute("format", "r1");
        xml.writeAttribute("tcFormat", "NDF");
        offset += c.out_frame - c.in_frame;
    }
    xml.writeEndElement();  // spine
    xml.writeEndElement();  // sequence
    xml.writeEndElement();  // project
    xml.writeEndElement();  // event
    xml.writeEndElement();  // library
    xml.writeEndElement();  // fcpxml
    return finish(xml, bytes);
}

// The producer is the source file, the playlist cuts pieces out of it and the tractor plays the
// playlist; they are tied together by their ids. Clip points here count from the file's first
// frame, so start_frame is not added to them as it is in fcpxml_text.
std::string mlt_text(const TimelineSource& source) {
    const auto clips = timeline_clips(source);
    const FrameRate rate = exact_frame_rate(source.fps);
    const int w = source.width > 0 ? source.width : 1920, h = source.height > 0 ? source.height : 1080;
    // Reduces the size to its aspect ratio: 1920x1080 divided by 120 is 16:9. The fallbacks above
    // make both sides positive, so the divisor is never 0.
    const int g = std::gcd(w, h);
    int64_t sequence_frames = 0;
    for (const auto& c : clips) sequence_frames += c.out_frame - c.in_frame;
    const int64_t length = total_frames(source, clips);
    // MLT reads its resource as a plain path: a name XML cannot hold cannot be named.
    if (!xml_representable(source.media.string()))
        throw std::invalid_argument("O nome do arquivo \"" + xml_safe(source.media.string()) +
                                    "\" tem caracteres que um arquivo MLT não consegue guardar: renomeie o arquivo "
                                    "ou exporte a timeline em FCPXML ou EDL.");

    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(2);
    xml.writeStartDocument("1.0");
    xml.writeStartElement("mlt");
    xml.writeAttribute("LC_NUMERIC", "C");
    xml.writeAttribute("version", "7.0.0");
    xml.writeAttribute("title", qs(xml_safe(source.title)));

    xml.writeEmptyElement("profile");
    xml.writeAttribute("description", QString("%1x%2 %3/%4").arg(w).arg(h).arg(rate.num).arg(rate.den));
    xml.writeAttribute("width", qs(w));
    xml.writeAttribute("height", qs(h));
    xml.writeAttribute("progressive", "1");
    xml.writeAttribute("sample_aspect_num", "1");
    xml.writeAttribute("sample_aspect_den", "1");
    xml.writeAttribute("display_aspect_num", qs(w / g));
    xml.writeAttribute("display_aspect_den", qs(h / g));
    xml.writeAttribute("frame_rate_num", qs(rate.num));
    xml.writeAttribute("frame_rate_den", qs(rate.den));
    xml.writeAttribute("colorspace", "709");

    // writeCharacters escapes markup characters, so a path containing & or < comes through intact.
    auto property = [&](const QString& name, const QString& value) {
        xml.writeStartElement("property");
        xml.writeAttribute("name", name);
        xml.writeCharacters(value);
        xml.writeEndElement();
    };
    xml.writeStartElement("producer");
    xml.writeAttribute("id", "producer0");
    xml.writeAttribute("in", "0");
    xml.writeAttribute("out", qs(length - 1));
    property("length", qs(length));
    property("eof", "pause");
    property("resource", qs(source.media.string()));
    property("mlt_service", "avformat");
    property("seekable", "1");
    if (source.start_frame > 0) {
        // In and out points count from the file's first frame; its timecode for the editor.
        const int64_t base = std::max<int64_t>(1, std::llround(usable_fps(source.fps)));
        char tc[48];
        std::snprintf(tc, sizeof tc, "%02lld:%02lld:%02lld:%02lld",
                      static_cast<long long>(source.start_frame / base / 3600),
                      static_cast<long long>(source.start_frame / base / 60 % 60),
                      static_cast<long long>(source.start_frame / base % 60),
                      static_cast<long long>(source.start_frame % base));
        property("meta.attr.timecode.markup", tc);
    }
    xml.writeEndElement();

    // MLT's in and out points are inclusive frame numbers.
    xml.writeStartElement("playlist");
    xml.writeAttribute("id", "playlist0");
    // Entries carry no position of their own: they play one after another, so their order alone
    // makes the cut.
    for (const auto& c : clips) {
        xml.writeEmptyElement("entry");
        xml.writeAttribute("producer", "producer0");
        xml.writeAttribute("in", qs(c.in_frame));
        // Clip [0, 50) is written as in 0, out 49.
        xml.writeAttribute("out", qs(c.out_frame - 1));
    }
    xml.writeEndElement();

    xml.writeStartElement("tractor");
    xml.writeAttribute("id", "tractor0");
    xml.writeAttribute("in", "0");
    // With no clips the sum is 0; the lower bound makes the last frame 0 instead of -1.
    xml.writeAttribute("out", qs(std::max<int64_t>(sequence_frames, 1) - 1));
    xml.writeEmptyElement("track");
    xml.writeAttribute("producer", "playlist0");
    xml.writeEndElement();

    xml.writeEndElement();  // mlt
    return finish(xml, bytes);
}

namespace {

// HH:MM:SS:FF at a whole-number timebase (non-drop frame).
std::string timecode(int64_t frames, int64_t base) {
    char buf[48];
    // The caller must pass a base of at least 1. Hours are not wrapped at 24, and larger values
    // simply take more digits.
    const int64_t ff = frames % base, total_s = frames / base;
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld:%02lld", static_cast<long long>(total_s / 3600),
                  static_cast<long long>(total_s / 60 % 60), static_cast<long long>(total_s % 60),
                  static_cast<long long>(ff));
    return buf;
}

// Text for an EDL line: ASCII only (CMX 3600 readers know nothing else).
// Accented Latin letters lose their accents, other characters become '?',
// control characters and line breaks spaces.
std::string ascii(std::string_view utf8) {
    // One entry for each code point from U+00C0 to U+00FF, in order, so the table must keep its 64
    // characters: "ç" is U+00E7, index 39, and gives "c".
    static constexpr char kLatin1[] = "AAAAAAACEEEEIIIIDNOOOOOxOUUUUYTsaaaaaaaceeeeiiiidnooooo/ouuuuyty";
    std::string out;
    for (const char32_t c : to_code_points(utf8)) {
        if (c < 0x20 || c == 0x7F) out += ' ';
        else if (c < 0x80) out += static_cast<char>(c);
        else if (c >= 0xC0 && c <= 0xFF) out += kLatin1[c - 0xC0];
        else out += '?';
    }
    return out;
}

}  // namespace

std::optional<int64_t> edl_timecode_base(double fps) {
    // Fractional rates count at their whole timebase: 29.97 as 30, 59.94 as 60.
    const int64_t whole = std::max<int64_t>(1, std::llround(usable_fps(fps)));
    if (whole <= 60) return whole;
    // Largest first, so as few frames as possible are skipped: 120 gives 60, 100 gives 50, 144
    // gives 48, and 61 has none.
    for (int64_t base : {60, 50, 48, 30, 25, 24})
        if (whole % base == 0) return base;
    return std::nullopt;
}

fs::path edl_part_path(const fs::path& path, size_t index) {
    if (index == 0) return path;
    fs::path part = path;
    part.replace_filename(path.stem().string() + "_" + std::to_string(index + 1) + path.extension().string());
    return part;
}

// Moves the clips onto the timecode's frame grid, splits them into files of at most kEdlMaxEvents
// events, and lets the record time run on from one file to the next.
std::vector<std::string> edl_texts(const TimelineSource& source) {
    const std::optional<int64_t> base = edl_timecode_base(source.fps);
    if (!base) {
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.3g", usable_fps(source.fps));
        throw std::invalid_argument(std::string("Uma EDL não consegue contar o tempo de um vídeo a ") + rate +
                                    " quadros por segundo: exporte a timeline em FCPXML ou MLT.");
    }
    // Above 60 fps the timecode counts every k-th frame of the source
    // (120 fps: 60 per second); cut points go to the nearest such frame.
    const int64_t k = std::max<int64_t>(1, std::llround(usable_fps(source.fps))) / *base;
    // Adding half of k rounds to the nearest, with halves going up: for k = 2, frame 4 gives 2 and
    // frame 5 gives 3. With k = 1 frames stay as they are.
    auto tc_frame = [k](int64_t frame) { return (frame + k / 2) / k; };
    std::vector<TimelineClip> clips;
    for (const auto& c : timeline_clips(source)) {
        const TimelineClip t{tc_frame(c.in_frame), tc_frame(c.out_frame)};
        // The coarser grid can empty or join clips that timeline_clips kept apart, so both checks
        // are repeated. For k = 2, [11, 12) becomes 6 to 6 and is dropped, while [0, 11) and [12,
        // 20) meet at 6 and become [0, 10).
        if (t.out_frame <= t.in_frame) continue;
        if (!clips.empty() && clips.back().out_frame >= t.in_frame) clips.back().out_frame = t.out_frame;
        else clips.push_back(t);
    }
    // start_frame counts at the source's whole rate, so it needs the same division: 432000 at 120
    // fps becomes 216000 at 60, still one hour.
    const int64_t start = tc_frame(source.start_frame);
    // Division rounded up: 1000 clips need 2 files. A cut without clips still gives one text,
    // holding just the header.
    const size_t parts = std::max<size_t>(1, (clips.size() + kEdlMaxEvents - 1) / kEdlMaxEvents);
    const std::string name = ascii(source.title);
    // Uses the same numbering as write_timeline, through edl_part_path.
    auto part_name = [&](size_t i) { return edl_part_path(fs::path(name + ".edl"), i).string(); };

    std::vector<std::string> texts;
    int64_t record = 3600 * *base;  // the record side starts at 01:00:00:00, as editors expect
    // Holds only the event line, whose parts are short; names and paths can be of any length and
    // are appended to `out` directly.
    char line[200];
    for (size_t p = 0; p < parts; ++p) {
        std::string out = "TITLE: " + name;
        if (parts > 1) out += " (parte " + std::to_string(p + 1) + " de " + std::to_string(parts) + ")";
        out += "\nFCM: NON-DROP FRAME\n";
        if (p > 0) out += "* CONTINUACAO DE " + part_name(p - 1) + "\n";
        if (p + 1 < parts)
            out += "* MAIS DE " + std::to_string(kEdlMaxEvents) + " EVENTOS: CONTINUA EM " + part_name(p + 1) + "\n";
        out += "\n";
        const size_t first = p * kEdlMaxEvents, last = std::min(clips.size(), first + kEdlMaxEvents);
        for (size_t i = first; i < last; ++i) {
            const auto& c = clips[i];
            const int64_t length = c.out_frame - c.in_frame;
            // Event numbers restart at 001 in each file and so stay within three digits. Out times
            // are exclusive, unlike MLT's: at base 25, clips [0, 50) and [75, 100) record from
            // 01:00:00:00 to 01:00:02:00 and from there to 01:00:03:00.
            std::snprintf(line, sizeof line, "%03d  AX       AA/V  C        %s %s %s %s\n",
                          static_cast<int>(i - first + 1), timecode(start + c.in_frame, *base).c_str(),
                          timecode(start + c.out_frame, *base).c_str(), timecode(record, *base).c_str(),
                          timecode(record + length, *base).c_str());
            out += line;
            out += "* FROM CLIP NAME: " + ascii(media_name(source)) + "\n";
            // Percent-encoding keeps the path ASCII and on one line, and unlike the clip name
            // above it loses nothing.
            out += "* SOURCE FILE: " + percent_encoded(source.media.string()) + "\n\n";
            record += length;
        }
        texts.push_back(std::move(out));
    }
    return texts;
}

std::string edl_text(const TimelineSource& source) {
    std::string all;
    for (const auto& text : edl_texts(source)) all += text;
    return all;
}

std::string timeline_text(const TimelineSource& source, TimelineFormat format) {
    switch (format) {
        case TimelineFormat::fcpxml: return fcpxml_text(source);
        case TimelineFormat::mlt: return mlt_text(source);
        case TimelineFormat::edl: return edl_text(source);
    }
    return {};
}

// All texts are built before the first write, so a rate or file name the format cannot express
// throws while existing files are still untouched. An EDL takes edl_texts directly because
// timeline_text would join its parts into one.
void write_timeline(const TimelineSource& source, TimelineFormat format, const fs::path& path) {
    const std::vector<std::string> texts =
        format == TimelineFormat::edl ? edl_texts(source) : std::vector<std::string>{timeline_text(source, format)};
    for (size_t i = 0; i < texts.size(); ++i)
        write_file_replacing(format == TimelineFormat::edl ? edl_part_path(path, i) : path, texts[i]);
}

TimelineMedia probe_timeline_media(const fs::path& video_path) {
    const MediaInfo info = probe(video_path);
    TimelineMedia media;
    // Without a picture the sizes stay 0, which the XML writers replace with 1920x1080.
    if (info.has_video) {
        media.display_width = info.display.width;
        media.display_height = info.display.height;
    }
    media.start_timecode = info.start_timecode;
    return media;
}

TimelineSource timeline_source(const fs::path& video_path, const CutPlan& plan, const std::string& title,
                               const TimelineMedia& media) {
    TimelineSource source;
    // Editors may open the timeline from another folder, so the path must not depend on the
    // current one. lexically_normal removes "." and ".." from the text alone, without following
    // links.
    source.media = fs::absolute(video_path).lexically_normal();
    source.title = title;
    source.fps = plan.fps;
    source.width = media.display_width;
    source.height = media.display_height;
    source.length_ms = plan.length_ms;
    source.kept_ms = plan.kept_ms;
    // Parsed at the whole rate that mlt_text and edl_texts also derive from fps; all three must
    // agree or the start time shifts. A timecode that cannot be read counts as 0.
    if (!media.start_timecode.empty())
        source.start_frame = timecode_to_frames(media.start_timecode, std::max<int64_t>(1, std::llround(usable_fps(plan.fps))))
                                 .value_or(0);
    return source;
}

// Runs the probe on each call; a caller that already holds the media facts can pass them to the
// other overload.
TimelineSource timeline_source(const fs::path& video_path, const CutPlan& plan, const std::string& title) {
    return timeline_source(video_path, plan, title, probe_timeline_media(video_path));
}

}  // namespace movelira
