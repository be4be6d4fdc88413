// The caption script drawn by libass (the real ffmpeg), compared with the
// drawtext look the captions had before: every style on three frame shapes,
// hostile texts shown as typed, SubRip formatting and emoji.
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <sstream>

#include "captions/ass_script.hpp"
#include "captions/fonts.hpp"
#include "drawtext_reference.hpp"
#include "helpers.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

constexpr unsigned kBackground = 0x204060;

unsigned colour_of(std::string_view ffmpeg_colour) {
    const std::string c(ffmpeg_colour.substr(0, ffmpeg_colour.find('@')));
    if (c == "white") return 0xffffff;
    if (c == "yellow") return 0xffff00;
    if (c == "black") return 0x000000;
    return unsigned(std::stoul(c.substr(2), nullptr, 16));
}

// The script written into `dir` with a folder of its fonts, as the filter
// that draws it.
std::string ass_filter(const CaptionScript& script, const fs::path& dir) {
    // `dir` must be new for each script: create_symlink throws when the link already exists, and
    // links from an earlier script would offer libass other fonts.
    fs::create_directories(dir / "fonts");
    int n = 0;
    // The running number keeps apart two font files that share a name in different folders; the
    // extension is kept from the original.
    for (const auto& f : script.font_files) fs::create_symlink(f, dir / "fonts" / (std::to_string(n++) + f.extension().string()));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // ffmpeg opens the script.
    std::ofstream(dir / "captions.ass", std::ios::binary) << script.text;
    return "ass=filename='" + (dir / "captions.ass").string() + "':fontsdir='" + (dir / "fonts").string() + "'";
}

// Puts newlines between the lines and none at the end, the form drawtext_reference expects: {"a",
// "b"} gives "a\nb".
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += (s.empty() ? "" : "\n") + l;
    return s;
}

// The mean colour of a box of the frame.
std::array<double, 3> mean_colour(const test::RgbFrame& f, const test::Box& b) {
    // Both corners belong to the box, hence the <= in the loops. An empty box adds no pixels, and
    // the divisor of at least 1 then gives 0 instead of dividing by zero.
    std::array<double, 3> sum{0, 0, 0};
    int n = 0;
    for (int y = b.y0; y <= b.y1; ++y)
        for (int x = b.x0; x <= b.x1; ++x) {
            sum[0] += f.r(x, y);
            sum[1] += f.g(x, y);
            sum[2] += f.b(x, y);
            ++n;
        }
    for (auto& s : sum) s /= std::max(n, 1);
    return sum;
}

// One caption in both drawings: old_ comes from drawtext_reference and new_ from the libass
// script. The boxes enclose the pixels of the style's font colour, so they measure the letters and
// not the box or outline around them.
struct Drawn {
    test::RgbFrame old_look, new_look;
    test::Box old_text, new_text;
};

// One caption drawn both ways at 1 s into a 10 s caption (entrance long over).
Drawn draw_both(const FrameStyle& style, const std::string& text, const fs::path& dir, bool wrap = true,
                int fontsize = 0) {
    // Zero stands for the style's own size. A size given here reaches only the reference drawing,
    // because the script chooses its own; in Words mode the caller must therefore pass the size
    // that the script will use.
    if (fontsize == 0) fontsize = style.fontsize;
    // The fitted lines feed only the drawtext side, which receives its line breaks ready made. The
    // script below gets the raw text and has to arrive at the same breaks and size by itself,
    // which is part of what the comparison checks.
    const FittedCaption fit = fit_caption(style, text, fontsize, wrap);
    Drawn d;
    const int w = style.frame.width, h = style.frame.height;
    d.old_look = test::render_rgb_frame(test::drawtext_reference(style, joined(fit.lines), fit.fontsize), w, h, 1.0);
    const CaptionScript script =
        build_caption_script({{0.0, 10.0, text}}, style, wrap ? CaptionMode::Sentence : CaptionMode::Words);
    d.new_look = test::render_rgb_frame(ass_filter(script, dir), w, h, 1.0);
    const unsigned fg = colour_of(style.style.fontcolor);
    d.old_text = test::colour_box(d.old_look, fg);
    d.new_text = test::colour_box(d.new_look, fg);
    return d;
}

