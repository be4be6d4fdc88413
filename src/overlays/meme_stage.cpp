#include "overlays/meme_stage.hpp"

#include "captions/probe.hpp"
#include "library/scan.hpp"
#include "media/files.hpp"
#include "overlays/planner.hpp"
#include "render/render.hpp"

namespace movelira {

MemeResult plan_meme_overlay(const std::filesystem::path& video_path, const Transcript& segments,
                             const std::optional<std::string>& meme_folder, bool enable_emojis, bool enable_memes,
                             double min_meme_gap_s, const ProgressCallback& progress_cb, OverlayPlan& plan) {
    // Files that are not readable media are left out with a warning, so one odd
    // file never fails the run.
    MediaScan scan;
    if (enable_memes && meme_folder && !meme_folder->empty()) scan = scan_media_folder(*meme_folder);
    report(progress_cb, 0.4);

    // Sizes follow the frame as it is shown.
    const double scale = probe_display_size(video_path).scale();
    plan.events = plan_overlays(segments, scan.files, enable_emojis, enable_memes, min_meme_gap_s, 2.2, 3.0, {}, scale);
    MemeResult result;
    result.warning = scan.warning;
    for (const auto& ev : plan.events) (ev.is_emoji ? result.emoji_count : result.meme_count) += 1;
    result.total = static_cast<int>(plan.events.size());
    report(progress_cb, 1.0);
    return result;
}

MemeResult process_meme_overlay(const std::filesystem::path& video_path, const std::filesystem::path& output_path,
                                const Transcript& segments, const std::optional<std::string>& meme_folder,
                                bool enable_emojis, bool enable_memes, double min_meme_gap_s,
                                const ProgressCallback& progress_cb) {
    // The stage works on a copy of its input, removed however the stage ends.
    const TempFile input_copy("_memes.mp4");
    copy_file_with_times(video_path, input_copy.path());
    report(progress_cb, 0.05);
    OverlayPlan overlays;
    const MemeResult result = plan_meme_overlay(input_copy.path(), segments, meme_folder, enable_emojis, enable_memes,
                                                min_meme_gap_s, scaled_progress(progress_cb, 0.05, 0.15), overlays);
    RenderPlan plan;
    plan.input = input_copy.path();
    plan.overlays = overlays.events;
    if (!plan.changes_picture()) {
        // Nothing drawable: the output is the input as it was.
        move_file(input_copy.path(), output_path);
        return result;
    }
    const TempFile finished(render_suffix(output_path));
    render(plan, finished.path(), scaled_progress(progress_cb, 0.2, 0.8));
    move_file(finished.path(), output_path);
    return result;
}

}  // namespace movelira
