/*
 * Converts caption text between UTF-8 bytes and code points, and builds word splitting on top of
 * that. Input is first made valid, so the decoder can trust each lead byte for the sequence
 * length. Case mapping goes through QString instead, and line endings are handled bytewise.
 */
#include "captions/utf8.hpp"

#include <QChar>
#include <QString>

#include "media/text.hpp"

namespace movelira {

std::u32string to_code_points(std::string_view utf8) {
    // The loop below reads continuation bytes without checking bounds, so it must run on this
    // repaired copy and not on the raw input.
    const std::string valid = utf8_with_replacement(utf8);
    std::u32string out;
    out.reserve(valid.size());
    const auto* s = reinterpret_cast<const unsigned char*>(valid.data());
    const size_t n = valid.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
        } else if (c < 0xE0) {
            // For example, C3 A9 gives 0x03 << 6 | 0x29 = 0xE9, "é".
            out.push_back(char32_t(c & 0x1F) << 6 | (s[i + 1] & 0x3F));
            i += 2;
        } else if (c < 0xF0) {
            out.push_back(char32_t(c & 0x0F) << 12 | char32_t(s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F));
            i += 3;
        } else {
            out.push_back(char32_t(c & 0x07) << 18 | char32_t(s[i + 1] & 0x3F) << 12 |
                          char32_t(s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F));
            i += 4;
        }
    }
    return out;
}

// Does not check its input: surrogates or values above 0x10FFFF must be filtered out by the
// caller.
std::string to_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string lower_utf8(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).toLower().toStdString();
}

// The length may change ("ß" becomes "SS"), so offsets into the input do not carry over.
std::string upper_utf8(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())).toUpper().toStdString();
}

bool is_unicode_space(char32_t c) { return QChar::isSpace(c); }

std::vector<std::string> split_words(std::string_view utf8) {
    std::vector<std::string> words;
    std::u32string word;
    for (char32_t c : to_code_points(utf8)) {
        if (is_unicode_space(c)) {
            if (!word.empty()) words.push_back(to_utf8(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    // The last word has no space after it to trigger the push in the loop.
    if (!word.empty()) words.push_back(to_utf8(word));
    return words;
}

std::string native_line_endings(std::string text) {
#ifdef _WIN32
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // Expects bare "\n"; an existing "\r\n" would become "\r\r\n".
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
#else
    return text;
#endif
}

}  // namespace movelira
