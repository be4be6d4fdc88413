// The window's layout: header and drop zone at the top; the cut preview and
// the cards in the area that takes the spare height, each card scrolling its
// own settings when they need more than it has; and the bottom bar (queue,
// result, run button, progress, status) that always stays in view. Lines that
// have nothing to say take no height. What appears during a run (the result
// and its buttons) comes above the run button, so the button never moves
// between idle, running and done.
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include "app/app.hpp"
#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "app/ui_kit.hpp"

namespace movelira {

namespace {

// Lines the result shows at most: the first line, four stages, a timeline.
constexpr int kResultLines = 6;
// A line of the queue: the text of its 9-point font with an emoji.
constexpr int kQueueLineHeight = 23;

QProgressBar* make_bar(QWidget* parent, const QString& fill, int height) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 1000);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFixedHeight(height);
    bar->setStyleSheet(QString("QProgressBar { background: #222; border: none; border-radius: %2px; }"
                               " QProgressBar::chunk { background: %1; border-radius: %2px; }")
                           .arg(fill)
                           .arg(height / 2));
    return bar;
}

// With a queue its own lines tell how each video ended; the result under it
// keeps to its first line, so the settings keep their height.
class ResultFollowsQueue : public QObject {
public:
    ResultFollowsQueue(QWidget* queue, FoldingLabel* result) : QObject(queue), result_(result) {
        queue->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Show) result_->set_max_lines(1);
        if (e->type() == QEvent::Hide) result_->set_max_lines(kResultLines);
        return false;
    }

private:
    FoldingLabel* result_;
};

QPushButton* small_button(QWidget* parent, const QString& text, const QString& accessible) {
    auto* b = new QPushButton(text, parent);
    b->setFont(ui_font(9));
    b->setFixedHeight(26);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(button_style(BG_IN, "#334", THEME_TEXT));
    b->setAccessibleName(accessible);
    return b;
}

}  // namespace

QWidget* App::_build_header() {
    auto* header = new QWidget(this);
    auto* hrow = new QHBoxLayout(header);
    hrow->setContentsMargins(24, 6, 24, 0);
    hrow->setSpacing(0);
    hrow->addWidget(plain_label(header, "🎬  Movelira", BG_DARK, ACCENT, bold(20)));
    auto* hint = plain_label(header, "Marque as etapas desejadas e clique Executar", BG_DARK, MUTED_TEXT, ui_font(10),
                             "0 16px");
    hint->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    hrow->addWidget(hint, 1);
    return header;
}

QWidget* App::_build_drop_zone() {
    auto* drop_wrap = new QWidget(this);
    auto* dw = new QVBoxLayout(drop_wrap);
    dw->setContentsMargins(24, 6, 24, 6);
    drop_outer = new QFrame(drop_wrap);
    drop_outer->setObjectName("drop");
    drop_outer->setStyleSheet(QString("#drop { background: %1; border: 2px solid #334; border-radius: 6px; }").arg(BG_CARD));
    // One line: what to do, and beside it what was chosen.
    auto* dz = new QHBoxLayout(drop_outer);
    dz->setContentsMargins(2, 2, 2, 2);
    dz->setSpacing(0);
    drop_label = new ClickLabel("⬇  Arraste o vídeo aqui  ou  clique para selecionar", drop_outer);
    drop_label->setStyleSheet(label_css(BG_CARD, "#aaaaaa", "10px 0"));
    drop_label->setFont(ui_font(12));
    drop_label->setAlignment(Qt::AlignCenter);
    drop_label->setCursor(Qt::PointingHandCursor);
    drop_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    drop_label->setFocusPolicy(Qt::StrongFocus);
    drop_label->setAccessibleName("Selecionar vídeo");
    drop_label->setAccessibleDescription("Arraste vídeos aqui ou pressione Enter para escolher");
    dz->addWidget(drop_label, 1);
    // No room until a video is chosen.
    file_label = new FoldingLabel("", drop_outer);
    file_label->setStyleSheet(label_css(BG_CARD, ACCENT, "0 16px 0 0"));
    file_label->setFont(ui_font(10));
    file_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    file_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    dz->addWidget(file_label);
    dw->addWidget(drop_outer);
    connect(drop_label, &ClickLabel::clicked, this, [this] { _pick_file(); });
    return drop_wrap;
}

