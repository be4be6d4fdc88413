// Captions in every script people write: right-to-left and joined letters as
// the renderer draws them from a plain script of the same text, a face for
// every character in every style, and the title card likewise.
#include <gtest/gtest.h>

#include <QFont>
#include <QGlyphRun>
#include <QImage>
#include <QRawFont>
#include <QTextLayout>

#include <fstream>
#include <regex>

#include "captions/ass_script.hpp"
#include "captions/font_fallback.hpp"
#include "captions/fonts.hpp"
#include "captions/title_card.hpp"
#include "captions/utf8.hpp"
#include "helpers.hpp"
#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// Lines in the scripts the captions must draw, each with words in it.
const std::pair<const char*, const char*> kWorldLines[] = {
    {"árabe", "مرحبا بالعالم الجميل"},
    {"hebraico", "שלום עולם יפה"},
    {"persa", "سلام دنیا، پژوهش گچ"},
    {"hindi", "सब लोग नमस्ते, हिन्दी में स्वागत है"},
    {"tailandês", "สวัสดีครับ ยินดีต้อนรับ"},
    {"chinês", "你好，世界！欢迎大家"},
    {"coreano e japonês", "한국어 감사합니다 日本語です"},
    {"emoji", "Olá 😀 🎉 tudo bem? 👍"},
    {"misto", "O nome dele é محمد بن سلمان, chegou ontem"},
};

// The script's folder and the filter that draws it.
std::string ass_filter(const CaptionScript& script, const fs::path& dir) {
    fs::create_directories(dir / "fonts");
    int n = 0;
    for (const auto& f : script.font_files)
        fs::create_symlink(f, dir / "fonts" / (std::to_string(n++) + f.extension().string()));
    std::ofstream(dir / "captions.ass", std::ios::binary) << script.text;
    return "ass=filename='" + (dir / "captions.ass").string() + "':fontsdir='" + (dir / "fonts").string() + "'";
}

// What ffmpeg (and the renderer through it) warns about while drawing the
// frame at 1 s of `chain`.
std::string render_warnings(const std::string& chain, int width, int height) {
    const test::TempDir dir("warn");
    std::ofstream(dir / "graph.txt", std::ios::binary) << "[0:v]" << chain << "[vout]";
    std::vector<std::string> args = {FFMPEG(), "-hide_banner", "-loglevel", "warning", "-f", "lavfi", "-i",
                                     "color=c=0x204060:s=" + std::to_string(width) + "x" + std::to_string(height) +
                                         ":r=25:d=2"};
    for (auto& a : filter_graph_file_args(dir / "graph.txt")) args.push_back(a);
    for (const char* a : {"-map", "[vout]", "-ss", "1", "-frames:v", "1", "-f", "null", "-"}) args.emplace_back(a);
    const ProcessOutput r = run_process(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.err;
}

// The renderer found no face for a character.
bool says_glyph_missing(const std::string& warnings) {
    return warnings.find("not found in font") != std::string::npos ||
           warnings.find("failed to find any fallback") != std::string::npos;
}

// Pixels of the text's own colour, cut to their bounding box.
struct Mask {
    int width = 0, height = 0;
    std::vector<bool> on;
    int count = 0;
    bool at(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height && on[size_t(y * width + x)]; }
};

Mask text_mask(const test::RgbFrame& f, unsigned rgb) {
    const test::Box box = test::colour_box(f, rgb, 60);
    Mask m;
    if (box.empty()) return m;
    m.width = box.x1 - box.x0 + 1;
    m.height = box.y1 - box.y0 + 1;
    m.on.assign(size_t(m.width * m.height), false);
    const int tr = int(rgb >> 16) & 0xff, tg = int(rgb >> 8) & 0xff, tb = int(rgb) & 0xff;
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            const int px = box.x0 + x, py = box.y0 + y;
            const bool ink = std::abs(f.r(px, py) - tr) <= 60 && std::abs(f.g(px, py) - tg) <= 60 &&
                             std::abs(f.b(px, py) - tb) <= 60;
            m.on[size_t(y * m.width + x)] = ink;
            m.count += ink;
        }
    return m;
}

