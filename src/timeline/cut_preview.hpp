// Seeing a cut before making it: what the silence stage would keep of a video
// and the lengths it would give, computed with the stage's own functions, and
// the timeline file of that cut.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "media/wav_clip.hpp"
#include "silence/silence.hpp"
#include "timeline/timeline_export.hpp"
#include "timeline/waveform.hpp"

namespace movelira {

// The track the silence stage reads: extracted as the stage extracts it
// (44.1 kHz stereo 16-bit, the same samples), straight into memory.
AudioClip extract_clip(const std::filesystem::path& video_path);

// The sound of a video as the cut preview needs it, read once: the waveform
// and the track the prediction works on. The track is extracted as by
// extract_clip and its first half feeds the waveform as it goes, while a
// second decoder reads the waveform of the second half side by side, so the
// whole waveform is known when the track is about half read. `on_envelope`,
// on the calling thread, receives the waveform read so far about every
// `partial_ms` (stretches not read yet hold NaN), then the whole one once
// with `complete` set. Returns the track. Stops when the calling thread's run
// is cancelled; throws ToolFailure for a file without sound.
using EnvelopeSink = std::function<void(const Envelope& envelope, bool complete)>;
AudioClip read_preview_sound(const std::filesystem::path& video_path, int buckets, const EnvelopeSink& on_envelope,
                             int partial_ms = 250);

// The stage's cut of a video, without cutting: extracts the track once,
// probes the frame rate, finds speech and builds the timeline. Throws the
// stage's errors (no speech, tool failures, invalid settings).
CutPlan plan_video_cut(const std::filesystem::path& video_path, const SilenceSettings& settings);

// A plan that keeps the whole track (what a run without silence removal keeps).
CutPlan whole_track_plan(const std::filesystem::path& video_path);

// The predicted figures of a cut; equal to the stage's `SilenceResult`
// (original_duration_s, output_duration_s, segments_kept, cuts) on the same settings.
struct CutPrediction {
    double input_s = 0.0;
    double output_s = 0.0;
    int cuts = 0;
    int segments_kept = 0;
    SilenceThreshold threshold;
    std::vector<std::pair<int64_t, int64_t>> kept_ms;  // the cut list, [start, end) ms of the input
};

CutPrediction prediction_of(const CutPlan& plan);
CutPrediction predict_cut(const std::filesystem::path& video_path, const SilenceSettings& settings);

// Writes the timeline of a cut of `video_path` beside `output_path` (same name,
// the format's extension) and returns its path.
std::filesystem::path export_cut_timeline(const std::filesystem::path& video_path,
                                          const std::filesystem::path& output_path, TimelineFormat format,
                                          const CutPlan& plan);

}  // namespace movelira
