// Emoji pictures: one emoji drawn in colour on a small transparent PNG.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace movelira {

// The Windows font files tried for emoji, in order: the colour emoji font,
// then the symbol font.
extern const std::array<std::string, 2> WIN_EMOJI_FONTS;

// The emoji font files of this platform, in the order they are tried: on
// Windows WIN_EMOJI_FONTS; elsewhere the system's colour emoji font
// (Noto Color Emoji) and whatever file fontconfig matches for "emoji".
std::vector<std::filesystem::path> emoji_font_files();

// Draws `emoji_char` (one or more code points) at `size` pixels on a transparent
// (size + 20)-pixel square, its top-left corner (the ascender line) at (5, 5),
// colour glyphs in their own colours and anything else in opaque white, and
// writes it to a new temporary PNG that the caller owns. Nothing comes back
// when no font could be loaded or anything else fails; it never throws.
// Needs a QGuiApplication (painting happens off-screen, on any thread).
std::optional<std::filesystem::path> render_emoji_png(const std::string& emoji_char, int size = 120);

// The same with the font files given: each existing file is tried in order and
// the first one that loads and holds the emoji is used.
std::optional<std::filesystem::path> _render_emoji_png_with(const std::string& emoji_char, int size,
                                                             const std::vector<std::filesystem::path>& font_files);

}  // namespace movelira
