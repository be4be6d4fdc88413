// The command line while it works: live progress as JSON, Ctrl+C / SIGTERM at
// several moments, and the encoder options, all through the real program with
// a logging ffmpeg wrapper (MOVELIRA_FFMPEG) that can play an input at its
// natural speed ("-re"), so that a chosen pass lasts long enough to be caught.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "library/test_server.hpp"
#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "pipeline/summary.hpp"
#include "support/fixtures.hpp"

extern char** environ;

namespace movelira {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A movelira-cli started in the background, its standard error going to a file.
class Background {
public:
    Background(const std::vector<std::string>& args, const std::vector<std::string>& env_extra,
               const fs::path& err_file)
        : err_file_(err_file) {
        // Ours, with the extra entries in place of same-named ones.
        std::vector<std::string> env = env_extra;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e), name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(env_extra.begin(), env_extra.end(), [&](const std::string& x) { return x.starts_with(name); }))
                env.push_back(entry);
        }
        std::vector<std::string> argv = {MOVELIRA_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs, cenv;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargs.data(), cenv.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
    }
    ~Background() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void signal(int sig) {
        ::kill(pid_, sig);
        signalled_at_ = Clock::now();
    }
    // Waits for the exit; returns the status, or -1 after `limit`.
    int wait(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            int ws = 0;
            if (waitpid(pid_, &ws, WNOHANG) == pid_) {
                exited_at_ = Clock::now();
                status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    double seconds_from_signal_to_exit() const {
        return std::chrono::duration<double>(exited_at_ - signalled_at_).count();
    }
    std::string err() const { return test::read_file(err_file_); }

private:
    fs::path err_file_;
    pid_t pid_ = -1;
    int status_ = -1;
    Clock::time_point signalled_at_, exited_at_;
};

// A moment after `cli` reached the point a case waits for, `sig` is sent: the
// command must end with 130 within two seconds of it.
void stop_and_expect_130_within_two_seconds(Background& cli, int sig = SIGINT) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cli.signal(sig);
    ASSERT_EQ(cli.wait(std::chrono::seconds(10)), 130) << cli.err();
    EXPECT_LT(cli.seconds_from_signal_to_exit(), 2.0);
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// True while the process exists and is no zombie.
bool alive(int pid) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class CliWhileWorking : public ::testing::Test {
protected:
    void SetUp() override {
        // The wrapper logs "PID ARGS" and execs the real ffmpeg (so the PID is
        // ffmpeg's), reading inputs in real time when the arguments hold $MV_SLOW.
        std::ofstream w(wrapper, std::ios::trunc);
        w << "#!/bin/sh\n"
          << "echo \"$$ $*\" >> '" << log.string() << "'\n"
          << "if [ -n \"$MV_SLOW\" ]; then\n"
          << "  case \"$*\" in *\"$MV_SLOW\"*) exec '" << FFMPEG() << "' -re \"$@\";; esac\n"
          << "fi\n"
          << "exec '" << FFMPEG() << "' \"$@\"\n";
        w.close();
        fs::permissions(wrapper, fs::perms::owner_all);
    }

    std::vector<std::string> env(const std::string& slow) const {
        return {"MOVELIRA_FFMPEG=" + wrapper.string(), "MOVELIRA_FFPROBE=" + FFPROBE(), "MV_SLOW=" + slow,
                "MOVELIRA_MODELS_DIR=" + (dir / "models").string()};
    }
    std::vector<std::string> logged() const {
        std::vector<std::string> lines;
        std::istringstream in(test::read_file(log));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    bool logged_with(const std::string& piece) const {
        for (const auto& l : logged())
            if (l.find(piece) != std::string::npos) return true;
        return false;
    }
    std::vector<int> logged_pids() const {
        std::vector<int> pids;
        for (const auto& l : logged()) pids.push_back(std::stoi(l.substr(0, l.find(' '))));
        return pids;
    }
    static std::vector<nlohmann::json> progress_objects(const std::string& err) {
        std::vector<nlohmann::json> out;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);)
            if (l.starts_with("{\"stage\"")) out.push_back(nlohmann::json::parse(l));
        return out;
    }

    test::TempDir dir{"cli_work"};
    fs::path wrapper = dir / "ffmpeg-wrapper.sh";
    fs::path log = dir / "ffmpeg.log";
};

