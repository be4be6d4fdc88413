/*
 * Runs ffprobe or ffmpeg on a video and reads from their output the size the picture is shown at
 * and whether its video stream is H.264 in 8-bit 4:2:0. The parsers work on text alone, apart from
 * the functions that start a process. probe_display_size tries ffprobe's JSON first and falls back
 * to ffmpeg's printed description, where size and rotation are parsed separately and then combined
 * by turned.
 */
#include "captions/probe.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "media/run_context.hpp"
#include "media/text.hpp"

namespace movelira {
namespace {

// The parts are views into s, so s must outlive them. Empty parts are kept: "a,,b" gives three,
// and an empty input gives one.
std::vector<std::string_view> split_at(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    for (;;) {
        const size_t next = s.find(sep, pos);
        parts.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos) return parts;
        pos = next + 1;
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Unlike split_at, runs of white space count as one break and no empty parts come out; blank input
// gives an empty list.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !is_space(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// A whole number in plain decimal digits, with an optional sign.
bool whole_number(std::string_view s, int& value) {
    // from_chars reads a minus sign but refuses a plus, so the plus is taken off first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    // The end must be reached, so "90deg" is refused. value may already hold 90 by then, so use it
    // only when the result is true.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc{} && end == s.data() + s.size();
}

bool only_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The size one stream line gives, if any of its pieces reads as one.
bool size_from_line(std::string_view line, int& width, int& height) {
    for (std::string_view raw : split_at(line, ',')) {
        const std::string piece = trim(raw);
        if (piece.find('x') == std::string::npos) continue;
        std::string bare;
        for (char c : piece)
            if (c != 'x' && c != ' ') bare.push_back(c);
        if (!bare.empty() && only_digits(bare)) continue;
        const auto halves = split_at(piece, 'x');
        if (halves.size() != 2) continue;
        // The numbers are the words touching the x: "1920x1080 [SAR 1:1 DAR 16:9]" gives 1920 and
        // 1080, and the rest is ignored. A codec tag such as "(avc1 / 0x31637661)" fails because
        // "31637661)" is not a whole number.
        const auto left = words(halves[0]), right = words(halves[1]);
        if (left.empty() || right.empty()) continue;
        int w = 0, h = 0;
        if (whole_number(left.back(), w) && whole_number(right.front(), h)) {
            width = w;
            height = h;
            return true;
        }
    }
    return false;
}

}  // namespace

FrameSize parse_frame_size(std::string_view probe_output) {
    FrameSize size;
    for (std::string_view line : split_at(probe_output, '\n')) {
        if (line.find("Video:") == std::string_view::npos || line.find('x') == std::string_view::npos) continue;
        size_from_line(line, size.width, size.height);
    }
    return size;
}

bool joins_by_stream_copy(std::string_view probe_output) {
    // The character after the pixel format must be a parenthesis, comma or white space, so
    // yuv420p10le does not pass as yuv420p.
    static const std::regex h264_420(R"(Video: h264\b[^,]*, yuvj?420p[(,\s])");
    for (std::string_view line : split_at(probe_output, '\n')) {
        if (line.find("Video:") == std::string_view::npos || line.find("(attached pic)") != std::string_view::npos)
            continue;
        const std::string text(line);
        // The first video line that is not a cover picture decides alone. The added newline lets
        // the pattern match a pixel format that ends the line.
        return std::regex_search(text + "\n", h264_420);
    }
    return false;
}

std::string probe_output(const std::filesystem::path& video) {
    try {
        // With no output file given, ffmpeg prints the description to its error stream and exits
        // with an error, so the status is not looked at.
        return utf8_with_replacement(run_process({FFMPEG(), "-i", video.string()}).err);
    } catch (const Cancelled&) {
        // Passed on so that a cancelled run is not taken for a video that could not be read, which
        // gives an empty string.
        throw;
    } catch (const std::exception&) {
        return {};
    }
}

FrameSize probe_frame_size(const std::filesystem::path& video) { return parse_frame_size(probe_output(video)); }

// Uses the shorter side, so 1920x1080 and 1080x1920 both give 1.0 and 1280x720 gives about 0.67.
// An unknown size counts as 1.0.
double FrameSize::scale() const {
    const int shorter = std::min(width, height);
    return shorter > 0 ? double(shorter) / 1080.0 : 1.0;
}

namespace {

// True near odd multiples of 90, within one degree: 90, -90 and 270 swap the sides, 180 does not,
// and 45 is too far from any multiple.
bool quarter_turn(double degrees) {
    const long turns = std::lround(degrees / 90.0);
    return std::abs(degrees - 90.0 * double(turns)) < 1.0 && (turns % 2) != 0;
}

FrameSize turned(FrameSize size, double degrees) {
    if (quarter_turn(degrees)) std::swap(size.width, size.height);
    return size;
}

}  // namespace

std::optional<FrameSize> parse_display_size(std::string_view ffprobe_json) {
    // With exceptions off, broken JSON comes back as a discarded value and ends in nullopt.
    const auto doc = nlohmann::json::parse(ffprobe_json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array())
        return std::nullopt;
    for (const auto& stream : doc["streams"]) {
        if (!stream.is_object()) continue;
        const auto disposition = stream.value("disposition", nlohmann::json::object());
        if (disposition.is_object() && disposition.value("attached_pic", 0) != 0) continue;
        if (!stream.contains("width") || !stream.contains("height") || !stream["width"].is_number_integer() ||
            !stream["height"].is_number_integer())
            continue;
        FrameSize size{stream["width"].get<int>(), stream["height"].get<int>()};
        if (size.width <= 0 || size.height <= 0) continue;
        double degrees = 0.0;
        if (stream.contains("side_data_list") && stream["side_data_list"].is_array()) {
            for (const auto& side : stream["side_data_list"])
                if (side.is_object() && side.contains("rotation") && side["rotation"].is_number())
                    degrees = side["rotation"].get<double>();
        }
        // The rotate tag is read only when the side data gave no turn, so the side data wins where
        // both exist.
        if (degrees == 0.0 && stream.contains("tags") && stream["tags"].is_object()) {
            const auto& tags = stream["tags"];
            if (tags.contains("rotate") && tags["rotate"].is_string()) {
                int v = 0;
                if (whole_number(tags["rotate"].get<std::string>(), v)) degrees = v;
            }
        }
        return turned(size, degrees);
    }
    return std::nullopt;
}

double parse_rotation(std::string_view probe_output) {
    bool in_video = false;
    for (std::string_view line : split_at(probe_output, '\n')) {
        if (line.find("Stream #") != std::string_view::npos) {
            // The rotation is printed below its stream's line, so the search ends at the next
            // stream and cannot pick up another stream's turn.
            if (in_video) return 0.0;
            in_video = line.find("Video:") != std::string_view::npos &&
                       line.find("(attached pic)") == std::string_view::npos;
            continue;
        }
        if (!in_video) continue;
        static const std::regex rotation(R"(rotation of (-?[0-9]+(\.[0-9]+)?) degrees)");
        std::match_results<std::string_view::const_iterator> m;
        if (std::regex_search(line.begin(), line.end(), m, rotation)) return std::stod(m[1].str());
    }
    return 0.0;
}

FrameSize probe_display_size(const std::filesystem::path& video, std::string_view probe_output_text) {
    try {
        const auto out = run_process({FFPROBE(), "-v", "error", "-show_entries",
                                      "stream=codec_type,width,height:stream_disposition=attached_pic:"
                                      "stream_tags=rotate:stream_side_data=rotation",
                                      "-select_streams", "v", "-of", "json", video.string()});
        if (out.status == 0)
            if (auto size = parse_display_size(out.out)) return *size;
    } catch (const std::exception&) {
        // no ffprobe: read ffmpeg's description below
    }
    // Reached when ffprobe is missing, fails or gives no usable stream. Text the caller already
    // has saves a second run of ffmpeg.
    const std::string text = probe_output_text.empty() ? probe_output(video) : std::string(probe_output_text);
    return turned(parse_frame_size(text), parse_rotation(text));
}

}  // namespace movelira
