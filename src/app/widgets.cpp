/*
 * Controls that paint themselves, two labels, and a scroll area that moves by whole rows. In the
 * controls, event handlers change the stored value or hover state and ask for a repaint, and
 * paintEvent draws from that state. In RowScroll, layout requests of the content, resizes, the
 * wheel, the bar, the cue and the keyboard focus lead to relayout, which finds the rows and places
 * content, bar and cue. OptionMenu hands a wheel turn it does not want to the nearest RowScroll
 * around it.
 */
#include "app/widgets.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWheelEvent>
#include <QSignalBlocker>
#include <QStyleOptionComboBox>
#include <algorithm>
#include <cmath>

#include "app/palette.hpp"

namespace movelira {

namespace {
// Also the room kept free at both ends of the slider, so the knob stays inside the widget at the
// lowest and the highest value.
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

// Clamps first and then compares, so setting the present value, or pushing further past an end,
// emits nothing. This also lets a slider and a value holder that set each other come to rest.
// `low_` must not be above `high_`, as std::clamp requires.
void FineSlider::setValue(double v) {
    v = std::clamp(v, low_, high_);
    if (v == value_) return;
    value_ = v;
    update();
    emit valueChanged(value_);
}

// The way in for mouse and keys. `moved` tells a change by hand from one made by setValue, and it
// follows valueChanged. The value is compared rather than `v`, so a drag beyond the end stays
// silent.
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
    // At a width of 216 the knob's centre runs from 8 to 208, and a value in the middle of the
    // range puts it at 108. An empty range keeps it at the left.
    return kKnobRadius + f * std::max(0, width() - 2 * kKnobRadius);
}

void FineSlider::move_to_x(double x) {
    // Inverse of knob_x. The lower bound of 1 avoids a division by zero in a widget no wider than
    // the knob.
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
    // The pen is still NoPen from the groove, so without focus the knob has no outline. The ring
    // adds 1.25 px to the radius of 6.5, and 7.75 stays within kKnobRadius.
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
    // A key press moves by a hundredth of the range: 0.3 for a range from -30 to 0. slide_to
    // clamps at the ends.
    const double step = (high_ - low_) / 100.0;
    switch (e->key()) {
        case Qt::Key_Left:
        case Qt::Key_Down: slide_to(value_ - step); break;
        case Qt::Key_Right:
        case Qt::Key_Up: slide_to(value_ + step); break;
        case Qt::Key_Home: slide_to(low_); break;
        case Qt::Key_End: slide_to(high_); break;
        // The base class ignores keys it does not use, so they go on to the parent.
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
    // QAbstractButton handles the click, the space key and the toggled signal; this class adds the
    // size and the picture.
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const {
    const QFontMetrics fm(font());
    // The focus ring lies 2 px outside the 18 px track and its pen adds 1 px on each side, 24 px
    // in all: hence the 6 extra pixels of height.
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
    // The knob is 14 px wide and keeps 2 px from the track's edge, so its left side is at 2 when
    // off and at 20 when on.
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
// The text may be cut off in a narrow card, but the box keeps its full width.
QSize CardCheck::minimumSizeHint() const { return {kBox, sizeHint().height()}; }

void CardCheck::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double top = (height() - kBox) / 2.0;
    const QRectF box(1.5, top + 1.5, kBox - 3, kBox - 3);
    // Hovering over an unchecked box fills it but keeps the grey edge and draws no mark, so it
    // does not look checked.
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
        // The mark's points are fractions of the box, so it follows a change of kBox.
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
    // Relative luminance as in WCAG: each channel is made linear before it is weighted. The
    // contrast ratio used below is defined on this value.
    auto lum = [](const QColor& c) {
        auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
    };
    const double bg = lum(QColor(BG_CARD));
    // A colour that already has enough contrast comes back unchanged. Otherwise each step closes a
    // tenth of the distance to white: a channel at 0.5 becomes 0.55, then 0.595. The limit of 20
    // steps ends the loop even if the ratio is not reached.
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
    // A text that is not among the values leaves the first item selected.
    setCurrentText(selected);
    setFixedHeight(kMenuH);
    setCursor(Qt::PointingHandCursor);
    // StrongFocus does not take the focus from a turn of the wheel. wheelEvent depends on that,
    // since it tells a menu in use from one the pointer merely passes over by its focus.
    setFocusPolicy(Qt::StrongFocus);
    // The width is asked for from a few characters, not from the longest item, so a long choice
    // does not widen the card; paintEvent shortens the text that does not fit.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(6);
    // The opened list is a widget of its own that paintEvent does not draw, so it gets its colours
    // from a style sheet.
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
    // Intersecting the rounded field with the arrow's rectangle gives a button with round corners
    // on the right and a straight left side.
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
    // The text starts at 10 and ends 6 px before the button: in a menu 200 px wide it gets 156 px,
    // from 10 to 166, with the button at 172.
    const QRect text_rect(10, 0, width() - kArrowW - 16, height());
    p.drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter,
               fontMetrics().elidedText(currentText(), Qt::ElideRight, text_rect.width()));
}

void OptionMenu::enterEvent(QEnterEvent*) { hover_ = true; update(); }

// Without the focus, a turn of the wheel scrolls the card and leaves the choice alone, so
// scrolling past a menu does not alter a setting.
void OptionMenu::wheelEvent(QWheelEvent* e) {
    if (hasFocus()) return QComboBox::wheelEvent(e);
    // Stays ignored when there is no RowScroll above, so Qt offers the turn to the parents. When
    // there is one, it accepts or ignores the event itself.
    e->ignore();
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* rows = qobject_cast<RowScroll*>(w)) {
            QCoreApplication::sendEvent(rows, e);
            break;
        }
}
void OptionMenu::leaveEvent(QEvent*) { hover_ = false; update(); }

// ---- ClickLabel -------------------------------------------------------------

void ClickLabel::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) emit clicked();
    QLabel::mousePressEvent(e);
}

