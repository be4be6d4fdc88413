/*
 * Runs ffprobe on a media file and turns its JSON answer into a MediaInfo, remembering answers so
 * that an unchanged file is not probed again. A lookup keyed by path, size and modification time
 * comes first; on a miss the tool runs, its text is parsed, and the result is stored under the key
 * taken before the run. Parsing is tolerant: a missing or unusable field mostly leaves the
 * MediaInfo default in place. The remembered answers are shared by all callers in the process and
 * guarded by one mutex, which is not held while ffprobe runs.
 */
#include "media/probe.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/run_context.hpp"

namespace movelira {
namespace fs = std::filesystem;
using nlohmann::json;

// Goes by the shorter side, so orientation does not matter: 1920x1080 and 1080x1920 both give 1.0,
// 3840x2160 gives 2.0. A size not yet known (zero) gives the neutral 1.0.
double FrameSize::scale() const {
    const int shorter = std::min(width, height);
    return shorter > 0 ? double(shorter) / 1080.0 : 1.0;
}

// Accepts "/" or ":" between the numbers and answers with "/", unreduced: "16:9" becomes "16/9".
// The trailing %c makes sscanf count 3 when anything follows the second number, so only a count of
// exactly 2 is a clean rational. "0/0" and a bare "30" give nullopt.
std::optional<std::string> positive_rational(std::string_view text) {
    const std::string t(text);
    long long num = 0, den = 0;
    char tail = 0;
    if (std::sscanf(t.c_str(), "%lld%*[/:]%lld%c", &num, &den, &tail) != 2 || num <= 0 || den <= 0)
        return std::nullopt;
    return std::to_string(num) + "/" + std::to_string(den);
}

// 0.0 stands for an unusable text, so callers need no separate check; "30000/1001" gives about
// 29.97.
double rational_value(std::string_view rational) {
    const auto r = positive_rational(rational);
    if (!r) return 0.0;
    long long num = 0, den = 1;
    std::sscanf(r->c_str(), "%lld/%lld", &num, &den);
    return double(num) / double(den);
}

double MediaInfo::fps() const { return rational_value(average_rate.empty() ? frame_rate : average_rate); }

namespace {

std::string text_of(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return {};
    const auto& v = object[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    return {};
}

// Takes a number written as a JSON string as well, such as "48000"; text that does not start with
// a number yields 0, the same as a missing key.
int whole_of(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return 0;
    const auto& v = object[key];
    if (v.is_number_integer()) return v.get<int>();
    if (v.is_string()) return std::atoi(v.get<std::string>().c_str());
    return 0;
}

// True for odd multiples of 90 within one degree, negative ones included: -90 rounds to -1 turn,
// whose remainder is -1, hence the test against 0 and not 1. 180 is two turns and 45 is too far
// from a multiple, so both are false.
bool quarter_turn(double degrees) {
    const long turns = std::lround(degrees / 90.0);
    return std::abs(degrees - 90.0 * double(turns)) < 1.0 && (turns % 2) != 0;
}

// Side data wins over the "rotate" tag. The tag counts only when the whole text is a number.
double rotation_of(const json& stream) {
    if (stream.contains("side_data_list") && stream["side_data_list"].is_array())
        for (const auto& side : stream["side_data_list"])
            if (side.is_object() && side.contains("rotation") && side["rotation"].is_number())
                return side["rotation"].get<double>();
    if (stream.contains("tags") && stream["tags"].is_object()) {
        const std::string rotate = text_of(stream["tags"], "rotate");
        char* end = nullptr;
        const double degrees = std::strtod(rotate.c_str(), &end);
        if (!rotate.empty() && end && *end == '\0') return degrees;
    }
    return 0.0;
}

// A stated rate a picture can have: a variable-rate stream may state one no
// frame has (1000/1), so only 1 to 240 frames a second count.
bool plausible_rate(const std::optional<std::string>& r) {
    if (!r) return false;
    const double v = rational_value(*r);
    return v >= 1.0 && v <= 240.0;
}

void read_picture(const json& s, MediaInfo& info) {
    info.has_video = true;
    info.video_codec = text_of(s, "codec_name");
    const int w = whole_of(s, "width"), h = whole_of(s, "height");
    if (w > 0 && h > 0) info.stored = {w, h};
    info.rotation_deg = rotation_of(s);
    // Display size starts as the stored size and swaps its sides only for a quarter turn:
    // 1920x1080 at -90 shows as 1080x1920, while at 180 it stays as it is.
    info.display = info.stored;
    if (quarter_turn(info.rotation_deg)) std::swap(info.display.width, info.display.height);
    // The rate FFmpeg runs the picture at is the stream's base rate, unless
    // that is implausible (a variable-rate stream may state 90000/1); then the
    // average. The average is also the rate the frames keep on the whole.
    const auto base = positive_rational(text_of(s, "r_frame_rate"));
    const auto average = positive_rational(text_of(s, "avg_frame_rate"));
    if (plausible_rate(average)) info.average_rate = *average;
    // A base rate above 210 gives way to a plausible average: 240/1 with an average of 30000/1001
    // yields 30000/1001, but 240/1 with an average of 0/0 is kept. When neither is plausible,
    // frame_rate keeps its default.
    if (plausible_rate(base) && !(rational_value(*base) > 210.0 && plausible_rate(average)))
        info.frame_rate = *base;
    else if (plausible_rate(average))
        info.frame_rate = *average;
    if (auto r = positive_rational(text_of(s, "sample_aspect_ratio"))) info.sample_aspect = *r;
    const std::string pix = text_of(s, "pix_fmt");
    // Only lowercase letters, digits and underscores are let through; any other name leaves the
    // default pixel format.
    if (!pix.empty() && pix.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos)
        info.pixel_format = pix;
}

std::string timecode_of(const json& object) {
    if (!object.is_object() || !object.contains("tags") || !object["tags"].is_object()) return {};
    return text_of(object["tags"], "timecode");
}

}  // namespace

// Parses without exceptions and raises invalid_argument when the text is not a JSON object, which
// probe() turns into a ToolFailure. An object without streams or format is accepted and gives a
// MediaInfo of defaults.
MediaInfo parse_probe_json(std::string_view text) {
    const auto doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) throw std::invalid_argument("ffprobe's answer is not JSON");
    MediaInfo info;
    if (doc.contains("streams") && doc["streams"].is_array()) {
        for (const auto& s : doc["streams"]) {
            if (!s.is_object()) continue;
            const std::string type = text_of(s, "codec_type");
            const auto disposition = s.value("disposition", json::object());
            // Cover art is listed as a video stream too; skipping it keeps an audio file with a
            // cover from counting as video. Of the rest, the first video and the first audio
            // stream are used.
            const bool cover = disposition.is_object() && disposition.value("attached_pic", 0) != 0;
            if (type == "video" && !cover && !info.has_video) read_picture(s, info);
            if (type == "audio" && !info.has_audio) {
                info.has_audio = true;
                info.sample_rate = whole_of(s, "sample_rate");
                info.channels = whole_of(s, "channels");
            }
            if (info.start_timecode.empty()) info.start_timecode = timecode_of(s);
        }
    }
    if (doc.contains("format") && doc["format"].is_object()) {
        const auto& format = doc["format"];
        const std::string d = text_of(format, "duration");
        char* end = nullptr;
        const double seconds = std::strtod(d.c_str(), &end);
        // A duration such as "N/A" leaves `end` at the start of the text and is ignored, as are
        // infinite, NaN and non-positive values.
        if (end != d.c_str() && std::isfinite(seconds) && seconds > 0) info.duration_s = seconds;
        const std::string tc = timecode_of(format);
        // The container's timecode overrides the one taken from the first stream that had any.
        if (!tc.empty()) info.start_timecode = tc;
    }
    return info;
}

namespace {

// What identifies one state of a file: its path, size and modification time.
using FileState = std::tuple<std::string, std::uintmax_t, fs::file_time_type::rep>;

// Made absolute and normalised, so "a.mp4" and "./a.mp4" share one entry; links are not resolved.
// Any error gives nullopt, and probe() then neither looks up nor stores.
std::optional<FileState> state_of(const fs::path& file) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(file, ec);
    if (ec) return std::nullopt;
    const auto size = fs::file_size(absolute, ec);
    if (ec) return std::nullopt;
    const auto time = fs::last_write_time(absolute, ec);
    if (ec) return std::nullopt;
    return FileState{absolute.lexically_normal().string(), size, time.time_since_epoch().count()};
}

struct Remembered {
    std::mutex lock;
    std::map<FileState, MediaInfo> answers;
};

Remembered& remembered() {
    static Remembered r;
    return r;
}

// Enough for every file a window session or a batch touches; the oldest go first.
constexpr size_t kRemembered = 256;

}  // namespace

