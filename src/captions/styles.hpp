// Caption styles, their layout for a frame, and the captions of each mode.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/probe.hpp"
#include "speech/transcript_segment.hpp"

namespace movelira {

// One visual caption style, in FFmpeg's terms (colours as FFmpeg writes them,
// the position as an expression of the frame height h and the text height th).
struct CaptionStyle {
    std::string_view font;        // font name (resolved by fontconfig)
    int fontsize = 0;             // pixels
    std::string_view fontcolor;   // FFmpeg colour, e.g. "white", "0x00ffff@0.9"
    int box = 0;                  // 1: filled box of boxcolor behind the text
    std::string_view boxcolor;
    int boxborderw = 0;           // box margin in pixels
    std::optional<std::string_view> bordercolor;  // text outline (only "Keyword Impact")
    std::optional<int> borderw;
    std::string_view y_expr;      // vertical position, an expression of h and th
    int shadowx = 0;
    int shadowy = 0;
    std::string_view accent;      // the colour a word lights up in while it is spoken
    bool pop = false;             // enters with a short pop (else a soft fade)
};

using NamedStyle = std::pair<std::string_view, CaptionStyle>;

// The six styles in menu order; the first is the default and the fallback.
inline constexpr std::array<NamedStyle, 6> STYLES{{
    {"Legendas Clássicas",
     {.font = "Arial", .fontsize = 32, .fontcolor = "white", .box = 1, .boxcolor = "black@0.5", .boxborderw = 8,
      .bordercolor = {}, .borderw = {}, .y_expr = "h-th-40", .shadowx = 2, .shadowy = 2, .accent = "0xffd400", .pop = false}},
    {"Títulos Dramáticos",
     {.font = "Arial-Bold", .fontsize = 52, .fontcolor = "yellow", .box = 1, .boxcolor = "black@0.75",
      .boxborderw = 12, .bordercolor = {}, .borderw = {}, .y_expr = "(h-th)/2", .shadowx = 3, .shadowy = 3,
      .accent = "0xff5a1f", .pop = true}},
    {"Estilo Podcast",
     {.font = "Arial", .fontsize = 36, .fontcolor = "white", .box = 1, .boxcolor = "0x1a1a2e@0.85",
      .boxborderw = 16, .bordercolor = {}, .borderw = {}, .y_expr = "h-th-60", .shadowx = 0, .shadowy = 0,
      .accent = "0x4fc3f7", .pop = false}},
    {"Neon Pop",
     {.font = "Arial-Bold", .fontsize = 44, .fontcolor = "0x00ffff", .box = 1, .boxcolor = "0x0d0d0d@0.9",
      .boxborderw = 10, .bordercolor = {}, .borderw = {}, .y_expr = "h-th-50", .shadowx = 4, .shadowy = 4,
      .accent = "0xff2bd6", .pop = true}},
    {"Minimalista",
     {.font = "Arial", .fontsize = 28, .fontcolor = "white@0.95", .box = 0, .boxcolor = "black@0.0",
      .boxborderw = 0, .bordercolor = {}, .borderw = {}, .y_expr = "h-th-30", .shadowx = 2, .shadowy = 2,
      .accent = "0xffd400", .pop = false}},
    {"Keyword Impact",
     {.font = "Impact", .fontsize = 96, .fontcolor = "white", .box = 0, .boxcolor = "black@0.0", .boxborderw = 0,
      .bordercolor = "black", .borderw = 6, .y_expr = "(h-th)/2", .shadowx = 5, .shadowy = 5,
      .accent = "0xffe600", .pop = true}},
}};

// Filler and function words that keyword captions leave out (lower case).
inline constexpr std::array<std::string_view, 82> PT_STOPWORDS{
    "a",     "ah",    "aí",     "ainda",  "ali",   "aqui",   "as",     "assim",  "bem",   "com",  "como",
    "da",    "das",   "de",     "do",     "dos",   "e",      "é",      "ela",    "elas",  "ele",  "eles",
    "em",    "então", "essa",   "essas",  "esse",  "esses",  "estar",  "eu",     "foi",   "hm",   "isso",
    "já",    "lá",    "lhe",    "lhes",   "mais",  "mas",    "me",     "menos",  "meu",   "minha", "muito",
    "na",    "não",   "nas",    "né",     "no",    "nos",    "nós",    "o",      "ok",    "os",   "ou",
    "para",  "por",   "porque", "quando", "que",   "se",     "ser",    "seu",    "sim",   "só",   "sua",
    "tá",    "também", "te",    "ter",    "tipo",  "tu",     "tudo",   "uh",     "um",    "uma",  "umas",
    "uns",   "vai",   "vocês",  "vos",    "vou"};

// The style names in menu order.
std::vector<std::string> get_style_names();

// The style of that name; the first style for a name that is not there.
const CaptionStyle& find_style(std::string_view name);

// A style laid out for one frame: every pixel size of the table (made for
// 1920x1080) scaled by the frame's shorter side over 1080, rounded to whole
// pixels, and the font resolved to the file that is drawn and measured.
struct FrameStyle {
    CaptionStyle style;       // colours and flags as the table gives them
    FrameSize frame;
    std::string fontfile;     // empty: the font name is looked up by the renderer
    int fontsize = 0;
    int word_increase = 0;    // the word-by-word size increase, scaled
    int boxborderw = 0;
    int borderw = 0;
    int shadowx = 0;
    int shadowy = 0;
    std::string y_expr;       // the bottom margin in it scaled ("h-th-40" -> "h-th-27" at 720p)
    double max_text_width = 0.0;  // widest a line of text may be: 90% of the frame width less box, outline and shadow
    double max_text_height = 0.0; // tallest all lines together may be: 90% of the frame height, the same taken off
    int min_fontsize = 1;         // the smallest size still read on the frame: 2.5% of its height
};

// `resolve_fonts` false keeps the font name (the renderer's own lookup).
FrameStyle frame_style(const CaptionStyle& style, FrameSize frame, bool resolve_fonts = true);

// Lines and size of one caption that fits its frame.
struct FittedCaption {
    std::vector<std::string> lines;
    int fontsize = 0;
    bool fits = true;  // false: too long for the frame even at the smallest readable size
};

// Lays `text` out for the frame at `fontsize`: with `wrap`, greedy word
// wrapping at 55 columns and at the measured width (whichever is narrower), so
// every line stays within the style's max_text_width; a word wider than that
// on its own, or more lines than max_text_height holds (a long sentence on a
// small frame), makes the whole caption smaller until it fits, but never
// smaller than min_fontsize (or `fontsize`, when that is smaller): a caption
// that does not fit then comes back at that size with `fits` false. Without
// `wrap` the text stays one line and only shrinks.
FittedCaption fit_caption(const FrameStyle& style, std::string_view text, int fontsize, bool wrap);

// Where a caption too long for the frame is cut into pieces that each fit at
// `fontsize` in at most four lines: the pieces as [from, to) ranges of
// `text`'s code points, white space at their ends left out. Each piece takes as many whole sentences as
// fit; a sentence too long alone is cut at its clause breaks (, ; : and
// dashes), a clause at its words, a word at its characters.
std::vector<std::pair<size_t, size_t>> split_to_fit(const FrameStyle& style, std::u32string_view text, int fontsize);

// One caption per word: at the transcript's word times where the segment has
// them, otherwise the segment's time shared evenly among its words.
Transcript _word_segments(const Transcript& segments);

// A few upper-cased content words of selected segments, at least `min_gap_s`
// after the previous caption, shown for the segment's duration held to 1.5-2.5 s.
Transcript _select_keywords(const Transcript& segments, double min_gap_s = 5.0, int max_words = 5);

}  // namespace movelira
