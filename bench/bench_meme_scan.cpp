// The meme folder scan on 300 files, as a run makes it: a first scan that
// checks every file (target: under 10 s), then a scan of the same folder with
// the verdicts remembered (target: under 1 s).
// Run: build/bench/bench_meme_scan
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "library/scan.hpp"
#include "media/ffmpeg.hpp"

namespace fs = std::filesystem;
using namespace movelira;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double load_average() {
    double load[1] = {0.0};
    return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

void run_ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {FFMPEG(), "-y", "-hide_banner", "-loglevel", "error"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    _run(cmd);
}

}  // namespace

int main() {
    const fs::path root = fs::temp_directory_path() / ("movelira_bench_scan_" + std::to_string(::getpid()));
    const fs::path folder = root / "Memes", cache = root / "cache";
    fs::create_directories(folder);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

    // A folder as downloads fill it: pictures, GIFs and short clips, 300 in all
    // (made once, then copied).
    std::printf("preparing 300 files...\n");
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=480x360", "-frames:v", "1", (root / "p.png").string()});
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=480x360", "-frames:v", "1", (root / "p.jpg").string()});
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=10:d=1", (root / "g.gif").string()});
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=2", "-c:v", "libx264", "-preset", "ultrafast",
                (root / "c.mp4").string()});
    const char* kinds[] = {"p.png", "p.jpg", "g.gif", "c.mp4"};
    for (int i = 0; i < 300; ++i) {
        const fs::path from = root / kinds[i % 4];
        fs::copy_file(from, folder / ("meme_" + std::to_string(i) + from.extension().string()));
    }

    std::printf("load average before: %.2f\n", load_average());
    auto t0 = Clock::now();
    MediaScan first = scan_media_folder(folder.string());
    const double first_s = seconds_since(t0);
    t0 = Clock::now();
    MediaScan again = scan_media_folder(folder.string());
    const double again_s = seconds_since(t0);

    std::printf("first scan: %zu usable, %zu skipped, %.2f s (target < 10 s) %s\n", first.files.size(),
                first.skipped.size(), first_s, first_s < 10.0 ? "OK" : "SLOW");
    std::printf("second scan: %zu usable, %.3f s (target < 1 s) %s\n", again.files.size(), again_s,
                again_s < 1.0 ? "OK" : "SLOW");
    std::printf("ratio first/second: %.0fx\n", first_s / std::max(again_s, 1e-6));
    std::error_code ec;
    fs::remove_all(root, ec);
    return first.files.size() == 300 && again.files.size() == 300 ? 0 : 1;
}
