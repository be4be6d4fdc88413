// Conversions between Qt text and the core's UTF-8 strings and paths.
#pragma once
#include <QString>
#include <filesystem>
#include <string>

namespace movelira {

inline QString qs(const std::string& utf8) { return QString::fromStdString(utf8); }

inline std::string utf8(const QString& text) { return text.toStdString(); }

inline std::filesystem::path to_path(const QString& text) {
#ifdef _WIN32
    // Windows reads a narrow string in the active code page, not as UTF-8, so a name like
    // "vídeo.mp4" could change; wide text keeps it.
    return std::filesystem::path(text.toStdWString());
#else
    return std::filesystem::path(text.toStdString());
#endif
}

inline QString from_path(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.wstring());
#else
    // Bytes that are not valid UTF-8 become replacement characters, so such a name does not
    // convert back to the same path.
    return QString::fromStdString(path.string());
#endif
}

}  // namespace movelira
