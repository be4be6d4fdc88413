// movelira-cli: the whole pipeline from a terminal, plus quick transcription
// and meme downloads.
#include <CLI/CLI.hpp>
#include <QGuiApplication>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "cli/batch.hpp"
#include "cli/manual.hpp"
#include "cli/options.hpp"
#include "cli/report.hpp"
#include "cli/run_one.hpp"
#include "cli/stop.hpp"
#include "cli/subcommands.hpp"
#include "media/environment.hpp"

namespace fs = std::filesystem;
using namespace movelira;
using namespace movelira::cli;

// Runs in a fixed order: set up Qt and the number locale, declare the parser, parse, answer the
// two packaging flags, check the environment and the caption file, install the stop handlers, then
// hand over to one command. The return value is the process exit status. Anything refused before
// work starts returns kExitUsage; from there on the status comes from the command that ran.
int main(int argc, char** argv) {
    // Title cards and emoji pictures are drawn with Qt's fonts, which need a
    // GUI application object; the offscreen platform needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's own notes (a missing runtime folder, font look-ups) are not for the
    // person at the terminal; its critical messages still are.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    });
    // Qt is told of one argument, the program's name, so it neither interprets nor removes options
    // meant for the parser, which later gets the full argc and argv. QGuiApplication keeps a
    // reference to this variable, so it must live as long as qt_app.
    int qt_argc = 1;
    QGuiApplication qt_app(qt_argc, argv);
    // Qt adopts the user's locale for the C library; numbers written into
    // ffmpeg arguments and filter graphs must keep the decimal point.
    std::setlocale(LC_NUMERIC, "C");

    CLI::App app{"Movelira: corta silêncios, nivela o áudio, legenda e insere memes em um vídeo falado."};
    app.formatter(std::make_shared<HelpFormatter>());
    // These defaults are taken by options added afterwards, so this has to stay above the
    // declarations; an option that names its own group still overrides it.
    app.option_defaults()->group("Opções");
    app.set_help_flag("-h,--help", "Mostra esta ajuda e sai");
    app.set_help_all_flag("--help-all", "Mostra a ajuda de todos os subcomandos");
    app.set_version_flag("--version", std::string("movelira-cli ") + MOVELIRA_VERSION, "Mostra a versão e sai");

    PipelineRequest request;
    // INPUT is not marked required: the parser would then refuse the subcommands and the packaging
    // flags, which need no video. The empty case is checked by hand further down.
    std::vector<std::string> inputs;
    std::string output, transcript_file;
    RunFlags flags;
    app.add_option("INPUT", inputs, "Vídeo(s) de entrada; com vários, -o é a pasta de saída")->type_name("ARQUIVO");
    app.add_option("-o,--output", output,
                   "Vídeo de saída: .mp4, .mov ou .mkv, ou uma pasta (padrão: NOME_processado.mp4 ao lado da entrada)")
        ->type_name("ARQUIVO");
    // The options of the pipeline stages come from this table. Their values reach the request only
    // in table.apply, after parsing, so until then request holds its defaults.
    TableOptions table;
    table.add_to(app);
    app.add_option("--transcript", transcript_file,
                   "Usa as legendas deste arquivo SRT ou WebVTT em vez de transcrever (tempos do vídeo de entrada; "
                   "o arquivo nunca é alterado)")
        ->type_name("ARQUIVO")
        ->group("Motion Graphics");
    app.add_flag("--json", flags.json, "Imprime os resultados como JSON na saída padrão");
    app.add_flag("--dry-run", flags.dry_run,
                 "Confere tudo, mostra o plano (etapas, ajustes, arquivos) como JSON e sai sem processar");
    app.add_flag("--verbose", flags.verbose, "Em caso de erro, mostra o comando completo e a saída do FFmpeg");
    // One variable serves both --progress options, the program's and that of transcribe, so the
    // mode is accepted before or after the subcommand. It is set before the declarations because
    // capture_default_str reads its value at that moment to show it in the help.
    std::string progress_mode = "bar";
    app.add_option("--progress", progress_mode,
                   "Progresso na saída de erro: bar (barra no terminal) ou json (um objeto JSON por atualização: "
                   "stage, fraction, elapsed, eta)")
        ->type_name("MODO")
        ->capture_default_str();

    auto* cmd_transcribe = app.add_subcommand("transcribe", "Transcreve a fala de um vídeo ou áudio");
    TranscribeArgs t;
    cmd_transcribe->add_option("MEDIA", t.media, "Arquivo de vídeo ou áudio")->required()->type_name("ARQUIVO");
    cmd_transcribe->add_option("--model", t.model,
                               "Modelo Whisper: tiny, base, small, medium, large (= large-v3), large-v1, large-v2, "
                               "large-v3-turbo; só em inglês com .en (base.en); quantizados como base-q5_1, "
                               "small.en-q8_0, medium-q5_0, large-v3-turbo-q5_0; ou um arquivo")
        ->type_name("MODELO")
        ->capture_default_str();
    cmd_transcribe->add_option("--language", t.language, "Idioma da fala (código como pt, en; pt-BR vale pt) ou auto")
        ->type_name("IDIOMA")
        ->capture_default_str();
    cmd_transcribe->add_flag("--no-fallback", t.no_fallback,
                             "Só temperatura 0, sem novas tentativas: o resultado se repete exatamente");
    cmd_transcribe->add_option("--srt", t.srt, "Grava as legendas neste arquivo SRT")->type_name("ARQUIVO");
    cmd_transcribe->add_flag("--json", t.json, "Imprime os segmentos como JSON");
    cmd_transcribe->add_flag("--words", t.words, "Tempos de cada palavra (na saída e no JSON; o SRT fica por segmento)");
    cmd_transcribe->add_option("--prompt", t.prompt,
                               "Texto de contexto: nomes e termos (ex.: \"Movelira, LUFS\") saem escritos assim");
    cmd_transcribe->add_flag("--translate", t.translate,
                             "Traduz a fala para o inglês (só com modelos multilíngues)");
    cmd_transcribe->add_option("--progress", progress_mode, "Progresso na saída de erro: bar ou json")
        ->type_name("MODO")
        ->capture_default_str();

    auto* cmd_download = app.add_subcommand("download", "Baixa memes de URLs para uma pasta");
    std::vector<std::string> d_urls;
    std::string d_folder;
    cmd_download->add_option("URL", d_urls, "URLs (páginas de vídeo ou links diretos)")->required()->type_name("URL");
    cmd_download->add_option("--to", d_folder, "Pasta de destino")->required()->type_name("PASTA");
    // Limits of each download.
    double d_max_mb = 500, d_time_limit_min = 10;
    // The lower bound keeps the limit above zero after conversion: 0.001 MB becomes 1048 bytes.
    // The upper bound, about 1.05e12 bytes, fits easily in 64 bits.
    cmd_download->add_option("--max-size-mb", d_max_mb, "Tamanho máximo de cada arquivo (MB)")
        ->type_name("MB")
        ->capture_default_str()->check(CLI::Range(0.001, 1e6));
    cmd_download->add_option("--time-limit-min", d_time_limit_min, "Tempo máximo de cada download (minutos)")
        ->type_name("MIN")
        ->capture_default_str()->check(CLI::Range(0.001, 1e4));

    // The subcommands' own help flags, in their "Opções" like the rest.
    for (auto* sub : {cmd_transcribe, cmd_download}) {
        sub->set_help_flag("-h,--help", "Mostra esta ajuda e sai");
        sub->set_help_all_flag("--help-all", "Mostra a ajuda de todos os subcomandos");
        sub->group("Subcomandos");
    }
    // At most one subcommand; with none, the arguments describe a video to process.
    app.require_subcommand(0, 1);
    // The package's manual page and shell completion, written from this parser
    // when the package is built; not for people, so not in --help.
    bool want_manual = false, want_completion = false;
    app.add_flag("--manual-page", want_manual)->group("");
    app.add_flag("--bash-completion", want_completion)->group("");
    // The help, version and unknown-argument exceptions all derive from ParseError, so its handler
    // must come last or it would swallow them. For help and version, app.exit prints the text and
    // gives status 0.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError& e) {
        const std::string what = e.what();
        // The parser's message has an English lead-in followed by the arguments, as in "...not
        // expected: --foo"; what follows the first ": " is kept, here "--foo". Without that
        // separator the whole message is shown.
        const auto colon = what.find(": ");
        std::cerr << "Argumento não reconhecido: " << (colon == std::string::npos ? what : what.substr(colon + 2))
                  << "\nVeja --help.\n";
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        std::cerr << terminal_text(parse_error_text(e)) << "\nVeja --help.\n";
        return kExitUsage;
    }
    // Answered before the environment and the inputs are looked at, so a package build needs
    // neither a video nor valid settings.
    if (want_manual || want_completion) {
        std::cout << (want_manual ? manual_page(app, MOVELIRA_VERSION, MOVELIRA_RELEASE_DATE) : bash_completion(app));
        return 0;
    }
    // Has to precede the first tell(), which depends on the chosen message form. The errors above
    // are written directly to standard error because the mode is not known until parsing succeeds.
    use_json_messages(progress_mode == "json");
    if (progress_mode != "bar" && progress_mode != "json") {
        std::cerr << "Valor inválido para --progress: \"" << progress_mode << "\". Escolha um de: bar, json.\n";
        return kExitUsage;
    }
    // Settings from the environment are checked before anything uses them.
    try {
        check_environment();
    } catch (const EnvironmentError& e) {
        tell("error", e.what());
        return kExitUsage;
    }
    // The error_code overload does not throw; a path that cannot be examined gives false and is
    // reported as not found. An empty name means the option was not given.
    if (std::error_code ec; !transcript_file.empty() && !fs::exists(transcript_file, ec)) {
        tell("error", "Arquivo de legendas não encontrado: " + transcript_file);
        return kExitUsage;
    }


    // Installed once the early checks have passed and before any command starts, so the handlers
    // cover transcription, downloads and processing alike.
    install_stop_handlers();
    flags.progress = progress_mode == "json" ? ProgressBar::Mode::json : ProgressBar::Mode::bar;
    t.progress = flags.progress;
    // The subcommands leave here, ahead of the checks that concern only video processing.
    if (cmd_transcribe->parsed()) return run_transcribe_command(t);
    if (cmd_download->parsed()) {
        DownloadSettings settings;
        // Whole units after truncation: the defaults of 500 MB and 10 minutes become 524288000
        // bytes and 600000 milliseconds.
        settings.max_bytes = static_cast<std::uint64_t>(d_max_mb * 1024 * 1024);
        settings.time_limit = std::chrono::milliseconds(static_cast<long long>(d_time_limit_min * 60000));
        return run_download_command(d_urls, d_folder, settings);
    }

    if (inputs.empty()) {
        tell("error", "Informe o vídeo de entrada. Veja --help.");
        return kExitUsage;
    }
    // A value refused by the table arrives as an exception and is treated as wrong usage, before
    // any work is done.
    try {
        table.apply(request);
    } catch (const std::exception& e) {
        tell("error", e.what());
        return kExitUsage;
    }
    if (transcript_file.empty() && table.given("transcript_encoding")) {
        tell("error", "--transcript-encoding só vale com --transcript.");
        return kExitUsage;
    }
    // Must follow table.apply, since the stage switches in request are still the defaults before
    // it. Either stage is enough to make the caption file useful.
    if (!transcript_file.empty() && !request.do_motion && !request.do_memes) {
        tell("error", "--transcript só vale com a etapa Motion Graphics (--motion) ou Memes & Emojis (--memes) ligada.");
        return kExitUsage;
    }
    // With several inputs, output is taken as a folder and run_batch fills in the paths of each
    // request. With one, it goes into the request as typed, and is empty when -o was not given.
    if (inputs.size() > 1) return run_batch(inputs, request, output, transcript_file, flags);
    request.video_path = inputs.front();
    request.output_path = output;
    return run_process_command(std::move(request), transcript_file, flags);
}
