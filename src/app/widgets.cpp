#include "app/widgets.hpp"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionComboBox>
#include <algorithm>
#include <cmath>

#include "app/palette.hpp"

namespace movelira {

namespace {
constexpr int kKnobRadius = 8;
constexpr int kGrooveHeight = 6;
}  // namespace

// ---- FineSlider -------------------------------------------------------------

FineSlider::FineSlider(double low, double high, const QColor& color, QWidget* parent)
    : QWidget(parent), low_(low), high_(high), value_(low), color_(color) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

void FineSlider::setValue(double v) {
    v = std::clamp(v, low_, high_);
    if (v == value_) return;
    value_ = v;
    update();
    emit valueChanged(value_);
}

void FineSlider::slide_to(double v) {
    const double before = value_;
    setValue(v);
    if (value_ != before) emit moved(value_);
}

QSize FineSlider::sizeHint() const { return {200, 2 * kKnobRadius + 4}; }
QSize FineSlider::minimumSizeHint() const { return {4 * kKnobRadius, 2 * kKnobRadius + 4}; }

double FineSlider::knob_x() const {
    const double span = high_ - low_;
    const double f = span > 0 ? (value_ - low_) / span : 0.0;
    return kKnobRadius + f * std::max(0, width() - 2 * kKnobRadius);
}

void FineSlider::move_to_x(double x) {
    const double usable = std::max(1, width() - 2 * kKnobRadius);
    const double f = std::clamp((x - kKnobRadius) / usable, 0.0, 1.0);
    slide_to(low_ + f * (high_ - low_));
}

void FineSlider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double cy = height() / 2.0;
    const QRectF groove(kKnobRadius / 2.0, cy - kGrooveHeight / 2.0, width() - kKnobRadius, kGrooveHeight);
    p.setBrush(QColor(THEME_TRACK));
    p.drawRoundedRect(groove, kGrooveHeight / 2.0, kGrooveHeight / 2.0);
    const double kx = knob_x();
    p.setBrush(color_);
    p.drawRoundedRect(QRectF(groove.left(), groove.top(), kx - groove.left(), groove.height()), kGrooveHeight / 2.0,
                      kGrooveHeight / 2.0);
    // Knob and its hover colour are the same colour; focus adds a ring.
    p.setBrush(color_);
    if (hasFocus()) p.setPen(QPen(QColor(FOCUS_RING), 2.5));
    p.drawEllipse(QPointF(kx, cy), kKnobRadius - 1.5, kKnobRadius - 1.5);
}

void FineSlider::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) move_to_x(e->position().x());
}

void FineSlider::mouseMoveEvent(QMouseEvent* e) {
    if (e->buttons() & Qt::LeftButton) move_to_x(e->position().x());
}

void FineSlider::keyPressEvent(QKeyEvent* e) {
    const double step = (high_ - low_) / 100.0;
    switch (e->key()) {
        case Qt::Key_Left:
        case Qt::Key_Down: slide_to(value_ - step); break;
        case Qt::Key_Right:
        case Qt::Key_Up: slide_to(value_ + step); break;
        case Qt::Key_Home: slide_to(low_); break;
        case Qt::Key_End: slide_to(high_); break;
        default: QWidget::keyPressEvent(e);
    }
}

void FineSlider::enterEvent(QEnterEvent*) { hover_ = true; update(); }
void FineSlider::leaveEvent(QEvent*) { hover_ = false; update(); }

// ---- Switch -----------------------------------------------------------------

namespace {
constexpr int kTrackW = 36, kTrackH = 18, kTextGap = 8;
}