// Edges may differ by 2 pixels and mean colours by 8 levels of 255, which leaves room for two
// rasterizers smoothing glyphs differently. A failed ASSERT leaves this helper only, so a calling
// loop goes on to its next case.
void expect_same_look(const Drawn& d) {
    ASSERT_FALSE(d.old_text.empty());
    ASSERT_FALSE(d.new_text.empty());
    EXPECT_NEAR(d.new_text.x0, d.old_text.x0, 2);
    EXPECT_NEAR(d.new_text.x1, d.old_text.x1, 2);
    EXPECT_NEAR(d.new_text.y0, d.old_text.y0, 2);
    EXPECT_NEAR(d.new_text.y1, d.old_text.y1, 2);
    // The colours over the caption and a margin around it (text, box, outline, shadow).
    test::Box around = d.old_text;
    // The margin is clamped so that mean_colour never reads outside the frame. The same rectangle,
    // taken from the old look, is used on both frames, so a caption that moved or lost its box
    // shows up as a colour difference.
    around.x0 = std::max(0, around.x0 - 20);
    around.y0 = std::max(0, around.y0 - 20);
    around.x1 = std::min(d.old_look.width - 1, around.x1 + 20);
    around.y1 = std::min(d.old_look.height - 1, around.y1 + 20);
    const auto was = mean_colour(d.old_look, around), is = mean_colour(d.new_look, around);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(is[size_t(c)], was[size_t(c)], 8.0) << "channel " << c;
}

// Prepares the GUI application before each test and numbers a new folder for each script ("0",
// "1", ...), since ass_filter cannot write twice into the same one.
class CaptionScriptDrawing : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_gui_app(); }
    test::TempDir dir_{"ass"};
    int runs_ = 0;
    fs::path next_dir() { return dir_ / std::to_string(runs_++); }
};

TEST_F(CaptionScriptDrawing, EveryStyleOnEveryFrameShapeLooksAsBefore) {
    const FrameSize shapes[] = {{1920, 1080}, {1280, 720}, {1080, 1920}};
    // Accented capitals and descenders; long enough to wrap on the narrow
    // frames in the large styles.
    const std::string text = "Ação rápida: vamos organizar a rotina de estudos, já!";
    for (const auto& [name, style] : STYLES) {
        for (const FrameSize& shape : shapes) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(shape.width) + "x" + std::to_string(shape.height));
            const FrameStyle laid_out = frame_style(style, shape);
            expect_same_look(draw_both(laid_out, text, next_dir()));
        }
    }
}

TEST_F(CaptionScriptDrawing, KineticWordsAndLongParagraphsLookAsBefore) {
    const FrameStyle classic = frame_style(find_style("Legendas Clássicas"), {1280, 720});
    // A single word goes through Words mode without wrapping. The reference size adds
    // word_increase by hand to match the larger size that mode draws with.
    expect_same_look(draw_both(classic, "Paralelepípedo", next_dir(), false, classic.fontsize + classic.word_increase));
    std::string paragraph;
    for (int i = 0; i < 3; ++i) paragraph += "Hoje nós vamos falar sobre como organizar a rotina de estudos. ";
    const FrameStyle drama = frame_style(find_style("Títulos Dramáticos"), {640, 360});
    const Drawn d = draw_both(drama, paragraph, next_dir());
    expect_same_look(d);
    // Matching looks alone would also pass if both sides drew a single line, so the height proves
    // that the paragraph really wrapped.
    EXPECT_GT(d.new_text.y1 - d.new_text.y0, 50) << "several lines";
}

