// Silence removal figures:
//  1. speech detection on 60 minutes of 44.1 kHz stereo (target: under 1 s);
//  2. the whole stage on a 10-minute 720p speech video against one plain
//     transcode (libx264 fast, CRF 18) of the retained duration (target: <= 1.3x);
//  3. the stage's peak memory against the size of the extracted WAV (target: < 3x).
// Run: build/bench/bench_silence [--skip-video]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "media/ffmpeg.hpp"
#include "pipeline/pipeline.hpp"
#include "silence/silence.hpp"

namespace fs = std::filesystem;
using namespace movelira;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long max_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void detection_benchmark() {
    // One hour of "speech": 3 s of a warbling tone, then 1.2 s of low noise.
    AudioClip clip;
    const int64_t frames = 3600LL * 44100;
    clip.samples.resize(static_cast<size_t>(frames) * 2);
    uint32_t noise = 12345;
    for (int64_t f = 0; f < frames; ++f) {
        const double t = double(f) / 44100.0;
        const bool talking = std::fmod(t, 4.2) < 3.0;
        noise = noise * 1664525u + 1013904223u;
        const double n = (double(noise >> 16) / 65536.0 - 0.5) * 40.0;
        const double v = talking ? 9000.0 * std::sin(2 * M_PI * (180.0 + 40.0 * std::sin(t)) * t) + n : n;
        clip.samples[f * 2] = clip.samples[f * 2 + 1] = static_cast<int16_t>(v);
    }
    double best = 1e9;
    size_t ranges = 0;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = Clock::now();
        ranges = get_nonsilent_ranges(clip, -40, 500, 150, 15.0).size();
        best = std::min(best, seconds_since(t0));
    }
    std::printf("speech detection, 60 min 44.1 kHz stereo: %.3f s (best of 3; %zu ranges; target < 1 s)\n", best,
                ranges);
}

void run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {FFMPEG(), "-y", "-hide_banner", "-loglevel", "error"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    _run(cmd);
}

fs::path speech_video(const fs::path& cache) {
    // Ten minutes of 720p picture over the shared real speech recording (38 s,
    // natural pauses) looped.
    const fs::path video = cache / "speech_720p_10min.mp4";
    if (fs::exists(video)) return video;
    fs::create_directories(cache);
    const fs::path speech = fs::path(MOVELIRA_DATA_DIR) / "whisper-reference" / "speech.s16le";
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=600", "-stream_loop", "-1", "-f",
                "s16le", "-ar", "16000", "-ac", "1", "-i", speech.string(), "-t", "600", "-map", "0:v", "-map", "1:a",
                "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac",
                "2", "-ar", "44100", video.string() + ".part.mp4"});
    fs::rename(video.string() + ".part.mp4", video);
    return video;
}

void stage_benchmark() {
    const fs::path cache = fs::temp_directory_path() / "movelira-bench";
    std::printf("preparing the 10-minute 720p speech video (cached in %s)...\n", cache.c_str());
    const fs::path video = speech_video(cache);
    const fs::path out = cache / "stage_out.mp4";

    const long rss_before = max_rss_kib();
    const auto t0 = Clock::now();
    PipelineRequest request;
    request.video_path = video;
    request.output_path = out;
    request.do_eq = false;
    const SilenceResult r = *run_pipeline(request).silence;
    const double stage_s = seconds_since(t0);
    const long rss_after = max_rss_kib();

    const auto t1 = Clock::now();
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", r.output_duration_s);
    run_ffmpeg({"-i", video.string(), "-t", duration, "-c:v", "libx264", "-preset", "fast", "-crf", "18", "-c:a",
                "aac", (cache / "plain_out.mp4").string()});
    const double plain_s = seconds_since(t1);

    const double wav_bytes = r.original_duration_s * 44100.0 * 4.0;
    std::printf("silence stage: %.1f s for %.1f s kept of %.1f s (%d ranges); plain transcode of the kept "
                "duration: %.1f s; ratio %.2f (target <= 1.3)\n",
                stage_s, r.output_duration_s, r.original_duration_s, r.segments_kept, plain_s, stage_s / plain_s);
    std::printf("peak memory of the stage: %.1f MiB over a %.1f MiB WAV: %.2fx (target < 3x; process peak %.1f MiB)\n",
                (rss_after - rss_before) / 1024.0, wav_bytes / 1048576.0, (rss_after * 1024.0) / wav_bytes,
                rss_after / 1024.0);
    fs::remove(out);
    fs::remove(cache / "plain_out.mp4");
}

}  // namespace

int main(int argc, char** argv) {
    const bool skip_video = argc > 1 && std::strcmp(argv[1], "--skip-video") == 0;
    if (!skip_video) stage_benchmark();  // first, so the peak memory is the stage's own
    detection_benchmark();
    return 0;
}
