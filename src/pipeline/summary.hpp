// The texts a run shows a person: durations, stage labels, progress and time
// lines, and the summary of the results. Shared by the window and the CLI.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/request.hpp"

namespace movelira {

// "2m 05s": whole minutes, then the leftover whole seconds as two digits.
std::string fmt_time(double seconds);

// The video path with its last extension replaced by "_processado.mp4".
std::filesystem::path suggest_output(const std::filesystem::path& video_path);

// One labelled stretch of a run's progress bar: [start, end) of the overall fraction.
struct RunStep {
    std::string label;
    double start = 0.0;
    double end = 1.0;
    bool operator==(const RunStep&) const = default;
};

// The steps of a run in order, each with its share of the bar: the enabled
// stages ("Silêncio", "EQ", "Motion", "Memes"), then the writing of the video
// ("Gravação"). The shares follow how long each step takes on a typical talk
// (a transcription and an encode of the picture are the long ones); the run
// reports through them. Empty when no stage is on.
std::vector<RunStep> active_steps(const PipelineRequest& request);

// Index of the step an overall fraction p falls in.
size_t stage_index(double p, const std::vector<RunStep>& steps);

// "EQ… 42%".
std::string progress_status(double p, const std::vector<RunStep>& steps);

// "⏱ 0m05s  |  restam ~0m10s" with the remaining time given (an
// EtaEstimator's), or "⏱ 0m05s  |  calculando…" when there is none yet.
std::string eta_text(double elapsed_s, std::optional<double> remaining_s);

// "  🎞 Vídeo H.264 CRF 18 (preset fast)  ·  áudio AAC 128 kbit/s": the settings
// of the streams the run encodes (the picture: silence removal, captions and
// overlays; the sound: silence removal, audio enhancement and a title card);
// empty when neither is encoded.
std::string encoder_line(const PipelineRequest& request);

// First line "✅  Concluído!  →  NAME", then one line per stage that ran.
std::vector<std::string> summary_lines(const PipelineResults& results, const std::filesystem::path& output_path);

// The same for the run of `request`: with a transcript handed in, the captions'
// line says it was read from that file instead of transcribed; a run that only
// wrote the timeline has the one line "✅  Timeline salva  →  NAME.fcpxml".
std::vector<std::string> summary_lines(const PipelineResults& results, const PipelineRequest& request);

// The file a run made for the person: the output, or the timeline when that
// is all the run wrote.
std::filesystem::path made_file(const PipelineResults& results, const PipelineRequest& request);

// The subtitle files a run wrote beside the output (SubRip first), for the
// lines that name them.
std::vector<std::filesystem::path> subtitle_files(const PipelineResults& results);

// The completion dialog's text: the stage lines (the first line when there
// are none), a blank line, "Arquivo:" and the path.
std::string completion_text(const std::vector<std::string>& lines, const std::filesystem::path& output_path);

}  // namespace movelira
