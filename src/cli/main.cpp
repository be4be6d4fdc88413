// movelira-cli: the whole pipeline from a terminal, plus quick transcription
// and meme downloads.
#include <CLI/CLI.hpp>
#include <QGuiApplication>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>

#include "captions/srt.hpp"
#include "captions/vtt.hpp"
#include "cli/progress_bar.hpp"
#include "cli/results_json.hpp"
#include "library/download.hpp"
#include "library/interrupt.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/request_fields.hpp"
#include "pipeline/summary.hpp"
#include "speech/model_store.hpp"
#include "speech/transcribe.hpp"
#include "timeline/cut_preview.hpp"

namespace fs = std::filesystem;
using namespace movelira;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCancelled = 130;  // as a shell reports a program stopped by Ctrl+C

// ---- Stopping: Ctrl+C or SIGTERM only raise the flag; the run notices it within
// a fraction of a second, stops its tools, cleans up and ends with Cancelled.
CancelToken g_stop;

extern "C" void on_stop_signal(int) { g_stop.cancel(); }

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// The run context of a subcommand that runs outside the pipeline.
RunContext stoppable(const fs::path& file) {
    RunContext context;
    context.cancel = &g_stop;
    context.user_file = file;
    return context;
}

// The request's handle on g_stop, which lives as long as the program: it owns nothing.
std::shared_ptr<CancelToken> stop_token() { return {std::shared_ptr<CancelToken>{}, &g_stop}; }

int cancelled_exit() {
    std::cerr << Cancelled().what() << "\n";
    return kExitCancelled;
}

// The help's section of each window card.
std::string help_group(const RequestField& field) {
    static const std::map<std::string, std::string> kGroups = {{"silence", "Remover silêncio"},
                                                               {"eq", "Equalizar áudio"},
                                                               {"motion", "Motion Graphics"},
                                                               {"memes", "Memes & Emojis"}};
    const auto it = kGroups.find(field.card);
    return it != kGroups.end() ? it->second : "Motion Graphics";
}

// The command line's options of the run, one per row of the option table.
// Values are read as text and checked by the table after parsing, so every
// door (command line, window, run_pipeline) refuses the same values the same way.
struct TableOptions {
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> switches;
    std::map<std::string, CLI::Option*> options;

    void add_to(CLI::App& app) {
        for (const auto& field : request_fields()) {
            CLI::Option* opt = nullptr;
            if (field.is_switch()) {
                opt = app.add_flag(cli_flag_name(field) + ",!--no-" + field.flag, switches[field.name],
                                   option_help(field));
            } else {
                opt = app.add_option(cli_flag_name(field), texts[field.name], option_help(field));
                opt->type_name(field.kind == OptionKind::Integer || field.kind == OptionKind::Real ? "VALOR"
                               : field.kind == OptionKind::Path                                  ? "PASTA"
                                                                                                 : "TEXTO");
            }
            opt->group(help_group(field));
            options[field.name] = opt;
        }
    }

    bool given(const char* name) const { return options.at(name)->count() > 0; }

    // Writes every option given into the request. Throws std::invalid_argument.
    void apply(PipelineRequest& request) const {
        for (const auto& field : request_fields()) {
            if (!given(field.name)) continue;
            if (field.is_switch()) field.set(request, switches.at(field.name));
            else field.set(request, parse_option(field, texts.at(field.name)));
        }
        // A setting of a stage that is off would silently do nothing: say so.
        static const std::map<std::string, std::pair<const char*, const char*>> kStages = {
            {"silence", {"do_silence", "Remover silêncio (--silence)"}},
            {"eq", {"do_eq", "Equalizar áudio (--eq)"}},
            {"motion", {"do_motion", "Motion Graphics (--motion)"}},
            {"memes", {"do_memes", "Memes & Emojis (--memes)"}}};
        for (const auto& field : request_fields()) {
            if (!given(field.name) || std::string_view(field.name).starts_with("do_")) continue;
            // The timeline describes whatever cut there is, the whole input included.
            if (field.name == std::string_view("export_timeline") || field.name == std::string_view("export_only"))
                continue;
            const std::string card = field.name == std::string_view("keywords_only") ? "motion" : field.card;
            const auto stage = kStages.find(card);
            if (stage == kStages.end()) continue;
            if (!std::get<bool>(request_field(stage->second.first).get(request)))
                throw std::invalid_argument(cli_flag_name(field) + " só vale com a etapa " + stage->second.second +
                                            " ligada.");
        }
        // A title turns the card on unless the card was switched off on purpose.
        const auto title = std::get<std::string>(request_field("title_text").get(request));
        if (!title.empty() && !given("add_title_card")) request_field("add_title_card").set(request, true);
    }
};

