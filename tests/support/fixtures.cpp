/*
 * Makes the media, folders and environment that tests run against, and reads back what a run left
 * behind. The media makers assemble an argument list for ffmpeg or espeak-ng and hand it to
 * run_process, while the measuring helpers pick their numbers out of the text ffmpeg prints.
 * During static initialisation an object at the end of the code points TMPDIR at a new folder, so
 * later lookups of the temp folder, by TempDir and movelira_temp_files among others, land there.
 * The makers report a failed tool as a gtest failure and return normally, so a caller that must
 * stop has to check for it.
 */
#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "media/ffmpeg.hpp"
#include "media/process.hpp"

namespace movelira::test {
namespace fs = std::filesystem;

TempDir::TempDir(const std::string& hint) {
    std::random_device rd;
    for (;;) {
        path_ = fs::temp_directory_path() / ("mvtest_" + hint + "_" + std::to_string(rd()));
        // create_directory returns false when the folder already exists, and the loop then draws
        // another number. Other errors throw, so they do not keep the loop running.
        if (fs::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form is used because a destructor must not throw; what cannot be deleted is
    // left.
    fs::remove_all(path_, ec);
}

// Only the pointer to the name is kept, so the string has to outlive this object, as a literal
// does.
EnvVar::EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // text getenv points to.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

EnvVar::~EnvVar() {
    // A variable that was set but empty is put back as empty, and only one that did not exist is
    // removed.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    // With nothing to copy this sets the fail bit of `s`, which does no harm: str() returns the
    // empty content whatever the stream's state.
    s << in.rdbuf();
    return s.str();
}

std::map<std::string, std::string> tree_contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        // The link test has to come first: is_directory and is_regular_file look through a link at
        // its target, so a linked folder would be listed as a plain one.
        if (e.is_symlink()) out[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) out[name] = "<folder>";
        else if (e.is_regular_file()) out[name] = read_file(e.path());
        else out[name] = "<other>";
    }
    return out;
}

void ffmpeg(const std::vector<std::string>& args) {
    // -y lets ffmpeg overwrite an existing output instead of asking, which a test run could not
    // answer.
    std::vector<std::string> argv = {FFMPEG(), "-y", "-hide_banner", "-loglevel", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_process(argv);
    // ASSERT_EQ returns from this helper only; the calling test goes on with the failure recorded.
    ASSERT_EQ(r.status, 0) << r.err;
}

void make_video(const fs::path& out, double seconds, int width, int height, bool with_audio, int fps) {
    const std::string d = std::to_string(seconds);
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                         ":rate=" + std::to_string(fps) + ":duration=" + d};
    if (with_audio) {
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=" + d});
    }
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    // The sine source is mono, so -ac 2 is what makes the sound stereo.
    if (with_audio) args.insert(args.end(), {"-c:a", "aac", "-ac", "2"});
    args.push_back(out.string());
    ffmpeg(args);
}

// Every piece becomes one audio input, and the picture is added as the last input. Pieces of 1 s
// at 440 Hz and 0.5 s of silence give the graph "[0:a][1:a]concat=n=2:v=0:a=1,...", with a picture
// of 1.5 s as input 2.
void make_video_with_pieces(const fs::path& out, const std::vector<AudioPiece>& pieces, int width, int height,
                            int fps) {
    double total = 0;
    std::ostringstream graph;
    std::vector<std::string> args;
    int i = 0;
    for (const auto& p : pieces) {
        total += p.seconds;
        if (p.tone_hz > 0) {
            args.insert(args.end(), {"-f", "lavfi", "-i",
                                     "sine=frequency=" + std::to_string(p.tone_hz) +
                                         ":sample_rate=44100:duration=" + std::to_string(p.seconds)});
        } else {
            // The silence source has no end of its own, so -t limits it; it must stand before -i
            // to apply to this input.
            args.insert(args.end(), {"-f", "lavfi", "-t", std::to_string(p.seconds), "-i",
                                     "anullsrc=channel_layout=mono:sample_rate=44100"});
        }
        graph << "[" << i << ":a]";
        ++i;
    }
    graph << "concat=n=" << pieces.size() << ":v=0:a=1,aformat=channel_layouts=stereo[a]";
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                 ":rate=" + std::to_string(fps) + ":duration=" + std::to_string(total)});
    // After the loop `i` equals the number of pieces, which is the index of the picture input just
    // added.
    args.insert(args.end(), {"-filter_complex", graph.str(), "-map", std::to_string(i) + ":v", "-map", "[a]",
                             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                             out.string()});
    ffmpeg(args);
}

