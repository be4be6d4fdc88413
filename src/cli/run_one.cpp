/*
 * Carries one input from the command line through a run and folds the result into a RunOutcome.
 * run_one completes the output path and checks the request and the input, then either ends with a
 * plan or resolves the models, runs the pipeline and reports what was made. In the checks, the
 * model step and the run, exceptions become a status, a message and an error JSON through two
 * local helpers, one for refusals and one for cancels. run_process_command prints the JSON last,
 * which is why messages keep off standard output in JSON mode.
 */
#include "cli/run_one.hpp"

#include <iostream>

#include "captions/srt.hpp"
#include "captions/vtt.hpp"
#include "cli/report.hpp"
#include "cli/results_json.hpp"
#include "cli/stop.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/request_fields.hpp"
#include "pipeline/summary.hpp"
#include "speech/model_store.hpp"
#include "speech/transcribe.hpp"
#include "speech/whisper_model.hpp"

namespace movelira::cli {
namespace fs = std::filesystem;
namespace {

// The Whisper model files a run needs, found or downloaded before the first
// stage, with a bar while a download runs. Returns what was resolved.
std::vector<std::pair<std::string, fs::path>> resolve_models(const PipelineRequest& request, ProgressBar::Mode mode) {
    std::vector<std::pair<std::string, fs::path>> out;
    for (const auto& name : models_needed(request)) {
        // Each model gets its own bar, which outlives the resolve_model call that reports to it
        // through the reference.
        ProgressBar bar({{"Baixando modelo " + name}}, mode);
        out.emplace_back(name, resolve_model(name, [&bar](double p) { bar.update(p); }));
        bar.finish();
    }
    return out;
}

// The output's name, and the names made from it (its lock, subtitles,
// timelines), must fit the file system's limit on one name.
void check_output_name(const fs::path& output) {
    constexpr size_t kNameMax = 255;
    // The suffix is counted on top of the whole file name, extension included, and in bytes, so an
    // accented UTF-8 letter counts as two. ".fcpxml" takes 7 of the 255, which leaves 248: a name
    // of 249 bytes gives 256 and is refused.
    const size_t longest = output.filename().string().size() + std::string(".fcpxml").size();
    if (longest > kNameMax)
        throw RequestError("O nome do arquivo de saída é longo demais (" +
                           std::to_string(output.filename().string().size()) + " bytes; o limite é " +
                           std::to_string(kNameMax - std::string(".fcpxml").size()) +
                           "): escolha um nome mais curto com -o.");
}

}  // namespace

bool names_a_folder(const fs::path& path) {
    const std::string given = path.string();
    std::error_code ec;
    // The empty test comes first because back() on an empty string is undefined. The error_code
    // form makes a path that cannot be examined count as no directory instead of throwing.
    return !given.empty() && (fs::is_directory(path, ec) || given.back() == '/' || given.back() == '\\');
}

RunOutcome run_one(PipelineRequest request, const std::string& transcript_file, const RunFlags& flags) {
    RunOutcome outcome;
    // Lines for the person: on standard output, or beside the JSON on standard error.
    auto say = [&flags](const std::string& line) {
        if (flags.json) tell("info", line);
        else std::cout << terminal_text(line) << "\n";
    };
    // With no output given the whole suggested path is used; with a folder only its file name is
    // taken. If the suggestion is a/b.mp4, an output of out/ becomes out/b.mp4.
    if (request.output_path.empty()) request.output_path = suggest_output(request.video_path);
    else if (names_a_folder(request.output_path))
        request.output_path = request.output_path / suggest_output(request.video_path).filename();
    // Set before the checks, so a refused or cancelled run still names the output it was meant to
    // write.
    outcome.output = request.output_path;
    // Fills in the shared outcome through the reference and returns a copy of it, so a caller may
    // also ignore the copy and go on changing outcome. The prefix is left out of JSON messages and
    // never enters outcome.message.
    auto refuse = [&](const std::exception& e, int status, const char* prefix) {
        tell("error", std::string(json_messages() ? "" : prefix) + e.what(), {{"status", status}});
        outcome.status = status;
        outcome.message = e.what();
        outcome.json = error_json(e);
        return outcome;
    };
    auto stopped = [&] {
        // cancelled_exit also prints the message, so nothing else needs to report the stop.
        outcome.status = cancelled_exit();
        outcome.message = Cancelled().what();
        outcome.json = error_json(Cancelled());
        return outcome;
    };
    // The checks read the input with the tools: Ctrl+C stops them as it stops a run.
    const RunScope checks(stoppable(request.video_path));
    try {
        // Read ahead of check_request, so the checks see the request with its transcript already
        // in place.
        if (!transcript_file.empty()) {
            request.transcript_path = transcript_file;
            std::string notice;
            request.transcript = read_subtitles(transcript_file, request.transcript_encoding, &notice);
            // Standard output holds only JSON with --json and --dry-run.
            if (!notice.empty() && (flags.json || flags.dry_run)) tell("warning", notice);
            else if (!notice.empty()) say(notice);
        }
        // "-o a.mp4/" where a.mp4 is a file, a folder that cannot be written.
        if (const std::string problem = output_folder_problem(output_folder(request.output_path)); !problem.empty())
            throw RequestError(problem);
        check_request(request);
        check_output_name(request.output_path);
        check_input_media(request);
        const auto folder = std::get<std::string>(request_field("meme_folder").get(request));
        std::error_code ec;
        // An empty folder setting passes. With memes on, a folder that is missing or cannot be
        // examined is refused here, before any stage runs.
        if (request.do_memes && !folder.empty() && !fs::is_directory(folder, ec))
            throw RequestError("Pasta de memes não encontrada: " + folder);
    } catch (const Cancelled&) {
        // Handlers are tried in order, so a cancel has to be caught ahead of std::exception to get
        // its own status.
        return stopped();
    } catch (const std::exception& e) {
        return refuse(e, kExitUsage, "");
    }
    if (flags.dry_run) {
        try {  // the plan reads the input too: a cancel stops it
            // The plan ends as the run would: a model file it cannot use is refused
            // (2), a cut that finds no speech fails (1).
            outcome.json = plan_json(request);
            outcome.message = "plano conferido";
            for (const auto& model : outcome.json["models"]) {
                if (!model["found"].get<bool>()) continue;
                try {
                    // The loaded model is dropped at once: the call is here to throw on a file
                    // that cannot be used.
                    whisper::load_model(model["file"].get<std::string>());
                } catch (const std::exception& e) {
                    // refuse replaces outcome.json with the bare error, so the plan is built again
                    // below and the error is added to it. The order matters: calling refuse last
                    // would lose the plan.
                    refuse(e, kExitUsage, "Erro: ");
                    outcome.json = plan_json(request);
                    outcome.json["error"] = error_json(e)["error"];
                    return outcome;
                }
            }
            // contains is asked first because operator[] on a non-const JSON object would insert
            // the missing key as null.
            if (outcome.json.contains("cut") && outcome.json["cut"].contains("error")) {
                outcome.status = kExitFailure;
                outcome.message = outcome.json["cut"]["error"].get<std::string>();
                tell("error", (json_messages() ? "" : "Erro: ") + outcome.message, {{"status", kExitFailure}});
            }
            return outcome;
        } catch (const Cancelled&) {
            return stopped();
        }
    }

    try {
        // The returned list is not needed here; the call makes sure the files are in place before
        // the progress bar of the run starts.
        resolve_models(request, flags.progress);
    } catch (const Cancelled&) {
        return stopped();
    } catch (const std::exception& e) {
        return refuse(e, kExitUsage, "Erro: ");
    }

    // Declared outside the try block so that the handlers can finish it too, and so that it
    // outlives the callback that refers to it.
    ProgressBar bar(active_steps(request), flags.progress);
    try {
        request.progress_cb = [&bar](double p) { bar.update(p); };
        request.cancel = stop_token();
        const PipelineResults results = run_pipeline(request);
        // The bar is closed before the first line is printed, as it is in both handlers below.
        bar.finish();
        // This first form serves a run that made only a timeline, which returns early and has no
        // encoder entry.
        outcome.json = results_to_json(results);
        outcome.json["settings"] = settings_to_json(request);
        outcome.message = "ok";
        for (const auto& line : summary_lines(results, request)) say(line);
        outcome.output = made_file(results, request);
        if (outcome.output != request.output_path) {
            // Only the timeline: nothing was encoded.
            say("Salvo: " + outcome.output.string());
            return outcome;
        }
        if (results.copied) say("  🎞 Cópia do vídeo de entrada, sem nova codificação");
        else if (const std::string encoded = encoder_line(request); !encoded.empty()) say(encoded);
        say("Salvo: " + request.output_path.string());
        for (const auto& file : subtitle_files(results)) say("Legendas: " + file.string());
        if (results.motion && flags.verbose)
            for (const auto& note : results.motion->font_substitutions) say("Fonte substituída: " + note);
        // Built afresh so that encoder comes before settings, since ordered_json keeps insertion
        // order.
        outcome.json = results_to_json(results);
        outcome.json["encoder"] = results.copied ? nlohmann::ordered_json{{"copied", true}} : encoder_to_json(request);
        outcome.json["settings"] = settings_to_json(request);
        outcome.message = "ok";
        return outcome;
    } catch (const Cancelled&) {
        bar.finish();
        return stopped();
    } catch (const std::exception& e) {
        bar.finish();
        // Settings and model files are refused before any stage runs.
        const bool before_work = dynamic_cast<const RequestError*>(&e) || dynamic_cast<const ModelStoreError*>(&e) ||
                                 dynamic_cast<const whisper::ModelFileError*>(&e);
        // A refused setting or model file gives 2, and another failure, such as one inside a
        // stage, gives 1.
        refuse(e, before_work ? kExitUsage : kExitFailure, "Erro: ");
        if (const auto* f = dynamic_cast<const StageFailure*>(&e); f && flags.verbose) {
            // The graph file went with the run's folder: the command carries the graph itself.
            std::vector<std::string> command = f->command;
            // Stopping one short keeps command[i + 1] in range, and without a graph text the
            // command stays as it was. For example, {"-/filter_complex", "g.txt"} becomes
            // {"-filter_complex", the graph itself}.
            for (size_t i = 0; i + 1 < command.size() && !f->graph_text.empty(); ++i)
                if (command[i] == "-/filter_complex" || command[i] == "-filter_complex_script") {
                    command[i] = "-filter_complex";
                    command[i + 1] = f->graph_text;
                }
            if (json_messages()) {
                tell("info", "Comando", {{"command", command}, {"stderr", f->stderr_text}});
            } else {
                std::cerr << "Comando: " << command_text(command) << "\n"
                          << "Saída de erro do FFmpeg:\n"
                          << terminal_text(f->stderr_text, true) << "\n";
            }
        }
        return outcome;
    }
}

int run_process_command(PipelineRequest request, const std::string& transcript_file, const RunFlags& flags) {
    const RunOutcome outcome = run_one(std::move(request), transcript_file, flags);
    if (flags.json || flags.dry_run) {
        // A dry run without --json prints its plan only on success; with --json the object is
        // printed whatever the status, so a caller can read the error from it.
        if (outcome.status == 0 || flags.json) std::cout << json_text(outcome.json) << "\n";
    }
    return outcome.status;
}

}  // namespace movelira::cli