// The help in Portuguese, with every switch written as "--x/--no-x".
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() {
        label("Usage", "Uso");
        label("Positionals", "Argumentos");
        label("Options", "Opções");
        label("Subcommands", "Subcomandos");
        label("REQUIRED", "OBRIGATÓRIO");
        column_width(34);
    }
    std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
        const auto& longs = opt->get_lnames();
        if (!is_positional && longs.size() == 2 && longs[1] == "no-" + longs[0])
            return "--" + longs[0] + "/--no-" + longs[0];
        return CLI::Formatter::make_option_name(opt, is_positional);
    }
};

void write_text_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("Não foi possível gravar " + path.string());
}

std::string command_text(const std::vector<std::string>& command) {
    std::string out;
    for (const auto& a : command) {
        const bool plain = !a.empty() && a.find_first_of(" \t\"'\\$`") == std::string::npos;
        out += (out.empty() ? "" : " ") + (plain ? a : "'" + a + "'");
    }
    return out;
}

nlohmann::ordered_json error_json(const std::exception& e) {
    nlohmann::ordered_json err = {{"message", e.what()}};
    if (const auto* f = dynamic_cast<const StageFailure*>(&e)) {
        err["step"] = f->step;
        err["file"] = f->file.string();
        err["reason"] = f->reason;
        err["status"] = f->status;
        err["command"] = f->command;
        err["stderr"] = f->stderr_text;
    }
    return {{"error", err}};
}

// The Whisper model files a run needs, found or downloaded before the first
// stage, with a bar while a download runs. Returns what was resolved.
std::vector<std::pair<std::string, fs::path>> resolve_models(const PipelineRequest& request) {
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& name : models_needed(request)) {
        ProgressBar bar({{"Baixando modelo " + name}});
        out.emplace_back(name, resolve_model(name, [&bar](double p) { bar.update(p); }));
        bar.finish();
    }
    return out;
}

// The plan of a run, as --dry-run prints it: nothing is read but the names.
nlohmann::ordered_json plan_json(const PipelineRequest& request) {
    nlohmann::ordered_json plan = nlohmann::ordered_json::object();
    plan["input"] = request.video_path.string();
    plan["output"] = request.output_path.string();
    auto stages = nlohmann::ordered_json::array();
    if (request.do_silence) stages.push_back("silence");
    if (request.do_eq) stages.push_back("eq");
    if (request.do_motion) stages.push_back("motion");
    if (request.do_memes) stages.push_back("memes");
    plan["stages"] = stages;
    plan["settings"] = settings_to_json(request);
    plan["transcript"] = request.transcript_path.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(request.transcript_path.string());
    auto models = nlohmann::ordered_json::array();
    for (const auto& name : models_needed(request)) {
        nlohmann::ordered_json m = {{"name", name}};
        fs::path found;
        std::error_code ec;
        if (fs::is_regular_file(name, ec)) {
            found = name;
        } else {
            for (const auto& dir : model_search_dirs())
                if (fs::is_regular_file(dir / model_file_name(name), ec)) {
                    found = dir / model_file_name(name);
                    break;
                }
        }
        m["file"] = found.empty() ? (models_dir() / model_file_name(name)).string() : found.string();
        m["found"] = !found.empty();
        if (found.empty()) m["download"] = model_base_url() + "/" + model_file_name(name);
        models.push_back(m);
    }
    plan["models"] = models;
    if (request.do_silence) {
        // What the silence cut would make of the input, as the window shows it.
        try {
            const CutPrediction p = predict_cut(request.video_path, request);
            plan["cut"] = {{"input_s", p.input_s}, {"output_s", p.output_s}, {"cuts", p.cuts},
                           {"segments_kept", p.segments_kept}};
        } catch (const std::exception& e) {
            plan["cut"] = {{"error", e.what()}};
        }
    }
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    if (!request.export_only) files["output"] = request.output_path.string();
    if (request.do_motion && !request.export_only) {
        const auto format = std::get<std::string>(request_field("subtitle_format").get(request));
        if (format == "srt" || format == "both") files["subtitles"] = subtitle_target(request).string();
        if (format == "vtt" || format == "both") files["webvtt"] = subtitle_target(request, ".vtt").string();
        if (format == "ass") files["styled_subtitles"] = subtitle_target(request, ".ass").string();
    }
    if (!request.export_timeline.empty())
        files["timeline"] = timeline_path(request.output_path, parse_timeline_format(request.export_timeline)).string();
    plan["files"] = files;
    return plan;
}

