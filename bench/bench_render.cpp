// A whole run against one plain encode. The input is a 1280x720 30 fps talk
// with pauses (a moving test picture over a voice-like tone that stops and
// starts); the run has every stage on: silence removal, the audio chain,
// captions from a given transcript behind a title card, emojis and memes.
// Side by side, in one process, the benchmark times
//   - the run (run_pipeline, one render), and
//   - one plain libx264 "fast" CRF 18 + AAC transcode of the output's length,
// and prints both and their ratio (the target is at most 1.3). It also prints
// the peak memory of the run (this process and its largest child) against
// the input's sound as 16-bit PCM (the target is under 3x).
//
// It also compares the output's picture with the input's cut (SSIM, card
// left out).
//
//   bench_render [minutes]     (default 3; the input is kept between runs)
#include <sys/resource.h>

#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "captions/motion.hpp"
#include "captions/srt.hpp"
#include "captions/vtt.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "pipeline/pipeline.hpp"
#include "render/render.hpp"

namespace fs = std::filesystem;
using namespace movelira;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long peak_kib(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {FFMPEG(), "-v", "error", "-y"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    _run(cmd);
}

// Sentences with the words the meme planner reacts to, cycled over the talk.
const char* const kLines[] = {
    "Hoje vamos falar de um assunto muito importante para todo mundo",
    "Isso é incrível, olha só o resultado kkkk",
    "Quando eu vi aquilo fiquei muito triste de verdade",
    "Agora presta atenção nesse detalhe que faz toda a diferença",
    "Que raiva, deu tudo errado de novo no final",
    "Obrigado por assistir e até a próxima aula pessoal",
};

void make_input(const fs::path& video, const fs::path& srt, double seconds) {
    // 4 s of voice, then a 3.5 s pause (which the cut shortens to 2 s), over and over.
    const std::string voice =
        "sine=f=170:sample_rate=44100:duration=" + std::to_string(seconds) +
        ",volume='if(lt(mod(t\\,7.5)\\,4.0)\\,0.5*(0.6+0.4*sin(2*PI*3*t))\\,0)':eval=frame,aformat=channel_layouts=stereo";
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=" + std::to_string(seconds), "-f", "lavfi",
            "-i", voice, "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac",
            "-shortest", video.string()});
    std::ofstream out(srt, std::ios::binary);
    int n = 0;
    for (double t = 0.2; t + 4.0 < seconds; t += 7.5) {
        auto clock = [](double s) {
            char buf[32];
            const long ms = static_cast<long>(s * 1000.0);
            std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld,%03ld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                          ms % 1000);
            return std::string(buf);
        };
        ++n;
        out << n << "\n" << clock(t) << " --> " << clock(t + 3.7) << "\n" << kLines[n % 6] << "\n\n";
    }
}

void make_memes(const fs::path& folder) {
    fs::create_directories(folder);
    if (!fs::exists(folder / "reacao.png"))
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=400x300:rate=1:duration=1", "-frames:v", "1",
                (folder / "reacao.png").string()});
    if (!fs::exists(folder / "danca.gif"))
        ffmpeg({"-f", "lavfi", "-i", "testsrc=size=240x240:rate=10:duration=2", (folder / "danca.gif").string()});
}

// Mean SSIM (all planes) of `output` after the card against the input cut by `kept_ms`.
double ssim_against_cut(const fs::path& input, const fs::path& output,
                        const std::vector<std::pair<int64_t, int64_t>>& kept_ms) {
    std::string graph, join;
    for (size_t i = 0; i < kept_ms.size(); ++i) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "[0:v]trim=start=%.3f:end=%.3f,setpts=PTS-STARTPTS[k%zu];",
                      kept_ms[i].first / 1000.0, kept_ms[i].second / 1000.0, i);
        graph += buf;
        join += "[k" + std::to_string(i) + "]";
    }
    graph += join + "concat=n=" + std::to_string(kept_ms.size()) +
             ":v=1:a=0[ref];[1:v]trim=start=3,setpts=PTS-STARTPTS[out];[out][ref]ssim";
    const TempFile script("_ssim.txt");
    std::ofstream(script.path(), std::ios::binary) << graph;
    std::vector<std::string> cmd = {FFMPEG(), "-hide_banner", "-i", input.string(), "-i", output.string()};
    for (auto& a : filter_graph_file_args(script.path())) cmd.push_back(a);
    cmd.insert(cmd.end(), {"-f", "null", "-"});
    const auto out = _run(cmd);
    std::smatch m;
    static const std::regex all(R"(All:([0-9.]+))");
    return std::regex_search(out.err, m, all) ? std::stod(m[1].str()) : -1.0;
}

