// Cost of drawing a plan's still pictures and emojis in the render against a
// plain encode of the same video with the same settings.
// The video is 720p with sound; the plan holds 50 pictures, emojis and memes
// alternating, spread evenly over it. Prints wall-clock and CPU seconds and
// their ratios (the target is at most 1.3).
//
//   bench_overlays [minutes]      (default 10; the test video is kept between runs)
#include <sys/resource.h>

#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "overlays/emoji_render.hpp"
#include "overlays/sentiment.hpp"
#include "render/overlay_graph.hpp"
#include "render/render.hpp"

namespace fs = std::filesystem;
using namespace movelira;

namespace {

// RUSAGE_CHILDREN counts only child processes that have ended and been waited for, and its total
// grows over the whole life of this process. A single reading therefore means little; measure()
// takes the difference of two.
double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Both in seconds. cpu can exceed wall, because it adds up the time of all the threads an encoder
// runs.
struct Cost {
    double wall = 0, cpu = 0;
};

// run() has to wait for its child processes before it returns, or their CPU time is missing from
// the second reading. Work done inside this process shows in wall but not in cpu.
template <typename F>
Cost measure(F&& run) {
    const double cpu0 = children_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const auto t1 = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), children_cpu_seconds() - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const double seconds = minutes * 60.0;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt picks its platform plugin here, so the variable has to be set before this line. A value
    // already in the environment wins.
    QGuiApplication app(argc, argv);

    const fs::path cache = fs::temp_directory_path() / "movelira_bench_overlays";
    fs::create_directories(cache);
    const fs::path video = cache / ("input_" + _seconds_text(minutes) + "min_720p.mp4");
    if (!fs::exists(video)) {
        std::printf("making a %.1f-minute 720p test video...\n", minutes);
        // Encoded under another name and renamed when done, so an interrupted run never leaves a
        // half-written file that the exists() check would accept.
        const fs::path partial = cache / "partial.mp4";
        _run({FFMPEG(), "-y", "-v", "error", "-f", "lavfi", "-i",
              "testsrc2=size=1280x720:rate=25:duration=" + _seconds_text(seconds), "-f", "lavfi", "-i",
              "sine=frequency=440:sample_rate=44100:duration=" + _seconds_text(seconds), "-c:v", "libx264",
              "-preset", "ultrafast", "-crf", "23", "-pix_fmt", "yuv420p", "-c:a", "aac", partial.string()});
        fs::rename(partial, video);
    }
    const fs::path meme = cache / "meme.png";
    if (!fs::exists(meme))
        _run({FFMPEG(), "-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=480x360", "-frames:v", "1",
              meme.string()});

    // 50 events: emojis (110 px, top right, 2.2 s) and memes (300 px, alternating corners, 3 s).
    std::vector<OverlayEvent> plan;
    // For 10 minutes the step is 12 s: events start at 1, 13, 25 and so on up to 589 s. Below 2.5
    // minutes it drops under 3 s, and a meme is still showing when the next emoji starts.
    const double step = seconds / 50.0;
    for (int i = 0; i < 50; ++i) {
        const double t = 1.0 + i * step;
        if (i % 2 == 0) {
            const auto png = render_emoji_png(get_emoji_for_emotion("funny"), 100);
            if (!png) {
                std::fprintf(stderr, "no emoji font: cannot run\n");
                return 1;
            }
            plan.push_back({*png, t, t + 2.2, "top_right", 110, true, true});
        } else {
            // i = 1 gives 0, bottom right; i = 3 gives 1, top right, the corner the emojis use.
            plan.push_back({meme, t, t + 3.0, (i / 2) % 2 ? "top_right" : "bottom_right", 300, false, false});
        }
    }

    const fs::path plain_out = temp_name("_bench_plain.mp4");
    const fs::path pass_out = temp_name("_bench_pass.mp4");
    // The encoder settings here have to match those of render(), or the ratio would also measure
    // the difference between them.
    const Cost plain = measure([&] {
        _run({FFMPEG(), "-y", "-v", "error", "-i", video.string(), "-map", "0:v", "-map", "0:a", "-c:v", "libx264",
              "-preset", "fast", "-crf", "18", "-c:a", "copy", plain_out.string()});
    });
    // The emoji pictures were drawn while the plan was built, so their cost is outside this
    // figure.
    const Cost pass = measure([&] {
        RenderPlan drawn;
        drawn.input = video;
        drawn.overlays = plan;
        render(drawn, pass_out);
    });
    remove_quietly(plain_out);
    remove_quietly(pass_out);
    // The memes all point to the cached meme.png, which later runs reuse, so only files marked
    // temporary go.
    for (const auto& ev : plan)
        if (ev.is_temp) remove_quietly(ev.media_path);

    std::printf("video: %.1f min 1280x720 25 fps; plan: 50 pictures (25 emojis, 25 memes)\n", minutes);
    std::printf("plain encode : %8.1f s wall %8.1f s cpu\n", plain.wall, plain.cpu);
    std::printf("render       : %8.1f s wall %8.1f s cpu\n", pass.wall, pass.cpu);
    std::printf("ratio        : %8.3f wall   %8.3f cpu   (target <= 1.3)\n", pass.wall / plain.wall,
                pass.cpu / plain.cpu);
    return 0;
}
