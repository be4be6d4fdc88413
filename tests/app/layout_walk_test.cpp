// The window at every size from its minimum up, in every state: every visible
// widget inside its parent and the window, no two siblings over each other, no
// widget squeezed below the size its contents need, and the run button,
// progress, status and result always in view. On a laptop's screen, inside
// what a window manager leaves of it, every card's header shows, no control
// is cut by the edge of what shows it, and no empty band wastes the height.
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>
#include <QStyleOptionButton>
#include <QTest>
#include <atomic>
#include <sstream>

#include "app/qt_text.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

// Names a widget in a failure report. Texts are cut to 40 characters to keep a line readable, and
// the position is relative to the widget's parent, not to the window.
std::string describe(const QWidget* w) {
    std::ostringstream s;
    s << w->metaObject()->className();
    if (!w->objectName().isEmpty()) s << " #" << w->objectName().toStdString();
    if (const auto* l = qobject_cast<const QLabel*>(w)) s << " \"" << l->text().left(40).toStdString() << "\"";
    if (const auto* b = qobject_cast<const QAbstractButton*>(w)) s << " \"" << b->text().left(40).toStdString() << "\"";
    const QRect g = w->geometry();
    s << " [" << g.x() << "," << g.y() << " " << g.width() << "x" << g.height() << "]";
    return s.str();
}

// Widgets whose children are their own business (a menu's popup, a list's
// viewport, a button's parts).
bool opaque(const QWidget* w) {
    // A list or text area counts as closed, but a QScrollArea is let through because its content
    // is made of ordinary widgets that need checking too.
    return qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractButton*>(w) ||
           qobject_cast<const QLineEdit*>(w) || qobject_cast<const QProgressBar*>(w) ||
           (qobject_cast<const QAbstractScrollArea*>(w) && !qobject_cast<const QScrollArea*>(w));
}

// Checks the direct children of one widget and then calls itself on those that are not opaque.
// Faults are collected instead of asserted, so one pass over the window reports them all. Child
// geometry is in the parent's coordinates, which is why it can be compared with w->rect()
// directly.
void walk(const QWidget* w, std::vector<std::string>& problems) {
    std::vector<const QWidget*> shown;
    for (const QObject* o : w->children()) {
        const auto* c = qobject_cast<const QWidget*>(o);
        // Child windows are placed in screen coordinates and have no part in this layout.
        // isHidden() asks about the widget's own flag, so it does not depend on whether its
        // ancestors are on screen.
        if (!c || c->isWindow() || c->isHidden()) continue;
        // A veil that lets every click through lies over its siblings on purpose.
        if (c->testAttribute(Qt::WA_TransparentForMouseEvents) && c->children().isEmpty()) continue;
        shown.push_back(c);
    }
    // True when w is a direct child of a scrolling area, as the viewport is; its content may then
    // be larger than w. For the window itself the parent is null and both casts give null.
    const bool scrolled = qobject_cast<const QScrollArea*>(w->parentWidget()) != nullptr ||
                          qobject_cast<const RowScroll*>(w->parentWidget()) != nullptr;
    for (const QWidget* c : shown) {
        const QRect g = c->geometry();
        if (g.isEmpty()) continue;  // shows nothing
        // The scrolling area's content is taller than its viewport: that is scrolling.
        if (!scrolled && !w->rect().contains(g))
            problems.push_back(describe(c) + " sticks out of " + describe(w));
        if (c->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored &&
            c->sizePolicy().verticalPolicy() != QSizePolicy::Ignored) {
            // What the layout must give it: its own minimum where one is set,
            // else what its contents ask for, within its own maximum.
            const QSize hint = c->minimumSizeHint();
            // A minimum of 0 means none was set. With a minimum width of 120, a hint of 80x20 and
            // a maximum height of 16, the need is 120x16. A side with neither a minimum nor a hint
            // stays at -1, which makes the size invalid and skips the check below.
            const QSize need = QSize(c->minimumWidth() > 0 ? c->minimumWidth() : hint.width(),
                                     c->minimumHeight() > 0 ? c->minimumHeight() : hint.height())
                                   .boundedTo(c->maximumSize());
            if (need.isValid() && (g.width() < need.width() || g.height() < need.height()))
                problems.push_back(describe(c) + " squeezed below " + std::to_string(need.width()) + "x" +
                                   std::to_string(need.height()));
        }
        // The height of wrapped text depends on the width it was given, so the minimum size above
        // cannot tell whether the last line is cut; it has to be asked for the actual width.
        if (const auto* l = qobject_cast<const QLabel*>(c); l && l->wordWrap() && !l->text().isEmpty()) {
            if (g.height() < l->heightForWidth(g.width()))
                problems.push_back(describe(c) + " cut: needs " + std::to_string(l->heightForWidth(g.width())));
        }
    }
    // A card's scroll bar lies over the right margin of its settings on purpose.
    std::erase_if(shown, [](const QWidget* c) {
        return c->geometry().isEmpty() || (qobject_cast<const QScrollBar*>(c) && qobject_cast<const RowScroll*>(c->parentWidget()));
    });
    // Starting j after i compares each pair once. Neighbours that merely touch pass: a widget
    // covering x 0 to 99 does not intersect one that starts at 100.
    for (size_t i = 0; i < shown.size(); ++i)
        for (size_t j = i + 1; j < shown.size(); ++j)
            if (shown[i]->geometry().intersects(shown[j]->geometry()))
                problems.push_back(describe(shown[i]) + " overlaps " + describe(shown[j]));
    // Empty widgets and a card's scroll bar have left the list by now, so their children are not
    // walked either.
    for (const QWidget* c : shown)
        if (!opaque(c)) walk(c, problems);
}