TEST_F(CliWhileWorking, ProgressArrivesDuringTheEncodeAndNeverGoesBack) {
    const auto video = dir / "aula.mp4";
    test::make_video_with_pieces(video, {{0.5, 0}, {2.0, 440}, {2.5, 0}, {2.0, 550}});
    const auto out = dir / "saida.mp4";
    Background cli({video.string(), "-o", out.string(), "--no-eq", "--progress", "json"}, env("libx264"),
                   dir / "err.txt");
    ASSERT_EQ(cli.wait(std::chrono::seconds(120)), 0) << cli.err();
    ASSERT_TRUE(fs::exists(out));

    const auto updates = progress_objects(cli.err());
    ASSERT_FALSE(updates.empty()) << cli.err();
    double last = 0.0, last_elapsed = 0.0;
    std::vector<double> inside_encode;  // silence alone: the cut's plan, then the render's encode
    double longest_wait_in_encode = 0.0;
    std::vector<std::string> stages;
    for (const auto& u : updates) {
        ASSERT_TRUE(u.contains("stage") && u.contains("fraction") && u.contains("elapsed") && u.contains("eta")) << u;
        if (stages.empty() || stages.back() != u["stage"]) stages.push_back(u["stage"]);
        const double f = u["fraction"], elapsed = u["elapsed"];
        EXPECT_GE(f, last) << "progress went backwards: " << u;
        EXPECT_GE(elapsed, last_elapsed);
        EXPECT_TRUE(u["eta"].is_null() || u["eta"].get<double>() >= 0.0) << u;
        if (u["stage"] == "Gravação" && f < 1.0) {
            inside_encode.push_back(f);
            // The sound is encoded first (a tenth of the stage); the picture's
            // encoder then says nothing until its look-ahead is full. From its
            // first report on, reports come steadily.
            if (last > 0.15) longest_wait_in_encode = std::max(longest_wait_in_encode, elapsed - last_elapsed);
        }
        last = f;
        last_elapsed = elapsed;
    }
    EXPECT_DOUBLE_EQ(last, 1.0);
    EXPECT_EQ(stages, (std::vector<std::string>{"Silêncio", "Gravação"}));
    // About 4 s of encoding at the input's own speed, a report every half second.
    EXPECT_GE(inside_encode.size(), 4u) << cli.err();
    EXPECT_LT(longest_wait_in_encode, 1.5) << cli.err();
}

TEST_F(CliWhileWorking, CtrlCOrSigtermStopsTheRunCleanlyAtEveryMoment) {
    const auto plain = dir / "plain.mp4";
    test::make_video_with_pieces(plain, {{1.0, 0}, {8.0, 440}, {2.0, 0}, {9.0, 550}});
    // Real speech under the picture (38 s: two windows of the speech engine, so a
    // stop after the first window's report lands in the second), and the
    // fixture model standing in for "base".
    const auto spoken = dir / "spoken.mp4";
    test::ffmpeg({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                  (test::data_dir() / "whisper-reference" / "speech.s16le").string(), "-f", "lavfi", "-i",
                  "testsrc=size=160x120:rate=25:duration=38", "-map", "1:v", "-map", "0:a", "-c:v", "libx264",
                  "-preset", "ultrafast", "-c:a", "aac", "-ac", "2", "-shortest", spoken.string()});
    fs::create_directories(dir / "models");
    fs::copy_file(test::data_dir() / "whisper-reference" / "ggml-random-small.bin", dir / "models" / "ggml-base.bin");

    struct Case {
        const char* moment;
        fs::path input;
        std::vector<std::string> flags;
        std::string slow;         // the pass played in real time
        std::string logged;       // stop once the wrapper has logged a command holding this...
        double past_fraction;     // ... or once the progress has passed this
        int sig;
    };
    // The transcription: past the model load, the decoding (0.25 of the
    // transcription, which fills 80% of the captions stage's share) and the first window.
    PipelineRequest motion_only;
    motion_only.do_silence = motion_only.do_eq = false;
    motion_only.do_motion = true;
    const double in_transcription = active_steps(motion_only).at(0).end * 0.8 * 0.26;
    const std::vector<Case> cases = {
        {"audio extraction", plain, {"--no-eq"}, "pcm_s16le", "pcm_s16le", 0.0, SIGINT},
        {"encode", plain, {"--no-eq"}, "libx264", "libx264", 0.0, SIGINT},
        {"transcription", spoken, {"--no-silence", "--no-eq", "--motion"}, "", "", in_transcription, SIGINT},
        {"encode, SIGTERM", plain, {"--no-eq"}, "libx264", "libx264", 0.0, SIGTERM},
    };
    auto reached = [this](const Case& c, const std::string& err) {
        if (!c.logged.empty()) return logged_with(c.logged);
        for (const auto& u : progress_objects(err))
            if (u["fraction"].get<double>() > c.past_fraction) return true;
        return false;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        fs::remove(log);
        const auto out = dir / "saida.mp4";
        const auto input_bytes = test::read_file(c.input);
        std::vector<std::string> args = {c.input.string(), "-o", out.string(), "--progress", "json"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Background cli(args, env(c.slow), dir / "err.txt");
        ASSERT_TRUE(wait_for([&] { return reached(c, cli.err()); }, std::chrono::seconds(60))) << cli.err();
        ASSERT_NO_FATAL_FAILURE(stop_and_expect_130_within_two_seconds(cli, c.sig));
        EXPECT_NE(cli.err().find("Processamento cancelado."), std::string::npos) << cli.err();
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(dir / "saida.srt"));
        EXPECT_FALSE(fs::exists(dir / "_pipeline_tmp"));
        EXPECT_TRUE(test::movelira_temp_files().empty());
        EXPECT_EQ(test::read_file(c.input), input_bytes) << "the input is untouched";
        for (int pid : logged_pids()) EXPECT_FALSE(alive(pid)) << "ffmpeg " << pid << " still running";
        if (c.past_fraction > 0.0) {
            EXPECT_FALSE(logged_with("libx264")) << "stopped before the encode";
        }
    }
}

