// Several videos dropped at once run one after the other into one folder,
// each with its own result line; a failed one does not stop the others.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <mutex>

#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "support/fixtures.hpp"
#include "timeline/timeline_export.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

// Drives the window's queue with simulated clicks and key presses, while the fixture's dialogs
// object answers the folder question and a lambda in app->pipeline takes the place of the real
// processing. The tests that run a queue set the lambda and the answer before clicking exec_btn,
// then wait for _processing to turn false and drain the events before they read labels, rows and
// dialog counts. The lambdas write to locals captured by reference, so a run has to end before its
// test returns. The focus test starts no run and works on the list and its buttons alone.
class QueueTest : public WindowTest {};

void touch(const fs::path& p) { make_tiny_video(p); }

TEST_F(QueueTest, EveryVideoRunsWithItsOwnResultLine) {
    TempDir dir("app_queue");
    // The two "aula" files differ only in extension, so both would be written as
    // aula_processado.mp4. The failing video sits between them, so the third row can only succeed
    // if the queue goes on after an error.
    for (const char* name : {"aula.mp4", "quebrado.mp4", "aula.mov"}) touch(dir / name);
    const fs::path out = dir / "prontos";
    fs::create_directories(out);
    dialogs->folder_answer = from_path(out);

    // The pipeline runs off the test's thread, so the lambda appends under this lock. The checks
    // read the vector without it, which is sound only once the wait below has seen the run end.
    std::mutex mutex;
    std::vector<PipelineRequest> seen;
    app->pipeline = [&](const PipelineRequest& r) {
        // Moves the progress off zero, so that finding the bar at 0 at the end shows a reset and
        // not a bar that never moved.
        report(r.progress_cb, 0.5);
        {
            std::lock_guard lock(mutex);
            seen.push_back(r);
        }
        // Thrown after the request is recorded, so the failed video still counts among the three
        // in seen. The exception's text is what its row and the final warning repeat.
        if (r.video_path.filename() == "quebrado.mp4") throw std::runtime_error("vídeo ilegível");
        return PipelineResults{};
    };
    app->thresh_auto_var->set(false);
    app->thresh_var->set(-33);
    // The order given here fixes the indexes used below: row 1 is the failure, and row 2 and
    // seen[2] are the .mov.
    app->_set_queue(QStringList{from_path(dir / "aula.mp4"), from_path(dir / "quebrado.mp4"), from_path(dir / "aula.mov")});
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load(); }, 20000));
    // _processing can turn false while window updates are still queued, so they are delivered
    // before the widgets are read.
    drain_events();

    ASSERT_EQ(dialogs->count("folder"), 1u);
    EXPECT_EQ(dialogs->count("save"), 0u) << "a queue asks for a folder, not a file name";
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].output_path, out / "aula_processado.mp4");
    EXPECT_EQ(seen[2].output_path, out / "aula_processado_2.mp4") << "two videos of one name never share an output";
    for (const auto& r : seen) EXPECT_EQ(r.silence_thresh_db, -33) << "the window's settings go to every video";

    EXPECT_EQ(app->queue_list->item(0)->text(), "✔  aula.mp4  →  aula_processado.mp4");
    EXPECT_EQ(app->queue_list->item(1)->text(), "❌  quebrado.mp4: vídeo ilegível");
    EXPECT_EQ(app->queue_list->item(2)->text(), "✔  aula.mov  →  aula_processado_2.mp4");
    // A failure is drawn in the fault colour, never in the success colour.
    EXPECT_EQ(app->queue_list->item(1)->foreground().color(), QColor(ERROR_TEXT));
    EXPECT_NE(app->queue_list->item(0)->foreground().color(), QColor(ERROR_TEXT));
    EXPECT_TRUE(app->result_label->styleSheet().contains(ERROR_TEXT, Qt::CaseInsensitive))
        << app->result_label->styleSheet().toStdString();
    EXPECT_EQ(app->status_var->get(), "Fila concluída: 2 de 3 vídeos prontos, 1 com erro.");
    EXPECT_EQ(dialogs->count("information"), 0u);
    // An ASSERT, because the lines after it dereference the last warning.
    ASSERT_EQ(dialogs->count("warning"), 1u) << "a queue with a failure does not end as a success";
    EXPECT_EQ(dialogs->last("warning")->title, "Fila concluída com erros");
    EXPECT_TRUE(dialogs->last("warning")->text.contains("quebrado.mp4: vídeo ilegível"));
    EXPECT_EQ(dialogs->count("error"), 0u) << "a failed video is a line of the queue, not a dialog";
    EXPECT_TRUE(app->exec_btn->isEnabled());
    EXPECT_EQ(app->progress->value(), 0);
}

