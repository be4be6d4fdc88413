// Everything one run needs, and what it gives back.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "audio/audio_stage.hpp"
#include "captions/motion.hpp"
#include "media/progress.hpp"
#include "media/run_context.hpp"
#include "overlays/meme_stage.hpp"
#include "silence/silence.hpp"
#include "speech/transcript_segment.hpp"

namespace movelira {

// The silence, audio and encoder settings are inherited, so the request's
// fields keep their names (request.silence_thresh_db, request.eq_preset,
// request.crf, ...) and their defaults live in one place, the settings record.
struct PipelineRequest : SilenceSettings, EqSettings, EncoderSettings {
    std::filesystem::path video_path;
    std::filesystem::path output_path;
    bool do_silence = true;
    bool do_eq = true;
    bool do_motion = false;
    bool do_memes = false;
    std::optional<MotionOptions> motion_options;
    std::optional<MemeOptions> meme_options;
    ProgressCallback progress_cb;
    // Set from any thread (a button, a signal handler) to stop the run: child
    // processes are stopped, temporary files and the working folder removed,
    // nothing is written to output_path, and the run ends with Cancelled.
    std::shared_ptr<CancelToken> cancel;
    // A transcript handed in (for example one corrected by hand and read from a
    // subtitle file): the motion and memes stages use it instead of
    // transcribing. Its times are on the input video's timeline; when silences
    // are cut they are carried through the kept ranges.
    std::optional<Transcript> transcript;
    // The file that transcript was read from, if any: never written by a run.
    std::filesystem::path transcript_path;
    // The encoding that file was read in when the person named one (any name
    // iconv knows); empty: UTF-8, or Windows-1252 when the file is not UTF-8.
    std::string transcript_encoding;
    // Called once the captions' cues are known (transcribed, or the transcript
    // handed in), before the captions are planned, with the cues and the sound
    // they were heard in (both on the cut's timeline). What it returns is what
    // the captions and the subtitle files show. It runs on the run's thread and
    // may wait for a person; throwing Cancelled stops the run as a cancel does.
    std::function<Transcript(Transcript, const std::filesystem::path& speech)> review_transcript;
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
    // The output holds the input's streams as they were: nothing was encoded.
    bool copied = false;

    bool empty() const { return !silence && !eq && !motion && !memes; }
};

}  // namespace movelira
