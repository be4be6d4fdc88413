// Memes and emojis stage: decides which emojis and memes go over the picture,
// when and where, from the transcript's moods. It plans; the render draws.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "media/progress.hpp"
#include "overlays/overlay_event.hpp"
#include "speech/transcript_segment.hpp"

namespace movelira {

// Settings of the stage as the pipeline reads them; missing entries take the defaults.
struct MemeOptions {
    std::optional<std::string> meme_folder;    // default: none
    std::optional<bool> enable_emojis;         // default true
    std::optional<bool> enable_memes;          // default true
    std::optional<double> min_meme_gap_s;      // default 10.0
    std::optional<std::string> whisper_model;  // default "base" (the pipeline's own transcription)
};

struct MemeResult {
    int emoji_count = 0;
    int meme_count = 0;
    int total = 0;
    std::string warning;  // the meme folder's files left out, one line; empty when none
};

// The stage's decisions without any encode: the overlays for the picture of
// video_path on the transcript's timeline, into `plan` (which owns the emoji
// pictures it draws).
MemeResult plan_meme_overlay(const std::filesystem::path& video_path, const Transcript& segments,
                             const std::optional<std::string>& meme_folder, bool enable_emojis, bool enable_memes,
                             double min_meme_gap_s, const ProgressCallback& progress_cb, OverlayPlan& plan);

}  // namespace movelira
