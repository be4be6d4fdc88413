// A file is looked at when it is chosen: what the run would refuse is refused
// at once, in Portuguese, with no save dialog; Qt's own dialogs speak
// Portuguese; the keyboard reaches every control.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QImage>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QComboBox>
#include <QScrollBar>
#include <fstream>
#include <mutex>
#include <thread>
#include <set>

#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "app/startup.hpp"
#include "media/tool_failure.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so short names such as a.mp4 can be reused
// without meeting another test's files.
class ChooseTest : public WindowTest {
protected:
    TempDir dir{"app_choose"};
};

// The colour a button is drawn in, beside its text.
QColor fill_of(QWidget* button) {
    // Grabbing renders the widget, so the colour includes what its style and its enabled state do
    // to it. The sample is 12 pixels from the left edge at half height.
    const QImage drawn = button->grab().toImage();
    return drawn.pixelColor(12, drawn.height() / 2);
}

// Covers two kinds of refusal, a file that is no video and a video without sound, one after the
// other in the same window. The second round also shows that a refusal leaves the window able to
// take another choice.
TEST_F(ChooseTest, ATextFileAndASilentVideoAreRefusedWhenChosen) {
    std::ofstream(dir / "falso.mp4") << "isto não é um vídeo\n";
    make_video(dir / "mudo.mp4", 1.0, 64, 48, /*with_audio=*/false);
    struct Case {
        const char* name;
        const char* says;
    };
    for (const Case& c : {Case{"falso.mp4", "não é um vídeo que o programa consiga ler"},
                          Case{"mudo.mp4", "não tem som"}}) {
        // Forgets the previous round's dialogs, so that last("error") and the count of save
        // dialogs below speak of this file alone.
        dialogs->calls.clear();
        dialogs->open_answer = from_path(dir / c.name);
        QTest::mouseClick(app->drop_label, Qt::LeftButton);  // the open dialog
        drain_events();
        const DialogCall* error = dialogs->last("error");
        ASSERT_NE(error, nullptr) << c.name;
        EXPECT_EQ(error->title, "Arquivo recusado");
        EXPECT_TRUE(error->text.contains(c.says)) << error->text.toStdString();
        for (const char* english : {"moov", "Invalid data", "atom", "Stream"})
            EXPECT_FALSE(error->text.contains(english)) << "tool words reach the person: " << error->text.toStdString();
        EXPECT_TRUE(app->status_var->get().contains(c.says)) << app->status_var->get().toStdString();
        EXPECT_TRUE(app->file_label->text().contains(c.name));
        EXPECT_FALSE(app->exec_btn->isEnabled()) << "the run button stays off for " << c.name;
        // A disabled button can still be painted green, so the drawn colour is compared as well as
        // the state.
        EXPECT_NE(fill_of(app->exec_btn), QColor(GREEN)) << "and looks off: not the run's green";
        // The refused name is shown in the label, but its path is not kept as the video to run.
        EXPECT_TRUE(app->video_path->get().isEmpty());
        // Ctrl+Enter does not start anything either, and no save dialog opens.
        QTest::keyClick(app.get(), Qt::Key_Return, Qt::ControlModifier);
        // Something is about to be proved absent, so queued events are handled first; a start that
        // was merely waiting in the queue would otherwise go unnoticed.
        drain_events();
        EXPECT_EQ(dialogs->count("save"), 0u);
        EXPECT_FALSE(app->_processing->load());
    }
    // A good video afterwards is taken, and the button is back.
    make_tiny_video(dir / "bom.mp4");
    app->_set_video(from_path(dir / "bom.mp4"));
    EXPECT_TRUE(app->exec_btn->isEnabled());
    EXPECT_EQ(fill_of(app->exec_btn), QColor(GREEN));
    EXPECT_EQ(app->video_path->get(), from_path(dir / "bom.mp4"));
}

