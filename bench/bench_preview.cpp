// The window's cut preview on a two-hour video, as the window reads it:
//  1. the waveform: the first part shown, then the whole of it (target: within 5 s);
//  2. the track the prediction works on (extracted as the silence stage does),
//     read in the same pass;
//  3. one prediction, what every move of a silence slider costs.
// Then the waveform alone, read in parts side by side, for comparison.
// Run: build/bench/bench_preview
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "media/ffmpeg.hpp"
#include "media/probe.hpp"
#include "timeline/cut_preview.hpp"
#include "timeline/waveform.hpp"

namespace fs = std::filesystem;
using namespace movelira;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Processor time of the finished child processes (the ffmpeg runs), user + system.
double children_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// Processor time of this process (reading the decoders' output), user + system.
double own_cpu_s() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double load_average() {
    double load[1] = {0.0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

void run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {FFMPEG(), "-y", "-hide_banner", "-loglevel", "error"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    _run(cmd);
}

fs::path two_hour_video(const fs::path& cache) {
    // One minute of small picture over the real speech recording, repeated
    // (streams copied) to two hours.
    const fs::path video = cache / "speech_2h.mp4";
    if (fs::exists(video)) return video;
    fs::create_directories(cache);
    const fs::path minute = cache / "speech_1min.mp4";
    const fs::path speech = fs::path(MOVELIRA_DATA_DIR) / "whisper-reference" / "speech.s16le";
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=60", "-stream_loop", "-1", "-f", "s16le",
                "-ar", "16000", "-ac", "1", "-i", speech.string(), "-t", "60", "-map", "0:v", "-map", "1:a", "-c:v",
                "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-ar", "44100",
                minute.string()});
    run_ffmpeg({"-stream_loop", "119", "-i", minute.string(), "-c", "copy", video.string() + ".part.mp4"});
    fs::rename(video.string() + ".part.mp4", video);
    return video;
}

}  // namespace

int main() {
    const fs::path cache = fs::temp_directory_path() / "movelira-bench";
    std::printf("preparing the two-hour video (cached in %s)...\n", cache.c_str());
    const fs::path video = two_hour_video(cache);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

    std::printf("load average at the start: %.1f on %u cores\n", load_average(), cores);
    double cpu0 = children_cpu_s();
    const double own0 = own_cpu_s();
    auto t0 = Clock::now();
    double first_s = -1.0, whole_s = -1.0;
    size_t columns = 0;
    const AudioClip clip = read_preview_sound(video, 4096, [&](const Envelope& e, bool complete) {
        if (first_s < 0) first_s = seconds_since(t0);
        if (complete) whole_s = seconds_since(t0), columns = e.size();
    });
    const double fps = probe(video).fps();
    const double track_s = seconds_since(t0);
    const double cpu = children_cpu_s() - cpu0, own = own_cpu_s() - own0;
    std::printf("waveform: first part shown after %.2f s, whole (%zu columns) after %.2f s (target < 5 s)\n", first_s,
                columns, whole_s);
    std::printf("track for the prediction (44.1 kHz stereo, %.0f MiB) read after %.2f s; "
                "the decoders took %.2f s of processor time, reading their output %.2f s\n",
                clip.samples.size() * 2.0 / 1048576.0, track_s, cpu, own);

    double best = 1e9;
    CutPlan plan;
    for (int run = 0; run < 3; ++run) {
        t0 = Clock::now();
        plan = plan_cut(clip, fps, SilenceSettings{});
        best = std::min(best, seconds_since(t0));
    }
    const CutPrediction p = prediction_of(plan);
    std::printf("one prediction (a slider move): %.3f s (best of 3): %.0f s -> %.0f s, %d cuts\n", best, p.input_s,
                p.output_s, p.cuts);
    std::printf("after choosing the video: whole waveform %.2f s, prediction %.2f s\n", whole_s, track_s + best);

    cpu0 = children_cpu_s();
    t0 = Clock::now();
    const Envelope envelope = read_envelope(video, 4096);
    const double parts_s = seconds_since(t0);
    std::printf("the waveform alone, read in %u parts side by side: %.2f s, %.2f s of processor time (%zu columns)\n",
                std::min(cores, 4u), parts_s, children_cpu_s() - cpu0, envelope.size());
    return 0;
}