// Gives the label the keys of a button. Those keys stop here; others go on to QLabel.
void ClickLabel::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Space || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        emit clicked();
        return;
    }
    QLabel::keyPressEvent(e);
}

void ClickLabel::paintEvent(QPaintEvent* e) {
    // The label paints first, so the ring lies over its text and background.
    QLabel::paintEvent(e);
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(FOCUS_RING), 2));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
}

// ---- FoldingLabel -----------------------------------------------------------

FoldingLabel::FoldingLabel(const QString& text, QWidget* parent, int max_lines, int gap)
    : QLabel(text, parent), max_lines_(max_lines), gap_(gap) {
    // Ignored keeps the text's width from widening the card; paintEvent shortens a line that does
    // not fit.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

namespace {
// The narrowest a shortened line gets.
constexpr int kShortestLine = 120;
}  // namespace

// Turns the label's natural size into the one it asks for: at most `max_lines_` lines, plus `gap_`
// of extra height. An empty text takes no height, not even the gap. A limit of zero or less means
// no limit.
QSize FoldingLabel::folded(QSize s) const {
    if (text().isEmpty()) return {0, 0};
    const QStringList lines = text().split('\n');
    if (max_lines_ > 0 && lines.size() > max_lines_) {
        // Measured as the label measures its text: emoji lines are taller.
        const QString first = QStringList(lines.mid(0, max_lines_)).join('\n');
        const QMargins m = contentsMargins();
        // No wrap flag is given, so lines end at the line breaks alone. The result can lower the
        // label's height but not raise it.
        const int h = fontMetrics().boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::AlignLeft | Qt::AlignTop, first).height();
        s.setHeight(std::min(s.height(), h + m.top() + m.bottom()));
    }
    return {s.width(), s.height() + gap_};
}

void FoldingLabel::set_max_lines(int n) {
    if (n == max_lines_) return;
    max_lines_ = n;
    // The text is the same, so QLabel would not ask for a new layout by itself.
    updateGeometry();
}

void FoldingLabel::paintEvent(QPaintEvent* e) {
    const bool one_line = !text().contains('\n');
    const QRect room = contentsRect();
    const bool narrow = one_line && !wordWrap() && fontMetrics().horizontalAdvance(text()) > room.width();
    // Agrees with folded: four lines hold three breaks, so with a limit of 3 they count as cut,
    // while three lines hold two and do not. A cut text is shown whole in the tool tip.
    const bool cut = narrow || (max_lines_ > 0 && text().count('\n') >= max_lines_);
    const QString tip = cut ? text() : QString();
    // setToolTip sends the widget an event, so it is called on a change and not on each paint.
    if (toolTip() != tip) setToolTip(tip);
    if (!narrow) {
        QLabel::paintEvent(e);
        return;
    }
    QPainter p(this);
    // Shortened in the middle, so both the start and the end of the line stay readable. Drawing
    // through the style keeps the look of a disabled label.
    style()->drawItemText(&p, room, int(alignment()), palette(), isEnabled(),
                          fontMetrics().elidedText(text(), Qt::ElideMiddle, room.width()), foregroundRole());
}