TEST_F(CaptionScriptDrawing, HostileTextsAreShownAsTyped) {
    const FrameStyle style = frame_style(find_style("Minimalista"), {1280, 720});
    // The samples hold override blocks, the script's \N, \h and \n escapes, drawtext's %{pts}
    // expansion, filter separators and quotes, a whole event line, and a trailing backslash. The
    // drawtext side escapes them to literal characters, so equal looks mean that libass
    // interpreted none of them.
    const std::vector<std::string> texts = {
        "{\\fs200}grande",   "{\\pos(0,0)}canto",   "a\\Nb \\h c \\n d", "{\\b1}negrito{\\b0}",
        "C:\\dir 100% it's", "a, b; [c] = d {x}",   "%{pts} \\\\ '' ::", "Dialogue: 0,0:00:00.00,9:00:00.00",
        "fim\\",             "\\{\\}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const Drawn d = draw_both(style, text, next_dir());
        expect_same_look(d);
    }
    // A line break in a cue does not end the script's line.
    const CaptionScript script = build_caption_script(
        {{0.0, 1.0, "um\nDialogue: 0,0:00:00.00,0:00:09.00,Caption,,0,0,0,,X"}}, style, CaptionMode::Sentence);
    // Were the newline copied as it is, the typed "Dialogue:" would start a line of its own,
    // ending at 9 s. Counting the lines against script.events catches an extra event, and the
    // check in the loop names the line.
    int dialogues = 0;
    std::istringstream lines(script.text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Dialogue:")) ++dialogues;
        EXPECT_FALSE(line.starts_with("Dialogue: 0,0:00:00.00,0:00:09.00")) << line;
    }
    EXPECT_EQ(dialogues, script.events);
}

TEST_F(CaptionScriptDrawing, SubRipTagsFormatTheTextAndAreNeverDrawn) {
    const FrameStyle style = frame_style(find_style("Legendas Clássicas"), {1280, 720});
    // The tags take no room: the caption is as wide as its words.
    const Drawn italic = draw_both(style, "<i>texto</i> <b>em</b> <u>tags</u>", next_dir());
    const Drawn plain = draw_both(style, "texto em tags", next_dir());
    // Bold and italic glyphs change the width a little, hence 12 pixels of slack; tags drawn as
    // text would widen the caption far more.
    EXPECT_NEAR(italic.new_text.x1 - italic.new_text.x0, plain.old_text.x1 - plain.old_text.x0, 12);
    EXPECT_NE(italic.new_look.pixels, plain.new_look.pixels) << "italic, bold and underline change the drawing";

    const std::string red = "<font color=\"#ff0000\">vermelho</font> branco";
    const CaptionScript script = build_caption_script({{0.0, 10.0, red}}, style, CaptionMode::Sentence);
    const auto frame = test::render_rgb_frame(ass_filter(script, next_dir()), 1280, 720, 1.0);
    const test::Box reds = test::colour_box(frame, 0xff0000, 60), whites = test::colour_box(frame, 0xffffff, 40);
    ASSERT_GT(reds.count, 50);
    ASSERT_GT(whites.count, 50);
    EXPECT_LT(reds.x1, whites.x0 + 5) << "the red word comes first";
    // Known tags go whatever their case, while an unknown tag such as <x> and bare comparison
    // signs stay as typed.
    EXPECT_EQ(strip_subrip_tags("<I>a</I> <font color='red'>b</font> <x>c</x> 1 < 2 > 0"), "a b <x>c</x> 1 < 2 > 0");
}

TEST_F(CaptionScriptDrawing, EmojiAreDrawnWithTheEmojiFace) {
    ASSERT_FALSE(emoji_font().file.empty()) << "the monochrome emoji face is installed";
    const FrameStyle style = frame_style(find_style("Estilo Podcast"), {1280, 720});
    auto drawn = [&](const std::string& text) {
        const CaptionScript script = build_caption_script({{0.0, 10.0, text}}, style, CaptionMode::Sentence);
        return test::render_rgb_frame(ass_filter(script, next_dir()), 1280, 720, 1.0);
    };
    const auto emoji = test::colour_box(drawn("😀 🎉"), 0xffffff);
    // A code point no face has is drawn as an empty box.
    const auto missing = test::colour_box(drawn("\U000F0000 \U000F0001"), 0xffffff);
    // With no emoji face in use, both texts would come out as the same missing-glyph boxes with
    // about equal counts. The difference must exceed a quarter of the emoji's pixels, in either
    // direction, so that small rendering noise does not pass for a glyph.
    ASSERT_GT(emoji.count, 30);
    EXPECT_NE(emoji.count, missing.count);
    EXPECT_GT(std::abs(emoji.count - missing.count), emoji.count / 4) << emoji.count << " vs " << missing.count;
}

