// Video-service pages: the yt-dlp command-line tool run as a child process.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include <fstream>

#include "library/download.hpp"
#include "library/interrupt.hpp"
#include "library/scan.hpp"
#include "media/files.hpp"
#include "media/process.hpp"
#include "media/run_context.hpp"
#include "media/text.hpp"

namespace movelira {
namespace {

constexpr char kFormat[] = "bestvideo[ext=mp4][height<=720]+bestaudio[ext=m4a]/best[ext=mp4]/best";
constexpr char kOutputTemplate[] = "%(title).60s.%(ext)s";
constexpr double kDownloadShare = 0.9;

// Markers that start the lines we ask the downloader to print on its standard output.
constexpr std::string_view kProgressMark = "movelira-progress ";
constexpr std::string_view kPreparedMark = "movelira-name ";
constexpr std::string_view kFinishedMark = "movelira-file ";

std::vector<std::string> downloader_arguments(const std::string& program, const std::string& url,
                                              const std::filesystem::path& output_dir, std::uint64_t max_bytes) {
    return {
        program,
        "--ignore-config",
        "--quiet",
        "--no-warnings",
        // Progress lines even in quiet mode, one per report.
        "--progress",
        "--newline",
        "--progress-template",
        "download:" + std::string(kProgressMark) +
            "%(progress.status)s %(progress.downloaded_bytes)s %(progress.total_bytes)s "
            "%(progress.total_bytes_estimate)s",
        // The name the template gives (before the download) and the file that is
        // finally there (after merging and moving).
        "--print",
        "before_dl:" + std::string(kPreparedMark) + "%(_filename)s",
        "--print",
        "after_move:" + std::string(kFinishedMark) + "%(filepath)s",
        "--no-simulate",
        "--format",
        kFormat,
        "--merge-output-format",
        "mp4",
        "--max-filesize",
        std::to_string(max_bytes),
        // The folder goes in as a path of its own, so characters such as "%" in
        // it are never read as template fields.
        "--paths",
        output_dir.string(),
        "--output",
        kOutputTemplate,
        // Whatever the URL holds, it is never read as an option.
        "--",
        url,
    };
}

std::optional<double> number(std::string_view field) {
    double value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const auto sp = line.find(' ');
        out.push_back(line.substr(0, sp));
        if (sp == std::string_view::npos) break;
        line.remove_prefix(sp + 1);
    }
    return out;
}

// A "downloading" report as a fraction of the download step. The total may be
// unknown; then the downloader's estimate stands in, and failing that 1.
void report_downloading(const ProgressCallback& cb, const std::vector<std::string_view>& f) {
    if (!cb || f.size() < 2 || f[0] != "downloading") return;
    const double downloaded = number(f[1]).value_or(0.0);
    std::optional<double> total = f.size() > 2 ? number(f[2]) : std::nullopt;
    if (!total && f.size() > 3) total = number(f[3]);
    const double divisor = std::max(1.0, total.value_or(1.0));
    cb(std::clamp(downloaded / divisor, 0.0, 1.0) * kDownloadShare);
}

// The downloader's own error lines, or its whole error output when it has none.
std::string failure_text(const ProcessOutput& run) {
    const std::string err = utf8_with_replacement(run.err);
    std::string errors;
    size_t start = 0;
    while (start < err.size()) {
        auto end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        const std::string line = trim(std::string_view(err).substr(start, end - start));
        if (line.rfind("ERROR:", 0) == 0) errors += (errors.empty() ? "" : "\n") + line;
        start = end + 1;
    }
    if (!errors.empty()) return errors;
    if (const std::string all = trim(err); !all.empty()) return all;
    return "O yt-dlp terminou com o código " + std::to_string(run.status) + ".";
}

std::string start_failure_text(const std::system_error& e, const std::string& program) {
    if (e.code().value() == ENOENT)
        return "O yt-dlp não foi encontrado (" + program +
               "). Instale o yt-dlp para baixar vídeos de plataformas.";
    return "Não foi possível executar o yt-dlp (" + program + "): " + e.code().message();
}

std::filesystem::path path_from_utf8(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

bool file_looks_like_media(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string head(16, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    return looks_like_media(head);
}

// Moves the finished file out of the working folder under its own name, or
// the first free "name_1.ext", "name_2.ext", ... beside it.
std::filesystem::path move_to_free_name(const std::filesystem::path& file, const std::filesystem::path& dir) {
    const std::string stem = file.stem().string(), ext = file.extension().string();
    for (int counter = 0;; ++counter) {
        const auto candidate = dir / (counter == 0 ? file.filename().string() : stem + "_" + std::to_string(counter) + ext);
        if (rename_no_replace(file, candidate)) return candidate;
    }
}

}  // namespace

DownloadResult download_from_platform(const std::string& url, const std::filesystem::path& output_dir,
                                      const ProgressCallback& progress_cb, const DownloadSettings& settings) {
    try {
        // The downloader works in a hidden folder of its own, which goes with
        // whatever it holds however the download ends.
        const RunFolder work(output_dir);
        const auto deadline = std::chrono::steady_clock::now() + settings.time_limit;
        auto check = [&] {
            if (interrupt_signal() != 0) throw std::runtime_error("Download interrompido.");
            if (settings.time_limit.count() > 0 && std::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error("O download passou do tempo limite.");
        };
        std::vector<std::string> finished;
        std::string prepared;
        ProcessOutput run;
        ProcessOptions options;
        options.extra_env = {"PYTHONUTF8=1", "PYTHONIOENCODING=utf-8"};
        // The downloader writes a line at least every progress step: each is a
        // moment to look at the interrupt and the time limit (a run's cancel is
        // watched by the runner itself).
        options.on_stdout_line = [&](const std::string& line) {
            check();
            const std::string_view l(line);
            if (l.starts_with(kFinishedMark)) {
                finished.emplace_back(l.substr(kFinishedMark.size()));
            } else if (l.starts_with(kPreparedMark)) {
                const auto name = l.substr(kPreparedMark.size());
                if (prepared.empty() && name != "NA") prepared = name;
            } else if (l.starts_with(kProgressMark)) {
                report_downloading(progress_cb, fields(l.substr(kProgressMark.size())));
            }
        };
        options.on_stderr_line = [&](const std::string&) { check(); };
        // The same limit for a downloader that writes nothing at all.
        options.time_limit = settings.time_limit;
        try {
            run = run_process(downloader_arguments(settings.platform_program, url, work.path(), settings.max_bytes),
                              options);
        } catch (const std::system_error& e) {
            return {std::nullopt, start_failure_text(e, settings.platform_program)};
        } catch (const ToolTimedOut&) {
            return {std::nullopt, "O download passou do tempo limite."};
        }
        if (run.status != 0) return {std::nullopt, failure_text(run)};

        std::string name;
        if (!finished.empty()) {
            name = finished.front();
        } else if (!prepared.empty()) {
            // Without a finished file the template's name stands, as an MP4.
            name = prepared;
            if (!name.ends_with(".mp4")) {
                const auto dot = name.rfind('.');
                const auto slash = name.rfind('/');
                if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) name.erase(dot);
                name += ".mp4";
            }
        }
        if (!name.empty()) {
            // The downloader prints names under the (absolute) folder it was given;
            // only a file it made there is taken.
            const std::filesystem::path path = path_from_utf8(name);
            std::error_code ec;
            if (std::filesystem::is_regular_file(path, ec) && std::filesystem::equivalent(path.parent_path(), work.path(), ec)) {
                if (!file_looks_like_media(path))
                    return {std::nullopt, "O arquivo baixado não é uma imagem, um GIF ou um vídeo; nada foi salvo."};
                const auto kept = move_to_free_name(path, output_dir);
                report(progress_cb, 1.0);
                return {std::filesystem::absolute(kept), ""};
            }
        }
        return {std::nullopt, "Arquivo não encontrado após download."};
    } catch (const Cancelled&) {
        throw;  // a stopped download is no failed URL: the caller is going away
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    } catch (...) {
        return {std::nullopt, "Erro desconhecido durante o download."};
    }
}

}  // namespace movelira