QSize FoldingLabel::sizeHint() const { return folded(QLabel::sizeHint()); }
QSize FoldingLabel::minimumSizeHint() const {
    const QSize s = folded(QLabel::sizeHint());
    // A text narrower than kShortestLine keeps its own width, so a short one asks for no spare
    // room.
    return {std::min(s.width(), kShortestLine), s.height()};
}

// ---- RowScroll --------------------------------------------------------------

namespace {
constexpr int kBarW = 6, kBarInset = 3;
// What a card shows at least: its first rows, about a slider and two switches.
constexpr int kMinShownHeight = 130;
// Space kept above a row scrolled to the top, when the row before leaves it.
constexpr int kTopGap = 4;
}  // namespace

RowScroll::RowScroll(QWidget* content, const QColor& color, QWidget* parent)
    : QWidget(parent), content_(content) {
    // The viewport clips, and the content moves up inside it by a negative y. setParent makes the
    // content a child of the viewport, so it is deleted along with this widget.
    viewport_ = new QWidget(this);
    content_->setParent(viewport_);
    content_->move(0, 0);
    content_->installEventFilter(this);

    bar_ = new QScrollBar(Qt::Vertical, this);
    bar_->setFocusPolicy(Qt::NoFocus);
    // The bar counts rows, not pixels: its value is the index of the first row shown.
    bar_->setSingleStep(1);
    bar_->setAccessibleName("Rolar as opções do cartão");
    bar_->setStyleSheet(QString("QScrollBar:vertical { background: #2a2a3e; width: %2px; margin: 0; border-radius: %3px; }"
                                " QScrollBar::handle:vertical { background: %1; min-height: 24px; border-radius: %3px; }"
                                " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                                " QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                            .arg(color.name())
                            .arg(kBarW)
                            .arg(kBarW / 2));
    bar_->hide();
    connect(bar_, &QScrollBar::valueChanged, this, [this](int row) { scroll_to_row(row); });

    auto* cue = new ClickLabel("▾  mais opções abaixo", this);
    cue->setAlignment(Qt::AlignCenter);
    QFont f = font();
    f.setPointSize(9);
    cue->setFont(f);
    cue->setCursor(Qt::PointingHandCursor);
    cue->setStyleSheet(QString("background: transparent; color: %1; border-top: 1px solid #2a2a3e; padding: 2px 0;")
                           .arg(color.lighter(140).name()));
    cue->setAccessibleName("Mostrar mais opções deste cartão");
    cue->hide();
    // Goes on by the number of whole rows now in view, and by at least one; relayout limits a jump
    // past the end.
    connect(cue, &ClickLabel::clicked, this, [this] { scroll_to_row(first_ + std::max(1, bar_->pageStep())); });
    cue_ = cue;

    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // The control the keyboard reaches is brought into view.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // `now` is null when the focus leaves the application's widgets. Controls outside this
        // card are left alone.
        if (now && content_->isAncestorOf(now)) ensure_visible(now);
    });
}

int RowScroll::content_height(int width) const {
    QLayout* l = content_->layout();
    if (!l) return content_->sizeHint().height();
    // Labels that wrap make the height depend on the width, so the layout is asked for the height
    // at this very width.
    const int h = l->hasHeightForWidth() ? l->totalHeightForWidth(width) : l->totalSizeHint().height();
    return std::max(h, l->totalMinimumSize().height());
}

QSize RowScroll::sizeHint() const {
    const int w = width() > 0 ? width() : content_->sizeHint().width();
    return {content_->sizeHint().width(), content_height(w)};
}

