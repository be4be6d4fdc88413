// The FFmpeg runner: where the tool is, what it can do, how one command of it
// runs (progress, failures, cancel), and the one fixed command every run
// starts with, the extraction of its sound.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/process.hpp"
#include "media/progress.hpp"
#include "media/tool_failure.hpp"

namespace movelira {

// Full path of the ffmpeg executable, found once on first use: the setting
// MOVELIRA_FFMPEG (environment), then an "ffmpeg" beside this program, then PATH.
// When none is found the bare name "ffmpeg" is returned, so a run raises the
// operating system's error for a missing program.
const std::string& FFMPEG();

// The ffprobe that comes with that ffmpeg: MOVELIRA_FFPROBE (environment), or
// the ffmpeg path with "ffprobe" in place of "ffmpeg" in its file name.
const std::string& FFPROBE();

// The command with every input file of an ffmpeg or ffprobe run named so that
// it can only be read as a local file (see plain_file_argument): each argument
// after "-i" (except a "-f lavfi" source or "-" for standard input), and an
// ffprobe's last argument when it names an existing entry and no "-i" is given.
// Any other command comes back unchanged. Every tool run goes through this, so
// "file:x.mp4", "concat:a|b" or "-x.mp4" are only names, whoever built the command.
std::vector<std::string> local_file_arguments(std::vector<std::string> command);

// Major version of that ffmpeg (asked once with "-version", within
// kQuickToolLimit); 0 when unknown. A run cancelled while it asks gets
// Cancelled, and the next caller asks again.
int ffmpeg_major_version();

// How long one tool run of a step may take before it is taken for hung and
// stopped: ten minutes, plus four times the length of the media it works on
// when that is known, else six hours.
std::chrono::milliseconds tool_time_limit(std::optional<double> media_seconds);

// The option pair that makes ffmpeg read a filter graph from a file:
// {"-/filter_complex", file} on FFmpeg 7 and later, {"-filter_complex_script",
// file} on older builds, which lack the file-valued option form.
std::vector<std::string> filter_graph_file_args(const std::filesystem::path& file);

// One tool run as a step of the work: what it does, for failures, and how far
// it has come, for the progress bar.
struct ToolStep {
    std::string name;                  // Portuguese, lower case: "extração do áudio"
    ProgressCallback progress;         // the step's own fraction 0..1, reported as it goes
    std::optional<double> duration_s;  // expected output duration; default: the first input's
    // The longest the tool may run. Zero: tool_time_limit of duration_s (else
    // of the run's media); negative: no limit (a run watched otherwise).
    std::chrono::milliseconds time_limit{0};
    // Every line of ffmpeg's machine-readable progress as it comes (with a
    // progress callback only), and the tool's process id once it runs.
    LineCallback on_progress_line{};
    std::function<void(int pid)> on_start{};
};

// Runs one command (argv[0] is the program). Returns the captured output when
// the exit status is 0; raises ToolFailure otherwise (naming the step and the
// run's file when the step has a name), also when the tool ran past its time
// limit (stopped, status 124, the reason naming the tool and the limit) and
// when an ffmpeg that says it succeeded wrote no output file at all;
// Cancelled when the run is cancelled, and the system's error when the
// program cannot start.
// An ffmpeg command with a progress callback runs with "-progress pipe:1
// -nostats" after the program: the output time it reports, over the expected
// duration, is the step's fraction, never going backwards.
ProcessOutput _run(const std::vector<std::string>& command, const ToolStep& step = {});

// The same, handing standard output to `on_out` as it arrives instead of keeping it
// (within the default time limit of the run's media).
ProcessOutput _run_streaming(const std::vector<std::string>& command, const OutputSink& on_out);

// The first "Duration: HH:MM:SS.ss" in what ffmpeg prints about its inputs
// (that of input #0), in seconds; nullopt when there is none or it is "N/A".
std::optional<double> first_input_duration(std::string_view ffmpeg_info);

// Reads ffmpeg's machine-readable progress ("key=value" lines on standard
// output) and its error output (for the first input's "Duration:") and reports
// the output time reached over the expected duration.
class FfmpegProgress {
public:
    FfmpegProgress(ProgressCallback cb, std::optional<double> duration_s);
    void stdout_line(const std::string& line);
    void stderr_line(const std::string& line);

private:
    void advance(double fraction);
    ProgressCallback cb_;
    std::optional<double> duration_s_;
    double out_time_s_ = -1.0;
    double last_ = -1.0;
};

// The path in a form ffmpeg can open whatever characters it holds. On Windows the
// 8.3 short form when it is pure ASCII; elsewhere the path unchanged. Never fails.
std::string _short_path(const std::filesystem::path& path);

// Writes the default audio stream of video_path as 16-bit PCM WAV, 44100 Hz stereo.
// Reports through `progress` while it runs.
void extract_audio(const std::filesystem::path& video_path, const std::filesystem::path& audio_path,
                   const ProgressCallback& progress = {});

}  // namespace movelira
