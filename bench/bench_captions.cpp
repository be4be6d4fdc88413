// What captions cost a render, side by side with a plain libx264 transcode of
// the same video in the same run:
//
// 1. a talk with 600 sentences in word-by-word captions (about 7,000 words)
//    rendered through the pipeline with only the captions on, against the
//    plain transcode; target: within 1.3x;
// 2. a transcript of 100,000 cues rendered through the pipeline; target: the
//    caption render's largest process under 300 MB.
//
//   bench_captions [minutes] [WIDTHxHEIGHT] [cues]
//   (defaults: 60 minutes, 1280x720, 100000 cues)
#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/process.hpp"
#include "media/run_context.hpp"
#include "pipeline/pipeline.hpp"

using namespace movelira;
namespace fs = std::filesystem;

namespace {

// CPU seconds (user + system) spent by finished child processes so far.
double children_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Timing {
    double wall_s = 0.0;
    double cpu_s = 0.0;  // of the ffmpeg runs: steadier than wall time on a busy machine
};

template <class Fn>
Timing timed(Fn&& fn) {
    const double cpu0 = children_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), children_cpu_s() - cpu0};
}

PipelineRequest captions_only(const fs::path& video, const fs::path& out, const Transcript& transcript,
                              bool kinetic) {
    PipelineRequest r;
    r.video_path = video;
    r.output_path = out;
    r.do_silence = false;
    r.do_eq = false;
    r.do_motion = true;
    MotionOptions options;
    options.kinetic = kinetic;
    options.subtitle_format = "srt";
    r.motion_options = options;
    r.transcript = transcript;
    return r;
}

const char* kWords[] = {"hoje",   "vamos",    "organizar", "a",     "rotina", "de",      "estudos", "com",
                        "calma",  "foco",     "energia",   "tempo", "ideias", "simples", "para",    "todo",
                        "mundo",  "aprender", "melhor",    "aula",  "você",   "pode",    "começar", "agora"};

}  // namespace

// The cue render on its own, as a process of its own (run by main below), so
// the largest of its child processes is the caption render's.
int render_cues(const fs::path& input, double seconds, int cue_count) {
    Transcript cues;
    const double cue_step = seconds / cue_count;
    for (int i = 0; i < cue_count; ++i)
        cues.push_back({i * cue_step, (i + 1) * cue_step, "legenda número " + std::to_string(i)});
    const Timing t = timed([&] {
        run_pipeline(captions_only(input, input.parent_path() / "cues.mp4", cues, false));
    });
    rusage children{}, self{};
    getrusage(RUSAGE_CHILDREN, &children);
    getrusage(RUSAGE_SELF, &self);
    std::printf("%d cues: wall %.1f s, cpu %.1f s; largest ffmpeg %.1f MiB (target < 300 MB); the run itself "
                "%.1f MiB\n",
                cue_count, t.wall_s, t.cpu_s, children.ru_maxrss / 1024.0, self.ru_maxrss / 1024.0);
    return 0;
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 5 && std::string(argv[1]) == "--cues") return render_cues(argv[2], std::atof(argv[3]), std::atoi(argv[4]));
    const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
    const std::string size = argc > 2 ? argv[2] : "1280x720";
    const int cue_count = argc > 3 ? std::atoi(argv[3]) : 100000;
    const double seconds = minutes * 60.0;
    const fs::path dir = temp_name("_bench_captions");
    fs::create_directories(dir);
    const fs::path input = dir / "talk.mp4";
    std::printf("making a %.0f-minute %s talk...\n", minutes, size.c_str());
    std::fflush(stdout);
    const std::string d = std::to_string(seconds);
    _run({FFMPEG(), "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
          "testsrc2=size=" + size + ":rate=25:duration=" + d, "-f", "lavfi", "-i",
          "sine=frequency=220:sample_rate=44100:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-crf",
          "30", "-pix_fmt", "yuv420p", "-c:a", "aac", input.string()});

    // 600 sentences of 10 to 13 words spread over the talk.
    Transcript talk;
    size_t words = 0;
    const int sentences = 600;
    const double step = seconds / sentences;
    for (int i = 0; i < sentences; ++i) {
        std::string text;
        const int n = 10 + i % 4;
        for (int k = 0; k < n; ++k) text += std::string(k ? " " : "") + kWords[(i * 5 + k * 7) % 24];
        words += size_t(n);
        talk.push_back({i * step + 0.05 * step, i * step + 0.95 * step, text});
    }

    // The plain transcode: the same encoder settings, the sound copied.
    const fs::path plain_out = dir / "plain.mp4";
    const auto encoder = video_encoder_args();
    std::vector<std::string> plain_args = {FFMPEG(), "-y", "-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                           input.string()};
    plain_args.insert(plain_args.end(), encoder.begin(), encoder.end());
    plain_args.insert(plain_args.end(), {"-c:a", "copy", plain_out.string()});
    const Timing plain = timed([&] { _run(plain_args); });
    const Timing kinetic = timed([&] { run_pipeline(captions_only(input, dir / "kinetic.mp4", talk, true)); });
    std::printf("plain libx264 transcode:                        wall %8.1f s, cpu %8.1f s\n", plain.wall_s,
                plain.cpu_s);
    std::printf("%d sentences, %zu word captions (kinetic):      wall %8.1f s, cpu %8.1f s\n", sentences, words,
                kinetic.wall_s, kinetic.cpu_s);
    std::printf("ratio (target <= 1.3): wall %.3f, cpu %.3f\n", kinetic.wall_s / plain.wall_s,
                kinetic.cpu_s / plain.cpu_s);
    std::fflush(stdout);

    // The cues, in a process of their own.
    const auto cue_run = run_process({"/proc/self/exe", "--cues", input.string(), std::to_string(seconds),
                                      std::to_string(cue_count)});
    std::printf("%s%s", cue_run.out.c_str(), cue_run.status == 0 ? "" : cue_run.err.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return cue_run.status;
}
