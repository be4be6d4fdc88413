/*
 * Turns tagged caption text into plain characters with a parallel list of formats, one per
 * character. The parser makes a single pass over code points, holding the open tags in local
 * counters and a colour stack, and asks the colour lookup to read what a font tag names. Stripping
 * tags and testing a '<' both run that same parser instead of keeping tag rules of their own.
 */
#include "captions/subrip_tags.hpp"

#include <algorithm>
#include <regex>

#include "captions/utf8.hpp"

namespace movelira {
namespace {

// Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through intact and the
// locale plays no part.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

std::optional<uint32_t> colour_by_name(std::string_view name) {
    static const std::pair<std::string_view, uint32_t> names[] = {
        {"white", 0xffffff},  {"black", 0x000000}, {"red", 0xff0000},    {"green", 0x008000},
        {"lime", 0x00ff00},   {"blue", 0x0000ff},  {"yellow", 0xffff00}, {"cyan", 0x00ffff},
        {"aqua", 0x00ffff},   {"magenta", 0xff00ff}, {"fuchsia", 0xff00ff}, {"orange", 0xffa500},
        {"gray", 0x808080},   {"grey", 0x808080},  {"silver", 0xc0c0c0}, {"purple", 0x800080},
        {"pink", 0xffc0cb},   {"brown", 0xa52a2a}, {"navy", 0x000080},   {"teal", 0x008080},
        {"maroon", 0x800000}, {"olive", 0x808000}, {"gold", 0xffd700},
    };
    const std::string key = lowered(name);
    for (const auto& [n, rgb] : names)
        if (n == key) return rgb;
    std::string_view hex = key;
    if (hex.starts_with("0x")) hex.remove_prefix(2);
    else if (hex.starts_with("#")) hex.remove_prefix(1);
    // Each short digit is doubled by multiplying by 17: "#f80" gives 0xff, 0x88 and 0x00, so
    // 0xff8800.
    if (hex.size() == 3 && hex.find_first_not_of("0123456789abcdef") == std::string_view::npos) {
        uint32_t rgb = 0;
        for (char c : hex) {
            const uint32_t v = uint32_t(std::stoul(std::string(1, c), nullptr, 16));
            rgb = (rgb << 8) | (v * 17);
        }
        return rgb;
    }
    // Checking length and digits first means std::stoul below cannot throw or stop halfway through
    // the string.
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    return uint32_t(std::stoul(std::string(hex), nullptr, 16));
}

RichText parse_subrip_tags(std::string_view text) {
    const std::u32string cps = to_code_points(text);
    RichText out;
    TextFormat f;
    // Counters, not flags, so in "<i><i>a</i>b</i>" the b is still italic. They stop at zero, so a
    // stray closing tag does not cancel a later opening one.
    int italic = 0, bold = 0, underline = 0;
    std::vector<std::optional<uint32_t>> colours;
    size_t i = 0;
    while (i < cps.size()) {
        if (cps[i] == U'<' && i + 1 < cps.size() && cps[i + 1] == U'\u2060') {
            // A '<' kept as text.
            out.text.push_back(U'<');
            out.format.push_back(f);
            i += 2;
            continue;
        }
        if (cps[i] == U'<') {
            const size_t close = cps.find(U'>', i + 1);
            // Another '<' before the '>' makes this one text: in "a < b <i>" the first stays and
            // <i> is still read.
            const size_t next_open = cps.find(U'<', i + 1);
            if (close != std::u32string::npos && (next_open == std::u32string::npos || next_open > close) &&
                close - i <= 200) {
                const std::string tag = lowered(to_utf8(cps.substr(i + 1, close - i - 1)));
                const bool end = !tag.empty() && tag[0] == '/';
                std::string name = end ? tag.substr(1) : tag;
                const size_t name_end = name.find_first_of(" \t=");
                // The separator stays in attrs: "font color=red" splits into "font" and "
                // color=red".
                const std::string attrs = name_end == std::string::npos ? "" : name.substr(name_end);
                name = name.substr(0, name_end);
                bool known = true;
                if (name == "i") italic = std::max(0, italic + (end ? -1 : 1));
                else if (name == "b") bold = std::max(0, bold + (end ? -1 : 1));
                else if (name == "u") underline = std::max(0, underline + (end ? -1 : 1));
                else if (name == "font") {
                    if (end) {
                        if (!colours.empty()) colours.pop_back();
                    } else {
                        // A font tag without a readable colour repeats the enclosing one. It still
                        // pushes an entry, so its own </font> pops that and not the outer colour.
                        std::optional<uint32_t> c = colours.empty() ? std::nullopt : colours.back();
                        static const std::regex colour_attr(R"(color\s*=\s*["']?\s*([#a-z0-9]+))");
                        std::smatch m;
                        if (std::regex_search(attrs, m, colour_attr))
                            if (auto rgb = colour_by_name(m[1].str())) c = rgb;
                        colours.push_back(c);
                    }
                } else {
                    known = false;
                }
                if (known && (attrs.empty() || name == "font")) {
                    f.italic = italic > 0;
                    f.bold = bold > 0;
                    f.underline = underline > 0;
                    f.color = colours.empty() ? std::nullopt : colours.back();
                    i = close + 1;
                    continue;
                }
            }
        }
        // Text and format grow together, which keeps their indexes aligned.
        out.text.push_back(cps[i]);
        out.format.push_back(f);
        ++i;
    }
    return out;
}

std::string strip_subrip_tags(std::string_view text) { return to_utf8(parse_subrip_tags(text).text); }

// A code point takes at most four bytes in UTF-8, so 808 bytes hold at least 202 of them.
bool opens_subrip_tag(std::string_view rest) {
    // A tag is at most 200 characters long.
    const std::string head = "<" + std::string(rest.substr(0, 4 * 202));
    const RichText parsed = parse_subrip_tags(head);
    return parsed.text.empty() || parsed.text.front() != U'<';
}

}  // namespace movelira
