// Pictures of the window for the documentation. Runs only when
// MOVELIRA_SCREENSHOT_DIR names the folder to write them to, for example
// (one command line):
//   MOVELIRA_SCREENSHOT_DIR=docs QT_QPA_PLATFORM=xcb xvfb-run -s "-screen 0 1600x1000x24"
//   build/tests/test_app --gtest_filter='Screenshots.*'
#include <QPixmap>
#include <QPushButton>
#include <QTest>

#include "app/qt_text.hpp"
#include "app/waveform_view.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

class Screenshots : public WindowTest {
protected:
    void SetUp() override {
        const QByteArray dir = qgetenv("MOVELIRA_SCREENSHOT_DIR");
        if (dir.isEmpty()) GTEST_SKIP() << "MOVELIRA_SCREENSHOT_DIR not set";
        out = fs::path(dir.toStdString());
        WindowTest::SetUp();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }
    void save(const std::string& name) {
        drain_events();
        const QPixmap shot = app->grab();
        ASSERT_TRUE(shot.save(from_path(out / name)));
    }
    fs::path out;
};

TEST_F(Screenshots, StartAndAfterARun) {
    ASSERT_EQ(app->size(), QSize(1480, 920));
    save("screenshot-start.png");

    TempDir dir("demo");
    const fs::path video = dir / "aula.mp4";
    make_video_with_pieces(video, {{1.0, 0}, {2.0, 440}, {3.0, 0}, {2.0, 550}, {1.5, 0}, {1.0, 660}, {1.0, 0}});
    app->_set_video(from_path(video));
    dialogs->save_answer = from_path(dir / "aula_processado.mp4");
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }));
    drain_events();
    ASSERT_EQ(dialogs->count("error"), 0u) << dialogs->last("error")->text.toStdString();
    save("screenshot-done.png");
}

TEST_F(Screenshots, CutPreview) {
    // The real speech recording under a test picture: natural pauses to cut.
    TempDir dir("demo_preview");
    const fs::path video = dir / "entrevista.mp4";
    ffmpeg({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
            (data_dir() / "whisper-reference" / "speech.s16le").string(), "-f", "lavfi", "-i",
            "testsrc=size=320x240:rate=25", "-map", "1:v", "-map", "0:a", "-shortest", "-c:v", "libx264", "-preset",
            "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "44100", "-ac", "2", video.string()});
    app->_set_video(from_path(video));
    ASSERT_TRUE(wait_until([&] { return app->shown_plan.has_value(); }, 60000));
    const int x = static_cast<int>(app->waveform->x_of(12.0));
    QTest::mouseClick(app->waveform, Qt::LeftButton, {}, QPoint(x, app->waveform->height() / 2));
    save("screenshot-preview.png");
}

}  // namespace
}  // namespace movelira::test