struct RunFlags {
    bool json = false;
    bool dry_run = false;
    bool verbose = false;
    ProgressBar::Mode progress = ProgressBar::Mode::bar;
};

// What one input's run came to: its exit status, its JSON (results, plan or
// error) and the line the batch table shows.
struct RunOutcome {
    int status = 0;
    fs::path output;
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    std::string message;
};

bool names_a_folder(const fs::path& path) {
    const std::string given = path.string();
    std::error_code ec;
    return !given.empty() && (fs::is_directory(path, ec) || given.back() == '/' || given.back() == '\\');
}

RunOutcome run_one(PipelineRequest request, const std::string& transcript_file, const RunFlags& flags) {
    RunOutcome outcome;
    std::ostream& human = flags.json ? std::cerr : std::cout;
    if (request.output_path.empty()) request.output_path = suggest_output(request.video_path);
    else if (names_a_folder(request.output_path))
        request.output_path = request.output_path / suggest_output(request.video_path).filename();
    outcome.output = request.output_path;
    auto refuse = [&](const std::exception& e, int status, const char* prefix) {
        std::cerr << prefix << e.what() << "\n";
        outcome.status = status;
        outcome.message = e.what();
        outcome.json = error_json(e);
        return outcome;
    };
    try {
        if (!transcript_file.empty()) {
            request.transcript_path = transcript_file;
            request.transcript = read_subtitles(transcript_file);
        }
        check_request(request);
        check_input_media(request);
        const auto folder = std::get<std::string>(request_field("meme_folder").get(request));
        std::error_code ec;
        if (request.do_memes && !folder.empty() && !fs::is_directory(folder, ec))
            throw RequestError("Pasta de memes não encontrada: " + folder);
    } catch (const std::exception& e) {
        return refuse(e, kExitUsage, "");
    }
    if (flags.dry_run) {
        outcome.json = plan_json(request);
        outcome.message = "plano conferido";
        return outcome;
    }

    try {
        const RunScope stoppable_download(stoppable(request.video_path));
        resolve_models(request);
    } catch (const Cancelled&) {
        outcome.status = cancelled_exit();
        outcome.message = Cancelled().what();
        return outcome;
    } catch (const std::exception& e) {
        return refuse(e, kExitUsage, "Erro: ");
    }

    ProgressBar bar(active_steps(request), flags.progress);
    try {
        request.progress_cb = [&bar](double p) { bar.update(p); };
        request.cancel = stop_token();
        const PipelineResults results = run_pipeline(request);
        bar.finish();
        outcome.json = results_to_json(results);
        outcome.json["settings"] = settings_to_json(request);
        outcome.message = "ok";
        for (const auto& line : summary_lines(results, request)) human << line << "\n";
        outcome.output = made_file(results, request);
        if (outcome.output != request.output_path) {
            // Only the timeline: nothing was encoded.
            human << "Salvo: " << outcome.output.string() << "\n";
            return outcome;
        }
        if (const std::string encoded = encoder_line(request); !encoded.empty()) human << encoded << "\n";
        human << "Salvo: " << request.output_path.string() << "\n";
        for (const auto& file : subtitle_files(results)) human << "Legendas: " << file.string() << "\n";
        if (results.motion && flags.verbose)
            for (const auto& note : results.motion->font_substitutions) human << "Fonte substituída: " << note << "\n";
        outcome.json = results_to_json(results);
        outcome.json["encoder"] = encoder_to_json(request);
        outcome.json["settings"] = settings_to_json(request);
        outcome.message = "ok";
        return outcome;
    } catch (const Cancelled& e) {
        bar.finish();
        outcome.status = cancelled_exit();
        outcome.message = e.what();
        outcome.json = error_json(e);
        return outcome;
    } catch (const std::exception& e) {
        bar.finish();
        // Settings and model files are refused before any stage runs.
        const bool before_work = dynamic_cast<const RequestError*>(&e) || dynamic_cast<const ModelStoreError*>(&e) ||
                                 dynamic_cast<const whisper::ModelFileError*>(&e);
        refuse(e, before_work ? kExitUsage : kExitFailure, "Erro: ");
        if (const auto* f = dynamic_cast<const StageFailure*>(&e); f && flags.verbose) {
            std::cerr << "Comando: " << command_text(f->command) << "\n"
                      << "Saída de erro do FFmpeg:\n"
                      << f->stderr_text << "\n";
        }
        return outcome;
    }
}