// A tool that hangs, at each kind of call a command makes (the probe of the
// input, the version question, the sound's extraction and its measurement,
// the transcription's decoding, the meme check, the dry run's cut preview, the
// render, a silent downloader, a model download): Ctrl+C ends the command
// within two seconds with 130, the tool gone and nothing left.
TEST_F(CliWhileWorking, CtrlCEndsAHungToolOfAnyStepWithinTwoSeconds) {
    const auto plain = dir / "plain.mp4";
    test::make_video_with_pieces(plain, {{0.5, 0}, {1.5, 440}, {1.0, 0}, {1.5, 550}});
    // Hangs where the command holds $MV_HANG; the ffprobe stand-in where $MV_HANG_PROBE is set.
    const fs::path hanging = dir / "ffmpeg-hang.sh", probe = dir / "ffprobe-hang.sh", bin = dir / "bin";
    {
        std::ofstream w(hanging);
        w << "#!/bin/sh\necho \"$$ $*\" >> '" << log.string() << "'\n"
          << "if [ -n \"$MV_HANG\" ]; then case \"$*\" in *\"$MV_HANG\"*) exec sleep 300;; esac; fi\n"
          << "exec '" << FFMPEG() << "' \"$@\"\n";
        std::ofstream p(probe);
        p << "#!/bin/sh\necho \"$$ probe $*\" >> '" << log.string() << "'\n"
          << "if [ -n \"$MV_HANG_PROBE\" ]; then exec sleep 300; fi\nexec '" << FFPROBE() << "' \"$@\"\n";
        fs::create_directories(bin);
        std::ofstream y(bin / "yt-dlp");
        y << "#!/bin/sh\necho \"$$ yt-dlp $*\" >> '" << log.string() << "'\nexec sleep 300\n";
    }
    for (const auto& f : {hanging, probe, bin / "yt-dlp"}) fs::permissions(f, fs::perms::owner_all);
    fs::create_directories(dir / "models");
    fs::copy_file(test::data_dir() / "whisper-reference" / "ggml-random-small.bin", dir / "models" / "ggml-base.bin");
    fs::create_directories(dir / "memes");
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", (dir / "memes" / "gato.png").string()});
    const fs::path transcript = dir / "falas.srt";
    std::ofstream(transcript) << "1\n00:00:00,500 --> 00:00:02,000\nque engraçado haha\n\n";
    const fs::path out = dir / "out" / "saida.mp4";
    fs::create_directories(out.parent_path());
    const std::string video = plain.string(), o = out.string();

    struct Case {
        const char* step;
        std::vector<std::string> args;
        std::string hang;  // the piece of the command that hangs; "probe" for ffprobe
    };
    const std::vector<Case> cases = {
        {"probe of the input", {video, "-o", o}, "probe"},
        {"extraction", {video, "-o", o}, "pcm_s16le"},
        {"version question", {video, "-o", o}, "-version"},
        {"render", {video, "-o", o}, "libx264"},
        {"measurement of the encoded sound", {video, "-o", o}, "pcm_f32le"},
        {"transcription's decoding", {video, "-o", o, "--no-silence", "--no-eq", "--motion"}, "16000"},
        {"meme check", {video, "-o", o, "--no-silence", "--no-eq", "--memes", "--meme-folder", (dir / "memes").string(),
                        "--transcript", transcript.string()}, "-frames:v"},
        {"dry run's cut preview", {video, "-o", o, "--dry-run"}, "-flush_packets"},
        {"transcribe", {"transcribe", video, "--model", "base"}, "16000"},
        {"silent downloader", {"download", "https://youtube.com/watch?v=x", "--to", out.parent_path().string()}, "yt-dlp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        fs::remove(log);
        const std::vector<std::string> env = {"MOVELIRA_FFMPEG=" + hanging.string(), "MOVELIRA_FFPROBE=" + probe.string(),
                                              "MV_HANG=" + std::string(c.hang == "probe" ? "" : c.hang),
                                              "MV_HANG_PROBE=" + std::string(c.hang == "probe" ? "1" : ""),
                                              "MOVELIRA_MODELS_DIR=" + (dir / "models").string(),
                                              "PATH=" + bin.string() + ":/usr/bin:/bin"};
        Background cli(c.args, env, dir / "err.txt");
        int hung = 0;
        ASSERT_TRUE(wait_for(
            [&] {
                for (const auto& l : logged())
                    if (l.find(c.hang == "probe" ? " probe " : c.hang) != std::string::npos) hung = std::stoi(l);
                return hung > 0;
            },
            std::chrono::seconds(60)))
            << cli.err();
        ASSERT_NO_FATAL_FAILURE(stop_and_expect_130_within_two_seconds(cli));
        EXPECT_FALSE(alive(hung)) << "the hung tool runs on";
        EXPECT_TRUE(fs::is_empty(out.parent_path())) << "something was left";
        EXPECT_TRUE(test::movelira_temp_files().empty());
    }

    // A model download whose server stops sending: the folder made for it goes too.
    const fs::path models = dir / "modelos";
    Background cli({"transcribe", video, "--model", "tiny"},
                   {"MOVELIRA_MODELS_DIR=" + models.string(),
                    "MOVELIRA_MODEL_URL=" + test::loopback_server().url("/stall/headers")},
                   dir / "err.txt");
    ASSERT_TRUE(wait_for(
        [&] {
            std::error_code ec;
            return fs::exists(models, ec) && !fs::is_empty(models, ec);  // the download's hidden file
        },
        std::chrono::seconds(60)))
        << cli.err();
    ASSERT_NO_FATAL_FAILURE(stop_and_expect_130_within_two_seconds(cli));
    EXPECT_FALSE(fs::exists(models));
}

TEST_F(CliWhileWorking, EncoderOptionsReachEveryEncodeAndTheReport) {
    const auto video = dir / "aula.mp4";
    test::make_video_with_pieces(video, {{0.5, 0}, {1.0, 440}, {2.0, 0}, {1.0, 550}});
    const auto out = dir / "saida.mp4";
    const auto r = run_process({"env", "MOVELIRA_FFMPEG=" + wrapper.string(), "MOVELIRA_FFPROBE=" + FFPROBE(),
                                MOVELIRA_CLI_PATH, video.string(), "-o",
                                out.string(), "--json", "--crf", "30", "--preset", "ultrafast", "--audio-bitrate",
                                "96"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["encoder"], (nlohmann::json{{"crf", 30}, {"preset", "ultrafast"}, {"audio_bitrate", 96}}));
    EXPECT_NE(r.err.find("CRF 30 (preset ultrafast)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("AAC 96 kbit/s"), std::string::npos) << r.err;
    int video_encodes = 0, audio_encodes = 0;
    for (const auto& l : logged()) {
        if (l.find("libx264") != std::string::npos) {
            ++video_encodes;
            EXPECT_NE(l.find("-preset ultrafast -crf 30"), std::string::npos) << l;
        }
        if (l.find("-c:a aac") != std::string::npos) {
            ++audio_encodes;
            EXPECT_NE(l.find("-b:a 96k"), std::string::npos) << l;
        }
    }
    EXPECT_GE(video_encodes, 1);
    EXPECT_GE(audio_encodes, 1);

    // The defaults, and values the encoder cannot take.
    const auto help = run_process({MOVELIRA_CLI_PATH, "--help"});
    for (const char* flag : {"--crf", "--preset", "--audio-bitrate", "--progress"})
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
    struct Bad {
        std::vector<std::string> args;
        std::string message;
    };
    for (const Bad& b : {Bad{{"--crf", "52"}, "crf"}, Bad{{"--crf", "-1"}, "crf"}, Bad{{"--preset", "turbo"}, "preset"},
                         Bad{{"--audio-bitrate", "4"}, "audio_bitrate"}, Bad{{"--progress", "xml"}, "progress"}}) {
        std::vector<std::string> args = {MOVELIRA_CLI_PATH, video.string(), "-o", (dir / "x.mp4").string()};
        args.insert(args.end(), b.args.begin(), b.args.end());
        const auto bad = run_process(args);
        EXPECT_EQ(bad.status, 2) << b.args[0] << " " << b.args[1] << ": " << bad.err;
        EXPECT_NE(bad.err.find(b.message), std::string::npos) << bad.err;
        EXPECT_FALSE(fs::exists(dir / "x.mp4"));
    }
}

}  // namespace
}  // namespace movelira
