// Video-service pages: the yt-dlp command-line tool run as a child process.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "library/download.hpp"
#include "media/process.hpp"
#include "media/run_context.hpp"
#include "media/files.hpp"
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
                                              const std::filesystem::path& output_dir) {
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

// What a stopped download leaves: the file being written ("NAME.part", its
// fragments "NAME.part-Frag3"), its resume record ("NAME.ytdl") and the
// picture and sound pieces of a merged format ("STEM.f137.mp4", maybe ".part").
void remove_partial_files(const std::filesystem::path& output_dir, const std::string& prepared) {
    if (prepared.empty()) return;
    namespace fs = std::filesystem;
    const fs::path named = path_from_utf8(prepared);
    const fs::path file = named.has_parent_path() ? named : output_dir / named;
    const std::string name = file.filename().string(), stem = file.stem().string();
    auto format_piece = [&](const std::string& n) {
        if (!n.starts_with(stem + ".f")) return false;
        size_t i = stem.size() + 2, digits = 0;
        while (i < n.size() && n[i] >= '0' && n[i] <= '9') ++i, ++digits;
        return digits > 0 && i < n.size() && n[i] == '.';
    };
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string n = entry.path().filename().string();
        if (n == name + ".part" || n == name + ".ytdl" || n.starts_with(name + ".part-Frag") || format_piece(n))
            remove_quietly(entry.path());
    }
}

}  // namespace

DownloadResult download_from_platform(const std::string& url, const std::filesystem::path& output_dir,
                                      const ProgressCallback& progress_cb, const DownloadSettings& settings) {
    try {
        std::vector<std::string> finished;
        std::string prepared;
        ProcessOutput run;
        ProcessOptions options;
        options.extra_env = {"PYTHONUTF8=1", "PYTHONIOENCODING=utf-8"};
        options.on_stdout_line = [&](const std::string& line) {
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
        try {
            run = run_process(downloader_arguments(settings.platform_program, url, output_dir), options);
        } catch (const std::system_error& e) {
            return {std::nullopt, start_failure_text(e, settings.platform_program)};
        } catch (const Cancelled&) {
            remove_partial_files(output_dir, prepared);
            throw;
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
            // The downloader prints names as it was given the folder: relative to
            // the working folder when the folder was relative.
            const std::filesystem::path path = path_from_utf8(name);
            std::error_code ec;
            if (std::filesystem::exists(path, ec)) {
                report(progress_cb, 1.0);
                return {std::filesystem::absolute(path), ""};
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
