#include "captions/motion.hpp"

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "captions/ass_script.hpp"
#include "captions/fonts.hpp"
#include "captions/srt.hpp"
#include "captions/styles.hpp"
#include "captions/subtitle_path.hpp"
#include "captions/title_card.hpp"
#include "captions/utf8.hpp"
#include "captions/vtt.hpp"
#include "media/files.hpp"
#include "media/probe.hpp"

namespace movelira {
namespace fs = std::filesystem;
namespace {

void write_text(const fs::path& file, const std::string& text, const char* what) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error(std::string("Não foi possível gravar ") + what + " " + file.string() + ".");
}

// Removes the subtitle file again unless the stage got to the end.
struct SubtitleGuard {
    fs::path path;
    bool keep = false;
    ~SubtitleGuard() {
        if (!keep) remove_quietly(path);
    }
};

// How long the output runs: the speech's own length (the sound as the stages
// left it, or the video), behind a title card the card's length more. None
// when the length cannot be read.
std::optional<double> subtitle_length(const fs::path& speech, bool with_card) {
    std::optional<double> length;
    try {
        length = probe(speech).duration_s;
    } catch (const ToolFailure&) {
        // No length to clip to: the cues stay as they are.
    }
    if (!length) return std::nullopt;
    return *length + (with_card ? kTitleCardSeconds : 0.0);
}

// A folder beside `output_path` holding the script's font files (linked, or
// copied where links cannot be made), so the drawing does not depend on how
// the machine's fonts are set up.
fs::path fonts_folder(const fs::path& output_path, const std::vector<fs::path>& files) {
    fs::path stem = output_path;
    stem.replace_extension();
    stem += "_fonts";
    // A fresh folder: one already there (whatever it holds) is left alone.
    fs::path folder = stem;
    for (int n = 1; !fs::create_directory(folder); ++n) folder = fs::path(stem.string() + '_' + std::to_string(n));
    std::error_code ec;
    int n = 0;
    for (const auto& file : files) {
        const fs::path target = folder / (std::to_string(n++) + file.extension().string());
        fs::create_symlink(fs::absolute(file), target, ec);
        if (ec) fs::copy_file(file, target, fs::copy_options::overwrite_existing);
    }
    return folder;
}

}  // namespace

void check_subtitle_format(const MotionOptions& options) {
    const std::string f = options.subtitle_format.value_or("both");
    if (std::find(std::begin(SUBTITLE_FORMATS), std::end(SUBTITLE_FORMATS), f) == std::end(SUBTITLE_FORMATS))
        throw std::invalid_argument("Formato de legenda desconhecido: \"" + f + "\" (use srt, vtt, both ou ass).");
}

fs::path subtitle_path_for(const fs::path& output_path) {
    fs::path p = output_path;
    p.replace_extension(".srt");
    if (p == output_path) p += ".srt";
    return p;
}

MotionResult plan_motion_graphics(const fs::path& video_path, const fs::path& speech, const fs::path& output_path,
                                  const MotionOptions& options, const ProgressCallback& progress_cb,
                                  const Transcriber& transcriber, CaptionPlan& plan) {
    const std::string style_name = options.style_name.value_or("Legendas Clássicas");
    const std::string whisper_model = options.whisper_model.value_or("base");
    const std::string title_text = options.title_text.value_or("");
    const std::string subtitle_text = options.subtitle_text.value_or("");
    const bool with_card = options.add_title_card.value_or(false) && !title_text.empty();
    check_subtitle_format(options);
    const std::string format = options.subtitle_format.value_or("both");
    const CaptionStyle& style = find_style(style_name);

    const ProgressCallback transcribe_cb = scaled_progress(progress_cb, 0.0, 0.8);
    TranscribeSettings speech_settings;
    speech_settings.words = true;
    speech_settings.prompt = options.prompt.value_or("");
    speech_settings.translate = options.translate.value_or(false);
    const Transcript segments = transcriber ? transcriber(speech, whisper_model, transcribe_cb)
                                            : transcribe_with(speech, whisper_model, transcribe_cb, speech_settings);
    if (segments.empty()) throw std::invalid_argument("Nenhuma fala detectada no vídeo.");
    report(progress_cb, 0.8);

    // Everything this stage hands on is on the output's timeline: behind a
    // title card the speech starts the card's length later.
    const Transcript timeline = with_card ? shifted_transcript(segments, kTitleCardSeconds) : segments;

    // The subtitle files hold the same cues, inside the output's length.
    const Transcript cues = subtitle_cues(timeline, subtitle_length(speech, with_card));
    const bool both = format == "both";
    SubtitleGuard subtitle{both || format == "srt" ? subtitle_path_for(output_path) : fs::path{}};
    SubtitleGuard web_subtitle{both || format == "vtt" ? vtt_path_for(output_path) : fs::path{}};
    if (!subtitle.path.empty())
        write_text(subtitle.path, native_line_endings(segments_to_srt(cues)), "o arquivo de legendas");
    if (!web_subtitle.path.empty()) write_text(web_subtitle.path, segments_to_vtt(cues), "o arquivo de legendas");
    report(progress_cb, 0.85);

    // The size the picture is shown at (a phone video's rotation applied): the
    // captions and the card are laid out for it.
    const FrameSize size = probe(video_path).display;
    const FrameStyle laid_out = frame_style(style, size);
    const CaptionMode mode = caption_mode(options.keywords_only.value_or(false), options.kinetic.value_or(false),
                                          options.highlight.value_or(false));
    // The captions drawn are the subtitle files' cues.
    const CaptionScript script = build_caption_script(cues, laid_out, mode);
    // The script beside the stage's output; the same file is the styled
    // subtitle track when the user asks for one.
    const fs::path script_path = fs::path(output_path).replace_extension(".ass");
    SubtitleGuard styled{format == "ass" ? script_path : fs::path{}};
    write_text(script_path, script.text, "o roteiro das legendas");
    if (script.events > 0) {
        plan.script = script_path;
        plan.fonts_dir = fonts_folder(output_path, script.font_files);
    }
    report(progress_cb, 0.9);
    if (with_card) {
        plan.title_card.emplace("_title_card.png");
        render_title_card(title_text, subtitle_text, plan.title_card->path(), size.width, size.height);
    }
    report(progress_cb, 1.0);

    subtitle.keep = true;
    web_subtitle.keep = true;
    styled.keep = true;
    MotionResult result;
    result.segments = static_cast<int>(segments.size());
    // What each file written holds: the cues, or the captions of the styled script.
    result.cues = format == "ass" ? script.captions : static_cast<int>(cues.size());
    result.srt_path = subtitle.path;
    result.vtt_path = web_subtitle.path;
    result.ass_path = styled.path;
    result.style = style_name;
    result.segment_data = timeline;
    result.font_substitutions = font_substitutions({std::string(style.font)});
    return result;
}

}  // namespace movelira