TEST_F(QueueTest, OnlyTheTimelineNamesTheTimelineOnEveryLine) {
    TempDir dir("app_queue_timeline");
    for (const char* name : {"a.mp4", "b.mov"}) touch(dir / name);
    dialogs->folder_answer = from_path(dir.path());
    std::mutex mutex;
    std::vector<PipelineRequest> seen;
    app->pipeline = [&](const PipelineRequest& r) {
        std::lock_guard lock(mutex);
        seen.push_back(r);
        PipelineResults results;
        // The row shows the timeline's name when the result carries one: for a.mp4 it reads
        // a_processado.mlt, not the .mp4 output name.
        results.timeline = timeline_path(r.output_path, TimelineFormat::mlt);
        return results;
    };
    app->timeline_menu->setCurrentText("MLT");
    QTest::mouseClick(app->export_only_switch, Qt::LeftButton);
    app->_set_queue(QStringList{from_path(dir / "a.mp4"), from_path(dir / "b.mov")});
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load(); }, 20000));
    drain_events();

    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_TRUE(r.export_only);
        EXPECT_EQ(r.export_timeline, "mlt");
    }
    EXPECT_EQ(app->queue_list->item(0)->text(), "✔  a.mp4  →  a_processado.mlt");
    EXPECT_EQ(app->queue_list->item(1)->text(), "✔  b.mov  →  b_processado.mlt");
}

TEST_F(QueueTest, ItsButtonsKeepTheFocusAndLimparFilaEmptiesIt) {
    TempDir dir("app_queue_focus");
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) touch(dir / name);
    app->_set_queue(QStringList{from_path(dir / "a.mp4"), from_path(dir / "b.mp4"), from_path(dir / "c.mp4")});
    // Qt reports a focus widget only for the active window, so without this the focus checks could
    // see null.
    app->activateWindow();
    drain_events();
    auto lines = [&] {
        QStringList out;
        for (int i = 0; i < app->queue_list->count(); ++i) out << app->queue_list->item(i)->text();
        return out.join(" | ").toStdString();
    };
    auto focused = [] { return QApplication::focusWidget(); };

    // Space on "Subir" moves the line and leaves the focus on the button…
    app->queue_list->setCurrentRow(2);
    app->queue_up_btn->setFocus();
    QTest::keyClick(app->queue_up_btn, Qt::Key_Space);
    drain_events();
    EXPECT_EQ(lines(), "⏳  a.mp4 | ⏳  c.mp4 | ⏳  b.mp4");
    EXPECT_EQ(focused(), app->queue_up_btn);
    // …and once the line is at the top (the button goes off) on the lines, never on the run button.
    QTest::keyClick(app->queue_up_btn, Qt::Key_Space);
    drain_events();
    EXPECT_EQ(lines(), "⏳  c.mp4 | ⏳  a.mp4 | ⏳  b.mp4");
    EXPECT_EQ(focused(), app->queue_list);
    // Sent to whatever holds the focus: had it slipped to the run button, Space would press it and
    // the folder question would be counted.
    QTest::keyClick(focused(), Qt::Key_Space);
    drain_events();
    EXPECT_FALSE(app->_processing->load());
    EXPECT_EQ(dialogs->count("folder"), 0u) << "no run started";

    // A click on "Remover" keeps the focus there too; one line left is "1 vídeo".
    QTest::mouseClick(app->queue_remove_btn, Qt::LeftButton);
    drain_events();
    EXPECT_EQ(lines(), "⏳  a.mp4 | ⏳  b.mp4");
    EXPECT_EQ(focused(), app->queue_remove_btn);
    EXPECT_EQ(app->file_label->text(), "📹  2 vídeos na fila");
    QTest::mouseClick(app->queue_remove_btn, Qt::LeftButton);
    drain_events();
    EXPECT_EQ(app->file_label->text(), "📹  1 vídeo na fila");
    EXPECT_EQ(app->status_var->get(), "Fila: 1 vídeo");

    // "Limpar fila" empties it and the window is back to choosing a video.
    ASSERT_TRUE(app->queue_clear_btn->isEnabled());
    QTest::mouseClick(app->queue_clear_btn, Qt::LeftButton);
    drain_events();
    EXPECT_TRUE(app->_queue.isEmpty());
    EXPECT_FALSE(app->queue_panel->isVisible());
    EXPECT_TRUE(app->video_path->get().isEmpty());
    EXPECT_EQ(app->status_var->get(), "Arraste um vídeo ou clique para selecionar");
    EXPECT_NE(focused(), app->exec_btn);
}

// folder_answer is left unset, which stands for a folder question closed without a choice.
TEST_F(QueueTest, NoFolderChosenStartsNothing) {
    TempDir dir("app_queue_none");
    touch(dir / "a.mp4");
    touch(dir / "b.mp4");
    bool ran = false;
    app->pipeline = [&](const PipelineRequest&) {
        ran = true;
        return PipelineResults{};
    };
    app->_set_queue(QStringList{from_path(dir / "a.mp4"), from_path(dir / "b.mp4")});
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    // No run is expected, so there is no end to wait for; draining the events is enough to let a
    // wrongly started one show in _processing.
    drain_events();
    EXPECT_EQ(dialogs->count("folder"), 1u);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(app->_processing->load());
}

}  // namespace
}  // namespace movelira::test
