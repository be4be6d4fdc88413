/*
 * Builds the small styled widgets that cards are made of, and reads ranges and choices out of the
 * option table. The switch and the row frame pack themselves into the parent's column; the label,
 * the menu and the entry are merely created under the parent, so the caller places them. Labels,
 * entries and buttons get their colours as style sheet text, while switches and menus take them as
 * QColor.
 */
#include "app/ui_kit.hpp"

#include <QHBoxLayout>

#include "app/palette.hpp"
#include "app/qt_text.hpp"

namespace movelira {

QString label_css(const QString& bg, const QString& fg, const QString& padding) {
    return QString("background: %1; color: %2; padding: %3;").arg(bg, fg, padding);
}

QLabel* plain_label(QWidget* parent, const QString& text, const QString& bg, const QString& fg, const QFont& font,
                    const QString& padding) {
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(label_css(bg, fg, padding));
    l->setFont(font);
    return l;
}

QFont ui_font(int points, bool bold) {
    QFont f(UI_FONT_FAMILY, points);
    f.setBold(bold);
    return f;
}

QFont bold(int points) { return ui_font(points, true); }

QWidget* row_frame(QWidget* parent, int above, int below, int spacing) {
    auto* row = new QWidget(parent);
    paint_background(row, BG_CARD);
    auto* h = new QHBoxLayout(row);
    // A new layout starts with the style's own margins; at zero, `above` and `below` are what sets
    // the row apart.
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(spacing);
    pack(parent, row, above, below);
    return row;
}

std::pair<double, double> ui_range(const char* field) {
    const auto& f = request_field(field);
    return {f.ui_min, f.ui_max};
}

QStringList choices_of(const char* field) {
    QStringList names;
    for (const auto& n : request_field(field).choices()) names << qs(n);
    return names;
}

QString line_edit_style() {
    // The border is 2px with and without focus, so taking the focus recolours it and the text does
    // not shift.
    return QString("QLineEdit { background: %1; border: 2px solid #334; border-radius: 6px; color: %2;"
                   " padding: 2px 6px; } QLineEdit:focus { border: 2px solid %3; }")
        .arg(BG_IN, THEME_TEXT, FOCUS_RING);
}

QString button_style(const QString& fill, const QString& hover, const QString& text) {
    // The focus ring takes the place of a border the button always has, so
    // the text keeps its room when the button takes the focus.
    return QString("QPushButton { background: %1; color: %3; border: 2px solid transparent; border-radius: 6px;"
                   " padding: 0 10px; }"
                   " QPushButton:hover { background: %2; }"
                   " QPushButton:focus { border-color: %4; }"
                   " QPushButton:disabled { background: %5; color: %6; }")
        .arg(fill, hover, text, FOCUS_RING, DISABLED_FILL, DISABLED_TEXT);
}

Switch* make_switch(QWidget* parent, const QString& text, BoolVar* var, const QString& color, const QString& hover,
                    int above, int below) {
    auto* s = new Switch(text, QColor(color), QColor(hover), parent);
    // Set before the connections exist, so the starting state is not announced as a change.
    s->setChecked(var->get());
    // With an empty text the caller has to name the switch afterwards, as the option table's
    // switches do with their help text.
    s->setAccessibleName(text);
    // The two connections form a loop that ends by itself. A click gives toggled, var->set,
    // changed, then setChecked with the state the switch already has, which emits nothing.
    // Var::set likewise returns early on an equal value.
    QObject::connect(s, &QAbstractButton::toggled, var, [var](bool on) { var->set(on); });
    QObject::connect(var, &ValueHolder::changed, s, [s, var] { s->setChecked(var->get()); });
    pack(parent, s, above, below, Qt::AlignLeft);
    return s;
}

OptionMenu* make_menu(QWidget* parent, const QStringList& values, const QString& selected, const QString& color,
                      const QString& hover) {
    return new OptionMenu(values, selected, QColor(color), QColor(hover), parent);
}

QLineEdit* make_entry(QWidget* parent, const QString& placeholder) {
    auto* e = new QLineEdit(parent);
    e->setPlaceholderText(placeholder);
    // The placeholder disappears once there is text; the accessible name keeps saying what the
    // entry is for.
    e->setAccessibleName(placeholder);
    e->setStyleSheet(line_edit_style());
    e->setFixedHeight(28);
    return e;
}

}  // namespace movelira