QWidget* App::_build_scroll_area() {
    scroll_area = new QScrollArea(this);
    scroll_area->setFrameShape(QFrame::NoFrame);
    scroll_area->setWidgetResizable(true);
    scroll_area->setFocusPolicy(Qt::NoFocus);
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_area->setStyleSheet(QString("QScrollArea { background: %1; }").arg(BG_DARK));
    scroll_area->verticalScrollBar()->setAccessibleName("Rolar as configurações");

    auto* content = new QWidget(scroll_area);
    paint_background(content, BG_DARK);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(_build_preview());

    // The four cards share the width equally: in one row when the window is
    // wide enough for them, else in two rows of two.
    cards_area = new QWidget(content);
    card_grid = new QGridLayout(cards_area);
    card_grid->setContentsMargins(24, 0, 24, 4);
    card_grid->setHorizontalSpacing(5);
    card_grid->setVerticalSpacing(5);
    card_sil = new Card(cards_area, "🔇  Remover Silêncio", ACCENT, true);
    card_eq = new Card(cards_area, "🎚  Equalizar Áudio", GREEN, true);
    card_mg = new Card(cards_area, "✨  Motion Graphics", PURPLE, false);
    card_mm = new Card(cards_area, "🎭  Memes & Emojis", ORANGE, false);
    column->addWidget(cards_area, 1);
    scroll_area->setWidget(content);
    _arrange_cards(4);
    return scroll_area;
}

void App::_arrange_cards(int columns) {
    if (columns == card_columns) return;
    card_columns = columns;
    const Card* cards[] = {card_sil, card_eq, card_mg, card_mm};
    for (const Card* c : cards) card_grid->removeWidget(const_cast<Card*>(c));
    for (int i = 0; i < 4; ++i) {
        card_grid->setColumnStretch(i, 0);
        card_grid->setRowStretch(i, 0);
    }
    for (int i = 0; i < 4; ++i) {
        card_grid->addWidget(const_cast<Card*>(cards[i]), i / columns, i % columns);
        card_grid->setColumnStretch(i % columns, 1);
        card_grid->setRowStretch(i / columns, 1);
    }
}

int App::_card_columns_for(int width) const {
    // A card needs the width of its widest setting; four in a row when each
    // gets that much, else two.
    int need = 0;
    for (const Card* c : {card_sil, card_eq, card_mg, card_mm}) need = std::max(need, c->content_width());
    // Margins, gaps and a vertical scroll bar.
    const int room = width - 48 - 3 * 5 - style()->pixelMetric(QStyle::PM_ScrollBarExtent) - 4;
    return room / 4 >= need ? 4 : 2;
}

void App::_fit_cards() {
    if (!scroll_area) return;
    // The window's width: the scrolling area's own is laid out only afterwards.
    _arrange_cards(_card_columns_for(width()));
}

