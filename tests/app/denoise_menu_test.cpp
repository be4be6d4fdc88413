// The audio card's noise-reduction menu: its choices come from the option
// table, and the one picked reaches the run.
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <future>

#include "app/qt_text.hpp"
#include "pipeline/request_fields.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

class DenoiseMenu : public WindowTest {
protected:
    void choose_video(const fs::path& video) {
        app->_set_video(from_path(video));
        dialogs->calls.clear();
    }
    void run_and_wait() {
        QTest::mouseClick(app->exec_btn, Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }));
        drain_events();
    }
    // The menu the audio card builds from the option table's row.
    OptionMenu* denoise_menu() const {
        const QString name = qs(request_field("denoise").help);
        for (auto* menu : app->card_eq->findChildren<OptionMenu*>())
            if (menu->accessibleName() == name) return menu;
        return nullptr;
    }
    TempDir dir{"denoise_menu"};
};

// The menu's words in Portuguese, in the table's order, and the name each one
// sends to the run (the command line's value).
const std::pair<const char*, const char*> kChoices[] = {
    {"automático", "auto"}, {"desligado", "off"}, {"leve", "light"}, {"médio", "medium"}, {"forte", "strong"}};

TEST_F(DenoiseMenu, OffersTheTableChoicesInPortugueseStartingOnAuto) {
    ASSERT_NE(denoise_menu(), nullptr);
    QStringList expected;
    for (const auto& [word, name] : kChoices) expected << QString::fromUtf8(word);
    QStringList shown;
    for (int i = 0; i < denoise_menu()->count(); ++i) shown << denoise_menu()->itemText(i);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(request_field("denoise").choices().size(), std::size(kChoices));
    EXPECT_EQ(denoise_menu()->currentText(), "automático");
    EXPECT_TRUE(denoise_menu()->isVisibleTo(app->card_eq));
}

// Each choice, picked with the keyboard on the menu, is the request's setting.
TEST_F(DenoiseMenu, EveryChoiceReachesTheRequest) {
    const fs::path video = dir / "aula.mp4";
    make_tiny_video(video);
    choose_video(video);
    for (int steps = 0; steps < denoise_menu()->count(); ++steps) {
        ASSERT_EQ(denoise_menu()->currentText(), QString::fromUtf8(kChoices[steps].first));
        const std::string expected = kChoices[steps].second;
        std::promise<PipelineRequest> seen;
        app->pipeline = [&](const PipelineRequest& r) { seen.set_value(r); return PipelineResults{}; };
        dialogs->save_answer = from_path(dir / "saida.mp4");
        run_and_wait();
        EXPECT_EQ(seen.get_future().get().denoise, expected);
        denoise_menu()->setFocus();
        QTest::keyClick(denoise_menu(), Qt::Key_Down);
    }
}

// A real run of a noisy video with "strong" picked: the summary says the noise
// came down by that strength.
TEST_F(DenoiseMenu, TheStrengthPickedDrivesARealRun) {
    const fs::path video = dir / "ruido.mp4";
    ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.02:sample_rate=44100:duration=5:seed=3", "-f",
            "lavfi", "-i", "sine=frequency=300:sample_rate=44100:duration=5", "-f", "lavfi", "-i",
            "testsrc=size=160x120:rate=25:duration=5", "-filter_complex",
            "[1:a]volume='if(between(t,1,2)+between(t,3,4),0.5,0)':eval=frame[s];"
            "[0:a][s]amix=inputs=2:normalize=0,aformat=channel_layouts=stereo[a]",
            "-map", "2:v", "-map", "[a]", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le",
            (dir / "ruido.mkv").string()});
    ffmpeg({"-i", (dir / "ruido.mkv").string(), "-c:v", "copy", "-c:a", "aac", "-b:a", "256k", video.string()});
    choose_video(video);
    app->card_sil->enabled->set(false);
    denoise_menu()->setFocus();
    for (int i = 0; i < 4; ++i) QTest::keyClick(denoise_menu(), Qt::Key_Down);
    ASSERT_EQ(denoise_menu()->currentText(), "forte");
    const fs::path out = dir / "ruido_processado.mp4";
    dialogs->save_answer = from_path(out);

    run_and_wait();
    ASSERT_EQ(dialogs->count("error"), 0u) << dialogs->last("error")->text.toStdString();
    EXPECT_TRUE(fs::is_regular_file(out));
    const QString summary = app->result_label->text();
    EXPECT_TRUE(summary.contains("Redução de ruído (strong): Ruído nas pausas: ")) << summary.toStdString();
}

}  // namespace
}  // namespace movelira::test
