#include "overlays/meme_stage.hpp"

#include "captions/probe.hpp"
#include "library/scan.hpp"
#include "media/files.hpp"
#include "overlays/compositing.hpp"
#include "overlays/planner.hpp"

namespace movelira {

MemeResult process_meme_overlay(const std::filesystem::path& video_path, const std::filesystem::path& output_path,
                                const Transcript& segments, const std::optional<std::string>& meme_folder,
                                bool enable_emojis, bool enable_memes, double min_meme_gap_s,
                                const ProgressCallback& progress_cb) {
    // The stage works on a copy of its input, removed however the stage ends.
    TempFile input_copy("_memes.mp4");
    copy_file_with_times(video_path, input_copy.path());

    report(progress_cb, 0.05);
    // Files that are not readable media are left out with a warning, so one odd
    // file never fails the run.
    MediaScan scan;
    if (enable_memes && meme_folder && !meme_folder->empty()) scan = scan_media_folder(*meme_folder);
    report(progress_cb, 0.12);

    // Sizes follow the frame as it is shown.
    const double scale = probe_display_size(input_copy.path()).scale();
    const auto plan = plan_overlays(segments, scan.files, enable_emojis, enable_memes, min_meme_gap_s, 2.2, 3.0, {},
                                    scale);
    MemeResult result;
    result.warning = scan.warning;
    for (const auto& ev : plan) (ev.is_emoji ? result.emoji_count : result.meme_count) += 1;
    result.total = static_cast<int>(plan.size());
    report(progress_cb, 0.2);

    apply_all_overlays(input_copy.path(), output_path, plan, scaled_progress(progress_cb, 0.2, 0.8));
    return result;
}

}  // namespace movelira