int run_process_command(PipelineRequest request, const std::string& transcript_file, const RunFlags& flags) {
    const RunOutcome outcome = run_one(std::move(request), transcript_file, flags);
    if (flags.json || flags.dry_run) {
        if (outcome.status == 0 || flags.json) std::cout << outcome.json.dump(2) << "\n";
    }
    return outcome.status;
}

// Several inputs, one after the other with the same settings, into one folder.
// A failed input does not stop the others; the table at the end says how each went.
int run_batch(const std::vector<std::string>& inputs, const PipelineRequest& settings, const fs::path& folder,
              const std::string& transcript_file, const RunFlags& flags) {
    if (folder.empty()) {
        std::cerr << "Com vários vídeos, informe a pasta de saída: -o PASTA/\n";
        return kExitUsage;
    }
    if (!transcript_file.empty()) {
        std::cerr << "--transcript vale para um vídeo só: as legendas de um vídeo não servem para outro.\n";
        return kExitUsage;
    }
    const std::string ext = folder.extension().string();
    const auto& videos = output_extensions();
    if (std::error_code ec; std::find(videos.begin(), videos.end(), ext) != videos.end() && !fs::is_directory(folder, ec)) {
        std::cerr << "Com vários vídeos, -o precisa ser uma pasta, não um arquivo: " << folder.string() << "\n";
        return kExitUsage;
    }
    std::error_code ec;
    if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) {
        std::cerr << "Com vários vídeos, -o precisa ser uma pasta: " << folder.string() << "\n";
        return kExitUsage;
    }
    fs::create_directories(folder, ec);
    if (ec) {
        std::cerr << "Não foi possível criar a pasta de saída " << folder.string() << ": " << ec.message() << "\n";
        return kExitFailure;
    }
    std::vector<RunOutcome> outcomes;
    std::vector<fs::path> taken;
    auto json = nlohmann::ordered_json::array();
    for (size_t i = 0; i < inputs.size(); ++i) {
        PipelineRequest request = settings;
        request.video_path = inputs[i];
        // Two inputs of one name (aula.mp4, aula.mov) never share an output.
        fs::path out = folder / suggest_output(request.video_path).filename();
        for (int n = 2; std::find(taken.begin(), taken.end(), out) != taken.end(); ++n)
            out = folder / (suggest_output(request.video_path).stem().string() + "_" + std::to_string(n) + ".mp4");
        taken.push_back(out);
        request.output_path = out;
        std::cerr << "── [" << i + 1 << "/" << inputs.size() << "] " << inputs[i] << "\n";
        RunOutcome o = run_one(std::move(request), transcript_file, flags);
        const bool stopped = o.status == kExitCancelled;
        nlohmann::ordered_json entry = {{"input", inputs[i]}, {"output", o.output.string()},
                                        {"status", o.status == 0 ? "ok" : "erro"}};
        for (const auto& [key, value] : o.json.items()) entry[key] = value;
        json.push_back(entry);
        outcomes.push_back(std::move(o));
        if (stopped) return kExitCancelled;  // the person asked to stop everything
    }
    std::ostream& human = flags.json ? std::cerr : std::cout;
    int failed = 0;
    human << "\nResultado dos " << inputs.size() << " vídeos:\n";
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& o = outcomes[i];
        if (o.status != 0) ++failed;
        human << (o.status == 0 ? "  ✔ " : "  ❌ ") << fs::path(inputs[i]).filename().string() << "  →  "
              << (o.status == 0 ? o.output.filename().string() : o.message) << "\n";
    }
    human << "✔ " << inputs.size() - failed << " concluído(s)";
    if (failed) human << "  ❌ " << failed << " com erro";
    human << "\n";
    if (flags.json || flags.dry_run) std::cout << json.dump(2) << "\n";
    return failed ? kExitFailure : 0;
}