MediaInfo probe(const fs::path& file) {
    // Taken before ffprobe runs: if the file changes meanwhile, the answer is filed under the old
    // size and time, and a later call with the new state misses it.
    const auto state = state_of(file);
    if (state) {
        auto& r = remembered();
        const std::lock_guard<std::mutex> hold(r.lock);
        if (const auto it = r.answers.find(*state); it != r.answers.end()) return it->second;
    }
    const std::vector<std::string> command = {FFPROBE(), "-v", "error", "-show_streams", "-show_format",
                                              "-of", "json", plain_file_argument(file)};
    ProcessOutput out;
    try {
        ProcessOptions options;
        options.time_limit = kQuickToolLimit;
        out = run_process(command, options);
    } catch (const Cancelled&) {
        // Cancelling passes through unchanged, ahead of the general handler that reports a program
        // that could not be started.
        throw;
    } catch (const ToolTimedOut& e) {
        throw ToolFailure(124, command, {},
                          "o ffprobe (" + command.front() + ") não respondeu em " + limit_text(e.limit) +
                              " e foi interrompido",
                          "leitura do vídeo", file.string());
    } catch (const std::exception&) {
        // ffprobe itself could not be started: say which program was looked for.
        throw ToolFailure(127, command, {}, "não foi possível executar o ffprobe (" + command.front() + ")",
                          "leitura do vídeo", file.string());
    }
    if (out.status != 0) throw ToolFailure(out.status, command, out.out, out.err, "leitura do vídeo", file.string());
    MediaInfo info;
    try {
        info = parse_probe_json(out.out);
    } catch (const std::invalid_argument&) {
        throw ToolFailure(1, command, out.out,
                          "o ffprobe (" + command.front() + ") terminou sem dar a descrição do arquivo; confira se "
                          "ele é mesmo o ffprobe",
                          "leitura do vídeo", file.string());
    }
    if (state) {
        auto& r = remembered();
        const std::lock_guard<std::mutex> hold(r.lock);
        if (r.answers.size() >= kRemembered) r.answers.clear();
        // Reached only after a successful parse, so failures are not remembered and the next call
        // tries again. When two threads probed the same state at once, emplace keeps the first
        // answer.
        r.answers.emplace(*state, info);
    }
    return info;
}

}  // namespace movelira
