// A render whose output stops moving is stopped with a message instead of
// holding the run (and a core) for ever; --verbose shows the command. A render
// that still works (an encoder flushing its look-ahead after the last
// timestamp) is never stopped, and a stopped FFmpeg is, saying so.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

TEST(Stall, ARenderThatMakesNoProgressStopsWithAMessage) {
    test::TempDir dir("stall");
    const fs::path video = dir / "aula.mp4";
    test::make_video_with_pieces(video, {{0.5, 0}, {1.5, 440}, {2.0, 0}, {1.0, 440}});
    // An ffmpeg that hangs on the render and works for everything else.
    const fs::path wrapper = dir / "ffmpeg";
    {
        std::ofstream w(wrapper);
        w << "#!/bin/sh\ncase \"$*\" in *render.mp4*) exec sleep 300;; esac\nexec '" << FFMPEG() << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    const fs::path out = dir / "saida.mp4";
    const auto r = run_process({"env", "MOVELIRA_FFMPEG=" + wrapper.string(), "MOVELIRA_FFPROBE=" + FFPROBE(),
                                "MOVELIRA_STALL_SECONDS=2", MOVELIRA_CLI_PATH, video.string(), "-o", out.string(),
                                "--verbose"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("não avançou por 2 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("libx264"), std::string::npos) << "the command, with --verbose: " << r.err;
    EXPECT_FALSE(fs::exists(out));
}

// Large frames, the slowest preset and captions: the output time reaches
// the end long before the encoder has written its last frames, and the
// render's progress stands still meanwhile. With a stall limit of one second
// the render still finishes.
TEST(Stall, AnEncoderFlushingAfterTheLastTimestampIsNotStalled) {
    test::TempDir dir("flush");
    const fs::path video = dir / "grande.mp4";
    // A moving picture, so the slow preset has work on every frame.
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=960x540:rate=30:duration=3", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=44100:duration=3", "-c:v", "libx264", "-preset", "ultrafast",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", video.string()});
    const fs::path transcript = dir / "falas.srt";
    std::ofstream(transcript) << "1\n00:00:00,500 --> 00:00:02,500\nOlá pessoal\n\n";
    const fs::path out = dir / "saida.mp4";
    // The longest the render's progress stood still, by the run's own clock.
    double fraction = -1.0, moved = 0.0, longest_still = 0.0;
    ProcessOptions options;
    options.on_stderr_line = [&](const std::string& line) {
        if (!line.starts_with("{\"stage\":\"Gravação\"")) return;
        const auto update = nlohmann::json::parse(line);
        const double f = update["fraction"].get<double>(), at = update["elapsed"].get<double>();
        if (fraction >= 0) longest_still = std::max(longest_still, at - moved);
        if (f <= fraction) return;
        fraction = f;
        moved = at;
    };
    const auto r = run_process({"env", "MOVELIRA_STALL_SECONDS=1", MOVELIRA_CLI_PATH, video.string(), "-o", out.string(),
                                "--no-silence", "--no-eq", "--motion", "--transcript", transcript.string(), "--preset",
                                "veryslow", "--progress", "json"},
                               options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(out));
    // The case this is about: the encode worked on while its progress stood still past the limit.
    EXPECT_GT(longest_still, 1.5) << "the flush was too short to tell";
}

// An FFmpeg stopped in the middle of the render (SIGSTOP) shows no sign of
// life: it is stopped at the limit, the message says what happened, and
// nothing is left.
TEST(Stall, AStoppedFfmpegIsStoppedAtTheLimitSayingSo) {
    test::TempDir dir("stopped");
    const fs::path video = dir / "aula.mp4";
    test::make_video(video, 20.0, 640, 360);
    const fs::path transcript = dir / "falas.srt";
    std::ofstream(transcript) << "1\n00:00:00,500 --> 00:00:03,000\nOlá pessoal\n\n";
    // Logs "PID ARGS", then becomes the real ffmpeg (the same PID).
    const fs::path log = dir / "ffmpeg.log", wrapper = dir / "ffmpeg";
    {
        std::ofstream w(wrapper);
        w << "#!/bin/sh\necho \"$$ $*\" >> '" << log.string() << "'\nexec '" << FFMPEG() << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    const fs::path out = dir / "saida" / "final.mp4";
    fs::create_directories(out.parent_path());
    ProcessOutput r;
    std::thread run([&] {
        ProcessOptions options;
        options.time_limit = std::chrono::seconds(120);
        r = run_process({"env", "MOVELIRA_FFMPEG=" + wrapper.string(), "MOVELIRA_FFPROBE=" + FFPROBE(),
                         "MOVELIRA_STALL_SECONDS=2", MOVELIRA_CLI_PATH, video.string(), "-o", out.string(),
                         "--no-silence", "--no-eq", "--motion", "--transcript", transcript.string()},
                        options);
    });
    // The render's ffmpeg, once its output has begun.
    int render = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         render == 0 && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        std::istringstream lines(test::read_file(log));
        for (std::string line; std::getline(lines, line);)
            if (line.find("libx264") != std::string::npos) {
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(out.parent_path(), ec))
                    if (fs::file_size(e.path() / "render.mp4", ec) > 0 && !ec) render = std::stoi(line);
            }
    }
    ASSERT_GT(render, 0);
    const auto stopped = std::chrono::steady_clock::now();
    ::kill(render, SIGSTOP);
    run.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("não avançou por 2 s e foi interrompida: o FFmpeg estava suspenso"), std::string::npos) << r.err;
    EXPECT_GT(took, 1.9);
    EXPECT_LT(took, 5.0);
    EXPECT_TRUE(fs::is_empty(out.parent_path())) << "something was left";
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(render))) << "the stopped ffmpeg runs on";
}

}  // namespace
}  // namespace movelira
