#include "library/scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/process.hpp"
#include "media/run_context.hpp"

namespace movelira {
namespace fs = std::filesystem;

const std::set<std::string, std::less<>> MEDIA_EXTENSIONS = {
    ".jpg", ".jpeg", ".png", ".webp",  // still pictures
    ".gif",                            // animated pictures
    ".mp4", ".mov", ".webm",           // video clips
};

std::string file_extension(std::string_view name) {
    const size_t first = name.find_first_not_of('.');
    if (first == std::string_view::npos) return {};
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < first) return {};
    return std::string(name.substr(dot));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

bool ends_with_separator(const std::string& folder) {
#ifdef _WIN32
    return !folder.empty() && (folder.back() == '\\' || folder.back() == '/');
#else
    return !folder.empty() && folder.back() == '/';
#endif
}

}  // namespace

std::vector<std::string> scan_folder(const std::string& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    if (!fs::is_directory(fs::path(folder), ec)) return {};

    const std::string prefix = ends_with_separator(folder) ? folder : folder + static_cast<char>(fs::path::preferred_separator);
    std::vector<std::string> found;
    // Listing errors (no permission, ...) are the caller's to handle.
    for (const auto& entry : fs::directory_iterator(fs::path(folder))) {
        const std::string name = entry.path().filename().string();
        if (MEDIA_EXTENSIONS.count(ascii_lower(file_extension(name)))) found.push_back(prefix + name);
    }
    // std::string compares bytes as unsigned values, which for UTF-8 is code point order.
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

enum class Kind { png, jpeg, webp, gif, mov, webm, avi };

std::optional<Kind> kind_by_extension(const fs::path& file) {
    const std::string ext = ascii_lower(file_extension(file.filename().string()));
    if (ext == ".png") return Kind::png;
    if (ext == ".jpg" || ext == ".jpeg") return Kind::jpeg;
    if (ext == ".webp") return Kind::webp;
    if (ext == ".gif") return Kind::gif;
    if (ext == ".mp4" || ext == ".mov") return Kind::mov;
    if (ext == ".webm") return Kind::webm;
    if (ext == ".avi") return Kind::avi;
    return std::nullopt;
}

// Whether the first bytes are those every file of the kind starts with.
bool starts_like(Kind kind, const unsigned char* b, size_t n) {
    auto at = [&](size_t offset, const char* text) {
        const size_t len = std::strlen(text);
        return n >= offset + len && std::memcmp(b + offset, text, len) == 0;
    };
    switch (kind) {
    case Kind::png: return at(0, "\x89PNG\r\n\x1a\n");
    case Kind::jpeg: return at(0, "\xff\xd8\xff");
    case Kind::webp: return at(0, "RIFF") && at(8, "WEBP");
    case Kind::gif: return at(0, "GIF87a") || at(0, "GIF89a");
    case Kind::mov:
        // The first box of an MP4 or QuickTime file.
        for (const char* box : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"})
            if (at(4, box)) return true;
        return false;
    case Kind::webm: return at(0, "\x1a\x45\xdf\xa3");
    case Kind::avi: return at(0, "RIFF") && at(8, "AVI ");
    }
    return false;
}

// Largest picture (in pixels) a meme may have: a 8K frame.
constexpr const char* kMaxPixels = "35389440";

std::string join(const std::vector<std::string>& pieces) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += ", ";
        out += pieces[i];
    }
    return out;
}

}  // namespace

bool looks_like_media(std::string_view head) {
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    for (Kind k : {Kind::png, Kind::jpeg, Kind::webp, Kind::gif, Kind::mov, Kind::webm})
        if (starts_like(k, b, head.size())) return true;
    return false;
}

std::vector<std::string> media_input_args(const fs::path& file) {
    const auto kind = kind_by_extension(file);
    if (!kind) return {};
    std::vector<std::string> args = {"-protocol_whitelist", "file", "-max_pixels", kMaxPixels, "-f"};
    switch (*kind) {
    case Kind::png:
    case Kind::jpeg:
    case Kind::webp: args.insert(args.end(), {"image2", "-pattern_type", "none"}); break;
    case Kind::gif: args.emplace_back("gif"); break;
    case Kind::mov: args.emplace_back("mov"); break;
    case Kind::webm: args.emplace_back("matroska"); break;
    case Kind::avi: args.emplace_back("avi"); break;
    }
    args.insert(args.end(), {"-i", plain_file_argument(file)});
    return args;
}

std::optional<std::string> unusable_media_reason(const fs::path& file) {
    const auto kind = kind_by_extension(file);
    if (!kind) return "extensão que não é de imagem, GIF ou vídeo";
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (ec || !fs::exists(status)) return "link quebrado ou arquivo inacessível";
    if (!fs::is_regular_file(status)) return "não é um arquivo comum";
    const auto size = fs::file_size(file, ec);
    if (ec) return "arquivo inacessível";
    if (size == 0) return "arquivo vazio";
    if (size > MAX_MEDIA_BYTES) return "arquivo grande demais";

    std::array<unsigned char, 16> head{};
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    if (!starts_like(*kind, head.data(), static_cast<size_t>(in.gcount())))
        return "o conteúdo não é do tipo que a extensão indica";

    // One decoded picture, read exactly as the overlays will read the file.
    std::vector<std::string> args = {FFMPEG(), "-nostdin", "-v", "error"};
    const auto input = media_input_args(file);
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-map", "0:v:0", "-frames:v", "1", "-f", "null", "-"});
    try {
        _run(args);
    } catch (const std::exception&) {
        return "o FFmpeg não consegue ler o arquivo como mídia";
    }
    return std::nullopt;
}

std::optional<FrameSize> media_display_size(const fs::path& file) {
    std::error_code ec;
    const auto bytes = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    const auto written = fs::last_write_time(file, ec);
    if (ec) return std::nullopt;
    using Key = std::tuple<std::string, std::uintmax_t, fs::file_time_type>;
    static std::mutex mutex;
    static std::map<Key, std::optional<FrameSize>> known;
    const Key key{file.string(), bytes, written};
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (const auto it = known.find(key); it != known.end()) return it->second;
    }
    const auto input = media_input_args(file);
    if (input.empty()) return std::nullopt;
    std::vector<std::string> args = {FFPROBE(), "-v", "error"};
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-show_entries",
                             "stream=codec_type,width,height:stream_disposition=attached_pic:"
                             "stream_tags=rotate:stream_side_data=rotation",
                             "-select_streams", "v", "-of", "json"});
    std::optional<FrameSize> size;
    try {
        const auto out = run_process(args);
        if (out.status == 0) {
            const MediaInfo info = parse_probe_json(out.out);
            if (info.has_video) size = info.display;
        }
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        // No ffprobe to ask: the size stays unknown.
    }
    std::lock_guard<std::mutex> lock(mutex);
    known.emplace(key, size);
    return size;
}

MediaScan scan_media_folder(const std::string& folder) {
    MediaScan scan;
    std::vector<std::string> described;
    for (auto& file : scan_folder(folder)) {
        if (const auto reason = unusable_media_reason(fs::path(file))) {
            scan.skipped.push_back(fs::path(file).filename().string());
            described.push_back("\"" + scan.skipped.back() + "\" (" + *reason + ")");
        } else {
            scan.files.push_back(std::move(file));
        }
    }
    if (!scan.skipped.empty()) {
        scan.warning = "Aviso: " + std::to_string(scan.skipped.size()) +
                       (scan.skipped.size() == 1 ? " arquivo da pasta de memes ignorado" : " arquivos da pasta de memes ignorados") +
                       ": " + join(described);
    }
    return scan;
}

}  // namespace movelira
