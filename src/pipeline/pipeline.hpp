// run_pipeline: the single entry point of all processing. It reads the
// input once, asks each stage for its decision (the cut, the processed sound,
// the captions and card, the overlays) and hands them all to one render; it
// draws and encodes nothing itself.
#pragma once
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/request.hpp"
#include "render/render.hpp"

namespace movelira {

// The steps a run calls. Each stage decides and hands its decision on (the
// kept ranges and the cut sound, the processed sound, the caption filters and
// card, the overlays); the render then encodes the picture and the sound once.
// The defaults are the real steps; tests hand in fakes to pin down the
// pipeline's own behaviour.
struct PipelineStages {
    // Reads what the run needs to know of its input (see probe) before any
    // work, so a file that is no media fails at once; the stages then read the
    // same answer without asking the tools again.
    std::function<void(const std::filesystem::path& video)> inspect;
    // The input's sound as a 16-bit WAV file.
    std::function<void(const std::filesystem::path& video, const std::filesystem::path& wav, const ProgressCallback&)>
        extract;
    // See plan_silence_removal.
    std::function<SilenceResult(const std::filesystem::path& video, const std::filesystem::path& wav,
                                const std::filesystem::path& cut_wav, const SilenceSettings&, const ProgressCallback&)>
        silence;
    // See plan_audio_equalization.
    std::function<EqResult(const std::filesystem::path& wav, const std::filesystem::path& processed_wav,
                           const EqSettings&, const ProgressCallback&)>
        eq;
    // See plan_motion_graphics.
    std::function<MotionResult(const std::filesystem::path& video, const std::filesystem::path& speech,
                               const std::filesystem::path& subtitle_base, const MotionOptions&,
                               const ProgressCallback&, const Transcriber&, CaptionPlan&)>
        motion;
    // The memes stage's own transcription when no captions are made (see transcribe_with).
    Transcriber transcribe;
    // See plan_meme_overlay.
    std::function<MemeResult(const std::filesystem::path& video, const Transcript&, const std::optional<std::string>&,
                             bool, bool, double, const ProgressCallback&, OverlayPlan&)>
        memes;
    std::function<RenderResult(const RenderPlan&, const std::filesystem::path& output, const ProgressCallback&)> render;
    // Loads the Whisper models a run needs before its first stage (so a missing
    // or damaged model fails before any work) and keeps them for the run.
    std::function<std::shared_ptr<void>(const std::vector<std::string>&)> preload_models;

    static PipelineStages real();
};

// A run that a request does not allow, found before any work: a setting out of
// range, an output that is the input, an extension we cannot write. The text
// is Portuguese and says what to change.
class RequestError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A step of the run whose tool failed: the text names the step, the user's file
// and the tool's own reason, in Portuguese; the full command and error output
// are kept for a closer look.
class StageFailure : public std::runtime_error {
public:
    StageFailure(std::string step, std::filesystem::path file, std::string reason, int status,
                 std::vector<std::string> command, std::string stderr_text);

    std::string step;                  // "Corte de silêncios", "Transcrição", ...
    std::filesystem::path file;        // the user's input video
    std::string reason;                // the tool's own words (the last meaningful lines it wrote)
    int status = 0;                    // the tool's exit status
    std::vector<std::string> command;  // the argument list as it was run
    std::string stderr_text;           // everything the tool wrote to its error output
    // The filter graph the command read from a temporary file (gone once the
    // run has ended); empty when it read none.
    std::string graph_text;
};

// The video was saved, but a file that goes beside it (subtitles, timeline)
// could not be written; what() says both, in Portuguese.
class SideFileError : public std::runtime_error {
public:
    SideFileError(const std::filesystem::path& video, const std::string& why);
    std::filesystem::path video;
};

// The folder the output goes to ("." for a bare file name).
std::filesystem::path output_folder(const std::filesystem::path& output_path);

// The Whisper models (names or files) a run will load: the motion stage's,
// and the memes stage's when it transcribes by itself. None with a transcript.
std::vector<std::string> models_needed(const PipelineRequest& request);

// Every check made before any work: the settings (within their ranges, one of
// their choices) and the environment's (check_environment), the input (a
// regular file that exists), the output (a container we write, .mp4 .mov or
// .mkv, and neither the input nor the transcript file, under any spelling or
// link), and every path the run writes that cannot take another name (the
// video, the timeline and its parts): a folder, a pipe or a device there is
// refused. Throws RequestError.
void check_request(const PipelineRequest& request);

// The input as FFmpeg reads it: refused (RequestError) when it is not a
// readable video, and when the stages asked for need a sound track it lacks.
// Runs the tool once, stopped by the request's cancel flag (or the current
// run's); the command line and the window call it before a run.
void check_input_media(const PipelineRequest& request);

// Where the output's subtitle file goes: beside it with `extension` (".srt",
// ".vtt" or ".ass"); when that is the transcript the user handed in, or holds
// a folder, a pipe or a device, the first free "NAME_1.srt", "NAME_2.srt", ...
std::filesystem::path subtitle_target(const PipelineRequest& request, const char* extension = ".srt");

// Runs the enabled stages in order (silence, eq, motion, memes) through a
// working folder of the run's own (a fresh ".movelira-XXXXXX" beside the
// output), moves the last stage file to output_path and returns the stages'
// records. The request is checked first (check_request) and the models are
// loaded before the first stage. A second run naming the same output while one
// runs is refused (OutputBusyError, naming the process); a file at the claim's
// name that this program did not write is left alone and the run refused
// (RequestError). Any failure of the work ends the run: nothing is written to
// output_path, the working folder is removed, and the error reaches the caller
// (a failing tool as StageFailure, DiskFullError when a volume filled up). The
// finished video is put in place before the files beside it: when one of those
// cannot be written the video stays and SideFileError says so.
PipelineResults run_pipeline(const PipelineRequest& request, const PipelineStages& stages = PipelineStages::real());

}  // namespace movelira
