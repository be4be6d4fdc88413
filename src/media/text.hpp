// Small text helpers: UTF-8 repair and white-space trimming.
#pragma once
#include <string>
#include <string_view>

namespace movelira {

// Returns the bytes as valid UTF-8: every invalid sequence (stray continuation
// bytes, truncated or overlong forms, surrogates, code points past U+10FFFF)
// becomes U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

// Strips ASCII white space (space, \t, \n, \v, \f, \r) from both ends.
std::string trim(std::string_view s);

}  // namespace movelira
