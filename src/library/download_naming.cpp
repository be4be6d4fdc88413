/*
 * Turns a download's URL and content type into a file name in separate steps: an extension, a base
 * name, and a numbered candidate joined from the two. Text is filtered and cut as Unicode code
 * points and then turned back into UTF-8, so a cut never splits a character's bytes. Nothing here
 * looks at the disk; a different counter simply gives a different name.
 */
#include "library/download_naming.hpp"

#include <QChar>
#include <QList>
#include <QString>

#include <array>
#include <string_view>

namespace movelira {
namespace {

constexpr std::array<std::string_view, 6> kUrlExtensions = {".gif", ".png", ".jpg", ".jpeg", ".webp", ".mp4"};
constexpr int kNameChars = 50;
constexpr int kTakenNameChars = 45;
constexpr char32_t kFallbackName[] = U"meme_download";

std::u32string code_points(const std::string& utf8) {
    const QList<uint> ucs4 = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

std::string to_utf8(std::u32string_view text) {
    return QString::fromUcs4(text.data(), static_cast<qsizetype>(text.size())).toStdString();
}

bool kept_in_name(char32_t c) {
    return c == U'_' || c == U'-' || c == U'.' || QChar::isLetterOrNumber(c);
}

}  // namespace

std::string _direct_extension(const std::string& url, const std::string& content_type) {
    std::string lowered = QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())).toLower().toStdString();
    lowered = lowered.substr(0, lowered.find('?'));
    for (const auto ext : kUrlExtensions) {
        // The order of the array decides, not the place in the URL: "/a.mp4/b.png" gives ".png".
        if (lowered.find(ext) != std::string::npos) return std::string(ext);
    }
    if (content_type.find("gif") != std::string::npos) return ".gif";
    if (content_type.find("png") != std::string::npos) return ".png";
    if (content_type.find("mp4") != std::string::npos || content_type.find("video") != std::string::npos) return ".mp4";
    return ".jpg";
}

std::string _direct_base_name(const std::string& url) {
    std::u32string name = code_points(url);
    if (const auto slash = name.rfind(U'/'); slash != std::u32string::npos) name.erase(0, slash + 1);
    if (const auto query = name.find(U'?'); query != std::u32string::npos) name.erase(query);
    for (auto& c : name) {
        if (!kept_in_name(c)) c = U'_';
    }
    // The length is tested with the extension still on, so "a.jpg" passes and ends up as "a".
    if (name.size() < 3) name = kFallbackName;

    // The extension starts at the last dot, unless only dots precede it.
    const auto dot = name.rfind(U'.');
    // "photo.final.jpg" becomes "photo.final", while "..ab" stays whole because its first other
    // character comes after the last dot.
    if (dot != std::u32string::npos && name.find_first_not_of(U'.') < dot) name.erase(dot);
    return to_utf8(name);
}

std::string _candidate_name(const std::string& base, const std::string& extension, int counter) {
    const std::u32string chars = code_points(base);
    if (counter <= 0) return to_utf8(std::u32string_view(chars).substr(0, kNameChars)) + extension;
    // 45 characters, "_" and up to four digits stay within the 50 of an unnumbered name.
    return to_utf8(std::u32string_view(chars).substr(0, kTakenNameChars)) + "_" + std::to_string(counter) + extension;
}

}  // namespace movelira
