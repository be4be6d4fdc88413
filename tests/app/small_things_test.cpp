// The details that make the window feel finished: the preview follows the
// silence switch, the two pause sliders never cross, Esc cancels a run only
// after asking, and no time is left over from a cancelled run.
#include <QDropEvent>
#include <QListWidget>
#include <QMimeData>
#include <QUrl>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <thread>

#include "app/formatters.hpp"
#include "app/qt_text.hpp"
#include "app/waveform_view.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

// TearDown destroys the window before this fixture's members go, so the videos' folder outlasts
// the window that has them open.
class SmallThings : public WindowTest {
protected:
    TempDir dir{"app_small"};
};

TEST_F(SmallThings, ThePreviewFollowsTheSilenceSwitch) {
    const fs::path video = dir / "pausas.mp4";
    make_video_with_pieces(video, {{1.0, 0}, {1.5, 440}, {2.0, 0}, {1.5, 550}, {1.0, 0}});
    app->_set_video(from_path(video));
    ASSERT_TRUE(wait_until([&] { return app->shown_plan.has_value(); }, 60000));
    const QString with_cuts = app->prediction_label->text();
    ASSERT_TRUE(with_cuts.contains("corte")) << with_cuts.toStdString();
    // More than one kept range means at least one cut between them. Without that, the single range
    // expected after switching off would prove nothing.
    ASSERT_GT(app->waveform->kept_ms().size(), 1u);

    QTest::mouseClick(app->card_sil->check, Qt::LeftButton);  // silence removal off
    ASSERT_FALSE(app->card_sil->enabled->get());
    EXPECT_TRUE(app->prediction_label->text().endsWith(", sem cortes")) << app->prediction_label->text().toStdString();
    // One range starting at 0 stands for an uncut video. This is an ASSERT because the next line
    // indexes the first range.
    ASSERT_EQ(app->waveform->kept_ms().size(), 1u) << "nothing shaded";
    EXPECT_EQ(app->waveform->kept_ms()[0].first, 0);
    // A slider moved while it is off changes nothing shown.
    app->thresh_var->set(-30);
    ASSERT_TRUE(wait_until([&] { return !app->prediction_label->text().isEmpty(); }));
    drain_events();
    EXPECT_TRUE(app->prediction_label->text().endsWith(", sem cortes"));

    QTest::mouseClick(app->card_sil->check, Qt::LeftButton);  // on again
    // Switching off is checked right after the click, but the cuts may need working out again when
    // it is switched on, so this side polls for up to 30 seconds.
    ASSERT_TRUE(wait_until([&] { return !app->prediction_label->text().contains("sem cortes"); }, 30000));
    EXPECT_GT(app->waveform->kept_ms().size(), 1u);
}

TEST_F(SmallThings, TheLongestPauseKeptNeverGoesBelowTheShortestCut) {
    auto* min_slider = slider_of(app->min_sil_lbl);
    auto* max_slider = slider_of(app->max_sil_lbl);
    // The sliders start at 500 and 2000. Taking the minimum to 2800 passes the maximum and pushes
    // it to 2800; taking the maximum down to 600 then passes the minimum and pulls it to 600. The
    // slider being moved wins in both directions.
    min_slider->slide_to(2800);
    EXPECT_EQ(app->min_sil_var->get(), 2800);
    EXPECT_EQ(app->max_sil_var->get(), 2800) << "the maximum follows the minimum up";
    EXPECT_EQ(app->max_sil_lbl->text(), "2800 ms");
    max_slider->slide_to(600);
    EXPECT_EQ(app->max_sil_var->get(), 600);
    EXPECT_EQ(app->min_sil_var->get(), 600) << "the minimum follows the maximum down";
    EXPECT_EQ(app->min_sil_lbl->text(), "600 ms");
}

