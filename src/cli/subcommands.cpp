/*
 * Runs the two commands that work outside the pipeline and turns their results into exit statuses.
 * Transcription checks the path and the language, fetches the model, transcribes, and writes the
 * subtitle file before it prints. Downloads take the URLs one at a time: a returned failure is
 * counted and the loop goes on, while a raised one ends the command. Both hold a RunScope over the
 * shared stop flag, so a signal reaches the work in progress as a cancel.
 */
#include "cli/subcommands.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "captions/srt.hpp"
#include "cli/progress_bar.hpp"
#include "cli/report.hpp"
#include "cli/results_json.hpp"
#include "cli/stop.hpp"
#include "library/interrupt.hpp"
#include "media/files.hpp"
#include "speech/model_store.hpp"
#include "speech/transcribe.hpp"
#include "speech/whisper_model.hpp"

namespace movelira::cli {
namespace fs = std::filesystem;

namespace {

// "pt-BR", "PT", "pt_BR" are Portuguese: the language part of a locale tag, in lower case.
std::string language_code(const std::string& given) {
    std::string code;
    for (char c : given) {
        if (c == '-' || c == '_') break;
        // The cast keeps bytes above 127 from becoming negative values, for which tolower is
        // undefined.
        code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return code;
}

}  // namespace

int run_transcribe_command(const TranscribeArgs& args) {
    TranscribeArgs a = args;
    std::error_code ec;
    if (fs::is_directory(a.media, ec)) {
        tell("error", "\"" + a.media + "\" é uma pasta, não um arquivo de vídeo ou áudio.");
        return kExitUsage;
    }
    if (!fs::exists(a.media, ec)) {
        tell("error", "Arquivo não encontrado: " + a.media);
        return kExitUsage;
    }
    // Folders and missing paths have already been answered with their own messages, so what fails
    // here exists but is something else.
    if (!fs::is_regular_file(a.media, ec)) {
        tell("error", "\"" + a.media + "\" não é um arquivo comum (um pipe ou um dispositivo, por exemplo): " +
                          "escolha um arquivo de vídeo ou áudio.");
        return kExitUsage;
    }
    const auto& codes = transcribe_languages();
    // Normalised before the lookup, so "AUTO" is accepted as well. The error below quotes
    // args.language instead, the text as it was typed.
    a.language = language_code(a.language);
    if (a.language != "auto" && std::find(codes.begin(), codes.end(), a.language) == codes.end()) {
        std::string list;
        for (const auto& c : codes) list += (list.empty() ? "" : ", ") + c;
        tell("error", "Idioma desconhecido: \"" + args.language + "\". Use auto ou um destes códigos: " + list + ".");
        return kExitUsage;
    }
    // Opened before the model is fetched, so one scope covers both the fetch and the
    // transcription.
    const RunScope run(stoppable(a.media));
    try {
        ProgressBar fetch({{"Baixando modelo"}}, a.progress);
        resolve_model(a.model, [&fetch](double p) { fetch.update(p); });
        fetch.finish();
    } catch (const Cancelled&) {
        return cancelled_exit();
    } catch (const std::exception& e) {
        tell("error", e.what());
        // Failing to get the model counts as a usage error (2), the same status a run gives for
        // it.
        return kExitUsage;
    }
    ProgressBar bar({{"Transcrição"}}, a.progress);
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
        // Written before anything is printed: if the write throws, no transcript reaches standard
        // output and the handler reports the failure.
        if (!a.srt.empty()) write_file_replacing(a.srt, segments_to_srt(segments));
        if (a.json) std::cout << json_text(transcript_to_json(segments, a.words)) << "\n";
        else print_transcript(std::cout, segments, a.words);
        return 0;
    } catch (const Cancelled&) {
        bar.finish();
        return cancelled_exit();
    } catch (const std::exception& e) {
        bar.finish();
        tell("error", std::string(json_messages() ? "" : "Erro: ") + e.what());
        // A damaged or unusable model file is the person's to fix, as in a run.
        const bool model = dynamic_cast<const ModelStoreError*>(&e) || dynamic_cast<const whisper::ModelFileError*>(&e);
        return model ? kExitUsage : kExitFailure;
    }
}

int run_download_command(const std::vector<std::string>& urls, const fs::path& folder,
                         const DownloadSettings& settings) {
    // Ctrl+C or SIGTERM stops the download in progress (and the downloader
    // it runs, whether it writes anything or not), which removes its hidden
    // files; then the program ends by that signal.
    const InterruptWatch watch(&stop_flag());
    int ok = 0, failed = 0;
    const RunScope run(stoppable({}));
    auto stopped = [] {
        // Ending by a signal skips the normal flush at exit, so the lines already printed are
        // pushed out first. The return is reached only if the program is still running after that
        // call.
        std::cout.flush();
        end_by_recorded_signal();
        return cancelled_exit();
    };
    for (const auto& url : urls) {
        DownloadResult r;
        try {
            r = download_url(url, folder, {}, settings);
            // A cancel does not always arrive as an exception: download_direct_url turns Cancelled
            // into an ordinary error text. Without this test such a stop would be counted as one
            // more failed URL.
            if (stop_flag().cancelled()) return stopped();
        } catch (const Cancelled&) {
            return stopped();
        } catch (const std::exception& e) {
            tell("error", std::string("Erro: ") + e.what());
            // A raised error, such as an output folder that cannot be created, would meet the
            // following URLs too, so the loop ends here.
            return kExitFailure;
        }
        if (r.path) {
            ++ok;
            std::cout << "✔ " << terminal_text(r.path->string()) << "\n";
        } else {
            ++failed;
            std::cout << "❌ " << terminal_text(url) << ": " << terminal_text(r.error) << "\n";
        }
        // Tested after the result is printed, so a finished file is still reported but no further
        // URL is started.
        if (interrupt_signal() != 0) return stopped();
    }
    std::cout << "✔ " << ok << " baixado(s)  ";
    if (failed) std::cout << "❌ " << failed << " erro(s)";
    std::cout << "\n";
    // One failure is enough for status 1, even when other files were saved.
    return failed ? kExitFailure : 0;
}


}  // namespace movelira::cli
