// Media fixtures made at test time with the real ffmpeg and espeak-ng.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "media/wav_clip.hpp"
#include "pipeline/request.hpp"

namespace movelira::test {

// A request of the real pipeline from `in` to `out` with every stage off: a
// test switches on the stage it runs, so that stage's output comes through a
// real run and its one render.
PipelineRequest stage_request(const std::filesystem::path& in, const std::filesystem::path& out);

// A fresh folder under the system temp folder, removed with everything in it
// when the holder goes out of scope.
class TempDir {
public:
    explicit TempDir(const std::string& name_hint = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) an environment variable for the lifetime of
// the holder, then puts back what was there.
class EnvVar {
public:
    EnvVar(const char* name, const std::optional<std::string>& value);
    ~EnvVar();
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The whole content of a file as bytes (empty when it cannot be read).
std::string read_file(const std::filesystem::path& file);

// Everything below a folder, by path relative to it: a file's bytes, "<folder>",
// "-> TARGET" for a link (never followed), "<other>" for a pipe or a device.
std::map<std::string, std::string> tree_contents(const std::filesystem::path& dir);

// A file of little-endian float32 values (the engine fixtures' arrays).
std::vector<float> read_f32(const std::filesystem::path& file);

// Runs ffmpeg with the given arguments (after "-y -hide_banner -loglevel error");
// fails the current test on a non-zero status.
void ffmpeg(const std::vector<std::string>& args);

// A video of `seconds` with a test pattern and a sine tone (or no audio).
void make_video(const std::filesystem::path& out, double seconds, int width = 160, int height = 120,
                bool with_audio = true, int fps = 25);

// Piecewise audio: each piece is (seconds, tone_hz); tone 0 means silence.
struct AudioPiece {
    double seconds;
    double tone_hz;
};
// A video whose sound is the given tone/silence pieces, picture a test pattern.
void make_video_with_pieces(const std::filesystem::path& out, const std::vector<AudioPiece>& pieces,
                            int width = 160, int height = 120, int fps = 25);

// Spoken words by espeak-ng (16-bit WAV).
void make_speech_wav(const std::filesystem::path& out, const std::string& text);

// Duration in seconds of a file's container, or of one stream ("v:0", "a:0").
double media_duration(const std::filesystem::path& file, const std::string& stream = "");

// The ffmpeg stream description lines ("Stream #0:0 ... Video: h264 ...").
std::string media_streams(const std::filesystem::path& file);

// Loudness of a file's audio as FFmpeg's ebur128 filter measures it.
struct MeasuredLoudness {
    double integrated_lufs = 0.0;
    double true_peak_dbtp = 0.0;
};
MeasuredLoudness measure_loudness(const std::filesystem::path& file);

// Files in the temp folder whose names start with "movelira_".
std::vector<std::filesystem::path> movelira_temp_files();

// The fixtures kept in the project (tests/data): the Whisper reference with its
// real human speech recording (16 kHz mono s16le), and the word-timing fixture.
std::filesystem::path data_dir();

// The project's own folder.
std::filesystem::path source_dir();

// Writes the whole clip as a 16-bit WAV file.
void write_wav(const std::filesystem::path& path, const AudioClip& clip);

}  // namespace movelira::test
