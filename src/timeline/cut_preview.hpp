// Seeing a cut before making it: what the silence stage would keep of a video
// and the lengths it would give, computed with the stage's own functions, and
// the timeline file of that cut.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "audio/wav_clip.hpp"
#include "silence/silence.hpp"
#include "timeline/timeline_export.hpp"

namespace movelira {

// The track the silence stage reads: extracted as the stage extracts it
// (44.1 kHz stereo 16-bit), through a temporary WAV that is removed again.
AudioClip extract_clip(const std::filesystem::path& video_path);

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
};

CutPrediction prediction_of(const CutPlan& plan);
CutPrediction predict_cut(const std::filesystem::path& video_path, const SilenceSettings& settings);

// Writes the timeline of a cut of `video_path` beside `output_path` (same name,
// the format's extension) and returns its path.
std::filesystem::path export_cut_timeline(const std::filesystem::path& video_path,
                                          const std::filesystem::path& output_path, TimelineFormat format,
                                          const CutPlan& plan);

}  // namespace movelira
