// Text pass speed: a 720p video with 600 word-by-word captions against the
// same encode without captions. All captions go through one ffmpeg run, so the
// ratio should stay at or below 1.5.
//
//   bench_captions [seconds]    (default 600: a 10-minute video)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

#include "captions/motion.hpp"
#include "captions/subtitle_path.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"

using namespace movelira;
namespace fs = std::filesystem;

namespace {

Transcriber fixed(const Transcript& segments) {
    return [segments](const fs::path&, const std::string&, const ProgressCallback&) { return segments; };
}

// CPU seconds (user + system) spent by finished child processes so far.
double children_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Timing {
    double wall_s;
    double cpu_s;  // of the ffmpeg runs: steadier than wall time on a busy machine
};

Timing time_render(const fs::path& input, const MotionOptions& options, const Transcript& transcript) {
    const TempFile out("_bench_out.mp4");
    const double cpu0 = children_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    render_motion_graphics(input, out.path(), options, {}, fixed(transcript));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    remove_quietly(subtitle_path_for(out.path()));
    return {wall, children_cpu_s() - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    const TempFile input("_bench_in.mp4");
    const std::string d = std::to_string(seconds);
    std::printf("making a %.0f s 1280x720 video...\n", seconds);
    std::fflush(stdout);
    _run({FFMPEG(), "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
          "testsrc=size=1280x720:rate=25:duration=" + d, "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", "-c:a", "aac", input.str()});

    // 150 sentences of four words spread over the video: 600 word captions.
    Transcript words, silent;
    const int sentences = 150;
    const double step = seconds / sentences;
    for (int i = 0; i < sentences; ++i) {
        const double start = i * step + 0.1 * step;
        words.push_back({start, start + 0.6 * step, "palavra número " + std::to_string(i) + " aqui"});
        silent.push_back({start, start + 0.6 * step, "e o"});  // no keyword: the chain is "null"
    }

    MotionOptions kinetic;
    kinetic.kinetic = true;
    MotionOptions none;
    none.keywords_only = true;

    const Timing plain = time_render(input.path(), none, silent);
    const Timing captions = time_render(input.path(), kinetic, words);
    std::printf("encode without captions:       wall %8.2f s, cpu %8.2f s\n", plain.wall_s, plain.cpu_s);
    std::printf("encode with 600 word captions: wall %8.2f s, cpu %8.2f s\n", captions.wall_s, captions.cpu_s);
    std::printf("ratio (target <= 1.5): wall %.3f, cpu %.3f\n", captions.wall_s / plain.wall_s,
                captions.cpu_s / plain.cpu_s);
    return 0;
}