Switch::Switch(const QString& text, const QColor& knob, const QColor& knob_hover, QWidget* parent)
    : QAbstractButton(parent), knob_(knob), knob_hover_(knob_hover) {
    setText(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const {
    const QFontMetrics fm(font());
    return {kTrackW + kTextGap + fm.horizontalAdvance(text()) + 2, std::max(kTrackH, fm.height()) + 6};
}
QSize Switch::minimumSizeHint() const { return sizeHint(); }

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.4);  // waiting for another setting
    p.setPen(Qt::NoPen);
    const double top = (height() - kTrackH) / 2.0;
    p.setBrush(isChecked() ? QColor(THEME_BLUE) : QColor("#334"));
    p.drawRoundedRect(QRectF(0, top, kTrackW, kTrackH), kTrackH / 2.0, kTrackH / 2.0);
    const double d = kTrackH - 4;
    const double kx = isChecked() ? kTrackW - 2 - d : 2;
    p.setBrush(hover_ ? knob_hover_ : knob_);
    p.drawEllipse(QRectF(kx, top + 2, d, d));
    if (hasFocus()) {
        p.setPen(QPen(QColor(FOCUS_RING), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(1, top - 2, kTrackW - 2 + 2, kTrackH + 4), (kTrackH + 4) / 2.0, (kTrackH + 4) / 2.0);
    }
    p.setPen(QColor(THEME_TEXT));
    p.drawText(QRect(kTrackW + kTextGap, 0, width() - kTrackW - kTextGap, height()),
               Qt::AlignLeft | Qt::AlignVCenter, text());
}

void Switch::enterEvent(QEnterEvent*) { hover_ = true; update(); }
void Switch::leaveEvent(QEvent*) { hover_ = false; update(); }

// ---- CardCheck --------------------------------------------------------------

namespace {
constexpr int kBox = 24, kBoxGap = 8;
}

CardCheck::CardCheck(const QString& text, const QColor& color, QWidget* parent) : QAbstractButton(parent), color_(color) {
    setText(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize CardCheck::sizeHint() const {
    const QFontMetrics fm(font());
    return {kBox + kBoxGap + fm.horizontalAdvance(text()) + 2, std::max(kBox, fm.height()) + 2};
}
QSize CardCheck::minimumSizeHint() const { return {kBox, sizeHint().height()}; }

void CardCheck::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double top = (height() - kBox) / 2.0;
    const QRectF box(1.5, top + 1.5, kBox - 3, kBox - 3);
    if (isChecked() || hover_) {
        p.setPen(QPen(isChecked() ? color_ : QColor("#444"), 3));
        p.setBrush(color_);
    } else {
        p.setPen(QPen(QColor("#444"), 3));
        p.setBrush(Qt::NoBrush);
    }
    p.drawRoundedRect(box, 6, 6);
    if (isChecked()) {
        QPen mark(QColor("black"), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(mark);
        p.setBrush(Qt::NoBrush);
        QPainterPath path;
        path.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
        path.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.72);
        path.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.30);
        p.drawPath(path);
    }
    if (hasFocus()) {
        p.setPen(QPen(QColor(FOCUS_RING), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(1, 1, width() - 2, height() - 2), 6, 6);
    }
    p.setPen(text_color());
    p.drawText(QRect(kBox + kBoxGap, 0, width() - kBox - kBoxGap, height()), Qt::AlignLeft | Qt::AlignVCenter,
               text());
}

QColor CardCheck::text_color() const {
    auto lum = [](const QColor& c) {
        auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
    };
    const double bg = lum(QColor(BG_CARD));
    QColor c = color_;
    // Mixed with white step by step until the ratio reaches 4.5:1.
    for (int i = 0; i < 20 && (lum(c) + 0.05) / (bg + 0.05) < 4.5; ++i)
        c = QColor::fromRgbF(c.redF() + (1 - c.redF()) * 0.1, c.greenF() + (1 - c.greenF()) * 0.1,
                             c.blueF() + (1 - c.blueF()) * 0.1);
    return c;
}

void CardCheck::enterEvent(QEnterEvent*) { hover_ = true; update(); }
void CardCheck::leaveEvent(QEvent*) { hover_ = false; update(); }

// ---- OptionMenu -------------------------------------------------------------

namespace {
constexpr int kMenuH = 28, kArrowW = 28, kRadius = 6;
}

OptionMenu::OptionMenu(const QStringList& values, const QString& selected, const QColor& button,
                       const QColor& button_hover, QWidget* parent)
    : QComboBox(parent), button_(button), button_hover_(button_hover) {
    addItems(values);
    setCurrentText(selected);
    setFixedHeight(kMenuH);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(6);
    view()->setStyleSheet(QString("QAbstractItemView { background: %1; color: %2; border: 1px solid #334;"
                                  " selection-background-color: %3; selection-color: white; outline: 0; }")
                              .arg(BG_IN, THEME_TEXT, button.name()));
}

void OptionMenu::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF r = QRectF(rect());
    // The field, then the arrow button over its right end.
    p.setBrush(QColor(BG_IN));
    p.drawRoundedRect(r, kRadius, kRadius);
    QPainterPath button;
    button.addRoundedRect(r, kRadius, kRadius);
    QPainterPath right;
    right.addRect(QRectF(r.right() - kArrowW, r.top(), kArrowW, r.height()));
    p.setBrush(hover_ ? button_hover_ : button_);
    p.drawPath(button.intersected(right));
    if (hasFocus()) {
        p.setPen(QPen(QColor(FOCUS_RING), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), kRadius, kRadius);
        p.setPen(Qt::NoPen);
    }
    // Arrow.
    const QPointF c(r.right() - kArrowW / 2.0, r.center().y());
    QPainterPath arrow;
    arrow.moveTo(c.x() - 4.5, c.y() - 2.5);
    arrow.lineTo(c.x() + 4.5, c.y() - 2.5);
    arrow.lineTo(c.x(), c.y() + 3);
    arrow.closeSubpath();
    p.setBrush(QColor(THEME_TEXT));
    p.drawPath(arrow);
    // Text.
    p.setPen(QColor(THEME_TEXT));
    const QRect text_rect(10, 0, width() - kArrowW - 16, height());
    p.drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter,
               fontMetrics().elidedText(currentText(), Qt::ElideRight, text_rect.width()));
}

void OptionMenu::enterEvent(QEnterEvent*) { hover_ = true; update(); }
void OptionMenu::leaveEvent(QEvent*) { hover_ = false; update(); }

// ---- ClickLabel -------------------------------------------------------------

void ClickLabel::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) emit clicked();
    QLabel::mousePressEvent(e);
}

void ClickLabel::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        emit clicked();
        return;
    }
    QLabel::keyPressEvent(e);
}

void ClickLabel::paintEvent(QPaintEvent* e) {
    QLabel::paintEvent(e);
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(FOCUS_RING), 2));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
}

}  // namespace movelira