// Runs walk() over the whole window at a list of sizes. A test must fill sizes before its first
// check(): with an empty list the loop does nothing and the check passes without having looked at
// anything.
class LayoutWalk : public WindowTest {
protected:
    // Tests call this again after each change of state and never reset the window in between, so
    // states pile up. The state text is what tells one failure from another.
    void check(const std::string& state) {
        for (const QSize size : sizes) {
            app->resize(size);
            drain_events();
            // Events are drained on both sides: first to deliver the resize, then, after the
            // layout has been forced, to let widgets react to their new geometry before it is
            // measured.
            app->layout()->activate();
            drain_events();
            // A window refuses a size below its minimum, and the measurements would then be filed
            // under the wrong size. The assertion leaves only this function; the calling test goes
            // on with its next state.
            ASSERT_EQ(app->size(), size) << state;
            std::vector<std::string> problems;
            walk(app.get(), problems);
            // What a run shows stays in view at every size.
            for (const QWidget* w : std::initializer_list<const QWidget*>{
                     app->exec_btn, app->progress, app->status_label, app->eta_label, app->result_label}) {
                // An empty result takes no room.
                if (w == app->result_label && app->result_label->text().isEmpty()) continue;
                // These widgets need not be direct children of the window, so their position is
                // mapped to it before it is compared with the window's rectangle.
                const QRect in_window(w->mapTo(app.get(), QPoint(0, 0)), w->size());
                if (!w->isVisible() || !app->rect().contains(in_window))
                    problems.push_back(describe(w) + " not in view");
            }
            std::string all;
            for (const auto& p : problems) all += "\n  " + p;
            EXPECT_TRUE(problems.empty()) << state << " at " << size.width() << "x" << size.height() << ":" << all;
        }
    }
    std::vector<QSize> sizes;
};