// `m` stretched to another size (nearest pixel).
Mask resized(const Mask& m, int width, int height) {
    Mask out;
    out.width = width;
    out.height = height;
    out.on.assign(size_t(width * height), false);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool ink = m.at(x * m.width / width, y * m.height / height);
            out.on[size_t(y * width + x)] = ink;
            out.count += ink;
        }
    return out;
}

// The share of a's ink that has b's ink within `radius` pixels.
double covered(const Mask& a, const Mask& b, int radius) {
    if (a.count == 0) return 0.0;
    int hit = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            if (!a.at(x, y)) continue;
            bool near = false;
            for (int dy = -radius; dy <= radius && !near; ++dy)
                for (int dx = -radius; dx <= radius && !near; ++dx) near = b.at(x + dx, y + dy);
            hit += near;
        }
    return double(hit) / a.count;
}

// The mask's words: stretches of columns with ink between the wide gaps,
// each cut to its own box.
std::vector<Mask> words(const Mask& m) {
    std::vector<bool> ink(size_t(m.width), false);
    for (int x = 0; x < m.width; ++x)
        for (int y = 0; y < m.height && !ink[size_t(x)]; ++y) ink[size_t(x)] = m.at(x, y);
    // Gaps inside words (letters that do not join) are much narrower than
    // the spaces between them.
    int widest = 0;
    for (int x = 0, blank = 0; x < m.width; ++x) {
        blank = ink[size_t(x)] ? 0 : blank + 1;
        widest = std::max(widest, blank);
    }
    const int gap = std::max(3, widest / 2 + 1);
    std::vector<Mask> out;
    int x = 0;
    while (x < m.width) {
        while (x < m.width && !ink[size_t(x)]) ++x;
        if (x == m.width) break;
        int end = x, blank = 0;
        for (int k = x; k < m.width && blank < gap; ++k) {
            if (ink[size_t(k)]) {
                end = k + 1;
                blank = 0;
            } else {
                ++blank;
            }
        }
        int top = m.height, bottom = -1;
        for (int y = 0; y < m.height; ++y)
            for (int k = x; k < end; ++k)
                if (m.at(k, y)) {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        Mask w;
        w.width = end - x;
        w.height = bottom - top + 1;
        w.on.assign(size_t(w.width * w.height), false);
        for (int y = 0; y < w.height; ++y)
            for (int k = 0; k < w.width; ++k)
                if (m.at(x + k, top + y)) {
                    w.on[size_t(y * w.width + k)] = true;
                    ++w.count;
                }
        out.push_back(std::move(w));
        x = end;
    }
    return out;
}

// How alike two drawings of a text are, 0 to 1: the same words from left to
// right, each word's ink near the other's once both are brought to one size
// (the faces of a mixed line may be sized a little differently).
double likeness(const Mask& drawn, const Mask& reference) {
    const std::vector<Mask> a = words(drawn), b = words(reference);
    if (a.empty() || a.size() != b.size()) return 0.0;
    double worst = 1.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const Mask ref = resized(b[i], a[i].width, a[i].height);
        worst = std::min({worst, covered(a[i], ref, 2), covered(ref, a[i], 2)});
    }
    return worst;
}

unsigned text_colour(const FrameStyle& style) {
    return style.style.fontcolor.starts_with("yellow") ? 0xffff00 : 0xffffff;
}