// Takes a queue through editing, running and its result. b.mp4 is refused on entry, c.mp4 fails
// while running, d.mp4 is added and removed again, and a.mp4 is the one that succeeds.
TEST_F(ChooseTest, AQueueMarksARefusedFileSkipsItAndTellsEachFailure) {
    make_tiny_video(dir / "a.mp4");
    std::ofstream(dir / "b.mp4") << "texto";
    make_tiny_video(dir / "c.mp4");
    make_tiny_video(dir / "d.mp4");
    // Several files from the open dialog at once make the queue.
    dialogs->open_answer.clear();
    auto* fake = dialogs.get();
    (void)fake;
    app->_set_queue({from_path(dir / "a.mp4"), from_path(dir / "b.mp4"), from_path(dir / "c.mp4")});
    ASSERT_EQ(app->queue_list->count(), 3);
    // A refused file keeps its row, with the reason after its name, so the list has three rows
    // though two can run.
    EXPECT_TRUE(app->queue_list->item(1)->text().startsWith("⚠  b.mp4: ")) << app->queue_list->item(1)->text().toStdString();
    // Drop one more onto the drop zone: it joins the queue.
    app->_take_drop(from_path(dir / "d.mp4"));
    ASSERT_EQ(app->queue_list->count(), 4);
    // Remove the last, move the first down.
    app->queue_list->setCurrentRow(3);
    // Row 3 is d.mp4, which the drop put at the end.
    QTest::mouseClick(app->queue_remove_btn, Qt::LeftButton);
    ASSERT_EQ(app->_queue.size(), 3);
    app->queue_list->setCurrentRow(0);
    QTest::mouseClick(app->queue_down_btn, Qt::LeftButton);
    // Moving a.mp4 from row 0 to row 1 turns a, b, c into b, a, c. The refused file now comes
    // first, so the run has to skip it before doing anything else, and the row numbers used
    // further down follow this order.
    EXPECT_EQ(app->_queue, (QStringList{from_path(dir / "b.mp4"), from_path(dir / "a.mp4"), from_path(dir / "c.mp4")}));

    std::vector<fs::path> ran;
    std::mutex mutex;
    // Stands in for the real pipeline and writes no output. It holds ran and mutex by reference,
    // so both must outlive the run; the wait below sees to that.
    app->pipeline = [&](const PipelineRequest& r) {
        for (double p : {0.25, 0.5, 1.0}) report(r.progress_cb, p);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // long enough to be seen
        std::lock_guard lock(mutex);
        ran.push_back(r.video_path);
        // The failure carries ffmpeg's raw wording on purpose: the check for "moov" in the closing
        // dialog needs something that could leak through.
        if (r.video_path.filename() == "c.mp4")
            throw ToolFailure(1, {"ffmpeg", "-i", "c.mp4"}, "", "moov atom not found\nInvalid data found");
        return PipelineResults{};
    };
    std::vector<QString> overall;
    // A queue asks for one output folder instead of a file name; the results are expected there
    // under names made from the inputs.
    dialogs->folder_answer = from_path(dir.path());
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    // The condition also records: on each poll it stores the overall label if it differs from the
    // last one stored. Polls are a few milliseconds apart while a video takes at least 300, so
    // both numbered texts are caught. The run counts as over once the flag is down and the run
    // button is usable again.
    ASSERT_TRUE(wait_until([&] {
        if (!app->queue_overall_label->text().isEmpty() &&
            (overall.empty() || overall.back() != app->queue_overall_label->text()))
            overall.push_back(app->queue_overall_label->text());
        return !app->_processing->load() && app->exec_btn->isEnabled();
    }));
    drain_events();
    // Queue order b, a, c without the refused b leaves a, then c.
    EXPECT_EQ(ran, (std::vector<fs::path>{dir / "a.mp4", dir / "c.mp4"})) << "the refused file is skipped";
    ASSERT_FALSE(overall.empty());
    // The numbering counts the same videos from start to end: the two that run.
    EXPECT_EQ(overall.front(), "Vídeo 1 de 2");
    EXPECT_TRUE(std::find(overall.begin(), overall.end(), "Vídeo 2 de 2") != overall.end());
    // The total is the 2 videos that ran, not the 3 rows; c.mp4 failed, which leaves 1 ready.
    EXPECT_EQ(app->queue_overall_label->text(), "1 de 2 vídeos prontos");
    // The bar ends at 1000 although one video failed, so a failure moves it on just as a success
    // does.
    EXPECT_EQ(app->queue_progress->value(), 1000);
    EXPECT_EQ(app->status_var->get(), "Fila concluída: 1 de 2 vídeos prontos, 1 com erro; 1 arquivo recusado ficou de fora.");
    // Both the failed and the refused file are told in the one closing warning, which takes the
    // place of the information dialog.
    const DialogCall* end = dialogs->last("warning");
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->title, "Fila concluída com erros");
    EXPECT_TRUE(end->text.contains("c.mp4: Uma ferramenta externa falhou")) << end->text.toStdString();
    EXPECT_TRUE(end->text.contains("b.mp4: ")) << end->text.toStdString();
    EXPECT_FALSE(end->text.contains("moov")) << end->text.toStdString();
    EXPECT_EQ(dialogs->count("information"), 0u);
    // The finished line opens its video and its folder through the desktop.
    std::vector<QUrl> opened;
    // Replaces the desktop launcher and records what it is asked to open; returning true reports
    // success.
    app->open_url = [&](const QUrl& url) {
        opened.push_back(url);
        return true;
    };
    // Row 1 is a.mp4 since the reordering above.
    app->queue_list->setCurrentRow(1);
    EXPECT_TRUE(app->queue_open_btn->isEnabled());
    QTest::mouseClick(app->queue_open_btn, Qt::LeftButton);
    QTest::mouseClick(app->queue_folder_btn, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 2u);
    // a.mp4 becomes a_processado.mp4 in the chosen folder. The fake pipeline made no such file, so
    // this compares the address handed over, not a file on disk.
    EXPECT_EQ(opened[0].toLocalFile(), from_path(dir / "a_processado.mp4"));
    EXPECT_EQ(opened[1].toLocalFile(), from_path(dir.path()));
    app->queue_list->setCurrentRow(2);
    EXPECT_FALSE(app->queue_open_btn->isEnabled()) << "a failed line has nothing to open";
}

