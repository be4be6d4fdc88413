// What fitting captions to the frame costs: the caption script of 600
// sentence captions and of 600 word captions, laid out for a frame (sizes
// scaled, the font resolved, every line measured) against the same script
// with widths estimated and nothing measured. The fonts are measured once per
// style and size, so the difference should stay under 0.2 s.
//
//   bench_caption_fit
#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <string>

#include "captions/ass_script.hpp"
#include "captions/styles.hpp"
#include "seconds_of.hpp"

using namespace movelira;

namespace {

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    // 600 sentences of ordinary length, no two alike.
    const char* words[] = {"hoje", "vamos", "organizar", "rotina", "estudos", "com", "calma", "foco", "energia",
                           "tempo", "práticas", "simples", "para", "todo", "mundo", "aprender", "melhor", "aula"};
    Transcript sentences;
    for (int i = 0; i < 600; ++i) {
        std::string text;
        for (int k = 0; k < 14; ++k) text += std::string(words[(i * 7 + k * 5) % 18]) + (k % 5 == 4 ? ", " : " ");
        text += std::to_string(i);
        sentences.push_back({i * 1.0, i * 1.0 + 0.9, text});
    }
    Transcript word_caps(sentences.begin(), sentences.begin() + 43);  // about 600 words

    struct Frame {
        const char* name;
        FrameSize size;
    };
    const Frame frames[] = {{"1920x1080", {1920, 1080}}, {"1080x1920", {1080, 1920}}, {"1280x720", {1280, 720}}};
    for (const char* style_name : {"Legendas Clássicas", "Keyword Impact"}) {
        const CaptionStyle& style = find_style(style_name);
        for (const auto& f : frames) {
            size_t length = 0;
            const double plain = seconds_of([&] {
                const FrameStyle estimated = frame_style(style, f.size, false);
                length += build_caption_script(sentences, estimated, CaptionMode::Sentence).text.size();
            });
            const double fitted = seconds_of([&] {
                const FrameStyle laid_out = frame_style(style, f.size);
                length += build_caption_script(sentences, laid_out, CaptionMode::Sentence).text.size();
            });
            const double fitted_words = seconds_of([&] {
                const FrameStyle laid_out = frame_style(style, f.size);
                length += build_caption_script(word_caps, laid_out, CaptionMode::Words).text.size();
            });
            std::printf("%-20s %s: 600 sentences unmeasured %.4f s, fitted %.4f s (added %.4f s); "
                        "~600 words fitted %.4f s  [%zu bytes]\n",
                        style_name, f.name, plain, fitted, fitted - plain, fitted_words, length);
        }
    }
    std::printf("target: fitting adds under 0.2 s for 600 captions\n");
    return 0;
}
