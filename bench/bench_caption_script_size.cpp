// What long cues cost the caption script: two cues of 2,400 words each (a
// 31 KB subtitle file) in highlight, word-by-word and sentence modes, laid out
// for a 1280x720 frame: the script's size, its events and the time to make
// it, then the time and memory FFmpeg's subtitle renderer takes to draw it
// over the whole talk. Targets: every script under 1 MB and 3 s to make.
//
//   bench_caption_script_size [words per cue] [frames per second of the render]
//   (defaults: 2400 words, 5 frames per second)
#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>

#include "captions/ass_script.hpp"
#include "captions/fonts.hpp"
#include "captions/styles.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/process.hpp"
#include "seconds_of.hpp"

using namespace movelira;
namespace fs = std::filesystem;

namespace {

const char* kWords[] = {"hoje",  "vamos", "organizar", "a",      "rotina", "de",     "estudos", "com",
                        "calma", "foco",  "energia",   "tempo,", "ideias", "simples", "para",   "todo",
                        "mundo.", "aprender", "melhor", "aula",  "você",   "pode",   "começar", "agora."};

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int words = argc > 1 ? std::atoi(argv[1]) : 2400;
    const int fps = argc > 2 ? std::atoi(argv[2]) : 5;
    // Two cues, spoken at 2.5 words a second.
    Transcript cues;
    size_t bytes = 0;
    for (int c = 0; c < 2; ++c) {
        std::string text;
        for (int i = 0; i < words; ++i) text += std::string(i ? " " : "") + kWords[(c * 3 + i * 7) % 24];
        bytes += text.size();
        const double start = c * words / 2.5;
        cues.push_back({start, start + words / 2.5, text});
    }
    const double talk_s = 2 * words / 2.5;
    std::printf("2 cues of %d words (%zu bytes of text), %.0f s of talk, 1280x720, render at %d fps\n", words, bytes,
                talk_s, fps);
    const FrameStyle style = frame_style(find_style("Legendas Clássicas"), {1280, 720});
    const fs::path dir = temp_name("_bench_script_size");
    fs::create_directories(dir);
    struct Mode {
        const char* name;
        CaptionMode mode;
    };
    for (const Mode& m : {Mode{"destaque", CaptionMode::Highlight}, Mode{"palavra por palavra", CaptionMode::Words},
                          Mode{"frases", CaptionMode::Sentence}}) {
        CaptionScript script;
        const double made = seconds_of([&] { script = build_caption_script(cues, style, m.mode); });
        const fs::path file = dir / "captions.ass";
        std::ofstream(file, std::ios::binary) << script.text;
        const fs::path fonts = dir / "fonts";
        fs::remove_all(fonts);
        fs::create_directories(fonts);
        int n = 0;
        for (const auto& f : script.font_files) fs::create_symlink(f, fonts / (std::to_string(n++) + f.extension().string()));
        rusage before{};
        getrusage(RUSAGE_CHILDREN, &before);
        ProcessOutput r;
        const double drawn = seconds_of([&] {
            r = run_process({FFMPEG(), "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                             "color=c=0x204060:s=1280x720:r=" + std::to_string(fps) + ":d=" + std::to_string(talk_s),
                             "-vf", "ass=filename=" + file.string() + ":fontsdir=" + fonts.string(), "-f", "null",
                             "-"});
        });
        rusage after{};
        getrusage(RUSAGE_CHILDREN, &after);
        std::printf("%-20s script %9.3f MB, %7d events, %5d captions, made in %6.3f s; drawn in %6.1f s, "
                    "largest ffmpeg %.0f MB%s\n",
                    m.name, script.text.size() / 1e6, script.events, script.captions, made, drawn,
                    after.ru_maxrss / 1024.0, r.status == 0 ? "" : "  (ffmpeg failed)");
        std::fflush(stdout);
    }
    std::printf("targets: script under 1 MB and made in under 3 s\n");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
