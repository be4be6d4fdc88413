#include "overlays/meme_stage.hpp"

#include "library/scan.hpp"
#include "media/probe.hpp"
#include "overlays/planner.hpp"

namespace movelira {

MemeResult plan_meme_overlay(const std::filesystem::path& video_path, const Transcript& segments,
                             const std::optional<std::string>& meme_folder, bool enable_emojis, bool enable_memes,
                             double min_meme_gap_s, const ProgressCallback& progress_cb, OverlayPlan& plan) {
    // Files that are not readable media are left out with a warning, so one odd
    // file never fails the run.
    MediaScan scan;
    if (enable_memes && meme_folder && !meme_folder->empty()) scan = scan_media_folder(*meme_folder);
    report(progress_cb, 0.4);

    // Sizes follow the frame as it is shown, and every overlay stays inside it.
    const FrameSize frame = probe(video_path).display;
    plan.events = plan_overlays(segments, scan.files, enable_emojis, enable_memes, min_meme_gap_s, 2.2, 3.0, {}, frame);
    MemeResult result;
    result.warning = scan.warning;
    for (const auto& ev : plan.events) (ev.is_emoji ? result.emoji_count : result.meme_count) += 1;
    result.total = static_cast<int>(plan.events.size());
    report(progress_cb, 1.0);
    return result;
}

}  // namespace movelira