PipelineRequest full_request(const fs::path& video, const fs::path& srt, const fs::path& memes,
                             const fs::path& output) {
    PipelineRequest r;
    r.video_path = video;
    r.output_path = output;
    r.do_silence = r.do_eq = r.do_motion = r.do_memes = true;
    r.transcript = read_subtitles(srt);
    r.transcript_path = srt;
    r.motion_options = MotionOptions{};
    r.motion_options->add_title_card = true;
    r.motion_options->title_text = "Aula de hoje";
    r.motion_options->subtitle_text = "um teste de desempenho";
    r.meme_options = MemeOptions{};
    r.meme_options->meme_folder = memes.string();
    r.meme_options->min_meme_gap_s = 10.0;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 3.0;
    if (argc > 1) minutes = std::atof(argv[1]);
    const double seconds = minutes * 60.0;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);

    const fs::path cache = fs::temp_directory_path() / "movelira_bench_render";
    fs::create_directories(cache);
    const std::string tag = std::to_string(static_cast<int>(seconds)) + "s";
    const fs::path video = cache / ("talk_pauses_" + tag + "_720p30.mp4"),
                   srt = cache / ("talk_pauses_" + tag + ".srt");
    const fs::path memes = cache / "memes";
    if (!fs::exists(video) || !fs::exists(srt)) {
        std::printf("making a %.1f-minute 720p30 talk...\n", minutes);
        make_input(video, srt, seconds);
    }
    make_memes(memes);
    const fs::path out_dir = cache / "out";
    fs::create_directories(out_dir);

    // The run.
    const fs::path output = out_dir / "run.mp4";
    const auto t0 = std::chrono::steady_clock::now();
    const PipelineResults results = run_pipeline(full_request(video, srt, memes, output));
    const double run_s = seconds_since(t0);
    const long run_self_kib = peak_kib(RUSAGE_SELF), run_child_kib = peak_kib(RUSAGE_CHILDREN);
    const double output_s = results.silence->output_duration_s + 3.0;

    // One plain transcode of the output's length, side by side.
    const auto t1 = std::chrono::steady_clock::now();
    ffmpeg({"-i", video.string(), "-t", std::to_string(output_s), "-c:v", "libx264", "-preset", "fast", "-crf", "18",
            "-c:a", "aac", (out_dir / "plain.mp4").string()});
    const double plain_s = seconds_since(t1);

    const double pcm_mib = seconds * 44100.0 * 4.0 / (1024.0 * 1024.0);
    std::printf("input %.1f min, output %.1f s (%d cuts, %d captions, %d overlays)\n", minutes, output_s,
                results.silence->cuts, results.motion->segments, results.memes->total);
    std::printf("whole run      %8.1f s\n", run_s);
    std::printf("plain transcode%8.1f s\n", plain_s);
    std::printf("ratio          %8.2f   (target <= 1.30)\n", run_s / plain_s);
    std::printf("peak memory    %8.1f MiB here + %.1f MiB largest child; 16-bit PCM %.1f MiB -> %.2fx and %.2fx "
                "(target < 3x)\n",
                run_self_kib / 1024.0, run_child_kib / 1024.0, pcm_mib, run_self_kib / 1024.0 / pcm_mib,
                run_child_kib / 1024.0 / pcm_mib);

    std::printf("SSIM against the input's cut: %.5f\n", ssim_against_cut(video, output, results.silence->kept_ms));
    for (const char* name : {"run.srt", "run.vtt"}) remove_quietly(out_dir / name);
    return 0;
}
