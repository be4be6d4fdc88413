// A settings card: a header with the stage's check box, a thin separator, and
// a body into which the card's settings are placed.
#pragma once
#include <QFrame>
#include <QLabel>
#include <QString>
#include <functional>

#include "app/vars.hpp"
#include "app/widgets.hpp"

class QBoxLayout;

namespace movelira {

using ValueFormatter = std::function<QString(double)>;

class Card : public QFrame {
    Q_OBJECT
public:
    Card(QWidget* parent, const QString& title, const QString& color, bool enabled = true);

    QString color;
    BoolVar* enabled;
    CardCheck* check;  // the header's check box, bound to `enabled`
    QWidget* body;     // holds a QVBoxLayout; the settings are added to it top to bottom
    RowScroll* scroller;  // shows the body, scrolling it by rows when it is taller than the card

    // The width the card needs to show its widest setting whole.
    int content_width() const;

    // A caption: Arial 9, "#cccccc" on BG_CARD, left-aligned, 5 above and 1 below.
    static QLabel* label(QWidget* parent, const QString& text);

    // A slider row: a continuous slider bound to `var` and, at its right, a value
    // label 10 characters wide showing `first_text` until the slider moves, then
    // `formatter` of the slider's value. Returns the value label.
    static QLabel* slider_row(QWidget* parent, DoubleVar* var, double low, double high, const QString& first_text,
                              const QString& color, ValueFormatter formatter = {});
    // For whole-number holders the holder takes the integer part of the slider's position.
    static QLabel* slider_row(QWidget* parent, IntVar* var, double low, double high, const QString& first_text,
                              const QString& color, ValueFormatter formatter = {});

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // What dims a switched-off stage's settings.
    class Veil : public QWidget {
    public:
        explicit Veil(QWidget* over);

    protected:
        void paintEvent(QPaintEvent*) override;
    };
    Veil* veil_ = nullptr;
    // Over the whole body, above every setting.
    void place_veil();
};

// The vertical box layout of a container, made when it has none yet.
QBoxLayout* column_of(QWidget* parent);

// Adds `w` to the column of `parent` with the given space above and below.
void pack(QWidget* parent, QWidget* w, int above = 0, int below = 0, Qt::Alignment align = {});

// Fills a plain container's background with a colour.
void paint_background(QWidget* w, const QString& color);

}  // namespace movelira
