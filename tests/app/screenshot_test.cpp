// Pictures of the window for the documentation, at a laptop's 1366x768. Runs
// only when MOVELIRA_SCREENSHOT_DIR names the folder to write them to, for
// example (one command line):
//   MOVELIRA_SCREENSHOT_DIR=docs QT_QPA_PLATFORM=xcb xvfb-run -s "-screen 0 1366x768x24"
//   build/tests/test_app --gtest_filter='Screenshots.*'
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <atomic>
#include <fstream>
#include <thread>

#include "app/qt_text.hpp"
#include "app/review.hpp"
#include "app/waveform_view.hpp"
#include "pipeline/pipeline.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

class Screenshots : public WindowTest {
protected:
    // The skip returns before WindowTest::SetUp, so an ordinary test run builds no window for
    // these pictures. TearDown still runs after a skip; app is null then and its reset does
    // nothing.
    void SetUp() override {
        const QByteArray dir = qgetenv("MOVELIRA_SCREENSHOT_DIR");
        if (dir.isEmpty()) GTEST_SKIP() << "MOVELIRA_SCREENSHOT_DIR not set";
        out = fs::path(dir.toStdString());
        WindowTest::SetUp();
        app->resize(1366, 768);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        drain_events();
    }
    void save(QWidget* w, const std::string& name) {
        drain_events();
        // qWait keeps the event loop turning, so repaints and timers still due can finish before
        // the grab; a plain sleep would freeze them.
        QTest::qWait(100);
        const QPixmap shot = w->grab();
        ASSERT_TRUE(shot.save(from_path(out / name)));
    }
    // A video whose sound is the real speech recording under a test picture.
    fs::path speech_video(const TempDir& dir) {
        const fs::path video = dir / "entrevista.mp4";
        // The speech is raw samples without a header, so format, rate and channel count have to
        // stand before its -i. testsrc has no end of its own: -shortest stops the video where the
        // speech stops. The maps take the picture from input 1 and the sound from input 0.
        ffmpeg({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                (data_dir() / "whisper-reference" / "speech.s16le").string(), "-f", "lavfi", "-i",
                "testsrc=size=640x360:rate=25", "-map", "1:v", "-map", "0:a", "-shortest", "-c:v", "libx264",
                "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "44100", "-ac", "2",
                video.string()});
        return video;
    }
    fs::path out;
};

TEST_F(Screenshots, StartPreviewRunningAndDone) {
    save(app.get(), "screenshot-start.png");

    TempDir dir("demo");
    const fs::path video = speech_video(dir);
    app->_set_video(from_path(video));
    ASSERT_TRUE(wait_until([&] { return app->shown_plan.has_value(); }, 60000));
    const int x = static_cast<int>(app->waveform->x_of(12.0));
    QTest::mouseClick(app->waveform, Qt::LeftButton, {}, QPoint(x, app->waveform->height() / 2));
    save(app.get(), "screenshot-preview.png");

    // A run in progress: the real pipeline, held once it is well under way.
    std::atomic<bool> hold{true};
    app->card_eq->enabled->set(true);
    // The request arrives const, so a copy gets the wrapped callback. The wrapper passes the value
    // on first and blocks afterwards; the other way round the window would not learn of the step
    // it is held at. The wait sits inside the callback, so it stops the thread that reports
    // progress.
    app->pipeline = [&hold](const PipelineRequest& r) {
        PipelineRequest held = r;
        held.progress_cb = [&hold, cb = r.progress_cb](double p) {
            cb(p);
            while (p > 0.45 && hold) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
        return run_pipeline(held);
    };
    dialogs->save_answer = from_path(dir / "entrevista_processado.mp4");
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    // This mark pairs with the 0.45 in the callback: the value reported just before the hold has
    // to carry the bar past 450, or the wait runs into its two minutes.
    ASSERT_TRUE(wait_until([&] { return app->progress->value() > 450; }, 120000));
    QTest::qWait(1500);
    save(app.get(), "screenshot-running.png");
    // Released before the wait below, which could not end while the callback is still looping.
    hold = false;
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }, 120000));
    drain_events();
    // The streamed text is evaluated only when the assertion fails, so last("error") is read only
    // if an error dialog was recorded.
    ASSERT_EQ(dialogs->count("error"), 0u) << dialogs->last("error")->text.toStdString();
    save(app.get(), "screenshot-done.png");
}

TEST_F(Screenshots, ReviewTable) {
    TempDir dir("demo_review");
    const fs::path video = speech_video(dir);
    const fs::path subs = dir / "entrevista.srt";
    // The stream is a temporary: it closes at the end of this statement, so the subtitles are on
    // disk before the window loads them.
    std::ofstream(subs) << "1\n00:00:00,400 --> 00:00:02,600\nBom dia a todos e bem-vindos\n\n"
                           "2\n00:00:02,900 --> 00:00:05,200\nhoje vamos falar de som\n\n"
                           "3\n00:00:05,600 --> 00:00:08,000\ne de como cortar os silêncios\n\n";
    app->_set_video(from_path(video));
    app->card_mg->enabled->set(true);
    dialogs->open_answer = from_path(subs);
    QTest::mouseClick(app->load_subs_btn, Qt::LeftButton);
    app->review_var->set(true);
    dialogs->save_answer = from_path(dir / "entrevista_processado.mp4");
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    // The panel pointer is tested first because the panel may not exist until the run reaches the
    // review.
    ASSERT_TRUE(wait_until([&] { return app->review_panel && app->review_panel->isVisible(); }, 120000));
    app->review_panel->table->selectRow(1);
    save(app->review_panel, "screenshot-review.png");
    // The run is waiting on the review. Cancelling lets it end, and the wait below sees that
    // through before the window is torn down.
    QTest::mouseClick(app->review_panel->cancel_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }, 60000));
}

}  // namespace
}  // namespace movelira::test