QSize RowScroll::minimumSizeHint() const {
    const int w = width() > 0 ? width() : content_->sizeHint().width();
    const int min_w = content_->layout() ? content_->layout()->totalMinimumSize().width() : content_->minimumSizeHint().width();
    // A card whose rows need less asks for just that; a taller one can be squeezed down to
    // kMinShownHeight, since the rest can be scrolled to.
    return {min_w, std::min(content_height(w), kMinShownHeight)};
}

// Flattens the content into rows with their y in the content's coordinates. `dy` is the offset of
// the frame being walked: a nested layout shares its parent's coordinates and passes it on as it
// is, while a nested frame adds its own y.
void RowScroll::collect_rows(QLayout* layout, int dy, std::vector<Row>& out) const {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QLayout* inner = item->layout()) {
            collect_rows(inner, dy, out);
            continue;
        }
        QWidget* w = item->widget();
        if (!w || w->isHidden() || w->height() <= 0) continue;
        // A plain frame that stacks settings holds rows of its own.
        if (w->metaObject() == &QWidget::staticMetaObject && qobject_cast<QVBoxLayout*>(w->layout())) {
            // Laid out now, so the children are at their final places when their y is read just
            // below, and not after a later layout event.
            w->layout()->setGeometry(w->rect());
            collect_rows(w->layout(), dy + w->y(), out);
            continue;
        }
        // A plain label describes the control under it, while a ClickLabel is a control and makes
        // a row of its own.
        const bool caption = qobject_cast<QLabel*>(w) && !qobject_cast<ClickLabel*>(w);
        out.push_back({dy + w->y(), dy + w->y() + w->height(), caption});
    }
}

// The y at which the view starts when row k comes first. If the row before ends at 40, a row at 50
// gives 46, and one at 42 gives 40, so nothing of the row before shows. Row 0 gives 0, which keeps
// the content's top margin.
int RowScroll::top_of(int k) const {
    return k == 0 ? 0 : std::max(rows_[k - 1].bottom, rows_[k].top - kTopGap);
}

// The first row from which the rest fits, and so the furthest scroll position. With a need of 500
// and a height of 200 it is the first k with top_of(k) of at least 300. If no row qualifies, the
// last one is used.
int RowScroll::last_first_row(int need) const {
    for (int k = 0; k < int(rows_.size()); ++k)
        if (need - top_of(k) <= height()) return k;
    return std::max(0, int(rows_.size()) - 1);
}

void RowScroll::relayout() {
    // Moving and resizing the children below can lead back here; `busy_` turns such a nested call
    // into a no-op.
    if (busy_ || !content_->layout()) return;
    busy_ = true;
    const int W = width(), H = height();
    const int need = content_height(W);
    content_->resize(W, std::max(need, H));
    // Applied at once, because collect_rows reads the positions of the children.
    content_->layout()->setGeometry(content_->rect());

    // The rows; a caption goes with the control under it.
    std::vector<Row> found;
    collect_rows(content_->layout(), 0, found);
    rows_.clear();
    for (size_t i = 0; i < found.size(); ++i) {
        Row r = found[i];
        // Joins captions to what follows until something other than a caption ends the row. A
        // caption from 0 to 20 and a slider from 24 to 44 become one row from 0 to 44. A caption
        // with nothing after it stays a row.
        while (r.caption && i + 1 < found.size()) {
            ++i;
            r = {r.top, found[i].bottom, found[i].caption};
        }
        rows_.push_back(r);
    }
    const int n = int(rows_.size());

    int y0 = 0, shown = H, page = n;
    bool more = false;
    if (need > H && n > 0) {
        const int last_first = last_first_row(need);
        // `first_` can be too large here: scroll_to_row does not check the upper end, and rows may
        // have been hidden since the last call.
        first_ = std::clamp(first_, 0, last_first);
        y0 = top_of(first_);
        // Something is still left below the view, so the cue is shown and its height is taken off
        // the rows' room.
        if (need - y0 > H) {
            more = true;
            const int room = H - cue_->sizeHint().height();
            // Starts one before `first_`, so m - first_ + 1 counts the whole rows that fit. With a
            // room of 200 and rows ending 60, 120 and 210 below the view's top, the page is 2. A
            // first row taller than the room counts 0, raised to 1.
            int m = first_ - 1;
            while (m + 1 < n && rows_[m + 1].bottom - y0 <= room) ++m;
            page = std::max(1, m - first_ + 1);
            // The view ends between the last whole row and the next one.
            shown = m >= first_ && m + 1 < n ? std::min(room, rows_[m + 1].top - y0) : room;
        }
        // Without the blocker, setting the bar would emit valueChanged and call scroll_to_row from
        // within this method.
        const QSignalBlocker quiet(bar_);
        bar_->setRange(0, last_first);
        bar_->setPageStep(page);
        bar_->setValue(first_);
    } else {
        first_ = 0;
    }
    viewport_->setGeometry(0, 0, W, shown);
    content_->move(0, -y0);
    const bool scrolls = need > H && n > 0;
    bar_->setVisible(scrolls);
    if (scrolls) {
        // While the cue is shown the bar ends above it, so the two do not overlap.
        bar_->setGeometry(W - kBarW - kBarInset, 2, kBarW, (more ? H - cue_->sizeHint().height() : H) - 4);
        bar_->raise();
    }
    cue_->setVisible(more);
    if (more) {
        cue_->setGeometry(0, H - cue_->sizeHint().height(), W, cue_->sizeHint().height());
        cue_->raise();
    }
    busy_ = false;
    // Settings shown or hidden: the card asks for its new height.
    if (need != need_) {
        // Remembered so that the parent's layout is asked again just when the needed height
        // changes, and not on each resize or scroll step.
        need_ = need;
        updateGeometry();
    }
}

