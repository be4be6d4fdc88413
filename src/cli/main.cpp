// movelira-cli: the whole pipeline from a terminal, plus quick transcription
// and meme downloads.
#include <CLI/CLI.hpp>
#include <QGuiApplication>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "captions/srt.hpp"
#include "cli/progress_bar.hpp"
#include "cli/results_json.hpp"
#include "library/download.hpp"
#include "library/interrupt.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/request_fields.hpp"
#include "pipeline/summary.hpp"
#include "speech/transcribe.hpp"

namespace fs = std::filesystem;
using namespace movelira;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Binds one CLI option to every numeric, text and switch field of the request.
void add_request_options(CLI::App& app, PipelineRequest& request) {
    for (const auto& field : request_fields()) {
        const std::string flag = "--" + cli_flag_name(field);
        std::visit(
            [&](auto member) {
                auto& value = request.*member;
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, bool>) {
                    app.add_flag(flag + ",!--no-" + cli_flag_name(field), value, field.help)
                        ->capture_default_str();
                } else {
                    app.add_option(flag, value, field.help)->capture_default_str();
                }
            },
            field.member);
    }
}

void print_segments(const Transcript& segments) {
    for (const auto& s : segments)
        std::cout << "[" << _fmt_time(s.start) << " --> " << _fmt_time(s.end) << "] " << s.text << "\n";
}

void write_text_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("Não foi possível gravar " + path.string());
}

int run_process_command(PipelineRequest request, const std::string& transcript_file, bool json) {
    if (!fs::is_regular_file(request.video_path)) {
        std::cerr << "Arquivo não encontrado: " << request.video_path.string() << "\n";
        return kExitUsage;
    }
    if (request.output_path.empty()) request.output_path = suggest_output(request.video_path);
    try {
        validate_request(request);
        if (!transcript_file.empty()) request.transcript = read_srt(transcript_file);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return kExitUsage;
    }

    ProgressBar bar(active_steps(request));
    request.progress_cb = [&bar](double p) { bar.update(p); };
    try {
        const PipelineResults results = run_pipeline(request);
        bar.finish();
        const auto lines = summary_lines(results, request.output_path);
        std::ostream& human = json ? std::cerr : std::cout;
        for (const auto& line : lines) human << line << "\n";
        human << "Salvo: " << request.output_path.string() << "\n";
        if (json) std::cout << results_to_json(results).dump(2) << "\n";
        return 0;
    } catch (const std::exception& e) {
        bar.finish();
        std::cerr << "Erro: " << e.what() << "\n";
        return kExitFailure;
    }
}

int run_transcribe_command(const fs::path& media, const std::string& model, const fs::path& srt_file, bool json) {
    if (!fs::is_regular_file(media)) {
        std::cerr << "Arquivo não encontrado: " << media.string() << "\n";
        return kExitUsage;
    }
    ProgressBar bar({"Transcrição"});
    try {
        const Transcript segments = transcribe(media, model, [&bar](double p) { bar.update(p); });
        bar.finish();
        if (!srt_file.empty()) write_text_file(srt_file, segments_to_srt(segments));
        if (json) std::cout << transcript_to_json(segments).dump(2) << "\n";
        else print_segments(segments);
        return 0;
    } catch (const std::exception& e) {
        bar.finish();
        std::cerr << "Erro: " << e.what() << "\n";
        return kExitFailure;
    }
}

