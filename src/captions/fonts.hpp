// The font files captions are drawn with, and the width of text in them.
//
// A style names a font ("Arial", "Arial-Bold", "Impact"); fontconfig turns the
// name into the file the system has for it, once per name for the process.
// the subtitle renderer is handed that file, and the same file measures the
// text, so what is measured is what is drawn.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace movelira {

struct ResolvedFont {
    std::string requested;       // the style's font name, "Impact"
    std::string family;          // the family asked of fontconfig, "Impact"
    bool bold = false;           // a bold face was asked for
    std::filesystem::path file;  // the file fontconfig chose; empty when it found none
    std::string found_family;    // the chosen file's family, "DejaVu Sans"
    std::string found_style;     // and its style, "Bold"

    // The system has no face of the family asked for and another stands in.
    bool substituted() const;
};

// The file for a style's font name: "Name-Bold" asks for the bold face of
// "Name"; faces that are heavy by design (Impact) are asked for in bold too.
// Cached; safe to call from any thread.
const ResolvedFont& resolve_font(std::string_view name);

// "Impact → DejaVu Sans Bold (/usr/share/fonts/.../DejaVuSans-Bold.ttf)".
std::string substitution_note(const ResolvedFont& font);

// The notes of every substituted font among these style font names, in order,
// each once.
std::vector<std::string> font_substitutions(const std::vector<std::string>& names);

// Width in pixels of one line of text drawn from `file` at `pixel_size` (the
// em size in pixels), with whole-pixel hinted advances, kerning included. Words are
// measured once per file and size and remembered. Needs a QGuiApplication for
// Qt's font engine; without one (or without a file) the width is estimated at
// 0.62 em per character, which errs on the wide side for Latin text.
double text_width(const std::filesystem::path& file, int pixel_size, std::string_view text);

// Height in pixels of one line of text drawn from `file` at `pixel_size`: the
// face's ascent plus descent, which holds its accented capitals and
// descenders. Estimated at 1.2 em like
// text_width when the face cannot be asked.
double line_height(const std::filesystem::path& file, int pixel_size);

// Width of one line of `text` from `file` at `pixel_size` without hinting: the
// face's design advances scaled, kerning included, as the subtitle renderer
// lays text out. Falls back to text_width without a font engine.
double unhinted_text_width(const std::filesystem::path& file, int pixel_size, std::string_view text);

// A face's line metrics as the subtitle renderer reads them, in font units:
// the Windows ascent and descent of the OS/2 table, or the horizontal header's
// when those are zero. The renderer's font size is ascent plus descent, so a
// size of `em * (ascent + descent) / units_per_em` draws glyphs `em` pixels high
// per em. Typical sans values without a file.
struct LineMetrics {
    double units_per_em = 2048.0;
    double ascent = 1854.0;
    double descent = 434.0;
    double size_for_em(double em) const { return em * (ascent + descent) / units_per_em; }
    double ascent_for_em(double em) const { return em * ascent / units_per_em; }
};
LineMetrics line_metrics(const std::filesystem::path& file);

// The highest and lowest points of the glyphs of `text` drawn from `file` at
// `pixel_size`, in whole pixels above the baseline (bottom is negative below
// it), hinted; estimated without a font engine.
struct GlyphExtent {
    int top = 0;
    int bottom = 0;
};
GlyphExtent glyph_extent(const std::filesystem::path& file, int pixel_size, std::string_view text);

// The monochrome emoji face ("Symbola") the captions draw emoji with; its
// file is empty when the system has none.
const ResolvedFont& emoji_font();

// Code points drawn from the emoji face: pictographs, symbols and dingbats,
// flags, and the joiners and selectors between them.
bool is_emoji(char32_t c);

}  // namespace movelira
