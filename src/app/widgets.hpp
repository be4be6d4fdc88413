// The window's own widget kinds: a continuous slider, a switch, the cards'
// check box, an option menu and a clickable label. Each paints itself so the
// dark look does not depend on the platform style.
#pragma once
#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QWidget>
#include <vector>

class QScrollBar;

namespace movelira {

// A slider over a real range with no steps: its value is any double between
// the two ends. A click jumps the knob to the pointer; dragging follows it.
class FineSlider : public QWidget {
    Q_OBJECT
public:
    FineSlider(double low, double high, const QColor& color, QWidget* parent = nullptr);

    double value() const { return value_; }
    double low() const { return low_; }
    double high() const { return high_; }
    // Clamps to the range; announces valueChanged when the value changes.
    void setValue(double v);
    // Moves the knob to v as a drag by the user does: setValue, then `moved`.
    void slide_to(double v);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void valueChanged(double value);  // any change, by the user or by code
    void moved(double value);         // a change made by the user

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    void move_to_x(double x);
    double knob_x() const;

    double low_, high_, value_;
    QColor color_;
    bool hover_ = false;
};

// An on/off switch: a rounded track ("#334" when off) with a round knob in the
// card's colour, and its text to the right.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    Switch(const QString& text, const QColor& knob, const QColor& knob_hover, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint&) const override { return true; }
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    QColor knob_, knob_hover_;
    bool hover_ = false;
};

// The check box in a card's header: box filled with the card's colour and a
// black check mark when on, a "#444" border, and the title in the card's colour.
class CardCheck : public QAbstractButton {
    Q_OBJECT
public:
    CardCheck(const QString& text, const QColor& color, QWidget* parent = nullptr);
    // The title's colour: the card's, lightened until it reads on the card.
    QColor text_color() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint&) const override { return true; }
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    QColor color_;
    bool hover_ = false;
};

// An option menu: a field in BG_IN with the arrow button in the card's colour.
class OptionMenu : public QComboBox {
    Q_OBJECT
public:
    OptionMenu(const QStringList& values, const QString& selected, const QColor& button, const QColor& button_hover,
               QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    // The wheel changes the choice only once the menu has the focus; turned
    // over it on the way down a card, it scrolls the card.
    void wheelEvent(QWheelEvent*) override;

private:
    QColor button_, button_hover_;
    bool hover_ = false;
};

// A label that takes no height while it has no text, so an empty line leaves
// no band in the window. With text it asks for its lines, at most `max_lines`
// of them (0: no limit; the whole text is then its tooltip), and `gap`
// pixels under them. One line narrower than its text is shortened in the
// middle ("aula…final.mp4").
class FoldingLabel : public QLabel {
    Q_OBJECT
public:
    FoldingLabel(const QString& text, QWidget* parent, int max_lines = 0, int gap = 0);
    void set_max_lines(int n);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QSize folded(QSize s) const;
    int max_lines_, gap_;
};

// A view of a column of settings that scrolls by whole rows. A row (a control,
// or a caption together with the control under it) is shown whole or not at
// all: the visible part ends under the last row that fits, and a cue there
// tells that more settings follow below. A thin bar over the right margin
// shows where the view stands. The column's own layout gives the rows.
class RowScroll : public QWidget {
    Q_OBJECT
public:
    RowScroll(QWidget* content, const QColor& color, QWidget* parent = nullptr);

    QWidget* content() const { return content_; }
    // The part of the view the rows show through (ends at a row's bottom).
    QWidget* viewport() const { return viewport_; }
    QScrollBar* bar() const { return bar_; }
    QLabel* cue() const { return cue_; }
    int first_row() const { return first_; }
    int row_count() const { return int(rows_.size()); }
    // Scrolls so that `row` is the first one shown (or as near as the end allows).
    void scroll_to_row(int row);
    // Scrolls the least needed for `w` (inside the content) to show whole.
    void ensure_visible(const QWidget* w);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row {
        int top, bottom;
        bool caption;  // a caption shows with the row under it
    };
    void relayout();
    int content_height(int width) const;
    void collect_rows(QLayout* layout, int dy, std::vector<Row>& out) const;
    // Where the view starts when row `k` is the first shown.
    int top_of(int k) const;
    // The first row from which every later row fits the whole height.
    int last_first_row(int need) const;

    QWidget* content_;
    QWidget* viewport_;
    QScrollBar* bar_;
    QLabel* cue_;
    std::vector<Row> rows_;
    int first_ = 0;
    int need_ = -1;  // the content's height at the last layout
    int wheel_ = 0;  // wheel turn not yet worth a row
    bool busy_ = false;
};

// A label that reports a left-button press.
class ClickLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* e) override;
    // Space or Enter act as a click when it has the keyboard focus.
    void keyPressEvent(QKeyEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
};

}  // namespace movelira
