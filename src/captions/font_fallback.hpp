// Which face draws each character of a caption, and how wide shaped text is.
//
// A caption's own face draws what it has. A character it lacks is drawn by the
// first face that has it in fontconfig's order for sans-serif (the order the
// subtitle renderer falls back in), in the caption's weight and at the
// caption's em size; emoji by the monochrome emoji face. Text in scripts that
// need shaping (Arabic, Hebrew, Devanagari, Thai, ...) is measured as the
// renderer lays it out: shaped by HarfBuzz.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace movelira {

// One face of a font file.
struct Face {
    std::filesystem::path file;
    int index = 0;           // the face's number inside a collection (.ttc)
    std::string family;      // the family a subtitle script names it by
    bool bold = false;
    // The renderer's font size for one pixel of em (ascent plus descent over
    // units per em, from the Windows metrics or else the horizontal header).
    double size_per_em = 1.0;
};

// The face of a file as fontconfig reads it; cached for the process.
const Face& face_of(const std::filesystem::path& file, int index = 0);

// A stretch of text drawn by one face: code points [from, to).
struct FaceRun {
    const Face* face = nullptr;
    bool own = true;  // the caption's own face
    size_t from = 0;
    size_t to = 0;
};

// The faces that draw `text` when the caption's face is the file `own`: that
// face where it has the character, the emoji face for emoji, else the
// fallback. Marks, joiners and selectors stay in the face of the character
// before them when it has them; spaces, punctuation and digits between two
// characters of one face stay in that face. A character no face has stays in
// the own face (the renderer draws it as an empty box). Neighbouring
// characters of one face make one run. Safe from any thread.
std::vector<FaceRun> face_runs(const std::filesystem::path& own, std::u32string_view text);

// True when `text` is drawn by the face `own` alone, left to right, and
// holds no character whose look depends on shaping (marks, joining or
// reordering scripts, right-to-left text).
bool plain_text(const std::filesystem::path& own, std::u32string_view text);

// Width in pixels of `text` as the renderer lays it out when every face
// draws `em` pixels per em: each face's run shaped by HarfBuzz in its script
// and direction, without hinting.
double shaped_width(const std::filesystem::path& own, double em, std::u32string_view text);

// The highest and lowest points of the shaped glyphs of `text` (as in
// shaped_width), in pixels above the baseline; false when nothing is drawn.
bool shaped_extent(const std::filesystem::path& own, double em, std::u32string_view text, double& top,
                   double& bottom);

}  // namespace movelira
