// The cut as an editor timeline: the kept ranges of the original input written
// as FCPXML, MLT XML or a CMX 3600 EDL, so an editor opens our cut over the
// untouched source file and the user finishes it there. Nothing is rendered.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "silence/silence.hpp"

namespace movelira {

enum class TimelineFormat { fcpxml, mlt, edl };

// "fcpxml", "mlt" or "edl" (any case). Throws std::invalid_argument in Portuguese otherwise.
TimelineFormat parse_timeline_format(std::string_view name);
const char* timeline_format_name(TimelineFormat format);
// ".fcpxml", ".mlt", ".edl".
const char* timeline_extension(TimelineFormat format);
// The timeline's file beside the output: the output path with the format's extension.
std::filesystem::path timeline_path(const std::filesystem::path& output_path, TimelineFormat format);

// A frame rate as a fraction: 25/1, 30000/1001, ...
struct FrameRate {
    int64_t num = 25;
    int64_t den = 1;
    bool operator==(const FrameRate&) const = default;
};

// The exact rate behind a rate as ffmpeg prints it (29.97 is 30000/1001,
// 23.98 is 24000/1001, 12.5 is 25/2). An unknown rate (<= 0) gives 25/1.
FrameRate exact_frame_rate(double fps);

// The frame a cut point in ms stands for, counted as the cut counts it: the
// nearest frame at the probed rate. Without a rate, 25 frames per second.
int64_t ms_to_frame(int64_t ms, double fps);

// What a timeline describes: the original file and the ranges the cut keeps.
struct TimelineSource {
    std::filesystem::path media;  // the original input, absolute
    std::string title;            // the project's name
    double fps = 0.0;             // the rate the cut points sit on, as probed (0: unknown)
    int width = 0;                // picture size; 0 when the file has no picture
    int height = 0;
    int64_t length_ms = 0;        // the input's sound track
    std::vector<std::pair<int64_t, int64_t>> kept_ms;  // [start, end) ms, in order
};

// One kept range in frames of the source: [in_frame, out_frame).
struct TimelineClip {
    int64_t in_frame = 0;
    int64_t out_frame = 0;
    bool operator==(const TimelineClip&) const = default;
};

// The source's kept ranges in frames; ranges shorter than a frame are left
// out and ranges that follow each other without a gap become one clip.
std::vector<TimelineClip> timeline_clips(const TimelineSource& source);

std::string fcpxml_text(const TimelineSource& source);
std::string mlt_text(const TimelineSource& source);
std::string edl_text(const TimelineSource& source);
std::string timeline_text(const TimelineSource& source, TimelineFormat format);

// Writes the timeline file. Throws std::runtime_error naming the file.
void write_timeline(const TimelineSource& source, TimelineFormat format, const std::filesystem::path& path);

// The timeline of a cut plan over `video_path` (probes the picture size).
TimelineSource timeline_source(const std::filesystem::path& video_path, const CutPlan& plan,
                               const std::string& title);

}  // namespace movelira
