// The cut as an editor timeline: the kept ranges of the original input written
// as FCPXML, MLT XML or a CMX 3600 EDL, so an editor opens our cut over the
// untouched source file and the user finishes it there. Nothing is rendered.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "silence/silence.hpp"

namespace movelira {

enum class TimelineFormat { fcpxml, mlt, edl };

// "fcpxml", "mlt" or "edl" (any case). Throws std::invalid_argument in Portuguese otherwise.
TimelineFormat parse_timeline_format(std::string_view name);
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

// What a timeline needs to know about its source file, as the media probe
// reads it; the export itself never probes.
struct TimelineMedia {
    int display_width = 0;       // the picture as it is shown (a rotation tag applied); 0 without a picture
    int display_height = 0;
    std::string start_timecode;  // the source's first frame, "HH:MM:SS:FF" (";" before FF: drop frame); empty: 0
};

// What a timeline describes: the original file and the ranges the cut keeps.
struct TimelineSource {
    std::filesystem::path media;  // the original input, absolute
    std::string title;            // the project's name
    double fps = 0.0;             // the rate the cut points sit on, as probed (0: unknown)
    int width = 0;                // picture size as shown; 0 when the file has no picture
    int height = 0;
    int64_t length_ms = 0;        // the input's sound track
    std::vector<std::pair<int64_t, int64_t>> kept_ms;  // [start, end) ms, in order
    int64_t start_frame = 0;      // the source's start timecode, in frames at the timecode's whole rate
};

// A timecode "HH:MM:SS:FF" (or with ";" / "." before the frames) as a count of
// frames at `base` frames per second (dropped frame numbers are not
// subtracted). Nothing when the text is no timecode.
std::optional<int64_t> timecode_to_frames(std::string_view timecode, int64_t base);

// The most events one EDL file holds; a longer cut goes on in NAME_2.edl, ...
inline constexpr int kEdlMaxEvents = 999;

// The timecode rate an EDL counts in for a source rate: the whole rate up to
// 60; above it the largest of 60, 50, 48, 30, 25, 24 that divides the whole
// rate. Nothing when none does (such a rate has no EDL; FCPXML or MLT serve).
std::optional<int64_t> edl_timecode_base(double fps);

// The file's path written as a file URL with every byte that is not a plain
// ASCII letter, digit, or one of - . _ ~ / percent-encoded, so a name with
// accents, control characters or bytes that are no UTF-8 still names it.
std::string file_url(const std::filesystem::path& path);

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
// The EDL: one text per file, each of at most kEdlMaxEvents events; the
// record times of a later file follow on from the one before it. Throws
// std::invalid_argument (Portuguese, naming FCPXML and MLT) for a rate that
// no EDL timecode can count (see edl_timecode_base).
std::vector<std::string> edl_texts(const TimelineSource& source);
// All of edl_texts in one text (the first file's only, for up to 999 events).
std::string edl_text(const TimelineSource& source);
// Where edl_texts[i] goes: NAME.edl, NAME_2.edl, NAME_3.edl, ...
std::filesystem::path edl_part_path(const std::filesystem::path& path, size_t index);
std::string timeline_text(const TimelineSource& source, TimelineFormat format);

// Writes the timeline file (an EDL of more than 999 events: its further files
// too). Throws std::runtime_error naming the file.
void write_timeline(const TimelineSource& source, TimelineFormat format, const std::filesystem::path& path);

// The facts of a source file a timeline needs, from its probe: displayed
// size and start timecode.
TimelineMedia probe_timeline_media(const std::filesystem::path& video_path);

// The timeline of a cut plan over `video_path`, with the facts read about it.
TimelineSource timeline_source(const std::filesystem::path& video_path, const CutPlan& plan,
                               const std::string& title, const TimelineMedia& media);
// The same, with the facts of the file's probe.
TimelineSource timeline_source(const std::filesystem::path& video_path, const CutPlan& plan,
                               const std::string& title);

}  // namespace movelira
