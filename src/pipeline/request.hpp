// Everything one run needs, and what it gives back.
#pragma once
#include <filesystem>
#include <optional>

#include "audio/audio_stage.hpp"
#include "captions/motion.hpp"
#include "media/progress.hpp"
#include "overlays/meme_stage.hpp"
#include "silence/silence.hpp"
#include "speech/transcript_segment.hpp"

namespace movelira {

// The silence and audio settings are inherited, so the request's fields keep
// their names (request.silence_thresh_db, request.eq_preset, ...) and their
// defaults live in one place, the stage's own settings record.
struct PipelineRequest : SilenceSettings, EqSettings {
    std::filesystem::path video_path;
    std::filesystem::path output_path;
    bool do_silence = true;
    bool do_eq = true;
    bool do_motion = false;
    bool do_memes = false;
    std::optional<MotionOptions> motion_options;
    std::optional<MemeOptions> meme_options;
    ProgressCallback progress_cb;
    // A transcript handed in (for example one corrected by hand and read from a
    // subtitle file): the motion and memes stages use it instead of
    // transcribing. Its times are on the timeline of the video those stages receive.
    std::optional<Transcript> transcript;
    // The cut as an editor timeline beside the output: "fcpxml", "mlt" or
    // "edl"; empty for none. With export_only the timeline is all a run makes.
    std::string export_timeline;
    bool export_only = false;
};

// One record per stage that ran, in stage order.
struct PipelineResults {
    std::optional<SilenceResult> silence;
    std::optional<EqResult> eq;
    std::optional<MotionResult> motion;
    std::optional<MemeResult> memes;
    // The editor timeline written beside the output, when one was asked for.
    std::optional<std::filesystem::path> timeline;

    bool empty() const { return !silence && !eq && !motion && !memes; }
};

}  // namespace movelira