// The single-video counterpart of the queue's open buttons: they are hidden before the run and
// appear with its result.
TEST_F(ChooseTest, TheResultOpensItsVideoAndFolder) {
    make_tiny_video(dir / "aula.mp4");
    app->_set_video(from_path(dir / "aula.mp4"));
    EXPECT_FALSE(app->open_video_btn->isVisible());
    dialogs->save_answer = from_path(dir / "aula_processado.mp4");
    app->pipeline = [](const PipelineRequest&) { return PipelineResults{}; };
    std::vector<QUrl> opened;
    app->open_url = [&](const QUrl& url) {
        opened.push_back(url);
        return true;
    };
    // The same shortcut that must do nothing after a refusal starts the run here, since a good
    // video is chosen.
    QTest::keyClick(app.get(), Qt::Key_Return, Qt::ControlModifier);  // Ctrl+Enter runs
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }));
    drain_events();
    ASSERT_TRUE(app->open_video_btn->isVisible());
    QTest::mouseClick(app->open_video_btn, Qt::LeftButton);
    QTest::mouseClick(app->show_folder_btn, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].toLocalFile(), from_path(dir / "aula_processado.mp4"));
    EXPECT_EQ(opened[1].toLocalFile(), from_path(dir.path()));
}

// The accented file name also checks that the path reaches the message unharmed.
TEST_F(ChooseTest, WithoutALauncherAMessageGivesThePath) {
    const fs::path video = dir / "ação.mp4";
    make_tiny_video(video);
    app->_set_video(from_path(video));
    const fs::path out = dir / "ação_processado.mp4";
    dialogs->save_answer = from_path(out);
    app->pipeline = [](const PipelineRequest&) { return PipelineResults{}; };
    app->open_url = [](const QUrl&) { return false; };  // no program on the desktop takes it
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }));
    drain_events();
    // Drops what the run itself reported, so calls[0] and calls[1] below are the answers to the
    // two clicks, in that order.
    dialogs->calls.clear();
    QTest::mouseClick(app->open_video_btn, Qt::LeftButton);
    QTest::mouseClick(app->show_folder_btn, Qt::LeftButton);
    ASSERT_EQ(dialogs->count("warning"), 2u);
    for (const auto& call : dialogs->calls) {
        EXPECT_EQ(call.title, "Não foi possível abrir");
        // Both messages end with the video's own path on a line of its own, even the one for the
        // folder button.
        EXPECT_TRUE(call.text.endsWith("\n" + from_path(out))) << call.text.toStdString();
    }
    EXPECT_TRUE(dialogs->calls[0].text.contains("abrir o vídeo"));
    EXPECT_TRUE(dialogs->calls[1].text.contains("abrir a pasta"));
}

