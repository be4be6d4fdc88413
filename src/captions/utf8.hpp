// UTF-8 text as code points and back, for the caption helpers that count
// characters rather than bytes.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace movelira {

// Decodes UTF-8; every invalid sequence becomes U+FFFD.
std::u32string to_code_points(std::string_view utf8);

// Encodes code points as UTF-8.
std::string to_utf8(std::u32string_view code_points);

// Unicode-aware case mapping of UTF-8 text.
std::string lower_utf8(std::string_view utf8);
std::string upper_utf8(std::string_view utf8);

// True for Unicode white space (the characters a plain split separates words at).
bool is_unicode_space(char32_t c);

// Splits at runs of Unicode white space; no empty words.
std::vector<std::string> split_words(std::string_view utf8);

// The text with every "\n" written as this system's line ending (CR LF on
// Windows, unchanged elsewhere), for text files other programs read.
std::string native_line_endings(std::string text);

}  // namespace movelira