QWidget* App::_build_bottom_bar() {
    auto* bar = new QWidget(this);
    auto* bv = new QVBoxLayout(bar);
    bv->setContentsMargins(24, 4, 24, 4);
    bv->setSpacing(0);

    // The queue: its lines beside the buttons that change it, and its overall line.
    queue_panel = new QWidget(bar);
    auto* qv = new QVBoxLayout(queue_panel);
    qv->setContentsMargins(0, 0, 0, 5);
    qv->setSpacing(3);
    auto* qrow = new QWidget(queue_panel);
    auto* qh = new QHBoxLayout(qrow);
    qh->setContentsMargins(0, 0, 0, 0);
    qh->setSpacing(6);
    queue_list = new QListWidget(qrow);
    queue_list->setFont(ui_font(9));
    queue_list->setAccessibleName("Fila de vídeos");
    // The border keeps its width with the focus, so the lines keep their room.
    queue_list->setStyleSheet(QString("QListWidget { background: %1; color: #cccccc; border: 2px solid #334;"
                                      " border-radius: 6px; padding: 2px 6px; }"
                                      " QListWidget:focus { border-color: %2; }"
                                      " QListWidget::item { height: %4px; }"
                                      " QListWidget::item:selected { background: %3; color: white; }")
                                  .arg(BG_CARD, FOCUS_RING, THEME_BLUE)
                                  .arg(kQueueLineHeight));
    queue_list->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    qh->addWidget(queue_list, 1);
    auto* qbuttons = new QWidget(qrow);
    auto* qb = new QGridLayout(qbuttons);
    qb->setContentsMargins(0, 0, 0, 0);
    qb->setSpacing(3);
    queue_add_btn = small_button(qbuttons, "➕  Adicionar", "Adicionar vídeos à fila");
    queue_remove_btn = small_button(qbuttons, "✖  Remover", "Remover o vídeo selecionado da fila");
    queue_up_btn = small_button(qbuttons, "▲  Subir", "Subir o vídeo selecionado na fila");
    queue_down_btn = small_button(qbuttons, "▼  Descer", "Descer o vídeo selecionado na fila");
    queue_open_btn = small_button(qbuttons, "▶  Abrir vídeo", "Abrir o vídeo pronto selecionado");
    queue_folder_btn = small_button(qbuttons, "📂  Mostrar na pasta", "Mostrar na pasta o vídeo pronto selecionado");
    queue_clear_btn = small_button(qbuttons, "🗑  Limpar fila", "Tirar todos os vídeos da fila");
    // Two rows: what changes the queue, then what clears it and opens a result.
    qb->addWidget(queue_add_btn, 0, 0);
    qb->addWidget(queue_remove_btn, 0, 1);
    qb->addWidget(queue_up_btn, 0, 2);
    qb->addWidget(queue_down_btn, 0, 3);
    qb->addWidget(queue_clear_btn, 1, 0);
    qb->addWidget(queue_open_btn, 1, 1);
    qb->addWidget(queue_folder_btn, 1, 2, 1, 2);
    qh->addWidget(qbuttons);
    // Two whole lines show beside the buttons; more scroll a line at a time.
    queue_list->setFixedHeight(std::max(qbuttons->sizeHint().height(), 2 * kQueueLineHeight + 2 * (2 + 2)));
    qv->addWidget(qrow);
    auto* overall = new QWidget(queue_panel);
    auto* oh = new QHBoxLayout(overall);
    oh->setContentsMargins(0, 0, 0, 0);
    oh->setSpacing(8);
    queue_overall_label = plain_label(overall, "", BG_DARK, THEME_TEXT, bold(9));
    queue_progress = make_bar(overall, ACCENT, 6);
    queue_progress->setAccessibleName("Progresso da fila");
    queue_eta_label = plain_label(overall, "", BG_DARK, ORANGE, bold(9));
    oh->addWidget(queue_overall_label);
    oh->addWidget(queue_progress, 1);
    oh->addWidget(queue_eta_label);
    qv->addWidget(overall);
    queue_panel->hide();
    bv->addWidget(queue_panel);
    _connect_queue_buttons();

    // The summary of the last run: one line per stage, never wrapped inside a
    // figure, and the buttons that open what it made. No height while empty.
    auto* result_row = new QWidget(bar);
    auto* rr = new QHBoxLayout(result_row);
    rr->setContentsMargins(0, 0, 0, 0);
    rr->setSpacing(8);
    auto* result = new FoldingLabel("", result_row, kResultLines, 4);
    new ResultFollowsQueue(queue_panel, result);
    result_label = result;
    result_label->setStyleSheet(label_css(BG_DARK, SUCCESS_TEXT));
    result_label->setFont(ui_font(10));
    result_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    result_label->setWordWrap(false);
    result_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rr->addWidget(result_label, 1);
    auto* result_buttons = new QWidget(result_row);
    auto* rb = new QHBoxLayout(result_buttons);
    rb->setContentsMargins(0, 0, 0, 0);
    rb->setSpacing(4);
    open_video_btn = small_button(result_buttons, "▶  Abrir vídeo", "Abrir o vídeo pronto");
    show_folder_btn = small_button(result_buttons, "📂  Mostrar na pasta", "Mostrar o vídeo pronto na pasta");
    rb->addWidget(open_video_btn);
    rb->addWidget(show_folder_btn);
    rr->addWidget(result_buttons, 0, Qt::AlignTop);
    bv->addWidget(result_row);
    _connect_result_buttons();
    _show_result_buttons({});

    // The run button and, beside it, the cancel button; the cancel button's
    // room is kept while it is hidden, so the run button keeps its size.
    auto* buttons = new QWidget(bar);
    auto* bh = new QHBoxLayout(buttons);
    bh->setContentsMargins(0, 0, 0, 0);
    bh->setSpacing(8);
    exec_btn = new QPushButton(buttons);
    exec_btn->setFont(bold(15));
    exec_btn->setFixedHeight(46);
    exec_btn->setCursor(Qt::PointingHandCursor);
    exec_btn->setAccessibleName("Executar (Ctrl+Enter)");
    bh->addWidget(exec_btn, 1);
    cancel_btn = new QPushButton("✖  Cancelar", buttons);
    cancel_btn->setFont(bold(12));
    cancel_btn->setFixedSize(170, 46);
    cancel_btn->setCursor(Qt::PointingHandCursor);
    cancel_btn->setStyleSheet(button_style("#7f1d1d", "#991b1b"));
    cancel_btn->setAccessibleName("Cancelar o processamento (Esc)");
    QSizePolicy keep = cancel_btn->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    cancel_btn->setSizePolicy(keep);
    bh->addWidget(cancel_btn);
    _reset_btn();
    bv->addWidget(buttons);
    bv->addSpacing(5);
    connect(exec_btn, &QPushButton::clicked, this, [this] { _run_pipeline(); });
    connect(cancel_btn, &QPushButton::clicked, this, [this] { _cancel_run(); });

    progress = make_bar(bar, GREEN, 8);
    progress->setAccessibleName("Progresso do vídeo");
    bv->addWidget(progress);
    bv->addSpacing(3);

    auto* status_row = new QWidget(bar);
    auto* sr = new QHBoxLayout(status_row);
    sr->setContentsMargins(0, 0, 0, 0);
    status_label = plain_label(status_row, status_var->get(), BG_DARK, MUTED_TEXT, ui_font(9));
    status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    eta_label = plain_label(status_row, eta_var->get(), BG_DARK, ORANGE, bold(9));
    sr->addWidget(status_label, 1);
    sr->addWidget(eta_label, 0, Qt::AlignRight);
    // One height whatever the texts hold (a clock emoji is taller than letters).
    status_row->setFixedHeight(QFontMetrics(bold(9)).height() + 6);
    bv->addWidget(status_row);
    connect(status_var, &ValueHolder::changed, status_label, [this] { status_label->setText(status_var->get()); });
    connect(eta_var, &ValueHolder::changed, eta_label, [this] { eta_label->setText(eta_var->get()); });
    return bar;
}