TEST_F(LayoutWalk, EveryStateFitsAtTheMinimumAndOnALaptop) {
    // The first size is taken from the window itself, so a layout change that raises the minimum
    // is tested at the new minimum, and the two limits below keep it within 960x600.
    sizes = {app->minimumSize(), QSize(1366, 768), QSize(1280, 720), QSize(1920, 1080)};
    ASSERT_LE(app->minimumSize().width(), 960);
    ASSERT_LE(app->minimumSize().height(), 600);
    check("start");
    app->resize(app->minimumSize());
    drain_events();
    EXPECT_EQ(app->card_columns, 2) << "four cards do not fit side by side at the minimum";
    app->resize(1366, 768);
    drain_events();
    EXPECT_EQ(app->card_columns, 4) << "a laptop screen shows the four cards side by side";

    Card* cards[] = {app->card_sil, app->card_eq, app->card_mg, app->card_mm};
    for (Card* c : cards) c->enabled->set(true);
    check("every card on");
    // One card is off at a time while the other three stay on, and it is switched on again before
    // the next turn, so each state differs from the last check in a single card.
    for (Card* c : cards) {
        c->enabled->set(false);
        check(("card off: " + c->check->text()).toStdString());
        c->enabled->set(true);
    }
    app->title_card_var->set(true);
    app->title_entry->setText("Meu Vídeo Incrível");
    app->subtitle_entry->setText("Por Quelmo");
    check("title card with its fields");
    app->compress_var->set(false);
    app->timeline_menu->setCurrentText("MLT");
    app->review_var->set(true);
    check("compressor off, timeline chosen, review on");
    // The long file name is there to press on the width: a label that asked for its full length
    // would push its neighbours or be squeezed. The texts are set by hand, so nothing has to be
    // loaded or downloaded.
    app->loaded_subs_label->setText("Legendas de uma-legenda-com-nome-bem-comprido-demais.srt (sem transcrever)");
    app->loaded_subs_label->show();
    app->meme_count_lbl->setText("  ✔ 12 arquivo(s) encontrado(s) na pasta");
    app->dl_status->setText("✔ 3 baixado(s)  ❌ 2 erro(s)");
    check("subtitles loaded, meme folder counted, downloads done");

    TempDir dir("layout_walk");
    QStringList queue;
    for (const char* name : {"primeiro.mp4", "segundo vídeo com nome longo.mp4", "terceiro.mov"}) {
        make_tiny_video(dir / name);
        queue << from_path(dir / name);
    }
    app->_set_queue(queue);
    ASSERT_TRUE(app->queue_panel->isVisible());
    app->queue_overall_label->setText("Vídeo 2 de 3");
    app->queue_eta_label->setText("fila: restam ~1:05");
    check("a queue of three");

    app->_set_video(queue.front());
    // Six lines, a full summary with each kind of result, so the label is at its tallest while the
    // window goes down to its minimum size.
    app->result_label->setText("✅  Concluído!  →  primeiro_processado.mp4\n"
                               "  🔇 Removido: 1m 00s  (2m 05s → 1m 05s, 7 segmentos)\n"
                               "  🎚 Nível: -25.6 → -14.0 dBFS  (+11.6 dB)\n"
                               "  ✨ 12 segmentos transcritos  (SRT: primeiro_processado.srt)\n"
                               "  🎭 3 emojis  +  2 memes inseridos  (5 overlays no total)\n"
                               "  🎞 Timeline: primeiro_processado.mlt");
    app->_show_result_buttons(dir / "primeiro_processado.mp4");
    app->status_var->set("Salvo: " + from_path(dir / "primeiro_processado.mp4"));
    check("result lines");
}

// Compares the button's rectangle in window coordinates at three moments. A fake pipeline takes
// the place of the real one and holds the run open, so the middle moment lasts as long as the test
// needs.
TEST_F(LayoutWalk, TheRunButtonStaysPutFromIdleToRunningToDone) {
    app->resize(1366, 768);
    TempDir dir("layout_button");
    make_tiny_video(dir / "a.mp4");
    app->_set_video(from_path(dir / "a.mp4"));
    dialogs->save_answer = from_path(dir / "a_processado.mp4");
    // Shared with the thread that runs the pipeline, hence atomic. The pipeline waits for it in a
    // loop while this thread goes on to measure, so the two cannot be the same thread.
    std::atomic<bool> release{false};
    app->pipeline = [&](const PipelineRequest& r) {
        // Moves the progress bar off zero, which is the sign the test waits for before it measures
        // the running state.
        report(r.progress_cb, 0.4);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SilenceResult s;
        // The figures agree with each other, as in a real run: 10 s less 8 s leaves 2 s removed.
        // The other results stay unset.
        s.original_duration_s = 10;
        s.output_duration_s = 8;
        s.removed_s = 2;
        s.segments_kept = 3;
        PipelineResults results;
        results.silence = s;
        return results;
    };
    drain_events();
    // Taken after the events are drained, so changes brought by choosing the video are already in
    // the idle position and are not blamed on the run.
    const QRect idle(app->exec_btn->mapTo(app.get(), QPoint(0, 0)), app->exec_btn->size());
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return app->progress->value() > 0; }, 10000));
    drain_events();
    const QRect running(app->exec_btn->mapTo(app.get(), QPoint(0, 0)), app->exec_btn->size());
    release = true;
    // Waits for the flag and for the button as well, so the last position is read when the window
    // accepts a new run.
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }));
    drain_events();
    const QRect done(app->exec_btn->mapTo(app.get(), QPoint(0, 0)), app->exec_btn->size());
    EXPECT_EQ(idle, running);
    EXPECT_EQ(idle, done);
    // Without a summary on show, an unmoved button would prove nothing about the done state.
    EXPECT_FALSE(app->result_label->text().isEmpty());
}

