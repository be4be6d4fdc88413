#include "media/ffmpeg.hpp"

#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "media/text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace movelira {
namespace fs = std::filesystem;

namespace {

std::string describe(const std::vector<std::string>& command) {
    std::ostringstream s;
    for (size_t i = 0; i < command.size(); ++i) {
        if (i) s << ' ';
        const auto& a = command[i];
        if (a.find_first_of(" '\"\t\n") == std::string::npos && !a.empty()) {
            s << a;
        } else {
            s << '\'';
            for (char c : a) {
                if (c == '\'') s << "'\\''";
                else s << c;
            }
            s << '\'';
        }
    }
    return s.str();
}

fs::path program_folder() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path{} : exe.parent_path();
}

std::string locate_ffmpeg() {
    if (const char* env = std::getenv("MOVELIRA_FFMPEG"); env && *env) return env;
    std::error_code ec;
    if (const auto dir = program_folder(); !dir.empty()) {
        const auto beside = dir / "ffmpeg";
        if (fs::is_regular_file(beside, ec) && ::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            if (dir.empty()) continue;
            const auto candidate = fs::path(dir) / "ffmpeg";
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
        }
    }
    return "ffmpeg";
}

}  // namespace

ToolFailure::ToolFailure(int status_, std::vector<std::string> command_, std::string stdout_bytes_,
                         std::string stderr_text_)
    : std::runtime_error("Command '" + describe(command_) + "' returned non-zero exit status " +
                         std::to_string(status_) + "."),
      status(status_),
      command(std::move(command_)),
      stdout_bytes(std::move(stdout_bytes_)),
      stderr_text(std::move(stderr_text_)) {}

const std::string& FFMPEG() {
    static const std::string path = locate_ffmpeg();
    return path;
}

const std::string& FFPROBE() {
    static const std::string path = [] {
        if (const char* env = std::getenv("MOVELIRA_FFPROBE"); env && *env) return std::string(env);
        fs::path p = FFMPEG();
        std::string name = p.filename().string();
        if (name.rfind("ffmpeg", 0) != 0) return std::string("ffprobe");
        name.replace(0, 6, "ffprobe");
        p.replace_filename(name);
        return p.string();
    }();
    return path;
}

int ffmpeg_major_version() {
    static const int major = [] {
        try {
            const auto out = run_process({FFMPEG(), "-hide_banner", "-version"});
            static const std::regex re(R"(ffmpeg version n?(\d+)\.)");
            std::smatch m;
            if (std::regex_search(out.out, m, re)) return std::stoi(m[1].str());
            // Builds from the development tree ("N-12345-g...") are newer than any release.
            if (out.out.find("ffmpeg version N-") != std::string::npos) return 99;
        } catch (const std::exception&) {
        }
        return 0;
    }();
    return major;
}

std::vector<std::string> filter_graph_file_args(const fs::path& file) {
    if (ffmpeg_major_version() >= 7) return {"-/filter_complex", file.string()};
    return {"-filter_complex_script", file.string()};
}

ProcessOutput _run(const std::vector<std::string>& command) {
    auto result = run_process(command);
    if (result.status != 0) {
        throw ToolFailure(result.status, command, std::move(result.out), utf8_with_replacement(result.err));
    }
    return result;
}

std::string _short_path(const fs::path& path) {
#ifdef _WIN32
    try {
        std::wstring buffer(32768, L'\0');
        const DWORD n = GetShortPathNameW(path.wstring().c_str(), buffer.data(), 32768);
        if (n > 0 && n < 32768) {
            buffer.resize(n);
            bool ascii = true;
            for (wchar_t c : buffer) ascii = ascii && c < 128;
            if (ascii) return std::string(buffer.begin(), buffer.end());
        }
    } catch (...) {
    }
#endif
    return path.string();
}

void extract_audio(const fs::path& video_path, const fs::path& audio_path) {
    _run({FFMPEG(), "-y", "-i", _short_path(video_path), "-vn", "-acodec", "pcm_s16le", "-ar", "44100",
          "-ac", "2", _short_path(audio_path)});
}

void merge_audio_video(const fs::path& video_path, const fs::path& audio_path, const fs::path& output_path) {
    _run({FFMPEG(), "-y", "-i", _short_path(video_path), "-i", _short_path(audio_path), "-c:v", "copy",
          "-c:a", "aac", "-map", "0:v:0", "-map", "1:a:0", "-shortest", _short_path(output_path)});
}

}  // namespace movelira
