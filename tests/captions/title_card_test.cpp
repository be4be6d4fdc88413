// Drawing the title card and the concat list of the join.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <functional>

#include "captions/title_card.hpp"
#include "helpers.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {

QImage draw(const std::string& title, const std::string& subtitle, int width, int height) {
    test::ensure_gui_app();
    const test::TempDir dir("card");
    const auto png = dir / "card.png";
    render_title_card(title, subtitle, png, width, height);
    QImage img(QString::fromStdString(png.string()));
    EXPECT_FALSE(img.isNull());
    return img;
}

// Rows (top to bottom) that hold a pixel matching `pick`.
std::vector<int> rows_with(const QImage& img, const std::function<bool(QColor)>& pick) {
    std::vector<int> rows;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (pick(img.pixelColor(x, y))) {
                rows.push_back(y);
                break;
            }
    return rows;
}

bool white(QColor c) { return c.red() > 240 && c.green() > 240 && c.blue() > 240; }
// Rows under the accent bar holding anything brighter than the background.
std::vector<int> rows_below_bar(const QImage& img) {
    std::vector<int> rows;
    for (int y : rows_with(img, [](QColor c) { return c.red() > 60; }))
        if (y > img.height() / 2) rows.push_back(y);
    return rows;
}

int runs(const std::vector<int>& rows) {
    int n = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (i == 0 || rows[i] != rows[i - 1] + 1) ++n;
    return n;
}

TEST(TitleCard, FullHdCardHasItsPartsInPlace) {
    const QImage img = draw("HH", "Subtítulo", 1920, 1080);
    ASSERT_EQ(img.width(), 1920);
    ASSERT_EQ(img.height(), 1080);
    EXPECT_NEAR(img.dotsPerMeterX() * 0.0254, 100.0, 0.01);

    // Dark background, bluer at the bottom than at the top.
    const QColor top = img.pixelColor(5, 0), bottom = img.pixelColor(5, 1079);
    EXPECT_LT(top.red() + top.green() + top.blue(), 50);
    EXPECT_GT(bottom.blue(), top.blue() + 8);
    EXPECT_GE(top.red(), bottom.red());

    // Accent bar: rows 513-518 from x = 96 to 1824.
    EXPECT_EQ(img.pixelColor(960, 515), QColor("#00ffcc"));
    EXPECT_EQ(img.pixelColor(100, 516), QColor("#00ffcc"));
    EXPECT_NE(img.pixelColor(90, 515), QColor("#00ffcc"));
    EXPECT_NE(img.pixelColor(960, 505), QColor("#00ffcc"));

    // Title: white capitals about 64 px high (64 pt at 100 dpi is 89 px) centred on row 410.
    const auto title_rows = rows_with(img, white);
    ASSERT_FALSE(title_rows.empty());
    EXPECT_EQ(runs(title_rows), 1);
    const int cap_height = title_rows.back() - title_rows.front() + 1;
    EXPECT_NEAR(cap_height, 65, 6);
    EXPECT_NEAR((title_rows.front() + title_rows.back()) / 2.0, 410, 25);

    // Subtitle: grey text below the bar around row 626 (0.42 from the bottom).
    const auto sub_rows = rows_below_bar(img);
    ASSERT_FALSE(sub_rows.empty());
    EXPECT_GT(sub_rows.front(), 590);
    EXPECT_LT(sub_rows.back(), 660);
    EXPECT_NEAR((sub_rows.front() + sub_rows.back()) / 2.0, 626, 12);
    EXPECT_TRUE(std::any_of(sub_rows.begin(), sub_rows.end(), [&](int y) {
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y) == QColor("#aaaaaa")) return true;
        return false;
    }));
}

TEST(TitleCard, EmptySubtitleDrawsOnlyTitleAndBar) {
    const QImage img = draw("Título", "", 1280, 720);
    EXPECT_EQ(img.size(), QSize(1280, 720));
    EXPECT_TRUE(rows_below_bar(img).empty());
    EXPECT_FALSE(rows_with(img, white).empty());
}

TEST(TitleCard, WideTitleIsWrappedOntoMoreLines) {
    // Sizes are in proportion to the frame: this title takes two lines on any
    // landscape frame, as on a 1080p one.
    const QImage one = draw("Curto", "", 640, 360);
    const QImage many = draw("Um título comprido demais para uma linha", "", 640, 360);
    EXPECT_EQ(runs(rows_with(one, white)), 1);
    EXPECT_EQ(runs(rows_with(many, white)), 2);
}

bool accent(QColor c) { return c.green() > 200 && c.blue() > 150 && c.red() < 60; }
// Rows where two drawings differ.
std::vector<int> rows_differing(const QImage& a, const QImage& b) {
    std::vector<int> rows;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) {
                rows.push_back(y);
                break;
            }
    return rows;
}

TEST(TitleCard, LinesNeverTouchEachOtherTheBarOrTheSubtitle) {
    // Titles of three lines and of many, on every kind of frame: each line its
    // own run of rows, all above the bar, the subtitle all below it, every
    // part inside the card.
    const std::string three = "Como organizar\nsua rotina de estudos\nsem perder o foco";
    const std::string endless =
        "Um título enorme que não cabe de jeito nenhum em duas ou três linhas do card de abertura, "
        "com palavras e mais palavras até encher a tela inteira de texto";
    const std::pair<int, int> frames[] = {{1920, 1080}, {1280, 720}, {320, 240}, {1080, 1920}};
    for (const auto& [w, h] : frames) {
        for (const auto& title : {three, endless}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + title.substr(0, 12));
            const QImage img = draw(title, "Aula 3 — organização pessoal e produtividade no dia a dia", w, h);
            const auto title_rows = rows_with(img, white);
            const auto bar_rows = rows_with(img, accent);
            const auto sub_rows = rows_differing(img, draw(title, "", w, h));
            ASSERT_FALSE(title_rows.empty());
            ASSERT_FALSE(bar_rows.empty());
            ASSERT_FALSE(sub_rows.empty());
            if (title == three) {
                EXPECT_GE(runs(title_rows), 3);  // a narrow frame may wrap a line once more
            }
            EXPECT_LT(title_rows.back(), bar_rows.front()) << "title reaches the bar";
            EXPECT_GT(sub_rows.front(), bar_rows.back()) << "subtitle reaches the bar";
            EXPECT_GT(title_rows.front(), 0);
            EXPECT_LT(sub_rows.back(), h - 1);
            // No text in the outer columns either.
            for (int y = 0; y < img.height(); ++y)
                for (int x : {0, 1, img.width() - 2, img.width() - 1})
                    ASSERT_FALSE(white(img.pixelColor(x, y))) << x << "," << y;
        }
    }
}

TEST(TitleCard, TitleOfSpacesStillMakesACard) {
    const QImage img = draw("   ", "", 320, 240);
    EXPECT_EQ(img.size(), QSize(320, 240));
}

}  // namespace
}  // namespace movelira