// ---- On a laptop's screen --------------------------------------------------

QRect rect_in(const QWidget* w, const QWidget* ancestor) { return {w->mapTo(ancestor, QPoint(0, 0)), w->size()}; }

// A plain container holds other widgets and shows nothing of its own.
bool plain(const QWidget* w) { return w->metaObject() == &QWidget::staticMetaObject; }

// Whether `w` is part of a control that draws its own parts (a menu's line, a button's label).
bool inside_control(const QWidget* w, const QWidget* stop) {
    // The search begins at the parent, so a control is not counted as inside itself, and it ends
    // before stop, whose own type does not matter.
    for (const QWidget* p = w->parentWidget(); p && p != stop; p = p->parentWidget())
        if (opaque(p)) return true;
    return false;
}

// The vertical spans of the window that show something: every visible widget
// that is not a plain container, clipped by what holds it. A card counts as a
// whole: the space inside it is the card's own.
void covered(const QWidget* w, const QWidget* window, const QRect& clip, std::vector<std::pair<int, int>>& spans) {
    for (const QObject* o : w->children()) {
        const auto* c = qobject_cast<const QWidget*>(o);
        if (!c || c->isWindow() || c->isHidden()) continue;
        // The clip is handed down and narrowed at each level, all in window coordinates, so a row
        // scrolled out of its viewport does not count as something shown.
        const QRect r = rect_in(c, window) & clip;
        if (r.isEmpty()) continue;
        // QRect::bottom() is the last row inside, so 1 is added to get an end that is not
        // included: a widget at y 10 with height 20 gives 10 to 30, and one that starts at 30
        // leaves no gap.
        if (!plain(c)) spans.push_back({r.top(), r.bottom() + 1});
        if (!opaque(c) && !qobject_cast<const Card*>(c)) covered(c, window, r, spans);
    }
}

// The tallest band of the window's height in which nothing shows.
int widest_empty_band(const QWidget* window, std::string& where) {
    std::vector<std::pair<int, int>> spans;
    covered(window, window, window->rect(), spans);
    // Sorting by top edge lets one pass find the gaps. Take spans 0-40, 30-100 and 120-200 in a
    // window 230 high: the gap 100..120 gives 20, then the bottom gives 30, which wins.
    std::sort(spans.begin(), spans.end());
    int reached = 0, widest = 0;
    for (const auto& [top, bottom] : spans) {
        if (top - reached > widest) {
            widest = top - reached;
            where = std::to_string(reached) + ".." + std::to_string(top);
        }
        // The larger end is kept because a nested widget may finish above its container: after
        // 0-100, a span of 10-20 must not pull the mark back to 20.
        reached = std::max(reached, bottom);
    }
    if (window->height() - reached > widest) {
        widest = window->height() - reached;
        where = std::to_string(reached) + ".." + std::to_string(window->height()) + " (the bottom)";
    }
    return widest;
}

// The room a push button leaves its text when it has the focus.
int text_room_when_focused(const QPushButton* b, int width) {
    // The focus state is set in the option, so the button need not really hold the focus. The
    // button is also passed to the style, so its own style sheet is taken into account. The width
    // is a parameter so that the same question can be asked for the size hint and for the size on
    // screen.
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.state |= QStyle::State_HasFocus;
    opt.text = b->text();
    opt.rect = QRect(0, 0, width, b->height());
    return b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b).width();
}

// Stricter than the walk above, for 1364x690 and 1278x642, the room left of the two screens. It
// looks at what the user sees: headers in view, controls whole or fully scrolled away, scroll
// cues, unused height, the result and the queue's lines. Tests set a state and call check(), which
// measures it and changes nothing but the window's size.
class LaptopScreen : public WindowTest {
protected:
    // What a window manager leaves of the screen: a panel of 40 and a frame
    // with its title bar.
    const std::vector<QSize> work_areas = {QSize(1366 - 2, 768 - 40 - 38), QSize(1280 - 2, 720 - 40 - 38)};
    // In pixels, and still allowed: a band of 16 passes and one of 17 is reported.
    static constexpr int kWidestBand = 16;