void RowScroll::scroll_to_row(int row) {
    // Just the lower end is checked here; relayout applies the upper one, and goes back to 0 when
    // everything fits.
    first_ = std::max(0, row);
    relayout();
}

void RowScroll::ensure_visible(const QWidget* w) {
    if (!content_->isAncestorOf(w)) return;
    // In the content's coordinates, the same as those of `rows_`, so the scroll position plays no
    // part in finding the row.
    const int top = w->mapTo(content_, QPoint(0, 0)).y();
    if (rows_.empty()) return;
    // The first row that ends below the widget's top is the one holding it. If there is none, the
    // view stays where it is.
    int j = -1;
    for (int i = 0; i < int(rows_.size()); ++i)
        if (rows_[i].bottom > top) {
            j = i;
            break;
        }
    if (j < 0) return;
    auto shown_whole = [&] {
        // relayout moves the content to -y0, so its negated y is the top of the view.
        const int y0 = -content_->y();
        return rows_[j].top >= y0 && rows_[j].bottom - y0 <= viewport_->height();
    };
    if (shown_whole()) return;
    if (j <= first_) {
        scroll_to_row(j);
        return;
    }
    // Goes down one row at a time and stops once the row is whole, so the view moves no further
    // than needed. A row taller than the view ends up first, or as near to that as the last scroll
    // position allows.
    for (int k = first_ + 1; k <= j && !shown_whole(); ++k) scroll_to_row(k);
}

void RowScroll::resizeEvent(QResizeEvent*) { relayout(); }

void RowScroll::showEvent(QShowEvent*) { relayout(); }

void RowScroll::wheelEvent(QWheelEvent* e) {
    if (!bar_->isVisible()) {
        e->ignore();
        return;
    }
    // A notch of a common wheel is 120, while touchpads send smaller steps. The rest is carried
    // over, so four steps of 30 move one row.
    wheel_ += e->angleDelta().y();
    const int before = first_;
    while (wheel_ >= 120) {
        wheel_ -= 120;
        scroll_to_row(first_ - 1);
    }
    while (wheel_ <= -120) {
        wheel_ += 120;
        scroll_to_row(first_ + 1);
    }
    // At either end the wheel moves what holds the view.
    if (first_ == before && std::abs(e->angleDelta().y()) >= 120) {
        // A full notch that moved no row means the end is reached. The remainder is dropped, so it
        // does not count towards a later turn.
        wheel_ = 0;
        e->ignore();
        return;
    }
    // Also reached by a small step that has not moved a row yet: it was added to `wheel_`, so it
    // must not scroll the parent as well.
    e->accept();
}

bool RowScroll::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends the content a LayoutRequest when a setting inside it is shown, hidden or asks for
    // another size. The event is not held back, so the content still handles it too.
    if (watched == content_ && event->type() == QEvent::LayoutRequest) relayout();
    return QWidget::eventFilter(watched, event);
}

}  // namespace movelira