// The same text in a minimal script: the style's face, size and colour, no
// tags, the renderer's own fallback and direction.
std::string reference_script(const CaptionScript& ours, const FrameStyle& style, const std::string& text) {
    static const std::regex style_line(R"(Style: Caption,([^,]*),([^,]*),[^,]*,[^,]*,[^,]*,[^,]*,(-?1|0),)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(ours.text, m, style_line)) << ours.text;
    const std::string colour = text_colour(style) == 0xffff00 ? "&H0000FFFF" : "&H00FFFFFF";
    return "[Script Info]\nScriptType: v4.00+\nPlayResX: " + std::to_string(style.frame.width) +
           "\nPlayResY: " + std::to_string(style.frame.height) +
           "\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
           "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
           "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: Default," +
           m[1].str() + "," + m[2].str() + "," + colour + "," + colour + ",&H00000000,&H00000000," + m[3].str() +
           ",0,0,0,100,100,0,0,1,0,0,5,0,0,0,-1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, "
           "MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,," +
           text + "\n";
}

class WorldScripts : public ::testing::Test {
protected:
    void SetUp() override { test::ensure_gui_app(); }
    test::TempDir dir_{"world"};
    int runs_ = 0;
    fs::path next_dir() { return dir_ / std::to_string(runs_++); }
};

TEST_F(WorldScripts, RightToLeftLinesAreDrawnAsThePlainTextIsInTwoStyles) {
    const std::string lines[] = {"مرحبا بالعالم الجميل", "שלום עולם יפה",
                                 "O nome dele é محمد بن سلمان hoje"};
    for (const char* name : {"Legendas Clássicas", "Títulos Dramáticos"}) {
        const FrameStyle style = frame_style(find_style(name), {1280, 720});
        for (const std::string& text : lines) {
            SCOPED_TRACE(std::string(name) + ": " + text);
            const CaptionScript script = build_caption_script({{0.0, 10.0, text}}, style, CaptionMode::Sentence);
            // No letter spacing on a line that is shaped: it breaks the joins.
            EXPECT_EQ(script.text.find("\\fsp"), std::string::npos) << script.text;
            const auto drawn = test::render_rgb_frame(ass_filter(script, next_dir()), 1280, 720, 1.0);
            const fs::path ref_dir = next_dir();
            fs::create_directories(ref_dir);
            std::ofstream(ref_dir / "ref.ass", std::ios::binary) << reference_script(script, style, text);
            const auto reference =
                test::render_rgb_frame("ass=filename='" + (ref_dir / "ref.ass").string() + "'", 1280, 720, 1.0);
            const Mask ours = text_mask(drawn, text_colour(style)), theirs = text_mask(reference, text_colour(style));
            ASSERT_GT(ours.count, 200);
            EXPECT_GT(likeness(ours, theirs), 0.9);
            // The glyphs fill the width the box was made for.
            EXPECT_NEAR(ours.width, theirs.width, theirs.width * 0.06 + 3);

            // The same line with letter spacing and a left-to-right base, as
            // captions were drawn before: the letters come apart and run the
            // wrong way, and the comparison says so.
            std::string spaced = script.text;
            spaced.replace(spaced.rfind("\\fade"), 0, "\\fsp0.06");
            spaced.replace(spaced.find(",5,0,0,0,-1"), 11, ",5,0,0,0,1");
            CaptionScript old = script;
            old.text = spaced;
            const Mask broken = text_mask(test::render_rgb_frame(ass_filter(old, next_dir()), 1280, 720, 1.0),
                                          text_colour(style));
            EXPECT_LT(likeness(broken, theirs), 0.8);
        }
    }
}

TEST_F(WorldScripts, EveryCharacterHasAFaceInEveryStyle) {
    for (const auto& [style_name, caption_style] : STYLES) {
        SCOPED_TRACE(style_name);
        const FrameStyle style = frame_style(caption_style, {1280, 720});
        Transcript all;
        for (const auto& [what, text] : kWorldLines) {
            SCOPED_TRACE(what);
            all.push_back({0.0, 10.0, text});
            // What is measured is what is drawn: every run's face has its characters.
            const std::u32string points = to_code_points(text);
            for (const FaceRun& run : face_runs(style.fontfile, points)) {
                ASSERT_NE(run.face, nullptr);
                const QRawFont raw(QString::fromStdString(run.face->file.string()), 20);
                for (size_t i = run.from; i < run.to; ++i) {
                    if (is_unicode_space(points[i]) || points[i] == 0xFE0F) continue;
                    EXPECT_TRUE(raw.supportsCharacter(uint(points[i])))
                        << std::hex << uint32_t(points[i]) << " in " << run.face->family;
                }
            }
        }
        // And the renderer itself finds a glyph for every one, all lines drawn at once.
        const CaptionScript script = build_caption_script(all, style, CaptionMode::Sentence);
        const std::string warnings = render_warnings(ass_filter(script, next_dir()), 1280, 720);
        EXPECT_FALSE(says_glyph_missing(warnings)) << warnings;
    }
    // A character no face has is what the renderer warns about.
    const FrameStyle style = frame_style(STYLES[0].second, {1280, 720});
    const CaptionScript nothing = build_caption_script({{0.0, 10.0, "\U000F0000"}}, style, CaptionMode::Sentence);
    EXPECT_TRUE(says_glyph_missing(render_warnings(ass_filter(nothing, next_dir()), 1280, 720)));
}

TEST_F(WorldScripts, OnlyPlainLinesGetLetterSpacingAndFacesSwitchOnlyWhereNeeded) {
    const fs::path own = resolve_font("Arial").file;
    EXPECT_TRUE(plain_text(own, U"São Paulo — 2024, é já!"));
    EXPECT_FALSE(plain_text(own, U"שלום")) << "the face has Hebrew, but it runs right to left";
    EXPECT_FALSE(plain_text(own, U"مرحبا"));
    EXPECT_FALSE(plain_text(own, U"e\u0301"));
    EXPECT_FALSE(plain_text(own, U"Olá 😀"));
    // A line of another script is one run, its spaces and commas included.
    const auto arabic = face_runs(own, U"سلام دنیا، پژوهش");
    ASSERT_EQ(arabic.size(), 1u);
    EXPECT_FALSE(arabic.front().own);
    const auto mixed = face_runs(own, U"Olá محمد, tudo bem");
    ASSERT_EQ(mixed.size(), 3u);
    EXPECT_TRUE(mixed[0].own);
    EXPECT_EQ(mixed[1].from, 4u);
    EXPECT_EQ(mixed[1].to, 8u);
    EXPECT_TRUE(mixed[2].own);

    // Portuguese keeps the letter spacing that makes it as wide as measured.
    const FrameStyle style = frame_style(find_style("Legendas Clássicas"), {1280, 720});
    const CaptionScript latin =
        build_caption_script({{0.0, 2.0, "Ação rápida: vamos organizar a rotina"}}, style, CaptionMode::Sentence);
    EXPECT_NE(latin.text.find("\\fsp"), std::string::npos);
    EXPECT_NE(latin.text.find(",5,0,0,0,-1\n"), std::string::npos) << "each line finds its own direction";
}

TEST_F(WorldScripts, TitleCardHasAGlyphForEveryCharacter) {
    // The card's face and what Qt merges in for characters it lacks.
    QFont font("DejaVu Sans");
    font.setBold(true);
    font.setPixelSize(60);
    for (const auto& [what, text] : kWorldLines) {
        SCOPED_TRACE(what);
        QTextLayout layout(QString::fromStdString(text), font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        int glyphs = 0;
        for (const QGlyphRun& run : layout.glyphRuns())
            for (quint32 g : run.glyphIndexes()) {
                EXPECT_NE(g, 0u) << "an empty box in " << run.rawFont().familyName().toStdString();
                ++glyphs;
            }
        EXPECT_GT(glyphs, 3);
    }
    // And the card draws a title and subtitle of right-to-left text.
    const fs::path png = dir_ / "card.png";
    render_title_card("مرحبا بالعالم", "שלום עולם", png, 1280, 720);
    QImage card(QString::fromStdString(png.string()));
    ASSERT_FALSE(card.isNull());
    int white = 0;
    for (int y = 0; y < card.height() / 2; ++y)
        for (int x = 0; x < card.width(); ++x)
            if (qRed(card.pixel(x, y)) > 200 && qGreen(card.pixel(x, y)) > 200) ++white;
    EXPECT_GT(white, 500);
}

}  // namespace
}  // namespace movelira