// Uses the real dialogs instead of the fake ones, because the texts under test come from Qt and
// its translation.
TEST_F(ChooseTest, QtsOwnDialogsSpeakPortuguese) {
    QStringList seen;
    // Must be called before the dialog opens: a modal dialog blocks the test, and the timer fires
    // inside the dialog's own event loop. It collects the visible texts and then rejects the
    // dialog, which lets the blocked call return.
    auto grab = [&seen] {
        QTimer::singleShot(300, [&seen] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* d = qobject_cast<QDialog*>(w);
                if (!d || !d->isVisible()) continue;
                // The ampersand marks the shortcut letter and is removed, so "&Sim" is compared as
                // "Sim".
                for (QAbstractButton* b : d->findChildren<QAbstractButton*>())
                    if (b->isVisible() && !b->text().isEmpty()) seen << b->text().remove('&');
                for (QLabel* l : d->findChildren<QLabel*>())
                    if (l->isVisible() && !l->text().isEmpty()) seen << l->text().remove('&');
                d->reject();
            }
        });
    };
    QtDialogs real(app.get());
    grab();
    // False because the timer rejects the dialog, which must not count as a yes.
    EXPECT_FALSE(real.question("Pergunta", "Continuar?"));
    EXPECT_TRUE(seen.contains("Sim")) << seen.join(" | ").toStdString();
    EXPECT_TRUE(seen.contains("Não")) << seen.join(" | ").toStdString();
    seen.clear();

    // A file dialog of Qt's own (not the desktop's): its labels and buttons.
    QFileDialog dialog(app.get(), "Salvar vídeo processado");
    // A native dialog has no Qt child widgets whose texts could be read.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    grab();
    dialog.exec();
    const QString all = seen.join(" | ");
    EXPECT_TRUE(all.contains("Salvar")) << all.toStdString();
    EXPECT_TRUE(all.contains("Cancelar")) << all.toStdString();
    // This looks for whole entries in the list, not for parts of the joined text: "Cancelar"
    // contains "Cancel" but is not equal to it, so the translated button does not trip the check.
    for (const char* english : {"Look in", "File name", "Cancel", "Save"})
        EXPECT_FALSE(seen.contains(english)) << english << " in " << all.toStdString();
}

