#include "captions/title_card.hpp"

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "captions/utf8.hpp"
#include "media/probe.hpp"

namespace movelira {
namespace fs = std::filesystem;
namespace {

constexpr double kDpi = 100.0;
constexpr char kFamily[] = "DejaVu Sans";

// Margins of the card, as fractions of its height and width.
constexpr double kGapBesideBar = 0.025;  // between the bar and the text above or below it
constexpr double kEdgeMargin = 0.05;     // between the text and the top or bottom edge
constexpr double kTextWidth = 0.9;       // widest a line may be

// Text laid out in lines no wider than `wrap_width` (when above 0), each line
// centred on x = 0, the block starting at y = 0.
struct Block {
    std::unique_ptr<QTextLayout> layout;
    double height = 0.0;
    double widest = 0.0;
};

Block lay_out(const QString& text, const QFont& font, QPaintDevice* device, double wrap_width) {
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    Block b;
    b.layout = std::make_unique<QTextLayout>(shown, font, device);
    QTextOption option;
    option.setWrapMode(wrap_width > 0 ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    b.layout->setTextOption(option);
    b.layout->beginLayout();
    for (QTextLine line = b.layout->createLine(); line.isValid(); line = b.layout->createLine()) {
        line.setLineWidth(wrap_width > 0 ? wrap_width : 1.0e6);
        line.setPosition(QPointF(0.0, b.height));
        b.height += line.height();
    }
    b.layout->endLayout();
    for (int i = 0; i < b.layout->lineCount(); ++i) {
        QTextLine line = b.layout->lineAt(i);
        b.widest = std::max(b.widest, line.naturalTextWidth());
        line.setPosition(QPointF(-line.naturalTextWidth() / 2.0, line.position().y()));
    }
    return b;
}

// The text at the largest size up to `points` whose block fits `max_height`
// and whose lines fit `max_width` (wrapped there when `wrap`).
Block fitted(const QString& text, QFont font, double points, QPaintDevice* device, double max_width,
             double max_height, bool wrap) {
    for (;;) {
        font.setPointSizeF(points);
        Block b = lay_out(text, font, device, wrap ? max_width : 0.0);
        const double over = std::max(b.widest / max_width, b.height / max_height);
        if (over <= 1.0 || points <= 2.0) return b;
        points = std::max(2.0, std::min(points * 0.95, points / std::sqrt(over)));
    }
}

// Draws the block centred on `cx`, its centre at `cy` but kept between `top`
// and `bottom`.
void draw_block(QPainter& p, const Block& b, const QColor& colour, double cx, double cy, double top, double bottom) {
    double y = cy - b.height / 2.0;
    y = std::min(y, bottom - b.height);
    y = std::max(y, top);
    p.setPen(colour);
    b.layout->draw(&p, QPointF(cx, y));
}


}  // namespace

void render_title_card(const std::string& title, const std::string& subtitle, const fs::path& output_img, int width,
                       int height) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        throw std::runtime_error("O card de título precisa da parte gráfica do Qt (QGuiApplication) iniciada.");
    QImage img(width, height, QImage::Format_RGB32);
    if (img.isNull())
        throw std::runtime_error("Não foi possível criar o card de título de " + std::to_string(width) + "x" +
                                 std::to_string(height) + " pixels.");
    const int dots_per_meter = qRound(kDpi / 0.0254);
    img.setDotsPerMeterX(dots_per_meter);
    img.setDotsPerMeterY(dots_per_meter);
    img.fill(QColor("#0d0d0d"));

    // Plot coordinates run 0..1 left to right and bottom to top.
    const double w = width, h = height;
    auto px = [&](double x) { return x * w; };
    auto py = [&](double y) { return (1.0 - y) * h; };
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);

        // One band per pixel row, bottom row first: dark blue below, faint red above.
        for (int i = 0; i < height; ++i) {
            const double c = double(i) / h;
            p.fillRect(QRectF(0.0, py(double(i + 1) / h), w, 1.0),
                       QColor::fromRgbF(float(0.05 * c), 0.0f, float(0.2 * (1.0 - c)), 0.3f));
        }

        // Accent bar, lower-left corner at (0.05, 0.52), 0.9 wide, 0.005 high.
        p.fillRect(QRectF(px(0.05), py(0.52 + 0.005), 0.9 * w, 0.005 * h), QColor("#00ffcc"));

        // The title above the bar and the subtitle below it, each kept off the
        // bar and the edges; a title too long for its room gets smaller.
        const double scale = FrameSize{width, height}.scale();
        const double bar_top = py(0.52 + 0.005), bar_bottom = py(0.52);
        const double gap = kGapBesideBar * h, edge = kEdgeMargin * h;
        const double max_width = kTextWidth * w;

        QFont title_font(kFamily);
        title_font.setBold(true);
        const Block title_block = fitted(QString::fromStdString(title), title_font, 64.0 * scale, &img, max_width,
                                         bar_top - gap - edge, true);
        draw_block(p, title_block, QColor("white"), px(0.5), py(0.62), edge, bar_top - gap);

        if (!subtitle.empty()) {
            QFont sub_font(kFamily);
            sub_font.setWeight(QFont::Normal);
            const Block sub_block = fitted(QString::fromStdString(subtitle), sub_font, 32.0 * scale, &img,
                                           max_width, h - edge - (bar_bottom + gap), false);
            draw_block(p, sub_block, QColor("#aaaaaa"), px(0.5), py(0.42), bar_bottom + gap, h - edge);
        }
    }
    if (!img.save(QString::fromStdString(output_img.string()), "PNG"))
        throw std::runtime_error("Não foi possível salvar o card de título em " + output_img.string() + ".");
}

}  // namespace movelira
