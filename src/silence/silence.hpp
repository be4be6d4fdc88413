// Silence removal decides what of a talk is kept: the speech ranges of its
// sound, the keep/shorten timeline, and the cut list on the picture's frame
// boundaries. It cuts the sound itself, sample-exactly; the picture is cut by
// the render at the same milliseconds. Nothing here encodes video.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/wav_clip.hpp"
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

// The threshold a clean recording is cut at, in dBFS after the boost: the
// automatic threshold never sets a clean recording's cut anywhere else.
inline constexpr int FIXED_SILENCE_THRESH_DB = -40;

// The stage's settings, with their defaults.
struct SilenceSettings {
    // dBFS after the boost; none: automatic, set from the recording itself.
    std::optional<int> silence_thresh_db = std::nullopt;
    int min_silence_ms = 500;
    int padding_ms = 150;
    int max_silence_ms = 2000;
    double boost_db = 15.0;
    bool operator==(const SilenceSettings&) const = default;
};

// The threshold a cut was made at, and why. Levels are in dBFS after the boost,
// on the scale of the setting, so a number read here and typed in gives the
// same cut where the threshold held steady.
struct SilenceThreshold {
    bool automatic = false;
    // The threshold; when it followed the recording through time, its middle
    // value and the lowest and highest it took.
    double thresh_db = FIXED_SILENCE_THRESH_DB;
    double lowest_db = FIXED_SILENCE_THRESH_DB;
    double highest_db = FIXED_SILENCE_THRESH_DB;
    // What the automatic threshold read (middle values over the recording):
    // the noise in the pauses and the speech's loud moments. Not measured for a
    // number given by hand.
    std::optional<double> noise_db = std::nullopt;
    std::optional<double> speech_db = std::nullopt;
    // Why the automatic threshold is where it is: "room" (between the room's
    // noise and the speech), "clean" (the room lies under the fixed
    // threshold), "quiet_voice" (held under a quiet voice), "no_contrast" (noise
    // and speech could not be told apart: the fixed threshold).
    std::string basis = "manual";
    bool operator==(const SilenceThreshold&) const = default;
};

// "automático: -38 dBFS, ruído -52 dBFS", "-40 dBFS" for a number given by hand.
std::string threshold_text(const SilenceThreshold& t);

struct SilenceResult {
    double original_duration_s = 0.0;
    double output_duration_s = 0.0;
    double removed_s = 0.0;
    int segments_kept = 0;
    // Stretches of the input left out (see CutPlan::cuts).
    int cuts = 0;
    // What the cut kept, as [start, end) ms of the input, and the frame rate
    // its points were aligned to (0 when unknown): enough to describe the cut
    // as an editor timeline over the original file.
    std::vector<std::pair<int64_t, int64_t>> kept_ms = {};
    double frame_rate = 0.0;
    SilenceThreshold threshold = {};
};

// What a cut keeps, decided from the extracted track alone: the stage cuts
// exactly this, and the window and the timeline export show it beforehand.
struct CutPlan {
    int64_t length_ms = 0;   // the track before cutting
    double fps = 0.0;        // the rate the cut points sit on (0: unknown, points unmoved)
    int segments_kept = 0;   // speech ranges after margin and merge
    std::vector<std::pair<int64_t, int64_t>> kept_ms;  // the cut list, [start, end) ms in order
    SilenceThreshold threshold;  // the threshold the speech was found with

    int64_t output_ms() const;
    // Stretches of the track left out: every gap between kept ranges, plus the
    // part before the first and after the last when it lasts a frame or more
    // (a remainder shorter than one frame is rounding, not a cut).
    int cuts() const;
};

// Refuses values the stage cannot work with (std::invalid_argument, in Portuguese).
void check_silence_settings(const SilenceSettings& settings);

// Speech ranges, timeline and frame-aligned cut list of a clip, as the stage
// computes them. Throws the stage's error for a track without speech.
CutPlan plan_cut(const AudioClip& clip, double fps, const SilenceSettings& settings);

// The stage's error text for a track without speech.
extern const char* const NO_SPEECH_ERROR;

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

// Speech ranges found as get_nonsilent_ranges finds them, with the settings'
// threshold: a number as given, or the automatic one. The automatic threshold
// is set from the recording's own levels in 10 ms blocks, followed through
// time over half a minute around each moment: above the noise in its pauses
// by a share of the distance to its speech, never under the fixed threshold
// unless the voice itself is that quiet. A recording whose room lies under the
// fixed threshold is cut exactly as the fixed threshold cuts it.
std::vector<SpeechRange> find_speech(const AudioClip& clip, const SilenceSettings& settings,
                                     SilenceThreshold* used = nullptr);

std::vector<TimelineSlice> build_timeline(const std::vector<SpeechRange>& nonsilent, int max_silence_ms = 2000);

// The cut list of a timeline for a video of `fps` frames per second: every cut
// point moves to the nearest frame boundary (in whole ms, at or before the frame
// it stands for), so each slice of picture lasts exactly as long as its slice of
// sound and many cuts never add up to a drift between them. Slices that become
// empty are dropped. Without a known rate (fps <= 0) the points stay as they are.
std::vector<std::pair<int64_t, int64_t>> frame_aligned_cuts(const std::vector<TimelineSlice>& timeline, double fps,
                                                            int64_t length_ms);

// A transcript of the input moved onto the timeline of its cut: every time is
// carried through the kept ranges; a segment wholly inside a cut goes, one that
// straddles a cut is clipped to what is kept.
Transcript map_to_cut_timeline(const Transcript& segments, const std::vector<std::pair<int64_t, int64_t>>& kept_ms);

// The stage's decision without any encode: reads the input's extracted track
// (audio_wav), plans the cut for the picture of video_path (its frame rate) and
// writes the kept sound, sample-exact, to cut_wav. Reports 0.3, 0.6 and 1.0.
SilenceResult plan_silence_removal(const std::filesystem::path& video_path, const std::filesystem::path& audio_wav,
                                   const std::filesystem::path& cut_wav, const SilenceSettings& settings = {},
                                   const ProgressCallback& progress_cb = {});

}  // namespace movelira
