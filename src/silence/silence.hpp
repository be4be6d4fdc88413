// Silence removal: speech ranges, the keep/shorten timeline, and the stage that
// re-cuts video and audio at the same millisecond positions.
#pragma once
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "audio/wav_clip.hpp"
#include "media/progress.hpp"
#include "speech/transcript_segment.hpp"

namespace movelira {

struct SpeechRange {
    int64_t start_ms = 0;
    int64_t end_ms = 0;  // exclusive
    bool operator==(const SpeechRange&) const = default;
};

struct TimelineSlice {
    int64_t start_ms = 0;
    int64_t end_ms = 0;  // exclusive
    bool is_speech = false;
    bool operator==(const TimelineSlice&) const = default;
};

// The stage's settings, with their defaults.
struct SilenceSettings {
    int silence_thresh_db = -40;  // dBFS
    int min_silence_ms = 500;
    int padding_ms = 150;
    int max_silence_ms = 2000;
    double boost_db = 15.0;
};

struct SilenceResult {
    double original_duration_s = 0.0;
    double output_duration_s = 0.0;
    double removed_s = 0.0;
    int segments_kept = 0;
    // The [start, end) ranges of the input kept, in ms and in order: the cut
    // list the picture and the sound were cut by.
    std::vector<std::pair<int64_t, int64_t>> kept_ms;
};

// Non-silent ranges of a clip as [start, end) in ms: a window of
// min_silence_ms at every multiple of seek_step_ms (and at the last possible
// start) is silent when the RMS of all its samples is at or below thresh_dbfs.
// Runs in time linear in the clip length.
std::vector<SpeechRange> detect_nonsilent(const AudioClip& clip, int min_silence_ms, double thresh_dbfs,
                                          int seek_step_ms = 5);
// The same on the clip after a saturating gain of boost_db, without copying it.
std::vector<SpeechRange> detect_nonsilent_boosted(const AudioClip& clip, int min_silence_ms, double thresh_dbfs,
                                                  double boost_db, int seek_step_ms = 5);

std::vector<SpeechRange> get_nonsilent_ranges(const AudioClip& clip, int silence_thresh, int min_silence_ms,
                                              int padding_ms, double boost_db = 15.0);

std::vector<TimelineSlice> build_timeline(const std::vector<SpeechRange>& nonsilent, int max_silence_ms = 2000);

// The cut list of a timeline for a video of `fps` frames per second: every cut
// point moves to the nearest frame boundary (in whole ms, at or before the frame
// it stands for), so each slice of picture lasts exactly as long as its slice of
// sound and many cuts never add up to a drift between them. Slices that become
// empty are dropped. Without a known rate (fps <= 0) the points stay as they are.
std::vector<std::pair<int64_t, int64_t>> frame_aligned_cuts(const std::vector<TimelineSlice>& timeline, double fps,
                                                            int64_t length_ms);

// Frames per second of the first video stream as ffmpeg reports it; 0 when unknown.
double probe_frame_rate(const std::filesystem::path& video_path);

// Re-encodes video_path keeping only the given [start, end) millisecond ranges,
// in order, picture and sound alike, in one ffmpeg run.
void cut_video_segments(const std::filesystem::path& video_path,
                        const std::vector<std::pair<int64_t, int64_t>>& segments_ms,
                        const std::filesystem::path& output_path, const ProgressCallback& progress_cb = {});

// The filter graph text of that cut.
std::string cut_filter_graph(const std::vector<std::pair<int64_t, int64_t>>& segments_ms);

// A transcript of the input moved onto the timeline of its cut: every time is
// carried through the kept ranges; a segment wholly inside a cut goes, one that
// straddles a cut is clipped to what is kept.
Transcript map_to_cut_timeline(const Transcript& segments, const std::vector<std::pair<int64_t, int64_t>>& kept_ms);

SilenceResult process_silence_removal(const std::filesystem::path& video_path,
                                      const std::filesystem::path& output_path,
                                      const SilenceSettings& settings = {},
                                      const ProgressCallback& progress_cb = {});

}  // namespace movelira
