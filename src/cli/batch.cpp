#include "cli/batch.hpp"

#include <algorithm>
#include <iostream>

#include "cli/report.hpp"
#include "cli/stop.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/request_fields.hpp"

namespace movelira::cli {
namespace fs = std::filesystem;

int run_batch(const std::vector<std::string>& inputs, const PipelineRequest& settings, const fs::path& folder,
              const std::string& transcript_file, const RunFlags& flags) {
    if (folder.empty()) {
        tell("error", "Com vários vídeos, informe a pasta de saída: -o PASTA/");
        return kExitUsage;
    }
    if (!transcript_file.empty()) {
        tell("error", "--transcript vale para um vídeo só: as legendas de um vídeo não servem para outro.");
        return kExitUsage;
    }
    const std::string ext = folder.extension().string();
    const auto& videos = output_extensions();
    if (std::error_code ec; std::find(videos.begin(), videos.end(), ext) != videos.end() && !fs::is_directory(folder, ec)) {
        tell("error", "Com vários vídeos, -o precisa ser uma pasta, não um arquivo: " + folder.string());
        return kExitUsage;
    }
    if (const std::string problem = output_folder_problem(folder); !problem.empty()) {
        tell("error", problem);
        return kExitUsage;
    }
    // A dry run only looks: no folder is made.
    if (!flags.dry_run) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            tell("error", "Não foi possível criar a pasta de saída \"" + folder.string() + "\": " + system_reason(ec));
            return kExitFailure;
        }
    }
    // Each file once, in the order given: an input named twice (by the same
    // name or another path to it) would be done twice into two outputs.
    std::vector<std::string> videos_in;
    for (const auto& input : inputs) {
        const bool again = std::any_of(videos_in.begin(), videos_in.end(),
                                       [&](const std::string& seen) { return same_file(seen, input); });
        if (again) tell("warning", "Aviso: \"" + input + "\" foi informado mais de uma vez; será processado uma vez só.");
        else videos_in.push_back(input);
    }
    std::vector<RunOutcome> outcomes;
    std::vector<fs::path> taken;
    auto json = nlohmann::ordered_json::array();
    for (size_t i = 0; i < videos_in.size(); ++i) {
        PipelineRequest request = settings;
        request.video_path = videos_in[i];
        // Two inputs of one name (aula.mp4, aula.mov) never share an output, and
        // no output is written over an input of the batch (done or still to do).
        const fs::path first = folder / suggest_output(request.video_path).filename();
        fs::path out = first;
        auto in_use = [&](const fs::path& candidate) {
            return std::any_of(taken.begin(), taken.end(), [&](const fs::path& t) { return t == candidate; }) ||
                   std::any_of(inputs.begin(), inputs.end(),
                               [&](const std::string& input) { return same_file(candidate, input); });
        };
        for (int n = 2; in_use(out); ++n)
            out = folder / (first.stem().string() + "_" + std::to_string(n) + first.extension().string());
        taken.push_back(out);
        request.output_path = out;
        tell("file", "── [" + std::to_string(i + 1) + "/" + std::to_string(videos_in.size()) + "] " + videos_in[i],
             {{"index", i + 1}, {"total", videos_in.size()}, {"input", videos_in[i]}});
        RunOutcome o = run_one(std::move(request), transcript_file, flags);
        const bool stopped = o.status == kExitCancelled;
        nlohmann::ordered_json entry = {{"input", videos_in[i]},
                                        {"output", o.status == 0 ? nlohmann::ordered_json(o.output.string())
                                                                 : nlohmann::ordered_json()},
                                        {"status", o.status == 0 ? "ok" : "erro"}};
        for (const auto& [key, value] : o.json.items()) entry[key] = value;
        if (o.status != 0) entry["output"] = nullptr;
        json.push_back(entry);
        outcomes.push_back(std::move(o));
        if (stopped) return kExitCancelled;  // the person asked to stop everything
    }
    // With JSON on standard output (asked for, or a dry run's plan), the table goes to standard error.
    std::ostream& human = flags.json || flags.dry_run ? std::cerr : std::cout;
    int failed = 0;
    for (const auto& o : outcomes) failed += o.status != 0;
    // With JSON lines on standard error, the table is left to the JSON on standard output.
    if (json_messages() && &human == &std::cerr) {
        if (flags.json || flags.dry_run) std::cout << json_text(json) << "\n";
        return failed ? kExitFailure : 0;
    }
    failed = 0;
    human << "\nResultado dos " << videos_in.size() << " vídeos:\n";
    for (size_t i = 0; i < videos_in.size(); ++i) {
        const auto& o = outcomes[i];
        if (o.status != 0) ++failed;
        human << (o.status == 0 ? "  ✔ " : "  ❌ ") << terminal_text(fs::path(videos_in[i]).filename().string()) << "  →  "
              << terminal_text(o.status == 0 ? o.output.filename().string() : o.message) << "\n";
    }
    human << "✔ " << videos_in.size() - failed << " concluído(s)";
    if (failed) human << "  ❌ " << failed << " com erro";
    human << "\n";
    if (flags.json || flags.dry_run) std::cout << json_text(json) << "\n";
    return failed ? kExitFailure : 0;
}

}  // namespace movelira::cli
