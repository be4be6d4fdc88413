#include "timeline/cut_preview.hpp"

#include "media/ffmpeg.hpp"
#include "media/files.hpp"

namespace movelira {
namespace fs = std::filesystem;

AudioClip extract_clip(const fs::path& video_path) {
    const TempFile wav("_audio.wav");
    extract_audio(video_path, wav.path());
    return read_wav(wav.path());
}

CutPlan plan_video_cut(const fs::path& video_path, const SilenceSettings& settings) {
    check_silence_settings(settings);
    const AudioClip clip = extract_clip(video_path);
    return plan_cut(clip, probe_frame_rate(video_path), settings);
}

CutPlan whole_track_plan(const fs::path& video_path) {
    CutPlan plan;
    plan.length_ms = extract_clip(video_path).length_ms();
    const double fps = probe_frame_rate(video_path);
    plan.fps = fps > 0.0 && fps < 1000.0 ? fps : 0.0;
    plan.segments_kept = 1;
    if (plan.length_ms > 0) plan.kept_ms = {{0, plan.length_ms}};
    return plan;
}

CutPrediction prediction_of(const CutPlan& plan) {
    CutPrediction p;
    p.input_s = plan.length_ms / 1000.0;
    p.output_s = plan.output_ms() / 1000.0;
    p.cuts = plan.cuts();
    p.segments_kept = plan.segments_kept;
    return p;
}

CutPrediction predict_cut(const fs::path& video_path, const SilenceSettings& settings) {
    return prediction_of(plan_video_cut(video_path, settings));
}

fs::path export_cut_timeline(const fs::path& video_path, const fs::path& output_path, TimelineFormat format,
                             const CutPlan& plan) {
    const fs::path target = timeline_path(output_path, format);
    write_timeline(timeline_source(video_path, plan, output_path.stem().string()), format, target);
    return target;
}

}  // namespace movelira