TEST_F(ChooseTest, TheDoneDialogIsATableWithItsTwoButtons) {
    QtDialogs real(app.get());
    const std::vector<std::pair<QString, QString>> rows = {
        {"🔇 Removido:", "1m 00s  (2m 05s → 1m 05s, 7 segmentos)"},
        {"🎚 Loudness:", "-25.6 → -14.0 LUFS  ·  RMS -25.6 → -20.2 dBFS  (+5.4 dB)"}};
    // One dialog per button, each closed by pressing that button, so every choice is seen to come
    // back as its own value.
    for (const auto& [button, expected] :
         {std::pair{QString("Abrir vídeo"), Dialogs::DoneChoice::OpenVideo},
          std::pair{QString("Mostrar na pasta"), Dialogs::DoneChoice::ShowFolder},
          std::pair{QString("Fechar"), Dialogs::DoneChoice::Close}}) {
        // Starts false, so a dialog in which the figures label is missing fails too.
        bool figures_whole = false;
        // The copy is spelled out because a structured binding cannot be captured by its plain
        // name before C++20. figures_whole can be held by reference, as done() blocks until the
        // timer has closed the dialog.
        QTimer::singleShot(300, [&figures_whole, button = button] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* d = qobject_cast<QDialog*>(w);
                if (!d || !d->isVisible()) continue;
                // Each row's figures in one label that never wraps, shown whole.
                for (QLabel* l : d->findChildren<QLabel*>())
                    if (l->text().startsWith("-25.6"))
                        figures_whole = !l->wordWrap() && l->width() >= l->sizeHint().width();
                // Pressed after the labels are measured, since the click closes the dialog.
                for (QAbstractButton* b : d->findChildren<QAbstractButton*>())
                    if (b->text().remove('&') == button) b->click();
            }
        });
        EXPECT_EQ(real.done("Concluído", "texto", rows, "/v/aula_processado.mp4"), expected) << button.toStdString();
        EXPECT_TRUE(figures_whole);
    }
}

TEST_F(ChooseTest, TabVisitsEveryControlOnceInReadingOrder) {
    app->resize(1366, 768);
    // Switches this card on so that its controls are enabled and take part in the Tab order.
    app->card_mg->enabled->set(true);
    drain_events();
    // Qt reports a focus widget only while one of the application's windows is active.
    app->activateWindow();
    app->drop_label->setFocus();
    drain_events();
    std::vector<QWidget*> order;
    // Follows Tab until the focus is back at the first widget or is lost. The limit of 200 ends
    // the walk if the focus circles among later widgets without returning to the first; the
    // repeats then make the set below smaller than the list.
    for (int i = 0; i < 200; ++i) {
        QWidget* f = QApplication::focusWidget();
        if (!f || (!order.empty() && f == order.front())) break;
        order.push_back(f);
        QTest::keyClick(f, Qt::Key_Tab);
        drain_events();
    }
    // Every visible control that takes the keyboard is visited, once.
    std::set<QWidget*> visited(order.begin(), order.end());
    EXPECT_EQ(visited.size(), order.size()) << "a control is visited twice";
    for (QWidget* w : app->findChildren<QWidget*>()) {
        // Hidden or disabled controls, and those that do not accept Tab focus, are not expected in
        // the walk.
        if (!w->isVisibleTo(app.get()) || !w->isEnabled() || !(w->focusPolicy() & Qt::TabFocus)) continue;
        // A widget with a focus proxy passes the focus on, so it is the proxy that shows up in the
        // walk.
        if (qobject_cast<QScrollBar*>(w) || w->focusProxy()) continue;
        EXPECT_TRUE(visited.count(w)) << "not reachable with Tab: " << w->metaObject()->className() << " "
                                      << w->accessibleName().toStdString();
    }
    // Reading order: each card's controls come before the next card's.
    auto index_of = [&](QWidget* w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    // A widget that was never visited gets order.size() as its index, which places it after all
    // visited ones.
    EXPECT_LT(index_of(app->drop_label), index_of(app->card_sil->check));
    EXPECT_LT(index_of(app->card_sil->check), index_of(app->card_eq->check));
    EXPECT_LT(index_of(app->card_eq->check), index_of(app->card_mg->check));
    EXPECT_LT(index_of(app->card_mg->check), index_of(app->card_mm->check));
    EXPECT_LT(index_of(app->card_mm->check), index_of(app->exec_btn));
    // Sliders, switches and menus say what they are.
    for (QWidget* w : order) {
        if (qobject_cast<FineSlider*>(w) || qobject_cast<Switch*>(w) || qobject_cast<QComboBox*>(w)) {
            EXPECT_FALSE(w->accessibleName().isEmpty()) << "no accessible name: " << w->metaObject()->className();
        }
    }
}

}  // namespace
}  // namespace movelira::test
