// The window at every size from its minimum up, in every state: every visible
// widget inside its parent and the window, no two siblings over each other, no
// widget squeezed below the size its contents need, and the run button,
// progress, status and result always in view.
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <atomic>
#include <sstream>

#include "app/qt_text.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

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
    return qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractButton*>(w) ||
           qobject_cast<const QLineEdit*>(w) || qobject_cast<const QProgressBar*>(w) ||
           (qobject_cast<const QAbstractScrollArea*>(w) && !qobject_cast<const QScrollArea*>(w));
}

void walk(const QWidget* w, std::vector<std::string>& problems) {
    std::vector<const QWidget*> shown;
    for (const QObject* o : w->children()) {
        const auto* c = qobject_cast<const QWidget*>(o);
        if (!c || c->isWindow() || c->isHidden()) continue;
        // A veil that lets every click through lies over its siblings on purpose.
        if (c->testAttribute(Qt::WA_TransparentForMouseEvents) && c->children().isEmpty()) continue;
        shown.push_back(c);
    }
    const bool scrolled = qobject_cast<const QScrollArea*>(w->parentWidget()) != nullptr;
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
            const QSize need = QSize(c->minimumWidth() > 0 ? c->minimumWidth() : hint.width(),
                                     c->minimumHeight() > 0 ? c->minimumHeight() : hint.height())
                                   .boundedTo(c->maximumSize());
            if (need.isValid() && (g.width() < need.width() || g.height() < need.height()))
                problems.push_back(describe(c) + " squeezed below " + std::to_string(need.width()) + "x" +
                                   std::to_string(need.height()));
        }
        if (const auto* l = qobject_cast<const QLabel*>(c); l && l->wordWrap() && !l->text().isEmpty()) {
            if (g.height() < l->heightForWidth(g.width()))
                problems.push_back(describe(c) + " cut: needs " + std::to_string(l->heightForWidth(g.width())));
        }
    }
    std::erase_if(shown, [](const QWidget* c) { return c->geometry().isEmpty(); });
    for (size_t i = 0; i < shown.size(); ++i)
        for (size_t j = i + 1; j < shown.size(); ++j)
            if (shown[i]->geometry().intersects(shown[j]->geometry()))
                problems.push_back(describe(shown[i]) + " overlaps " + describe(shown[j]));
    for (const QWidget* c : shown)
        if (!opaque(c)) walk(c, problems);
}

class LayoutWalk : public WindowTest {
protected:
    void check(const std::string& state) {
        for (const QSize size : sizes) {
            app->resize(size);
            drain_events();
            app->layout()->activate();
            drain_events();
            ASSERT_EQ(app->size(), size) << state;
            std::vector<std::string> problems;
            walk(app.get(), problems);
            // What a run shows stays in view at every size.
            for (const QWidget* w : std::initializer_list<const QWidget*>{
                     app->exec_btn, app->progress, app->status_label, app->eta_label, app->result_label}) {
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

TEST_F(LayoutWalk, TheRunButtonStaysPutFromIdleToRunningToDone) {
    app->resize(1366, 768);
    TempDir dir("layout_button");
    make_tiny_video(dir / "a.mp4");
    app->_set_video(from_path(dir / "a.mp4"));
    dialogs->save_answer = from_path(dir / "a_processado.mp4");
    std::atomic<bool> release{false};
    app->pipeline = [&](const PipelineRequest& r) {
        report(r.progress_cb, 0.4);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SilenceResult s;
        s.original_duration_s = 10;
        s.output_duration_s = 8;
        s.removed_s = 2;
        s.segments_kept = 3;
        PipelineResults results;
        results.silence = s;
        return results;
    };
    drain_events();
    const QRect idle(app->exec_btn->mapTo(app.get(), QPoint(0, 0)), app->exec_btn->size());
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return app->progress->value() > 0; }, 10000));
    drain_events();
    const QRect running(app->exec_btn->mapTo(app.get(), QPoint(0, 0)), app->exec_btn->size());
    release = true;
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }));
    drain_events();
    const QRect done(app->exec_btn->mapTo(app.get(), QPoint(0, 0)), app->exec_btn->size());
    EXPECT_EQ(idle, running);
    EXPECT_EQ(idle, done);
    EXPECT_FALSE(app->result_label->text().isEmpty());
}

}  // namespace
}  // namespace movelira::test
