#include "library/scan.hpp"

#include <algorithm>
#include <filesystem>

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

}  // namespace movelira
