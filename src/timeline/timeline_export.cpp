#include "timeline/timeline_export.hpp"

#include <QString>
#include <QUrl>
#include <QXmlStreamWriter>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <regex>
#include <stdexcept>

#include "media/ffmpeg.hpp"
#include "media/files.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
QString qs(int64_t v) { return QString::number(v); }

double usable_fps(double fps) { return fps > 0.0 && fps < 1000.0 ? fps : 25.0; }

// A frame count as FCPXML time: a fraction of seconds over the rate's
// numerator ("0s", "100/25s", "2002/30000s"), so every value is a whole frame.
QString fcp_time(int64_t frames, const FrameRate& rate) {
    if (frames == 0) return "0s";
    return QString("%1/%2s").arg(frames * rate.den).arg(rate.num);
}

std::string media_name(const TimelineSource& source) { return source.media.filename().string(); }

int64_t total_frames(const TimelineSource& source, const std::vector<TimelineClip>& clips) {
    int64_t n = ms_to_frame(source.length_ms, source.fps);
    for (const auto& c : clips) n = std::max(n, c.out_frame);
    return std::max<int64_t>(n, 1);
}

std::string finish(QXmlStreamWriter& xml, const QByteArray& bytes) {
    xml.writeEndDocument();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace

TimelineFormat parse_timeline_format(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "fcpxml") return TimelineFormat::fcpxml;
    if (lower == "mlt") return TimelineFormat::mlt;
    if (lower == "edl") return TimelineFormat::edl;
    throw std::invalid_argument("Formato de timeline desconhecido: " + std::string(name) +
                                " (use fcpxml, mlt ou edl).");
}

const char* timeline_format_name(TimelineFormat format) {
    switch (format) {
        case TimelineFormat::fcpxml: return "fcpxml";
        case TimelineFormat::mlt: return "mlt";
        case TimelineFormat::edl: return "edl";
    }
    return "";
}

const char* timeline_extension(TimelineFormat format) {
    switch (format) {
        case TimelineFormat::fcpxml: return ".fcpxml";
        case TimelineFormat::mlt: return ".mlt";
        case TimelineFormat::edl: return ".edl";
    }
    return "";
}

fs::path timeline_path(const fs::path& output_path, TimelineFormat format) {
    return fs::path(output_path).replace_extension(timeline_extension(format));
}

FrameRate exact_frame_rate(double fps) {
    if (!(fps > 0.0 && fps < 1000.0)) return {25, 1};
    if (std::abs(fps - std::round(fps)) < 0.005) return {static_cast<int64_t>(std::llround(fps)), 1};
    for (int64_t base : {24, 30, 48, 60, 120, 240})
        if (std::abs(fps - base * 1000.0 / 1001.0) < 0.006) return {base * 1000, 1001};
    for (int64_t d = 2; d <= 1000; ++d) {
        const double n = fps * double(d);
        if (std::abs(n - std::round(n)) < 0.005 * double(d)) return {static_cast<int64_t>(std::llround(n)), d};
    }
    return {static_cast<int64_t>(std::llround(fps * 1000.0)), 1000};
}

int64_t ms_to_frame(int64_t ms, double fps) {
    return static_cast<int64_t>(std::llround(double(ms) * usable_fps(fps) / 1000.0));
}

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