    void check(const std::string& state) { check(state, work_areas); }
    // Taking the sizes as an argument lets the scrolling test measure one size per row. Passing
    // the size the window already has leaves its layout and scroll position as they are.
    void check(const std::string& state, const std::vector<QSize>& sizes) {
        for (const QSize size : sizes) {
            app->resize(size);
            drain_events();
            app->layout()->activate();
            drain_events();
            const std::string at = state + " at " + std::to_string(size.width()) + "x" + std::to_string(size.height());
            std::vector<std::string> problems;
            const QWidget* port = app->scroll_area->viewport();
            // Any range on the outer bar means the cards together are too tall. Height that is
            // missing has to be absorbed by the scrolling inside the cards instead.
            if (app->scroll_area->verticalScrollBar()->maximum() > 0)
                problems.push_back("the settings scroll as a whole");
            EXPECT_EQ(app->card_columns, 4) << at;
            for (const Card* card : {app->card_sil, app->card_eq, app->card_mg, app->card_mm}) {
                const std::string name = card->check->text().toStdString();
                if (!port->rect().contains(rect_in(card->check, port))) problems.push_back(name + ": header not in view");
                const RowScroll* view = card->scroller;
                const QRect shown = view->viewport()->rect();
                // The search goes through all depths, so plain containers and the inner parts of
                // controls have to be filtered out; their geometry would report the same cut twice
                // or report one that does not matter.
                for (const QWidget* w : view->content()->findChildren<QWidget*>()) {
                    if (plain(w) || !w->isVisibleTo(view->content()) || inside_control(w, view->content()) ||
                        w->testAttribute(Qt::WA_TransparentForMouseEvents))
                        continue;
                    const QRect r = rect_in(w, view->viewport());
                    // Being out of view is fine, being half in view is not. In a view 300 high, a
                    // control at y 290 with height 24 is cut, while one at y 300 does not
                    // intersect and waits for the scroll.
                    if (r.intersects(shown) && !shown.contains(r))
                        problems.push_back(name + ": " + describe(w) + " cut by the card's edge (shows " +
                                           std::to_string(shown.height()) + " px, it is at " + std::to_string(r.y()) +
                                           ")");
                }
                // What does not show is announced.
                if (view->content()->height() > view->height() && !view->cue()->isVisible() && view->first_row() == 0)
                    problems.push_back(name + ": settings hidden below without a cue");
                // A cue says there is more to see, so the bar that leads there has to be visible
                // too.
                if (view->cue()->isVisible() && !view->bar()->isVisible()) problems.push_back(name + ": no scroll bar");
                // The card reaches down to the bar: the settings use the height there is.
                if (rect_in(card, port).bottom() < port->height() - 8)
                    problems.push_back(name + ": ends " + std::to_string(port->height() - rect_in(card, port).bottom()) +
                                       " px above the bottom of the settings");
            }
            std::string band;
            const int widest = widest_empty_band(app.get(), band);
            if (widest > kWidestBand) problems.push_back("an empty band of " + std::to_string(widest) + " px at " + band);
            if (!app->result_label->text().isEmpty()) {
                const QRect r = rect_in(app->result_label, app.get());
                if (r.height() < app->result_label->sizeHint().height() || !app->rect().contains(r))
                    problems.push_back("the result is cut");
            }
            if (app->queue_panel->isVisible() && app->queue_list->count() > 0) {
                // The queue's lines show whole.
                const int line = app->queue_list->sizeHintForRow(0);
                const int room = app->queue_list->viewport()->height();
                // At least two lines must fit, with no more than 2 px over. For lines of 20 px, 60
                // or 62 passes and 50 is reported. The test for line <= 0 has to come first, since
                // it keeps the remainder from dividing by zero.
                if (line <= 0 || room < 2 * line || room % line > 2)
                    problems.push_back("the queue shows " + std::to_string(room) + " px of lines " +
                                       std::to_string(line) + " px high");
            }
            // The settings keep at least half of the window: at a height of 690 they need 345.
            if (app->queue_panel->isVisible() && 2 * app->scroll_area->height() < app->height())
                problems.push_back("with a queue the settings have only " + std::to_string(app->scroll_area->height()) +
                                   " px of " + std::to_string(app->height()));
            std::string all;
            for (const auto& p : problems) all += "\n  " + p;
            EXPECT_TRUE(problems.empty()) << at << ":" << all;
        }
    }
};

