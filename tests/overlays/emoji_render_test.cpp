/*
 * Renders emoji to PNG files and judges them by counting pixels, since the exact picture depends
 * on the installed font. Each picture is loaded again with Qt and measured for opaque, coloured
 * and misplaced pixels. Tests that need a certain font are skipped where it is missing. The caller
 * owns each PNG, so the tests remove theirs; one test also checks that no temporary file is left,
 * and a forgotten picture would disturb it.
 */
#include "overlays/emoji_render.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <fstream>
#include <thread>

#include "gui_app.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

const fs::path kNotoEmoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

QImage load(const fs::path& png) { return QImage(QString::fromStdString(png.string())); }

// The limits start out reversed, so the first opaque pixel sets all four. For an empty picture the
// width max_x - min_x is negative and fails a minimum check.
struct Coverage {
    int opaque = 0;      // pixels with any alpha
    int coloured = 0;    // opaque pixels that are neither grey nor white
    int outside = 0;     // opaque pixels above y = 5 or left of x = 5
    int min_x = 1 << 30, min_y = 1 << 30, max_x = -1, max_y = -1;
};

// Converts to a format with a fixed byte order first, so that the four bytes of a pixel are red,
// green, blue and alpha whatever the PNG was loaded as.
Coverage coverage(const QImage& image) {
    Coverage c;
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < rgba.height(); ++y) {
        // Rows are fetched one at a time because Qt may pad them in memory.
        const uchar* row = rgba.constScanLine(y);
        for (int x = 0; x < rgba.width(); ++x) {
            const uchar r = row[4 * x], g = row[4 * x + 1], b = row[4 * x + 2], a = row[4 * x + 3];
            if (a == 0) continue;
            ++c.opaque;
            // A pixel is coloured when two channels differ by more than 40: (250, 200, 60) counts,
            // (200, 190, 180) does not. Faint edge pixels are left out. The bytes are widened to
            // int, so the differences cannot wrap.
            if (a > 128 && (std::abs(r - g) > 40 || std::abs(g - b) > 40 || std::abs(r - b) > 40)) ++c.coloured;
            if (x < 5 || y < 5) ++c.outside;
            c.min_x = std::min(c.min_x, x), c.min_y = std::min(c.min_y, y);
            c.max_x = std::max(c.max_x, x), c.max_y = std::max(c.max_y, y);
        }
    }
    return c;
}

class EmojiRender : public ::testing::Test {
protected:
    // Qt's fonts need the application object before anything is drawn. Skipping here also keeps
    // the body of the test from running.
    void SetUp() override {
        test::ensure_gui_app();
        if (!fs::exists(kNotoEmoji)) GTEST_SKIP() << "the colour emoji font is not installed";
    }
};

TEST_F(EmojiRender, DrawsAColouredEmojiOnATransparentSquareFromFiveFive) {
    const auto png = render_emoji_png("\U0001F602", 100);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->extension(), ".png");
    EXPECT_EQ(png->parent_path(), fs::temp_directory_path());

    const QImage image = load(*png);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 120);
    EXPECT_EQ(image.height(), 120);
    EXPECT_TRUE(image.hasAlphaChannel());
    const Coverage c = coverage(image);
    // The square has 120 x 120 = 14400 pixels, so this asks for about a seventh of them in colour.
    EXPECT_GT(c.coloured, 2000) << "the emoji is drawn in its own colours";
    EXPECT_EQ(c.outside, 0) << "nothing is drawn above or left of (5, 5)";
    // Scaled to the asked size: about 100 pixels wide, starting near the left margin.
    EXPECT_LE(c.min_x, 10);
    // Guards against a glyph left at the font's own bitmap size or drawn much too small.
    EXPECT_GE(c.max_x - c.min_x, 80);
    EXPECT_GE(image.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(image.pixelColor(119, 0).alpha(), 0);
    fs::remove(*png);
}

TEST_F(EmojiRender, SquareIsTwentyPixelsLargerThanTheSize) {
    for (int size : {120, 40}) {
        const auto png = render_emoji_png("\U0001F525", size);
        ASSERT_TRUE(png.has_value()) << size;
        const QImage image = load(*png);
        EXPECT_EQ(image.width(), size + 20);
        EXPECT_EQ(image.height(), size + 20);
        EXPECT_GT(coverage(image).coloured, 0);
        fs::remove(*png);
    }
}

TEST_F(EmojiRender, EveryTableEmojiIsDrawnAsOneText) {
    // Two code points (play sign + emoji presentation selector) make one picture.
    for (const char* emoji : {"\u25B6\uFE0F", "\u274C", "\u26A1", "\U0001F92F"}) {
        const auto png = render_emoji_png(emoji, 100);
        ASSERT_TRUE(png.has_value()) << emoji;
        EXPECT_GT(coverage(load(*png)).opaque, 500) << emoji;
        fs::remove(*png);
    }
}

TEST_F(EmojiRender, NoUsableFontGivesNothingAndNoFile) {
    test::TempDir dir("emoji");
    std::ofstream(dir / "broken.ttf") << "not a font at all";
    // No fonts at all, paths that do not exist on this system, and a missing file followed by one
    // that exists but is no font.
    const std::vector<std::vector<fs::path>> cases = {
        {},
        {"C:\\Windows\\Fonts\\seguiemj.ttf", "C:\\Windows\\Fonts\\seguisym.ttf"},
        {dir / "missing.ttf", dir / "broken.ttf"},
    };
    for (const auto& fonts : cases) {
        EXPECT_FALSE(_render_emoji_png_with("\U0001F602", 100, fonts).has_value());
    }
    // A failed attempt must not leave a half-made PNG behind in the temporary directory.
    EXPECT_TRUE(test::movelira_temp_files().empty());
}

TEST_F(EmojiRender, FallsBackToTheNextFontWhenTheFirstCannotBeLoaded) {
    test::TempDir dir("emoji");
    std::ofstream(dir / "broken.ttf") << "not a font at all";
    // The broken font comes first, so a picture in colour can only come from the second.
    const auto png = _render_emoji_png_with("\U0001F389", 100, {dir / "broken.ttf", kNotoEmoji});
    ASSERT_TRUE(png.has_value());
    EXPECT_GT(coverage(load(*png)).coloured, 1000);
    fs::remove(*png);
}

TEST_F(EmojiRender, MonochromeFontDrawsWhite) {
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!fs::exists(dejavu)) GTEST_SKIP() << "DejaVu Sans is not installed";
    // DejaVu Sans has a black-and-white play sign.
    const auto png = _render_emoji_png_with("\u25B6", 100, {dejavu});
    ASSERT_TRUE(png.has_value());
    const QImage image = load(*png).convertToFormat(QImage::Format_RGBA8888);
    int white = 0, other = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Smooth edges may differ in alpha only: even a nearly transparent pixel has to be
            // pure white, or it is counted as other.
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 0) continue;
            (c.red() == 255 && c.green() == 255 && c.blue() == 255 ? white : other)++;
        }
    EXPECT_GT(white, 500);
    EXPECT_EQ(other, 0);
    fs::remove(*png);
}

TEST_F(EmojiRender, WorksOnAWorkerThread) {
    std::optional<fs::path> png;
    std::thread worker([&] { png = render_emoji_png("\U0001F680", 100); });
    // The join comes before png is read, so the worker's write is complete and visible here.
    worker.join();
    ASSERT_TRUE(png.has_value());
    EXPECT_GT(coverage(load(*png)).coloured, 1000);
    fs::remove(*png);
}

}  // namespace
}  // namespace movelira
