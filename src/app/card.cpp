#include "app/card.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/palette.hpp"

namespace movelira {

QBoxLayout* column_of(QWidget* parent) {
    if (auto* box = qobject_cast<QBoxLayout*>(parent->layout())) return box;
    auto* box = new QVBoxLayout(parent);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    return box;
}

void pack(QWidget* parent, QWidget* w, int above, int below, Qt::Alignment align) {
    auto* box = column_of(parent);
    if (above > 0) box->addSpacing(above);
    box->addWidget(w, 0, align);
    if (below > 0) box->addSpacing(below);
}

void paint_background(QWidget* w, const QString& color) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, QColor(color));
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

Card::Card(QWidget* parent, const QString& title, const QString& color_, bool enabled_)
    : QFrame(parent), color(color_), enabled(new BoolVar(enabled_, this)) {
    setObjectName("card");
    setStyleSheet(QString("#card { background: %1; border-radius: 6px; }").arg(BG_CARD));
    // The four cards share the row's width equally whatever their contents.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Expanding);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QWidget(this);
    auto* header_row = new QHBoxLayout(header);
    header_row->setContentsMargins(14, 8, 14, 8);
    check = new CardCheck(title, QColor(color), header);
    QFont f(UI_FONT_FAMILY, 13);
    f.setBold(true);
    check->setFont(f);
    check->setChecked(enabled->get());
    header_row->addWidget(check);
    header_row->addStretch(1);
    outer->addWidget(header);
    QObject::connect(check, &QAbstractButton::toggled, enabled, [this](bool on) { enabled->set(on); });
    QObject::connect(enabled, &ValueHolder::changed, check, [this] { check->setChecked(enabled->get()); });

    auto* separator = new QWidget(this);
    separator->setFixedHeight(1);
    paint_background(separator, "#2a2a3e");
    outer->addWidget(separator);

    // The settings take the card's height; when they need more they scroll
    // inside the card by whole rows, so the four headers stay in view.
    body = new QWidget;
    auto* body_column = new QVBoxLayout(body);
    body_column->setContentsMargins(14, 10, 14, 10);
    body_column->setSpacing(0);
    scroller = new RowScroll(body, QColor(color), this);
    outer->addWidget(scroller, 1);

    // A switched-off stage's settings stay editable but look inactive: a veil
    // of the card's colour lies over them and lets every click through.
    veil_ = new Veil(body);
    body->installEventFilter(this);
    auto follow = [this] {
        veil_->setVisible(!enabled->get());
        place_veil();
    };
    QObject::connect(enabled, &ValueHolder::changed, body, follow);
    follow();
}

Card::Veil::Veil(QWidget* over) : QWidget(over) { setAttribute(Qt::WA_TransparentForMouseEvents); }

void Card::Veil::paintEvent(QPaintEvent*) {
    // The settings show through at 45%, as if drawn at that opacity on the card.
    QColor c(BG_CARD);
    c.setAlphaF(0.55);
    QPainter(this).fillRect(rect(), c);
}

bool Card::eventFilter(QObject* watched, QEvent* event) {
    // The veil follows the body's size and stays above settings added later.
    if (watched == body && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded)) place_veil();
    return QFrame::eventFilter(watched, event);
}

void Card::place_veil() {
    veil_->setGeometry(body->rect());
    veil_->raise();
}

int Card::content_width() const {
    // The widest row the body needs, with the body's own margins, or the header.
    return std::max(layout()->minimumSize().width(), body->layout()->totalMinimumSize().width());
}

QLabel* Card::label(QWidget* parent, const QString& text) {
    auto* l = new QLabel(text, parent);
    // Padding in the style sheet: a styled label's contents margins follow the sheet.
    l->setStyleSheet(QString("background: %1; color: #cccccc; padding: 5px 0 1px 0;").arg(BG_CARD));
    l->setFont(QFont(UI_FONT_FAMILY, 9));
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    l->setWordWrap(true);  // long captions wrap inside a narrow card instead of being cut
    pack(parent, l);
    return l;
}

namespace {

// The row shared by both holder kinds. `to_holder` stores a slider position in
// the holder; `from_holder` reads the holder as a slider position; `same` tells
// whether the holder already stands for the slider's position.
QLabel* make_slider_row(QWidget* parent, ValueHolder* holder, double low, double high, double initial,
                        const QString& first_text, const QString& color, ValueFormatter formatter,
                        std::function<void(double)> to_holder, std::function<double()> from_holder,
                        std::function<bool(double)> same) {
    auto* row = new QWidget(parent);
    paint_background(row, BG_CARD);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 6);
    h->setSpacing(6);

    auto* slider = new FineSlider(low, high, QColor(color), row);
    // A screen reader says the setting's caption (the label just above the row).
    if (auto* box = column_of(parent); box->count() > 0)
        if (auto* caption = qobject_cast<QLabel*>(box->itemAt(box->count() - 1)->widget()))
            slider->setAccessibleName(caption->text());
    slider->setValue(initial);
    auto* value = new QLabel(first_text, row);
    value->setStyleSheet(QString("background: %1; color: white;").arg(BG_CARD));
    value->setFont(QFont(UI_FONT_FAMILY, 9));
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setFixedWidth(QFontMetrics(value->font()).horizontalAdvance(QString(10, u'0')));
    h->addWidget(slider, 1);
    h->addWidget(value);
    pack(parent, row);

    QObject::connect(slider, &FineSlider::moved, holder, [to_holder](double v) { to_holder(v); });
    QObject::connect(holder, &ValueHolder::changed, slider, [slider, from_holder, same] {
        if (!same(slider->value())) slider->setValue(from_holder());
    });
    if (formatter) {
        QObject::connect(slider, &FineSlider::valueChanged, value,
                         [value, formatter](double v) { value->setText(formatter(v)); });
    }
    return value;
}

}  // namespace

QLabel* Card::slider_row(QWidget* parent, DoubleVar* var, double low, double high, const QString& first_text,
                         const QString& color, ValueFormatter formatter) {
    return make_slider_row(
        parent, var, low, high, var->get(), first_text, color, std::move(formatter), [var](double v) { var->set(v); },
        [var] { return var->get(); }, [var](double v) { return v == var->get(); });
}

QLabel* Card::slider_row(QWidget* parent, IntVar* var, double low, double high, const QString& first_text,
                         const QString& color, ValueFormatter formatter) {
    auto whole = [](double v) { return static_cast<int>(std::trunc(v)); };
    return make_slider_row(
        parent, var, low, high, var->get(), first_text, color, std::move(formatter),
        [var, whole](double v) { var->set(whole(v)); }, [var] { return double(var->get()); },
        [var, whole](double v) { return whole(v) == var->get(); });
}

}  // namespace movelira