void make_speech_wav(const fs::path& out, const std::string& text) {
    const auto r = run_process({"espeak-ng", "-v", "pt-br", "-w", out.string(), text});
    ASSERT_EQ(r.status, 0) << r.err;
}

double media_duration(const fs::path& file, const std::string& stream) {
    // Decode (null muxer) and read the last "time=" of the progress line.
    std::vector<std::string> argv = {FFMPEG(), "-hide_banner", "-nostats", "-i", file.string()};
    if (!stream.empty()) argv.insert(argv.end(), {"-map", "0:" + stream});
    // The progress report goes to standard output as key=value lines, which is why the result is
    // read from r.out. The null muxer decodes everything and writes no media file.
    argv.insert(argv.end(), {"-progress", "pipe:1", "-f", "null", "-"});
    const auto r = run_process(argv);
    static const std::regex re(R"(out_time_us=(\d+))");
    double seconds = -1;
    // The report is repeated while ffmpeg runs, and each match replaces the one before, so the
    // last one stays: out_time_us=2500000 gives 2.5. With no match the result is -1.
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), re); it != std::sregex_iterator(); ++it)
        seconds = std::stod((*it)[1].str()) / 1e6;
    return seconds;
}

std::string media_streams(const fs::path& file) {
    // With no output file given, ffmpeg lists the streams on standard error and exits with an
    // error status, so the status is not checked here.
    const auto r = run_process({FFMPEG(), "-hide_banner", "-i", file.string()});
    std::string lines;
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);)
        if (line.find("Stream #") != std::string::npos) lines += line + "\n";
    return lines;
}

MeasuredLoudness measure_loudness(const fs::path& file) {
    const auto r = run_process({FFMPEG(), "-hide_banner", "-nostats", "-i", file.string(), "-map", "0:a:0", "-af",
                                "ebur128=peak=true", "-f", "null", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The summary at the end: "I:  -14.0 LUFS" ... "Peak:  -1.2 dBFS".
    MeasuredLoudness m;
    // The filter also logs running values while it measures, so the search goes from the end to
    // reach the final summary.
    const size_t summary = r.err.rfind("Summary:");
    EXPECT_NE(summary, std::string::npos) << r.err;
    if (summary == std::string::npos) return m;
    std::istringstream in(r.err.substr(summary));
    for (std::string word; in >> word;) {
        if (word == "I:") in >> m.integrated_lufs;
        if (word == "Peak:") in >> m.true_peak_dbtp;
    }
    return m;
}

std::vector<fs::path> movelira_temp_files() {
    std::vector<fs::path> found;
    // Only the top level of the temp folder is looked at. rfind with position 0 can match only at
    // the start of a name, which makes it a prefix test.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().rfind("movelira_", 0) == 0) found.push_back(e.path());
    return found;
}

std::vector<float> read_f32(const fs::path& file) {
    const std::string bytes = read_file(file);
    // The division drops trailing bytes that do not fill a whole float. The values are copied in
    // the machine's own byte order.
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

fs::path data_dir() { return MOVELIRA_DATA_DIR; }

fs::path source_dir() { return MOVELIRA_SOURCE_DIR; }

PipelineRequest stage_request(const fs::path& in, const fs::path& out) {
    PipelineRequest r;
    r.video_path = in;
    r.output_path = out;
    // These two stages are switched off by hand; the other fields keep the defaults of
    // PipelineRequest.
    r.do_silence = false;
    r.do_eq = false;
    return r;
}

namespace {

// Every test process gets a temp folder of its own (TMPDIR), so checks that no
// temporary file is left behind never see another process's files.
struct PrivateTempFolder {
    fs::path path;
    PrivateTempFolder() {
        std::random_device rd;
        // The system's temp folder is read before TMPDIR is changed, since afterwards the same
        // call would return the private folder.
        const fs::path base = fs::temp_directory_path();
        for (;;) {
            path = base / ("mvtmp_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
            std::error_code ec;
            if (fs::create_directory(path, ec)) break;
        }
        ::setenv("TMPDIR", path.c_str(), 1);
        // Caches a test run leaves (the meme scan's verdicts) stay in that folder too.
        ::setenv("XDG_CACHE_HOME", (path / "cache").c_str(), 1);
    }
    ~PrivateTempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};
// At namespace scope the folder is set up before the tests run, and its destructor removes it when
// the process exits normally.
const PrivateTempFolder private_temp_folder;

}  // namespace

void write_wav(const std::filesystem::path& path, const AudioClip& clip) {
    // One slice past the end: the writer clamps it to the last frame.
    write_wav_slices(path, clip, {{0, clip.length_ms() + 1}});
}

}  // namespace movelira::test
