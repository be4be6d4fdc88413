// Pictures of the window for the documentation. Runs only when
// MOVELIRA_SCREENSHOT_DIR names the folder to write them to, for example
// (one command line):
//   MOVELIRA_SCREENSHOT_DIR=docs QT_QPA_PLATFORM=xcb xvfb-run -s "-screen 0 1600x1000x24"
//   build/tests/test_app --gtest_filter='Screenshots.*'
#include <QPixmap>
#include <QPushButton>
#include <QTest>

#include "app/qt_text.hpp"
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

}  // namespace
}  // namespace movelira::test