// The states build on each other, from an empty window to a queue that ended with errors, so the
// later checks run with the cards, the title card and the loaded subtitles still on.
TEST_F(LaptopScreen, EveryHeaderShowsNoControlIsCutAndNoBandIsEmpty) {
    check("start");
    for (Card* c : {app->card_sil, app->card_eq, app->card_mg, app->card_mm}) c->enabled->set(true);
    app->title_card_var->set(true);
    app->review_var->set(true);
    app->loaded_subs_label->setText("Legendas de uma-legenda-com-nome-bem-comprido-demais.srt (sem transcrever)");
    app->loaded_subs_label->show();
    check("every card on, title card, subtitles loaded");

    TempDir dir("laptop");
    make_tiny_video(dir / "aula.mp4");
    app->_set_video(from_path(dir / "aula.mp4"));
    // Makes sure the preview really takes up room; otherwise the next check would measure the
    // previous state again.
    ASSERT_TRUE(app->preview_row->isVisible());
    check("a video with its cut preview");

    // Each card scrolls by rows to its end and back, and no row is ever cut.
    app->resize(work_areas.back());
    // The last work area is the lower one, where the cards have the least height and so the most
    // to scroll.
    drain_events();
    for (Card* c : {app->card_sil, app->card_eq, app->card_mg, app->card_mm}) {
        RowScroll* view = c->scroller;
        // The bar counts rows, not pixels, and its maximum is the last valid position, hence the
        // <=. A card that fits has a maximum of 0 and is checked once.
        for (int row = 0; row <= view->bar()->maximum(); ++row) {
            view->bar()->setValue(row);
            drain_events();
            check(c->check->text().toStdString() + " scrolled to row " + std::to_string(row), {work_areas.back()});
            // Stops at the first bad row, since the same fault would probably be reported again
            // for all the rows after it.
            if (HasFailure()) return;
        }
        EXPECT_FALSE(view->cue()->isVisible()) << "at its end " << c->check->text().toStdString() << " has no more below";
        view->bar()->setValue(0);
    }

    // The wheel turned over a menu on the way down a card scrolls the card
    // and leaves the choice alone; once the menu has the focus it changes it.
    for (Card* c : {app->card_sil, app->card_eq, app->card_mg, app->card_mm}) {
        RowScroll* view = c->scroller;
        // Nothing to scroll means the wheel has nothing to move, so the test below could not tell
        // right from wrong.
        if (view->bar()->maximum() == 0) continue;
        for (OptionMenu* menu : view->content()->findChildren<OptionMenu*>()) {
            if (!menu->isVisibleTo(view->content()) || !menu->isEnabled() || menu->count() < 2) continue;
            SCOPED_TRACE(c->check->text().toStdString());
            // This may scroll the card by itself, so the row and the choice are read after it and
            // not before.
            view->ensure_visible(menu);
            drain_events();
            const int first = view->first_row(), index = menu->currentIndex();
            // One notch of the wheel is 120, negative for down. A card already at its end is
            // turned up instead; its maximum is above 0 here, so one of the two directions has
            // room to move.
            const int turn = first < view->bar()->maximum() ? -120 : 120;  // down while the card can go down
            const QPoint at = menu->rect().center();
            QWheelEvent wheel(at, menu->mapToGlobal(at), {}, {0, turn}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            // Sent straight to the menu, so the result does not depend on where the pointer is.
            // Without the focus the menu has to leave the event to the card.
            QApplication::sendEvent(menu, &wheel);
            drain_events();
            EXPECT_EQ(menu->currentIndex(), index);
            EXPECT_NE(view->first_row(), first);
            menu->setFocus();
            // The direction is picked so that a change is possible: from the first choice the
            // wheel goes down to the second, from any other it goes up by one.
            QWheelEvent focused(at, menu->mapToGlobal(at), {}, {0, menu->currentIndex() == 0 ? -120 : 120}, Qt::NoButton,
                                Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(menu, &focused);
            EXPECT_NE(menu->currentIndex(), index);
            // The choice and the scroll position are put back, so the checks that follow see the
            // state they expect. One menu per card is enough, and the loop ends there.
            menu->setCurrentIndex(index);
            view->bar()->setValue(0);
            break;
        }
    }

    QStringList queue;
    for (const char* name : {"primeiro.mp4", "segundo vídeo.mp4", "terceiro.mov", "quarto.mp4"}) {
        make_tiny_video(dir / name);
        queue << from_path(dir / name);
    }
    app->_set_queue(queue);
    ASSERT_TRUE(app->queue_panel->isVisible());
    app->queue_overall_label->setText("Vídeo 2 de 4");
    check("a queue of four");
    app->result_label->setText("❌  primeiro.mp4: O arquivo não tem trilha de áudio.\n"
                               "❌  segundo vídeo.mp4: O arquivo não tem trilha de áudio.\n"
                               "⚠  terceiro.mov: não é um vídeo\n");
    check("a queue that ended with errors");
}

// Compares the run button's place before and after a six-line summary at the lower work area, then
// clears the summary to see that its room is given back.
TEST_F(LaptopScreen, TheWholeSummaryShowsAndTheRunButtonKeepsItsPlace) {
    app->resize(work_areas.back());
    drain_events();
    const QRect before = rect_in(app->exec_btn, app.get());
    app->result_label->setText("✅  Concluído!  →  aula_processado.mp4\n"
                               "  🔇 Removido: 1m 00s  (2m 05s → 1m 05s, 7 segmentos)\n"
                               "  🎚 Nível: -25.6 → -14.0 dBFS  (+11.6 dB)\n"
                               "  ✨ 12 segmentos transcritos  (SRT: aula_processado.srt)\n"
                               "  🎭 3 emojis  +  2 memes inseridos  (5 overlays no total)\n"
                               "  🎞 Timeline: aula_processado.mlt");
    app->_show_result_buttons("/tmp/aula_processado.mp4");
    check("the summary of a run");
    EXPECT_EQ(rect_in(app->exec_btn, app.get()), before) << "the run button moved when the summary came";
    const QRect result = rect_in(app->result_label, app.get());
    // The text has six lines, so a label lower than six line spacings must be hiding part of it,
    // even if its size hint were wrong.
    EXPECT_GE(result.height(), 6 * app->result_label->fontMetrics().lineSpacing()) << "the last line is cut";
    app->result_label->clear();
    app->_show_result_buttons({});
    drain_events();
    EXPECT_EQ(app->result_label->height(), 0) << "an empty result keeps room";
}

TEST_F(LaptopScreen, FocusedButtonsKeepRoomForTheirTextAndDisabledOnesLookIt) {
    app->resize(work_areas.back());
    // The subtitle button's text after a file was loaded.
    app->load_subs_btn->setText("✖  Transcrever de novo");
    drain_events();
    for (const QPushButton* b : app->findChildren<QPushButton*>()) {
        if (b->text().isEmpty()) continue;
        // The width the text takes in the button's own font. It is held against the room left by
        // border and padding, which a focus style can make smaller.
        const int need = b->fontMetrics().horizontalAdvance(b->text());
        EXPECT_GE(text_room_when_focused(b, b->sizeHint().width()), need)
            << "\"" << b->text().toStdString() << "\" is cut when focused at its own size";
        // Hidden buttons are tested at their size hint alone, because the width of a button that
        // is not shown may never have been set by a layout.
        if (b->isVisible()) {
            EXPECT_GE(text_room_when_focused(b, b->width()), need)
                << "\"" << b->text().toStdString() << "\" is cut when focused in the window";
        }
    }
    // "Abrir vídeo" before a result, and any small button switched off, look off.
    QPushButton* open = app->queue_open_btn;
    auto look = [open] {
        const QImage shot = open->grab().toImage();
        // Half-way across and 3 px down lies inside the border but above the text, so the colour
        // read is the button's background and not a letter.
        return shot.pixelColor(shot.width() / 2, 3);  // the fill above the text
    };
    // No queue was set in this test, so the panel is shown by hand to get the button laid out and
    // styled before it is grabbed.
    app->queue_panel->show();
    drain_events();
    open->setEnabled(true);
    const QColor on = look();
    open->setEnabled(false);
    const QColor off = look();
    EXPECT_NE(on, off) << "a disabled button looks like an enabled one";
    // Brightness runs from 0 to 1, and the disabled fill may not be brighter than the enabled one.
    // The 0.01 leaves room for rounding: from 0.50, a value of 0.505 passes and 0.52 fails.
    EXPECT_LT(off.valueF(), on.valueF() + 0.01);
}

}  // namespace
}  // namespace movelira::test
