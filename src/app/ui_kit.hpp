// Small building pieces shared by the window's layout and its cards: labels,
// rows, switches, menus and entries in the window's look, and the option
// table's ranges, defaults and choices.
#pragma once
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QStringList>
#include <utility>

#include "app/card.hpp"
#include "app/vars.hpp"
#include "app/widgets.hpp"
#include "pipeline/request_fields.hpp"

namespace movelira {

// A label's colours and inner padding ("top right bottom left"). The padding
// lives in the style sheet: a styled label's own contents margins are replaced
// by the sheet's box when it is polished.
QString label_css(const QString& bg, const QString& fg, const QString& padding = "0");

QLabel* plain_label(QWidget* parent, const QString& text, const QString& bg, const QString& fg, const QFont& font,
                    const QString& padding = "0");

// The window's one font family at a size, bold or not.
QFont ui_font(int points, bool bold = false);
QFont bold(int points);

// A row (horizontal box) packed into the column of `parent`.
QWidget* row_frame(QWidget* parent, int above, int below, int spacing = 0);

// The window's slider range for a request field.
std::pair<double, double> ui_range(const char* field);

// A setting's default, from the option table.
template <typename T>
T default_of(const char* field) {
    return std::get<T>(request_field(field).default_value());
}

// A choice's names from the option table, for an option menu.
QStringList choices_of(const char* field);

QString line_edit_style();
QString button_style(const QString& fill, const QString& hover, const QString& text = "white");

// A switch bound to `var`, packed at the left of the column of `parent`.
Switch* make_switch(QWidget* parent, const QString& text, BoolVar* var, const QString& color, const QString& hover,
                    int above, int below);
OptionMenu* make_menu(QWidget* parent, const QStringList& values, const QString& selected, const QString& color,
                      const QString& hover);
QLineEdit* make_entry(QWidget* parent, const QString& placeholder);

}  // namespace movelira
