#include "library/scan.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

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

std::string ffmpeg_media_failure_reason(std::string_view errors) {
    if (errors.find("exceeds specified max pixel count") != std::string_view::npos)
        return "imagem maior que 8K";
    return "o FFmpeg não consegue ler o arquivo como mídia";
}

namespace {

// Everything unusable_media_reason checks short of decoding the file.
std::optional<std::string> header_reason(const fs::path& file) {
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
    return std::nullopt;
}

// One decoded picture of each file, read exactly as the overlays will read
// it, all in one ffmpeg run. Throws ToolFailure when any of them fails.
void decode_first_pictures(const std::vector<fs::path>& files) {
    std::vector<std::string> args = {FFMPEG(), "-nostdin", "-v", "error"};
    for (const auto& file : files) {
        const auto input = media_input_args(file);
        args.insert(args.end(), input.begin(), input.end());
    }
    for (size_t i = 0; i < files.size(); ++i)
        args.insert(args.end(), {"-map", std::to_string(i) + ":v:0", "-frames:v", "1", "-f", "null", "-"});
    _run(args);
}

std::optional<std::string> decoded_reason(const fs::path& file) {
    try {
        decode_first_pictures({file});
    } catch (const ToolFailure& e) {
        return ffmpeg_media_failure_reason(e.stderr_text);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        return ffmpeg_media_failure_reason("");
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> unusable_media_reason(const fs::path& file) {
    if (auto reason = header_reason(file)) return reason;
    return decoded_reason(file);
}

namespace {

// What a verdict is remembered by, besides the file as the scan named it:
// what changes whenever the file is written or replaced (the device and inode
// it lives in, its byte size, its modification time and its change time, which
// no one can set back). A verdict never outlives a change of the file.
struct FileStamp {
    unsigned long long device = 0, inode = 0;
    std::uintmax_t size = 0;
    long long mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
    bool operator<(const FileStamp& o) const {
        return std::tie(device, inode, size, mtime_ns, ctime_ns) <
               std::tie(o.device, o.inode, o.size, o.mtime_ns, o.ctime_ns);
    }
};

// The stamp of a regular file (a link followed); nothing for anything else.
std::optional<FileStamp> stamp_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto ns = [](const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
    return FileStamp{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                     static_cast<std::uintmax_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

std::optional<FrameSize> media_display_size(const fs::path& file) {
    const auto stamp = stamp_of(file);
    if (!stamp) return std::nullopt;
    using Key = std::pair<std::string, FileStamp>;
    static std::mutex mutex;
    static std::map<Key, std::optional<FrameSize>> known;
    const Key key{file.string(), *stamp};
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
        ProcessOptions options;
        options.time_limit = kQuickToolLimit;
        const auto out = run_process(args, options);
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

fs::path meme_scan_cache_path() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && *xdg == '/') return fs::path(xdg) / "movelira" / "meme_scan.txt";
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return fs::path(home) / ".cache" / "movelira" / "meme_scan.txt";
    return {};
}

namespace {

struct Verdict {
    FileStamp stamp;
    std::string reason;  // empty: usable
};

// One cache line: device, inode, size, modification and change times, reason
// and path, tab-separated; the reason and the path with '%', tab, CR and LF
// percent-encoded (paths are any bytes).
std::string encoded(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

std::string decoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The first line names the ffmpeg that gave the verdicts: another one's are not used.
std::string cache_header() { return "movelira-meme-scan 2\t" + encoded(FFMPEG()); }

std::map<std::string, Verdict> read_verdicts(const fs::path& cache) {
    std::map<std::string, Verdict> verdicts;
    std::ifstream in(cache, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line) || line != cache_header()) return verdicts;
    while (std::getline(in, line)) {
        constexpr size_t kFields = 7;
        std::array<std::string_view, kFields> fields;
        std::string_view rest = line;
        size_t n = 0;
        for (; n + 1 < kFields; ++n) {
            const size_t tab = rest.find('\t');
            if (tab == std::string_view::npos) break;
            fields[n] = rest.substr(0, tab);
            rest.remove_prefix(tab + 1);
        }
        if (n + 1 != kFields) continue;
        fields[kFields - 1] = rest;
        try {
            auto whole = [&](size_t i) { return std::stoull(std::string(fields[i])); };
            auto signed_whole = [&](size_t i) { return std::stoll(std::string(fields[i])); };
            Verdict v{{whole(0), whole(1), whole(2), signed_whole(3), signed_whole(4)}, decoded(fields[5])};
            verdicts[decoded(fields[6])] = std::move(v);
        } catch (const std::exception&) {
            // a damaged line: that file is checked again
        }
    }
    return verdicts;
}

// Written to a fresh hidden name beside it and renamed over it, so a reader
// never sees half a file and a link there is replaced, not followed.
void write_verdicts(const fs::path& cache, const std::map<std::string, Verdict>& verdicts) {
    std::error_code ec;
    fs::create_directories(cache.parent_path(), ec);
    static std::atomic<unsigned> written{0};
    std::string hidden = ".";
    hidden.append(cache.filename().string()).append(".").append(std::to_string(::getpid()));
    hidden.append("-").append(std::to_string(written++)).append(".tmp");
    const fs::path fresh = cache.parent_path() / hidden;
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out << cache_header() << '\n';
        for (const auto& [path, v] : verdicts)
            out << v.stamp.device << '\t' << v.stamp.inode << '\t' << v.stamp.size << '\t' << v.stamp.mtime_ns << '\t'
                << v.stamp.ctime_ns << '\t' << encoded(v.reason) << '\t' << encoded(path) << '\n';
        if (!out.flush()) {
            out.close();
            remove_quietly(fresh);
            return;  // a cache that cannot be written only costs time
        }
    }
    fs::rename(fresh, cache, ec);
    if (ec) remove_quietly(fresh);
}

// Files per ffmpeg run: its start-up is most of a small file's check.
constexpr size_t kBatch = 16;

// The decode verdict of every file: checked in batches on a few threads; a
// batch that fails is halved until each bad file names itself.
std::vector<std::optional<std::string>> decode_verdicts(const std::vector<fs::path>& files) {
    std::vector<std::optional<std::string>> reasons(files.size());
    const size_t batches = (files.size() + kBatch - 1) / kBatch;
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    // A run that fails is halved until each bad file stands alone.
    std::function<void(size_t, size_t)> check_range = [&](size_t first, size_t last) {
        if (last - first == 1) {
            reasons[first] = decoded_reason(files[first]);
            return;
        }
        try {
            decode_first_pictures({files.begin() + std::ptrdiff_t(first), files.begin() + std::ptrdiff_t(last)});
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
            const size_t middle = first + (last - first) / 2;
            check_range(first, middle);
            check_range(middle, last);
        }
    };
    // The workers run under the caller's run (its cancel and its file).
    const RunContext context = current_run();
    auto worker = [&] {
        const RunScope scope(context);
        for (size_t b; (b = next++) < batches;) {
            const size_t first = b * kBatch, last = std::min(files.size(), first + kBatch);
            try {
                check_range(first, last);
            } catch (const Cancelled&) {
                std::lock_guard<std::mutex> lock(failure_mutex);
                failure = std::current_exception();
                next = batches;
                return;
            }
        }
    };
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
    std::vector<std::thread> pool;
    for (size_t t = 1; t < std::min(threads, batches); ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    return reasons;
}

}  // namespace

MediaScan scan_media_folder(const std::string& folder) {
    const std::vector<std::string> listed = scan_folder(folder);
    std::vector<std::optional<std::string>> reasons(listed.size());
    const fs::path cache = meme_scan_cache_path();
    std::map<std::string, Verdict> verdicts = cache.empty() ? std::map<std::string, Verdict>{} : read_verdicts(cache);
    bool changed = false;

    // Known files with the same size and time keep their verdict; the rest
    // are checked, the cheap checks first, then the decode.
    std::vector<size_t> to_decode;
    std::vector<std::optional<FileStamp>> stamps(listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
        const fs::path file(listed[i]);
        stamps[i] = stamp_of(file);
        const std::string key = fs::absolute(file).lexically_normal().string();
        if (stamps[i]) {
            if (const auto it = verdicts.find(key); it != verdicts.end() && it->second.stamp == *stamps[i]) {
                // A remembered "usable" still has to start as its kind does: a
                // line written into the cache by hand vouches for nothing.
                if (!it->second.reason.empty()) reasons[i] = it->second.reason;
                else reasons[i] = header_reason(file);
                continue;
            }
        }
        if (auto reason = header_reason(file)) reasons[i] = std::move(reason);
        else to_decode.push_back(i);
    }
    std::vector<fs::path> decode_files;
    for (size_t i : to_decode) decode_files.emplace_back(listed[i]);
    const auto decoded_reasons = decode_verdicts(decode_files);
    for (size_t k = 0; k < to_decode.size(); ++k) {
        const size_t i = to_decode[k];
        reasons[i] = decoded_reasons[k];
        // Only a file that stayed the same while it was read is remembered.
        if (stamps[i] && stamp_of(fs::path(listed[i])) == stamps[i]) {
            verdicts[fs::absolute(fs::path(listed[i])).lexically_normal().string()] =
                Verdict{*stamps[i], reasons[i].value_or("")};
            changed = true;
        }
    }
    if (changed && !cache.empty()) write_verdicts(cache, verdicts);

    MediaScan scan;
    std::vector<std::string> described;
    for (size_t i = 0; i < listed.size(); ++i) {
        if (reasons[i]) {
            scan.skipped.push_back(fs::path(listed[i]).filename().string());
            described.push_back("\"" + scan.skipped.back() + "\" (" + *reasons[i] + ")");
        } else {
            scan.files.push_back(listed[i]);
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