TEST_F(SmallThings, EscCancelsARunOnlyAfterAskingAndLeavesNoTime) {
    make_tiny_video(dir / "a.mp4");
    app->_set_video(from_path(dir / "a.mp4"));
    dialogs->save_answer = from_path(dir / "a_processado.mp4");
    // A run that ends only by being cancelled: progress climbs by 0.01 every 20 ms, reaches 0.9 at
    // step 90 and stays there. The return type is spelled out because the body has no return
    // statement and would otherwise be deduced as void.
    app->pipeline = [](const PipelineRequest& r) -> PipelineResults {
        for (int i = 1;; ++i) {
            report(r.progress_cb, std::min(0.9, i * 0.01));
            if (r.cancel->cancelled()) throw Cancelled();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    QTest::keyClick(app.get(), Qt::Key_Return, Qt::ControlModifier);
    // The time text must be there before the cancel, or finding it empty at the end would show
    // nothing.
    ASSERT_TRUE(wait_until([&] { return app->progress->value() > 0 && !app->eta_var->get().isEmpty(); }, 10000));
    // The answer is set before the key press, since the question is asked and answered inside
    // keyClick: the count is already 1 on the line after it.
    dialogs->question_answer = false;
    QTest::keyClick(app.get(), Qt::Key_Escape);
    ASSERT_EQ(dialogs->count("question"), 1u);
    EXPECT_TRUE(app->_processing->load()) << "answered no: the run goes on";
    dialogs->question_answer = true;
    QTest::keyClick(app.get(), Qt::Key_Escape);
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }, 10000));
    // Progress updates still queued when the run ended are delivered here, so a late one that
    // wrote a time back would be caught by the checks below.
    drain_events();
    EXPECT_EQ(app->status_var->get(), "Processamento cancelado.");
    EXPECT_EQ(app->eta_var->get(), "") << "no stale time next to the cancel";
    EXPECT_EQ(dialogs->count("error"), 0u);
}

TEST_F(SmallThings, CtrlOOpensTheVideoDialogAndTakesSeveralFilesAsAQueue) {
    make_tiny_video(dir / "a.mp4");
    dialogs->open_answer = from_path(dir / "a.mp4");
    QTest::keyClick(app.get(), Qt::Key_O, Qt::ControlModifier);
    ASSERT_EQ(dialogs->count("open"), 1u);
    EXPECT_EQ(dialogs->last("open")->title, "Selecionar vídeo");
    EXPECT_EQ(app->video_path->get(), from_path(dir / "a.mp4"));
    // Two dropped at once make a queue; its own button adds one more.
    make_tiny_video(dir / "b.mp4");
    make_tiny_video(dir / "c.mp4");
    // The queue is set directly here; the drop itself is exercised further down with a real drop
    // event.
    app->_set_queue({from_path(dir / "a.mp4"), from_path(dir / "b.mp4")});
    ASSERT_TRUE(app->queue_add_btn->isVisible());
    dialogs->open_answer = from_path(dir / "c.mp4");
    QTest::mouseClick(app->queue_add_btn, Qt::LeftButton);
    EXPECT_EQ(dialogs->last("open")->title, "Adicionar vídeos à fila");
    // The whole list is compared, so the added video must come last and the two before it must
    // keep their order.
    EXPECT_EQ(app->_queue,
              (QStringList{from_path(dir / "a.mp4"), from_path(dir / "b.mp4"), from_path(dir / "c.mp4")}));
    EXPECT_EQ(app->queue_list->count(), 3);
    // Several more dropped on the drop zone join it too.
    make_tiny_video(dir / "d.mp4");
    make_tiny_video(dir / "e.mp4");
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(from_path(dir / "d.mp4")), QUrl::fromLocalFile(from_path(dir / "e.mp4"))});
    // sendEvent delivers the drop before it returns, so the event and its mime data can live on
    // the stack. No drag-enter comes first; the label's drop handling is reached directly.
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(app->drop_label, &drop);
    // Retries while events are processed, so the two files may join the list a little after the
    // drop.
    QTRY_COMPARE(app->queue_list->count(), 5);
    EXPECT_EQ(app->_queue.back(), from_path(dir / "e.mp4"));
}

}  // namespace
}  // namespace movelira::test