struct TranscribeArgs {
    std::string media;
    std::string model = "base";
    std::string language = "auto";
    bool no_fallback = false;
    bool words = false;
    std::string prompt;
    bool translate = false;
    std::string srt;
    bool json = false;
};

int run_transcribe_command(const TranscribeArgs& a) {
    if (!fs::is_regular_file(a.media)) {
        std::cerr << "Arquivo não encontrado: " << a.media << "\n";
        return kExitUsage;
    }
    const auto& codes = transcribe_languages();
    if (a.language != "auto" && std::find(codes.begin(), codes.end(), a.language) == codes.end()) {
        std::string list;
        for (const auto& c : codes) list += (list.empty() ? "" : ", ") + c;
        std::cerr << "Idioma desconhecido: \"" << a.language << "\". Use auto ou um destes códigos: " << list << ".\n";
        return kExitUsage;
    }
    const RunScope run(stoppable(a.media));
    try {
        ProgressBar fetch({{"Baixando modelo"}});
        resolve_model(a.model, [&fetch](double p) { fetch.update(p); });
        fetch.finish();
    } catch (const Cancelled&) {
        return cancelled_exit();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return kExitUsage;
    }
    ProgressBar bar({{"Transcrição"}});
    try {
        TranscribeSettings settings;
        settings.language = a.language;
        settings.fallback = !a.no_fallback;
        settings.words = a.words;
        settings.prompt = a.prompt;
        settings.translate = a.translate;
        const Transcript segments =
            transcribe_with(a.media, a.model, [&bar](double p) { bar.update(p); }, settings);
        bar.finish();
        if (!a.srt.empty()) write_text_file(a.srt, segments_to_srt(segments));
        if (a.json) std::cout << transcript_to_json(segments, a.words).dump(2) << "\n";
        else print_transcript(std::cout, segments, a.words);
        return 0;
    } catch (const Cancelled&) {
        bar.finish();
        return cancelled_exit();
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
    const RunScope run(stoppable({}));
    for (const auto& url : urls) {
        DownloadResult r;
        try {
            r = download_url(url, folder, {}, settings);
            if (g_stop.cancelled()) return cancelled_exit();
        } catch (const Cancelled&) {
            return cancelled_exit();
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
    // Qt's own notes (a missing runtime folder, font look-ups) are not for the
    // person at the terminal; its critical messages still are.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    });
    int qt_argc = 1;
    QGuiApplication qt_app(qt_argc, argv);
    // Qt adopts the user's locale for the C library; numbers written into
    // ffmpeg arguments and filter graphs must keep the decimal point.
    std::setlocale(LC_NUMERIC, "C");

    CLI::App app{"Movelira: corta silêncios, nivela o áudio, legenda e insere memes em um vídeo falado."};
    app.formatter(std::make_shared<HelpFormatter>());
    app.option_defaults()->group("Opções");
    app.set_help_flag("-h,--help", "Mostra esta ajuda e sai");
    app.set_help_all_flag("--help-all", "Mostra a ajuda de todos os subcomandos");
    app.set_version_flag("--version", std::string("movelira-cli ") + MOVELIRA_VERSION, "Mostra a versão e sai");

    PipelineRequest request;
    std::vector<std::string> inputs;
    std::string output, transcript_file;
    RunFlags flags;
    app.add_option("INPUT", inputs, "Vídeo(s) de entrada; com vários, -o é a pasta de saída")->type_name("ARQUIVO");
    app.add_option("-o,--output", output,
                   "Vídeo de saída: .mp4, .mov ou .mkv, ou uma pasta (padrão: NOME_processado.mp4 ao lado da entrada)")
        ->type_name("ARQUIVO");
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
    std::string progress_mode = "bar";
    app.add_option("--progress", progress_mode,
                   "Progresso na saída de erro: bar (barra no terminal) ou json (um objeto JSON por atualização: "
                   "stage, fraction, elapsed, eta)")
        ->type_name("MODO")
        ->capture_default_str();

    auto* cmd_transcribe = app.add_subcommand("transcribe", "Transcreve a fala de um vídeo ou áudio");
    TranscribeArgs t;
    cmd_transcribe->add_option("MEDIA", t.media, "Arquivo de vídeo ou áudio")->required();
    cmd_transcribe->add_option("--model", t.model,
                               "Modelo Whisper: tiny, base, small, medium, large (= large-v3), large-v1, large-v2, "
                               "large-v3-turbo; só em inglês com .en (base.en); quantizados como base-q5_1, "
                               "small.en-q8_0, medium-q5_0, large-v3-turbo-q5_0; ou um arquivo")
        ->capture_default_str();
    cmd_transcribe->add_option("--language", t.language, "Idioma da fala (código como pt, en) ou auto")
        ->capture_default_str();
    cmd_transcribe->add_flag("--no-fallback", t.no_fallback,
                             "Só temperatura 0, sem novas tentativas: o resultado se repete exatamente");
    cmd_transcribe->add_option("--srt", t.srt, "Grava as legendas neste arquivo SRT");
    cmd_transcribe->add_flag("--json", t.json, "Imprime os segmentos como JSON");
    cmd_transcribe->add_flag("--words", t.words, "Tempos de cada palavra (na saída e no JSON; o SRT fica por segmento)");
    cmd_transcribe->add_option("--prompt", t.prompt,
                               "Texto de contexto: nomes e termos (ex.: \"Movelira, LUFS\") saem escritos assim");
    cmd_transcribe->add_flag("--translate", t.translate,
                             "Traduz a fala para o inglês (só com modelos multilíngues)");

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
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError& e) {
        const std::string what = e.what();
        const auto colon = what.find(": ");
        std::cerr << "Argumento não reconhecido: " << (colon == std::string::npos ? what : what.substr(colon + 2))
                  << "\nVeja --help.\n";
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        std::cerr << "Uso inválido: " << e.what() << "\nVeja --help.\n";
        return kExitUsage;
    }
    if (progress_mode != "bar" && progress_mode != "json") {
        std::cerr << "Valor inválido para --progress: \"" << progress_mode << "\". Escolha um de: bar, json.\n";
        return kExitUsage;
    }
    if (std::error_code ec; !transcript_file.empty() && !fs::exists(transcript_file, ec)) {
        std::cerr << "Arquivo de legendas não encontrado: " << transcript_file << "\n";
        return kExitUsage;
    }


    install_stop_handlers();
    flags.progress = progress_mode == "json" ? ProgressBar::Mode::json : ProgressBar::Mode::bar;
    if (cmd_transcribe->parsed()) return run_transcribe_command(t);
    if (cmd_download->parsed()) {
        DownloadSettings settings;
        settings.max_bytes = static_cast<std::uint64_t>(d_max_mb * 1024 * 1024);
        settings.time_limit = std::chrono::milliseconds(static_cast<long long>(d_time_limit_min * 60000));
        return run_download_command(d_urls, d_folder, settings);
    }

    if (inputs.empty()) {
        std::cerr << "Informe o vídeo de entrada. Veja --help.\n";
        return kExitUsage;
    }
    try {
        table.apply(request);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return kExitUsage;
    }
    if (!transcript_file.empty() && !request.do_motion && !request.do_memes) {
        std::cerr << "--transcript só vale com a etapa Motion Graphics (--motion) ou Memes & Emojis (--memes) ligada.\n";
        return kExitUsage;
    }
    if (inputs.size() > 1) return run_batch(inputs, request, output, transcript_file, flags);
    request.video_path = inputs.front();
    request.output_path = output;
    return run_process_command(std::move(request), transcript_file, flags);
}
