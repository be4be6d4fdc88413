// The formatting tags people put in SubRip captions (<i> <b> <u> <font color>),
// read into a format per character so every writer draws them the same way.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movelira {

// A SubRip formatting state of one character.
struct TextFormat {
    bool italic = false;
    bool bold = false;
    bool underline = false;
    std::optional<uint32_t> color;  // 0xRRGGBB from <font color=...>
    bool operator==(const TextFormat&) const = default;
};

// Caption text with its SubRip tags (<i> <b> <u> <font color>) taken out and
// kept as the format of each character. Anything else that looks like a tag
// stays text.
struct RichText {
    std::u32string text;
    std::vector<TextFormat> format;  // one per character of text
};
RichText parse_subrip_tags(std::string_view text);

// The text without its SubRip tags.
std::string strip_subrip_tags(std::string_view text);

// True when '<' followed by `rest` opens a SubRip tag. A '<' that is text
// where this holds is written followed by a word joiner (U+2060), which keeps
// it text: parse_subrip_tags reads the pair back as '<' alone.
bool opens_subrip_tag(std::string_view rest);

// A colour of a <font color> tag or of the style table: a name ("white",
// "gold"...) or #RGB, #RRGGBB, 0xRRGGBB; nothing when it does not read.
std::optional<uint32_t> colour_by_name(std::string_view name);

}  // namespace movelira