int run_download_command(const std::vector<std::string>& urls, const fs::path& folder,
                         const DownloadSettings& settings) {
    // Ctrl+C or SIGTERM stops the download in progress, which removes its
    // hidden file; then the program ends by that signal.
    const InterruptWatch watch;
    int ok = 0, failed = 0;
    for (const auto& url : urls) {
        DownloadResult r;
        try {
            r = download_url(url, folder, {}, settings);
        } catch (const std::exception& e) {
            std::cerr << "Erro: " << e.what() << "\n";
            return kExitFailure;
        }
        if (r.path) {
            ++ok;
            std::cout << "✔ " << r.path->string() << "\n";
        } else {
            ++failed;
            std::cout << "❌ " << url << ": " << r.error << "\n";
        }
        if (interrupt_signal() != 0) {
            std::cout.flush();
            end_by_recorded_signal();
        }
    }
    std::cout << "✔ " << ok << " baixado(s)  ";
    if (failed) std::cout << "❌ " << failed << " erro(s)";
    std::cout << "\n";
    return failed ? kExitFailure : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Title cards and emoji pictures are drawn with Qt's fonts, which need a
    // GUI application object; the offscreen platform needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    QGuiApplication qt_app(qt_argc, argv);
    // Qt adopts the user's locale for the C library; numbers written into
    // ffmpeg arguments and filter graphs must keep the decimal point.
    std::setlocale(LC_NUMERIC, "C");

    CLI::App app{"Movelira: corta silêncios, nivela o áudio, legenda e insere memes em um vídeo falado."};
    app.set_help_all_flag("--help-all", "Mostra a ajuda de todos os subcomandos");

    PipelineRequest request;
    std::string input, output, transcript_file;
    bool json = false;
    app.add_option("INPUT", input, "Vídeo de entrada");
    app.add_option("-o,--output", output, "Vídeo de saída (padrão: NOME_processado.mp4 ao lado da entrada)");
    add_request_options(app, request);

    MotionOptions motion;
    auto* g_motion = app.add_option_group("Motion Graphics");
    g_motion->add_option("--style", motion.style_name, "Estilo visual das legendas");
    g_motion->add_option("--whisper-model", motion.whisper_model, "Modelo Whisper: tiny, base, small, medium, large");
    g_motion->add_option("--title", motion.title_text, "Título do card de abertura (liga o card)");
    g_motion->add_option("--subtitle", motion.subtitle_text, "Subtítulo do card de abertura");
    g_motion->add_flag("--kinetic", motion.kinetic, "Legendas palavra por palavra");
    g_motion->add_flag("--keywords-only", motion.keywords_only, "Só palavras-chave em destaque");

    MemeOptions memes;
    auto* g_memes = app.add_option_group("Memes & Emojis");
    g_memes->add_option("--meme-folder", memes.meme_folder, "Pasta de memes");
    g_memes->add_flag("!--no-emojis", memes.enable_emojis, "Sem emojis automáticos");
    g_memes->add_flag("!--no-meme-overlays", memes.enable_memes, "Sem memes da pasta");
    g_memes->add_option("--min-meme-gap-s", memes.min_meme_gap_s, "Intervalo mínimo entre memes (s)");
    g_memes->add_option("--meme-whisper-model", memes.whisper_model,
                        "Modelo Whisper quando Motion Graphics está desligado");

    app.add_option("--transcript", transcript_file,
                   "Usa as legendas deste arquivo SRT em vez de transcrever (tempos do vídeo que a etapa recebe)")
        ->check(CLI::ExistingFile);
    app.add_flag("--json", json, "Imprime os resultados como JSON na saída padrão");

    auto* cmd_transcribe = app.add_subcommand("transcribe", "Transcreve a fala de um vídeo ou áudio");
    std::string t_media, t_model = "base", t_srt;
    bool t_json = false;
    cmd_transcribe->add_option("MEDIA", t_media, "Arquivo de vídeo ou áudio")->required();
    cmd_transcribe->add_option("--model", t_model, "Modelo Whisper")->capture_default_str();
    cmd_transcribe->add_option("--srt", t_srt, "Grava as legendas neste arquivo SRT");
    cmd_transcribe->add_flag("--json", t_json, "Imprime os segmentos como JSON");

    auto* cmd_download = app.add_subcommand("download", "Baixa memes de URLs para uma pasta");
    std::vector<std::string> d_urls;
    std::string d_folder;
    cmd_download->add_option("URL", d_urls, "URLs (páginas de vídeo ou links diretos)")->required();
    cmd_download->add_option("--to", d_folder, "Pasta de destino")->required();
    // Limits of each download.
    double d_max_mb = 500, d_time_limit_min = 10;
    cmd_download->add_option("--max-size-mb", d_max_mb, "Tamanho máximo de cada arquivo (MB)")
        ->capture_default_str()->check(CLI::Range(0.001, 1e6));
    cmd_download->add_option("--time-limit-min", d_time_limit_min, "Tempo máximo de cada download (minutos)")
        ->capture_default_str()->check(CLI::Range(0.001, 1e4));

    app.require_subcommand(0, 1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kExitUsage;
    }

    if (cmd_transcribe->parsed()) return run_transcribe_command(t_media, t_model, t_srt, t_json);
    if (cmd_download->parsed()) {
        DownloadSettings settings;
        settings.max_bytes = static_cast<std::uint64_t>(d_max_mb * 1024 * 1024);
        settings.time_limit = std::chrono::milliseconds(static_cast<long long>(d_time_limit_min * 60000));
        return run_download_command(d_urls, d_folder, settings);
    }

    if (input.empty()) {
        std::cerr << "Informe o vídeo de entrada. Veja --help.\n";
        return kExitUsage;
    }
    request.video_path = input;
    request.output_path = output;
    if (request.do_motion) {
        if (motion.title_text && !motion.title_text->empty()) motion.add_title_card = true;
        request.motion_options = motion;
    }
    if (request.do_memes) request.meme_options = memes;
    return run_process_command(std::move(request), transcript_file, json);
}
