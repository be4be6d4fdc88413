/*
 * Repairs UTF-8 in a single pass and trims ASCII white space, each returning a new string and
 * leaving its input untouched.
 */
#include "media/text.hpp"

namespace movelira {

std::string utf8_with_replacement(std::string_view in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        // Narrowing the second byte is enough to shut out overlong forms (E0 80, F0 80),
        // surrogates (ED A0) and code points past U+10FFFF (F4 90); later bytes need only lie in
        // 80 to BF.
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix; an incomplete sequence is replaced once.
        size_t k = 1;
        while (k < len && i + k < n) {
            const unsigned char b = s[i + k];
            const unsigned l = (k == 1) ? lo : 0x80u, h = (k == 1) ? hi : 0xBFu;
            if (b < l || b > h) break;
            ++k;
        }
        if (k == len) {
            out.append(reinterpret_cast<const char*>(s + i), len);
        } else {
            out += kReplacement;
        }
        // The byte that broke a sequence is not consumed: E2 82 41 stops with k at 2, gives one
        // U+FFFD, and 41 is then read afresh as "A".
        i += k;
    }
    return out;
}

std::string trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    // Empty or all-blank text ends here, so the search from the back always finds a character.
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace movelira