void App::_build_ui() {
    setFont(ui_font(10));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(_build_header());
    root->addWidget(_build_drop_zone());
    root->addWidget(_build_scroll_area(), 1);
    _build_silence_card();
    _build_eq_card();
    _build_motion_card();
    _build_meme_card();
    _build_table_controls(card_sil, "silence", ACCENT, "#0099cc");
    _build_table_controls(card_eq, "eq", GREEN, "#15803d");
    _build_table_controls(card_mg, "motion", PURPLE, "#6d28d9");
    _build_table_controls(card_mm, "memes", ORANGE, "#c2410c");
    // With silence removal off the run cuts nothing, and the preview says so.
    connect(card_sil->enabled, &ValueHolder::changed, this, [this] { _show_prediction(); });
    root->addWidget(_build_bottom_bar());
    _fit_cards();
    _set_tab_order();
}

void App::_set_tab_order() {
    // Reading order: the drop zone, each card from its switch down, then the
    // bottom bar from the queue to the result's buttons.
    std::vector<QWidget*> order = {drop_label};
    auto take_focusable = [&order](QWidget* root) {
        for (QWidget* w : root->findChildren<QWidget*>())
            if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() && !qobject_cast<QScrollBar*>(w) &&
                w->window() == root->window())
                order.push_back(w);
    };
    for (Card* c : {card_sil, card_eq, card_mg, card_mm}) {
        order.push_back(c->check);
        take_focusable(c->body);
    }
    take_focusable(queue_panel);
    for (QWidget* w : std::initializer_list<QWidget*>{exec_btn, cancel_btn, open_video_btn, show_folder_btn})
        order.push_back(w);
    for (size_t i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);
}

}  // namespace movelira