std::string fcpxml_text(const TimelineSource& source) {
    const auto clips = timeline_clips(source);
    const FrameRate rate = exact_frame_rate(source.fps);
    int64_t sequence_frames = 0;
    for (const auto& c : clips) sequence_frames += c.out_frame - c.in_frame;
    const QString name = qs(media_name(source));

    QByteArray bytes;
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
    xml.writeAttribute("start", "0s");
    xml.writeAttribute("duration", fcp_time(total_frames(source, clips), rate));
    xml.writeAttribute("hasVideo", source.width > 0 ? "1" : "0");
    xml.writeAttribute("format", "r1");
    xml.writeAttribute("hasAudio", "1");
    xml.writeAttribute("audioSources", "1");
    xml.writeEmptyElement("media-rep");
    xml.writeAttribute("kind", "original-media");
    xml.writeAttribute("src", QString::fromUtf8(QUrl::fromLocalFile(qs(source.media.string())).toEncoded()));
    xml.writeEndElement();  // asset
    xml.writeEndElement();  // resources

    xml.writeStartElement("library");
    xml.writeStartElement("event");
    xml.writeAttribute("name", "Movelira");
    xml.writeStartElement("project");
    xml.writeAttribute("name", qs(source.title));
    xml.writeStartElement("sequence");
    xml.writeAttribute("format", "r1");
    xml.writeAttribute("duration", fcp_time(sequence_frames, rate));
    xml.writeAttribute("tcStart", "0s");
    xml.writeAttribute("tcFormat", "NDF");
    xml.writeAttribute("audioLayout", "stereo");
    xml.writeAttribute("audioRate", "48k");
    xml.writeStartElement("spine");
    int64_t offset = 0;
    for (const auto& c : clips) {
        xml.writeEmptyElement("asset-clip");
        xml.writeAttribute("ref", "r2");
        xml.writeAttribute("name", name);
        xml.writeAttribute("offset", fcp_time(offset, rate));
        xml.writeAttribute("start", fcp_time(c.in_frame, rate));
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

std::string mlt_text(const TimelineSource& source) {
    const auto clips = timeline_clips(source);
    const FrameRate rate = exact_frame_rate(source.fps);
    const int w = source.width > 0 ? source.width : 1920, h = source.height > 0 ? source.height : 1080;
    const int g = std::gcd(w, h);
    int64_t sequence_frames = 0;
    for (const auto& c : clips) sequence_frames += c.out_frame - c.in_frame;
    const int64_t length = total_frames(source, clips);

    QByteArray bytes;
    QXmlStreamWriter xml(&bytes);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(2);
    xml.writeStartDocument("1.0");
    xml.writeStartElement("mlt");
    xml.writeAttribute("LC_NUMERIC", "C");
    xml.writeAttribute("version", "7.0.0");
    xml.writeAttribute("title", qs(source.title));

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
    xml.writeEndElement();

    // MLT's in and out points are inclusive frame numbers.
    xml.writeStartElement("playlist");
    xml.writeAttribute("id", "playlist0");
    for (const auto& c : clips) {
        xml.writeEmptyElement("entry");
        xml.writeAttribute("producer", "producer0");
        xml.writeAttribute("in", qs(c.in_frame));
        xml.writeAttribute("out", qs(c.out_frame - 1));
    }
    xml.writeEndElement();

    xml.writeStartElement("tractor");
    xml.writeAttribute("id", "tractor0");
    xml.writeAttribute("in", "0");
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
    const int64_t ff = frames % base, total_s = frames / base;
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld:%02lld", static_cast<long long>(total_s / 3600),
                  static_cast<long long>(total_s / 60 % 60), static_cast<long long>(total_s % 60),
                  static_cast<long long>(ff));
    return buf;
}

// An EDL comment holds one line: line breaks in a name become spaces.
std::string one_line(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    std::replace(s.begin(), s.end(), '\r', ' ');
    return s;
}

}  // namespace

std::string edl_text(const TimelineSource& source) {
    const auto clips = timeline_clips(source);
    // Timecode counts frames at the nominal whole rate: 29.97 counts as 30 (non-drop frame).
    const int64_t base = std::max<int64_t>(1, std::llround(usable_fps(source.fps)));
    const int64_t record_start = 3600 * base;  // the record side starts at 01:00:00:00, as editors expect
    std::string out = "TITLE: " + one_line(source.title) + "\nFCM: NON-DROP FRAME\n\n";
    int64_t record = record_start;
    int event = 1;
    char line[160];
    for (const auto& c : clips) {
        const int64_t length = c.out_frame - c.in_frame;
        std::snprintf(line, sizeof line, "%03d  AX       AA/V  C        %s %s %s %s\n", event,
                      timecode(c.in_frame, base).c_str(), timecode(c.out_frame, base).c_str(),
                      timecode(record, base).c_str(), timecode(record + length, base).c_str());
        out += line;
        out += "* FROM CLIP NAME: " + one_line(media_name(source)) + "\n";
        out += "* SOURCE FILE: " + one_line(source.media.string()) + "\n\n";
        record += length;
        ++event;
    }
    return out;
}

std::string timeline_text(const TimelineSource& source, TimelineFormat format) {
    switch (format) {
        case TimelineFormat::fcpxml: return fcpxml_text(source);
        case TimelineFormat::mlt: return mlt_text(source);
        case TimelineFormat::edl: return edl_text(source);
    }
    return {};
}

void write_timeline(const TimelineSource& source, TimelineFormat format, const fs::path& path) {
    write_file_replacing(path, timeline_text(source, format));
}

std::pair<int, int> probe_video_size(const fs::path& video_path) {
    try {
        const auto out = run_process({FFMPEG(), "-hide_banner", "-i", video_path.string()});
        static const std::regex video_line(R"(Stream #[^\n]*Video:[^\n]*?, ([0-9]{1,5})x([0-9]{1,5})[ ,\n])");
        std::smatch m;
        if (std::regex_search(out.err, m, video_line)) return {std::stoi(m[1].str()), std::stoi(m[2].str())};
    } catch (const std::exception&) {
    }
    return {0, 0};
}

TimelineSource timeline_source(const fs::path& video_path, const CutPlan& plan, const std::string& title) {
    TimelineSource source;
    source.media = fs::absolute(video_path).lexically_normal();
    source.title = title;
    source.fps = plan.fps;
    std::tie(source.width, source.height) = probe_video_size(video_path);
    source.length_ms = plan.length_ms;
    source.kept_ms = plan.kept_ms;
    return source;
}

}  // namespace movelira