TEST(CaptionScriptText, LiteralTextNeverFormsAnOverrideOrAnEscape) {
    // Braces get a backslash, and a typed backslash is followed by U+2060, the invisible word
    // joiner. That separates it from the next letter, so "\b1" or "\N" is no longer a tag or a
    // break yet looks the same.
    EXPECT_EQ(ass_literal(U"{\\b1}"), "\\{\\\u2060b1\\}");
    EXPECT_EQ(ass_literal(U"a\\Nb"), "a\\\u2060Nb");
    // Newline, carriage return and tab turn into one space apiece, which is why "\r\t" leaves two.
    EXPECT_EQ(ass_literal(U"linha\num\r\tdois"), "linha um  dois");
    EXPECT_EQ(ass_literal(U"vírgula, ponto."), "vírgula, ponto.");
}

TEST(CaptionScriptText, NumbersAreWrittenTheSameInABrazilianLocale) {
    const FrameStyle style = frame_style(find_style("Legendas Clássicas"), {1280, 720}, false);
    const std::string plain = build_caption_script({{0.5, 2.0, "Olá, tudo bem"}}, style, CaptionMode::Sentence).text;
    // Copied into a string because a later setlocale call may overwrite the buffer it returned. In
    // a locale with a decimal comma, a number such as 0.5 printed as 0,5 would split one
    // comma-separated field of the script into two.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "pt_BR.UTF-8")) GTEST_SKIP() << "no pt_BR locale";
    const std::string brazilian = build_caption_script({{0.5, 2.0, "Olá, tudo bem"}}, style, CaptionMode::Sentence).text;
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(brazilian, plain);
    const size_t box = plain.find("Style: Box,");
    ASSERT_NE(box, std::string::npos) << plain;
    // The search is cut to the Box style's own line so that a colour of another style cannot
    // satisfy it. The first two hex digits are the transparency: 80 of FF is half.
    EXPECT_NE(plain.substr(box, plain.find('\n', box) - box).find(",&H80000000,"), std::string::npos)
        << "the box's half opacity: " << plain;
}

TEST(CaptionScriptText, ModesAndEntrances) {
    // The first flag wins even with the other two set; without it, the third flag turns Words into
    // Highlight.
    EXPECT_EQ(caption_mode(true, true, true), CaptionMode::Keywords);
    EXPECT_EQ(caption_mode(false, true, true), CaptionMode::Highlight);
    EXPECT_EQ(caption_mode(false, true, false), CaptionMode::Words);
    EXPECT_EQ(caption_mode(false, false, false), CaptionMode::Sentence);
    // Nothing to show: a script without events.
    const FrameStyle style = frame_style(find_style("Neon Pop"), {1280, 720}, false);
    // The words of "e o que" yield no keywords, so a cue with text can still produce no event.
    EXPECT_EQ(build_caption_script({{0.0, 1.0, "e o que"}}, style, CaptionMode::Keywords).events, 0);
    EXPECT_EQ(build_caption_script({{0.0, 1.0, "  "}}, style, CaptionMode::Words).events, 0);
    EXPECT_EQ(build_caption_script({}, style, CaptionMode::Sentence).events, 0);
    // Entrances and exits are short and never move the start.
    const CaptionScript pop = build_caption_script({{1.234, 5.0, "Oi"}}, style, CaptionMode::Sentence);
    // Script times have centiseconds, so 1.234 is written as 1.23.
    EXPECT_NE(pop.text.find("Dialogue: 1,0:00:01.23,0:00:05.00,"), std::string::npos) << pop.text;
    // Times inside \fade are milliseconds from the event's start. From 1.23 to 5.00 the event
    // lasts 3770, so the exit of 120 begins at 3650.
    EXPECT_NE(pop.text.find("\\fade(96,0,255,0,120,3650,3770)"), std::string::npos) << pop.text;
    EXPECT_NE(pop.text.find("\\t(0,100,\\fscx100\\fscy100)"), std::string::npos);
    const CaptionScript soft =
        build_caption_script({{0.0, 0.2, "Oi"}}, frame_style(find_style("Minimalista"), {1280, 720}, false),
                             CaptionMode::Sentence);
    // The 120 ms fades are capped at a quarter of the caption: 200 ms gives 50 in, and the exit
    // runs from 150 to 200.
    EXPECT_NE(soft.text.find("\\fade(96,0,255,0,50,150,200)"), std::string::npos) << "a quarter of a short caption";
    EXPECT_EQ(soft.text.find("\\fscx"), std::string::npos);
}

}  // namespace
}  // namespace movelira
