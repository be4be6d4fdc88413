// Caption filters drawn by the real ffmpeg.
#include <gtest/gtest.h>

#include <fstream>

#include "captions/styles.hpp"
#include "helpers.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {

using test::bright_pixels;
using test::bright_row_runs;
using test::changed_pixels;
using test::render_chain_frame;

// The same caption drawn from a text file, read literally (no expansion), so
// it shows exactly the characters of `text`.
test::GreyFrame literal_frame(const std::string& text, int width, int height) {
    // The folder has to outlive the render, because ffmpeg reads the caption from it.
    const test::TempDir dir("literal");
    const auto file = dir / "caption.txt";
    {
        // The inner scope closes the file, so the whole text is on disk before ffmpeg starts.
        std::ofstream out(file, std::ios::binary);
        out << text;
    }
    std::string filter = _build_ft(find_style("Legendas Clássicas"), "X", 0.0, 10.0);
    // The filter is built with the placeholder X, and its 8 characters text='X' are swapped for
    // the file. Everything else stays as _build_ft wrote it, so a difference between the frames
    // can come only from how the text was escaped.
    filter.replace(filter.find("text='X'"), 8, "textfile='" + file.string() + "':expansion=none");
    return render_chain_frame(filter, width, height);
}

test::GreyFrame escaped_frame(const std::string& text, int width, int height) {
    return render_chain_frame(_build_ft(find_style("Legendas Clássicas"), escape(text), 0.0, 10.0), width, height);
}

TEST(DrawtextRender, SpecialCharactersAreDrawnExactlyAsWritten) {
    const std::vector<std::string> texts = {"C:\\dir 100% it's", "a, b; [c] = d", "%{pts} \\n '' ::"};
    const auto blank = render_chain_frame("null", 320, 240);
    for (const auto& text : texts) {
        const auto drawn = escaped_frame(text, 320, 240);
        // Two blank frames would also be equal, so the caption must first be seen to change the
        // picture.
        EXPECT_GT(changed_pixels(drawn, blank, 150, 240), 200) << text;
        EXPECT_EQ(drawn.pixels, literal_frame(text, 320, 240).pixels) << text;
    }
    // The comparison does tell captions apart.
    EXPECT_NE(escaped_frame("C:\\dir 100% it's", 320, 240).pixels, literal_frame("C:dir 100 its", 320, 240).pixels);
}

// Rows from the first to the last one holding a pixel brighter than 200.
int bright_height(const test::GreyFrame& f) {
    // The inner loop stops at a row's first bright pixel, which is enough to count the row. Dark
    // rows between two lines of text are included in the height, and a frame with no bright pixel
    // gives 0.
    int first = -1, last = -1;
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x)
            if (f.at(x, y) > 200) {
                if (first < 0) first = y;
                last = y;
                break;
            }
    return first < 0 ? 0 : last - first + 1;
}

TEST(DrawtextRender, SeventyCharacterSentenceIsDrawnOnTwoLines) {
    const auto& style = find_style("Legendas Clássicas");
    const std::string long_text = "esta frase tem setenta caracteres certinhos pra quebrar em duas linhas";
    const std::string short_text = "esta frase cabe inteira numa linha so";
    ASSERT_EQ(long_text.size(), 70u);
    const auto two = render_chain_frame(build_caption_chain({{0, 5, long_text}}, style, false, false), 960, 240);
    const auto one = render_chain_frame(build_caption_chain({{0, 5, short_text}}, style, false, false), 960, 240);
    // Two lines one under the other: about twice the height of one line.
    EXPECT_GT(bright_height(two), 1.6 * bright_height(one));
    EXPECT_LT(bright_height(two), 2.6 * bright_height(one));
    EXPECT_EQ(bright_row_runs(one), 1);
}

TEST(DrawtextRender, EveryStyleDrawsItsCaptionWithItsFont) {
    const auto blank = render_chain_frame("null", 640, 360);
    for (const auto& [name, style] : STYLES) {
        // The accented capitals also exercise glyphs outside ASCII in the styles' fonts.
        const auto frame = render_chain_frame(_build_ft(style, escape("Ação É"), 0.0, 5.0), 640, 360);
        EXPECT_GT(changed_pixels(frame, blank, 0, 360), 300) << name;
    }
}

TEST(DrawtextRender, CaptionsShowOnlyInTheirWindow) {
    const auto& style = find_style("Legendas Clássicas");
    // Both calls render the same default instant, and only the window moves: the first contains
    // that instant, the second starts after it.
    const auto at_start = render_chain_frame(_build_ft(style, "Oi", 0.0, 0.5), 320, 240);
    const auto later = render_chain_frame(_build_ft(style, "Oi", 0.5, 1.0), 320, 240);
    EXPECT_GT(bright_pixels(at_start, 150, 240), 20);
    EXPECT_EQ(bright_pixels(later, 150, 240), 0);
}

}  // namespace
}  // namespace movelira
