// Sizes that follow the displayed frame, fonts resolved to files, and captions
// fitted to 90% of the frame's width.
#include <gtest/gtest.h>

#include "captions/fonts.hpp"
#include "captions/styles.hpp"
#include "media/probe.hpp"
#include "helpers.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {

TEST(DisplaySize, ProbedFromARotatedFile) {
    test::TempDir dir("rot");
    test::make_flat_video(dir / "coded.mp4", 0.4, 320, 240);
    // The stream is copied, so the coded pixels stay 320x240 and only the rotation tag changes.
    // The probe must apply the quarter turn and report the sides swapped.
    test::ffmpeg({"-i", (dir / "coded.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90",
                  (dir / "rotated.mp4").string()});
    const FrameSize size = probe(dir / "rotated.mp4").display;
    EXPECT_EQ(size.width, 240);
    EXPECT_EQ(size.height, 320);
}

TEST(Fonts, StyleNamesResolveToFilesAndSubstitutionsAreNamed) {
    const ResolvedFont& impact = resolve_font("Impact");
    // The name says nothing of weight, yet Impact has to resolve as bold, so that a substitute is
    // looked for among bold faces.
    EXPECT_TRUE(impact.bold);
    ASSERT_FALSE(impact.file.empty());
    EXPECT_TRUE(std::filesystem::exists(impact.file));
    const ResolvedFont& bold = resolve_font("Arial-Bold");
    EXPECT_EQ(bold.family, "Arial");
    EXPECT_TRUE(bold.bold);
    EXPECT_NE(bold.found_style.find("Bold"), std::string::npos) << bold.found_style;
    // These checks run only on machines without Impact; where it is installed, the branch is
    // skipped.
    if (impact.substituted()) {
        // Not installed: a bold sans draws it, never the face fontconfig's
        // generic "fantasy" family holds (a dingbat face beside Ghostscript).
        EXPECT_NE(impact.found_style.find("Bold"), std::string::npos) << impact.found_family << " " << impact.found_style;
        EXPECT_NE(impact.found_family.find("Sans"), std::string::npos) << impact.found_family;
        // Impact comes first in the request, so its note is expected at the front, naming the file
        // that will be drawn.
        const auto notes = font_substitutions({"Impact", "Impact", "Arial"});
        ASSERT_FALSE(notes.empty());
        EXPECT_TRUE(notes.front().starts_with("Impact → ")) << notes.front();
        EXPECT_NE(notes.front().find(impact.file.string()), std::string::npos);
    }
}

TEST(FrameStyle, FullHdKeepsTheTableAndOtherFramesScaleIt) {
    const CaptionStyle& classic = find_style("Legendas Clássicas");
    const FrameStyle hd = frame_style(classic, {1920, 1080}, false);
    EXPECT_EQ(hd.fontsize, 32);
    EXPECT_EQ(hd.word_increase, 8);
    EXPECT_EQ(hd.boxborderw, 8);
    // The margin of 40 belongs to a 1080-line frame. At 2160 lines the scale is 2, giving the 80
    // checked at the end of this test; a centred style has no margin to scale.
    EXPECT_EQ(hd.y_expr, "h-th-40");

    const FrameStyle small = frame_style(find_style("Keyword Impact"), {640, 360}, true);
    EXPECT_EQ(small.fontsize, 32);
    EXPECT_EQ(small.borderw, 2);
    EXPECT_EQ(small.shadowx, 2);
    EXPECT_EQ(small.y_expr, "(h-th)/2");
    EXPECT_FALSE(small.fontfile.empty());
    EXPECT_EQ(frame_style(classic, {3840, 2160}, false).y_expr, "h-th-80");
}

TEST(FitCaption, LinesStayWithinTheRoomAndAWordTooWideShrinks) {
    test::ensure_gui_app();
    const FrameStyle style = frame_style(find_style("Keyword Impact"), {1080, 1920});
    const std::string text =
        "Hoje nós aprendemos a organizar a rotina de estudos com ideias simples e práticas para todo mundo";
    // Wrapping alone is enough here, so the size must stay untouched: shrinking is for text that
    // line breaks cannot make fit.
    const FittedCaption fit = fit_caption(style, text, style.fontsize, true);
    EXPECT_EQ(fit.fontsize, style.fontsize);
    EXPECT_GT(fit.lines.size(), 2u);
    for (const auto& line : fit.lines)
        EXPECT_LE(text_width(style.fontfile, fit.fontsize, line), style.max_text_width) << line;

    const FittedCaption word = fit_caption(style, "EXTRAORDINARIAMENTE", style.fontsize, false);
    EXPECT_TRUE(word.fits);
    EXPECT_LT(word.fontsize, style.fontsize);
    EXPECT_LE(text_width(style.fontfile, word.fontsize, word.lines.front()), style.max_text_width);
    // Two sizes up must already be too wide, so the word shrank no further than needed, with one
    // size of tolerance for the search.
    EXPECT_GT(text_width(style.fontfile, word.fontsize + 2, word.lines.front()), style.max_text_width);

    // Never smaller than 2.5% of the frame's height: a word too wide even then
    // says so (the caption script breaks it across lines).
    EXPECT_EQ(style.min_fontsize, 48);
    const FittedCaption wide = fit_caption(style, "PARALELEPIPEDOEXTRAORDINARIAMENTE", style.fontsize, false);
    EXPECT_FALSE(wide.fits);
    EXPECT_EQ(wide.fontsize, 48);

    // Short captions of a 1080p frame stay as they were.
    const FrameStyle hd = frame_style(find_style("Minimalista"), {1920, 1080});
    const std::string seventy = "esta frase tem setenta caracteres certinhos pra quebrar em duas linhas";
    EXPECT_EQ(fit_caption(hd, seventy, hd.fontsize, true).lines,
              (std::vector<std::string>{"esta frase tem setenta caracteres certinhos pra quebrar", "em duas linhas"}));
}

TEST(FitCaption, ALongSentenceOnASmallFrameShrinksUntilItsLinesFitTheHeight) {
    test::ensure_gui_app();
    std::string paragraph;
    for (int i = 0; i < 4; ++i)
        paragraph += "Hoje nós vamos falar sobre como organizar a rotina de estudos de um jeito simples, com pausas "
                     "curtas, metas pequenas e muita paciência, porque ninguém aprende tudo de uma vez. ";
    // `shrinks` states whether wrapping at the style's own size would overflow the height. The
    // same style appears with both answers, so the frame and not the style decides.
    struct Case {
        const char* style;
        FrameSize frame;
        bool shrinks;
    };
    const Case cases[] = {{"Títulos Dramáticos", {320, 240}, true},
                          {"Títulos Dramáticos", {1080, 1920}, false},
                          {"Keyword Impact", {320, 240}, true},
                          {"Legendas Clássicas", {1920, 1080}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.style) + " " + std::to_string(c.frame.width) + "x" + std::to_string(c.frame.height));
        const FrameStyle style = frame_style(find_style(c.style), c.frame);
        const FittedCaption fit = fit_caption(style, paragraph, style.fontsize, true);
        // The height of the caption is its number of lines times the font's line height at the
        // fitted size. A smaller size helps twice, with lower lines and with more words on a line.
        const double height = double(fit.lines.size()) * line_height(style.fontfile, fit.fontsize);
        EXPECT_LE(height, style.max_text_height);
        // Compared in both directions: a caption that had room but shrank fails just like one that
        // needed to shrink and did not.
        EXPECT_EQ(fit.fontsize < style.fontsize, c.shrinks) << fit.fontsize;
        // No smaller than it must be: one size up would not fit.
        if (c.shrinks) {
            // Starting the fit one size higher must come back down to the same size, which shows
            // that the higher one did not fit.
            const FittedCaption larger = fit_caption(style, paragraph, fit.fontsize + 1, true);
            EXPECT_EQ(larger.fontsize, fit.fontsize);
        }
        for (const auto& line : fit.lines) EXPECT_LE(text_width(style.fontfile, fit.fontsize, line), style.max_text_width);
    }
}

}  // namespace
}  // namespace movelira
