// The cut preview: waveform, shaded cuts and predicted figures after choosing a
// video, their update when a silence slider moves, and hearing a moment.
#include <QMediaPlayer>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <cstdlib>

#include "pipeline/pipeline.hpp"
#include "app/formatters.hpp"
#include "app/qt_text.hpp"
#include "app/waveform_view.hpp"
#include "app/widgets.hpp"
#include "support/fixtures.hpp"
#include "timeline/cut_preview.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

// The clip is encoded once and shared by the whole suite, while each test gets its own window.
// Tests that add files to the shared folder use other names, so the clip stays as it was made.
class Preview : public WindowTest {
protected:
    // The sound runs as silence 0-1 s, tone 1-3, silence 3-5, murmur 5-7, silence 7-9, tone 9-11
    // and silence to 12.5. The tests' segment counts follow from this: two with the murmur cut,
    // three with it kept.
    static void SetUpTestSuite() {
        dir = new TempDir("preview");
        video = new fs::path(*dir / "aula.mp4");
        // Tones and digital silence, with a 2 s murmur at about -61 dBFS RMS in
        // the middle: cut at -40 dB, kept once the threshold goes below -46 dB
        // (the detection boost lifts it by 15 dB).
        ffmpeg({"-f", "lavfi", "-i",
                "aevalsrc='0.25*sin(2*PI*440*t)*between(t,1,3)+0.00125*sin(2*PI*300*t)*between(t,5,7)"
                "+0.25*sin(2*PI*550*t)*between(t,9,11)':s=44100:d=12.5",
                "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=12.5", "-map", "1:v", "-map", "0:a",
                "-ac", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                video->string()});
    }
    static void TearDownTestSuite() {
        delete video;
        delete dir;
    }

    // Waits for the preview to show the cut of the current settings.
    bool wait_for_prediction(const QString& previous = {}) {
        // With the default argument any non-empty label ends the wait. After a change of settings,
        // pass the old text, and make sure the new cut gives different figures, or the wait runs
        // to its 60 s limit.
        return wait_until(
            [&] { return app->shown_plan && app->prediction_label->text() != previous; }, 60000);
    }

    // The silence stage's real result on the window's current settings.
    SilenceResult real_stage() const {
        // The stage writes its video to a folder of its own that goes away on return, so only the
        // figures are left.
        const TempDir out("preview_stage");
        PipelineRequest r = test::stage_request(*video, out / "cut.mp4");
        // Assigning through the base reference replaces just the silence settings and leaves the
        // input and output paths set by stage_request as they are. The settings are those at the
        // time of the call, so call this before moving a slider again.
        static_cast<SilenceSettings&>(r) = app->silence_settings();
        r.do_silence = true;
        return *run_pipeline(r).silence;
    }

    void expect_shows(const SilenceResult& real) {
        // A failed ASSERT leaves only this helper, not the test that called it; here it keeps the
        // next line from dereferencing an empty plan.
        ASSERT_TRUE(app->shown_plan);
        // The figures are worked out from the plan the window holds, so the plan and the label are
        // checked separately against the real run.
        const CutPrediction p = prediction_of(*app->shown_plan);
        EXPECT_DOUBLE_EQ(p.output_s, real.output_duration_s);
        EXPECT_EQ(p.cuts, real.cuts);
        EXPECT_EQ(p.segments_kept, real.segments_kept);
        // The figures, then the threshold the cut was found with.
        EXPECT_EQ(app->prediction_label->text(),
                  prediction_text(real.original_duration_s, real.output_duration_s, real.cuts) +
                      (real.threshold.automatic ? qs("  ·  limiar " + threshold_text(real.threshold)) : QString()));
        EXPECT_EQ(app->waveform->kept_ms(), real.kept_ms) << "the shading is the stage's cut";
    }

    // Saved to MOVELIRA_SCREENSHOT_DIR, else to "movelira-screenshots" in the temp folder.
    void screenshot(const std::string& name) {
        // Lets pending layout and paint events run first, so the grab shows the current state.
        drain_events();
        const QByteArray env = qgetenv("MOVELIRA_SCREENSHOT_DIR");
        const fs::path out =
            env.isEmpty() ? fs::temp_directory_path() / "movelira-screenshots" : fs::path(env.toStdString());
        fs::create_directories(out);
        ASSERT_TRUE(app->grab().save(from_path(out / name)));
        EXPECT_GT(fs::file_size(out / name), 10000u);
    }

    static TempDir* dir;
    static fs::path* video;
};
TempDir* Preview::dir = nullptr;
fs::path* Preview::video = nullptr;

TEST_F(Preview, ShowsTheStagesCutAndFollowsTheThreshold) {
    EXPECT_FALSE(app->preview_row->isVisible()) << "no waveform before a video is chosen";
    app->_set_video(from_path(*video));
    EXPECT_TRUE(app->preview_row->isVisible());
    ASSERT_TRUE(wait_for_prediction());
    EXPECT_GT(app->waveform->envelope().size(), 1000u);
    // Taken while the threshold is still automatic, since it is the baseline for the comparison
    // further down.
    const SilenceResult before = real_stage();
    expect_shows(before);
    EXPECT_EQ(before.segments_kept, 2) << "the murmur is cut at -40 dB";
    screenshot("preview-chosen.png");

    // The threshold set by hand: the switch off, the slider free.
    const QString shown = app->prediction_label->text();
    EXPECT_FALSE(app->thresh_lbl->parentWidget()->isEnabled()) << "the slider waits while automatic";
    EXPECT_EQ(app->thresh_lbl->text(), "auto -40 dB");
    // The slider is disabled in automatic mode, so the switch has to go off before it can be
    // moved.
    QTest::mouseClick(app->thresh_auto_switch, Qt::LeftButton);
    EXPECT_TRUE(app->thresh_lbl->parentWidget()->isEnabled());
    // The boost brings the murmur from about -61 to about -46 dB. That is below -40, so it was
    // cut, but above -55, so it now stays and makes a third segment.
    slider_of(app->thresh_lbl)->slide_to(-55.0);
    ASSERT_EQ(app->thresh_var->get(), -55);
    ASSERT_TRUE(wait_for_prediction(shown));
    const SilenceResult after = real_stage();
    expect_shows(after);
    EXPECT_EQ(after.segments_kept, 3) << "the murmur counts as speech at -55 dB";
    EXPECT_GT(after.output_duration_s, before.output_duration_s);
    screenshot("preview-threshold.png");
}

TEST_F(Preview, EverySliderUpdatesItAndStaleResultsAreDropped) {
    app->_set_video(from_path(*video));
    ASSERT_TRUE(wait_for_prediction());
    // A burst of moves, faster than the detection: only the last settings count.
    QTest::mouseClick(app->thresh_auto_switch, Qt::LeftButton);
    // The moves follow each other without returning to the event loop in between, so just the last
    // value, -65, may decide the final result.
    for (int t : {-45, -50, -60, -65}) slider_of(app->thresh_lbl)->slide_to(t);
    slider_of(app->max_sil_lbl)->slide_to(500);
    slider_of(app->padding_lbl)->slide_to(40);
    // Read after the last move, so the settings hold the end state of all the sliders.
    SilenceSettings last = app->silence_settings();
    ASSERT_EQ(last.silence_thresh_db, -65);
    // Computed directly, outside the window, as the reference for what the label must settle on.
    const CutPrediction expected = predict_cut(*video, last);
    // Waits for the exact figures rather than for any change, because an intermediate result would
    // also change the label. The expected text has no threshold part, as the automatic mode is
    // off.
    ASSERT_TRUE(wait_until([&] {
        return app->shown_plan && prediction_of(*app->shown_plan).output_s == expected.output_s &&
               app->prediction_label->text() == prediction_text(expected.input_s, expected.output_s, expected.cuts);
    }, 60000));
    // Nothing older arrives afterwards.
    QTest::qWait(600);
    EXPECT_EQ(app->prediction_label->text(), prediction_text(expected.input_s, expected.output_s, expected.cuts));

    // The remaining sliders move the prediction too.
    const QString shown = app->prediction_label->text();
    // The silent stretches last 1, 2, 2 and 1.5 s, all shorter than 3000 ms, so this value alters
    // the cut and gives the label the new text that the wait needs.
    slider_of(app->min_sil_lbl)->slide_to(3000);
    ASSERT_TRUE(wait_for_prediction(shown));
    EXPECT_EQ(app->shown_plan->kept_ms, plan_video_cut(*video, app->silence_settings()).kept_ms);
    const QString shown2 = app->prediction_label->text();
    // Without the boost the murmur lies far below -20 dB, so the quiet runs unbroken from second 3
    // to second 9. Those six seconds exceed the 3000 ms set above, so the cut changes again.
    slider_of(app->boost_lbl)->slide_to(0.0);
    slider_of(app->thresh_lbl)->slide_to(-20.0);
    ASSERT_TRUE(wait_for_prediction(shown2));
    EXPECT_EQ(app->shown_plan->kept_ms, plan_video_cut(*video, app->silence_settings()).kept_ms);
}

TEST_F(Preview, ClickingTheWaveformPlaysThatMoment) {
    app->_set_video(from_path(*video));
    // Only the waveform is needed for a click, so this does not wait for the predicted figures.
    ASSERT_TRUE(wait_until([&] { return app->waveform->envelope().size() > 0; }, 60000));
    EXPECT_EQ(app->player, nullptr) << "no player before the first click";
    // Turns second 9.5, inside the second tone, into a widget coordinate and rounds it, as a click
    // lands on a whole pixel.
    const int x = static_cast<int>(std::lround(app->waveform->x_of(9.5)));
    QTest::mouseClick(app->waveform, Qt::LeftButton, {}, QPoint(x, app->waveform->height() / 2));
    ASSERT_NE(app->player, nullptr);
    EXPECT_EQ(app->player->source(), QUrl::fromLocalFile(from_path(*video)));
    // Rounding shifts the click by up to half a pixel, so one pixel's worth of time is enough
    // tolerance. With a width of 1016, for example, 12500 ms over 1000 pixels gives 12.5 ms.
    const double ms_per_pixel = 12500.0 / (app->waveform->width() - 16);
    EXPECT_NEAR(double(app->play_from_ms), 9500.0, ms_per_pixel);
    // The player goes there (no sound device is needed to follow its position).
    EXPECT_TRUE(wait_until([&] {
        // The lower bound rules out playback from the beginning; the upper one leaves 3 s for the
        // position to move on while the test polls.
        return app->player->position() >= app->play_from_ms && app->player->position() < app->play_from_ms + 3000;
    }, 30000)) << app->player->position() << " " << app->player->errorString().toStdString();

    // A second click while it plays moves it.
    const int x2 = static_cast<int>(std::lround(app->waveform->x_of(2.0)));
    QTest::mouseClick(app->waveform, Qt::LeftButton, {}, QPoint(x2, app->waveform->height() / 2));
    EXPECT_NEAR(double(app->play_from_ms), 2000.0, ms_per_pixel);
    // The position was at about 9.5 s or later, so a value below 5 s can only come from a jump
    // back.
    EXPECT_TRUE(wait_until([&] { return app->player->position() < 5000; }, 30000)) << app->player->position();
}

TEST_F(Preview, AnotherVideoStopsReadingTheFirst) {
    app->_set_video(from_path(*video));
    // Holds its own reference to the token, so it can still be queried after the window has
    // replaced it with the one for the second video.
    const std::shared_ptr<CancelToken> first = app->_preview_cancel;
    ASSERT_TRUE(first);
    const fs::path other = *dir / "outra.mp4";
    make_video(other, 2.0);
    app->_set_video(from_path(other));
    // Checked without waiting: the cancellation has to happen inside the second _set_video call.
    EXPECT_TRUE(first->cancelled()) << "the first video's sound is no longer read";
    ASSERT_TRUE(wait_for_prediction());
    // The first clip would give about 12500 ms, so this tells the two apart; 50 ms allows for
    // rounding to whole frames.
    EXPECT_NEAR(app->shown_plan->length_ms, 2000, 50) << "the preview is the second video's";
    EXPECT_FALSE(app->_preview_cancel->cancelled());
}

TEST_F(Preview, AFileWithoutSoundSaysSo) {
    const fs::path mute = *dir / "mudo.mp4";
    // The last argument asks for a clip without a sound track, so there is nothing to predict from
    // and no plan may be kept.
    make_video(mute, 1.0, 160, 120, false);
    app->_set_video(from_path(mute));
    ASSERT_TRUE(wait_until([&] { return app->prediction_label->text().isEmpty(); }, 60000));
    EXPECT_FALSE(app->shown_plan);
}

TEST_F(Preview, TimelineChoiceOfTheSilenceCardIsWrittenByARun) {
    // The path only fills the request and no run starts, so the file need not exist.
    EXPECT_EQ(app->build_request("x.mp4").export_timeline, "");
    app->timeline_menu->setCurrentText("MLT");
    EXPECT_EQ(app->build_request("x.mp4").export_timeline, "mlt");
    app->timeline_menu->setCurrentText("EDL");

    TempDir out("preview_run");
    app->_set_video(from_path(*video));
    app->card_eq->enabled->set(false);
    // Set before the click, because the save dialog is answered while the run is being started.
    dialogs->save_answer = from_path(out / "aula_processado.mp4");
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }));
    drain_events();
    // The message after << is evaluated only on failure, when an error dialog exists; otherwise
    // last would have nothing to point to.
    ASSERT_EQ(dialogs->count("error"), 0u) << dialogs->last("error")->text.toStdString();
    // The timeline takes the output's name and folder, with its extension replaced by that of the
    // format.
    EXPECT_TRUE(fs::exists(out / "aula_processado.edl"));
    EXPECT_TRUE(app->result_label->text().contains("🎞 Timeline: aula_processado.edl"))
        << app->result_label->text().toStdString();
}

TEST_F(Preview, ExportOnlySwitchWaitsForAFormatAndThenWritesOnlyTheTimeline) {
    Switch* only = app->export_only_switch;
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->parentWidget(), app->card_sil->body) << "in the silence card, under the format";
    EXPECT_GT(only->y(), app->timeline_menu->y());
    EXPECT_FALSE(only->isEnabled()) << "no format chosen yet";
    // A disabled widget ignores the click, so the request must stay unchanged.
    QTest::mouseClick(only, Qt::LeftButton);
    EXPECT_FALSE(app->build_request("x.mp4").export_only);

    app->timeline_menu->setCurrentText("FCPXML");
    ASSERT_TRUE(only->isEnabled());
    QTest::mouseClick(only, Qt::LeftButton);
    EXPECT_TRUE(only->isChecked());
    PipelineRequest r = app->build_request("x.mp4");
    EXPECT_TRUE(r.export_only);
    EXPECT_EQ(r.export_timeline, "fcpxml");
    // Back to no timeline: the switch goes off with it.
    app->timeline_menu->setCurrentText("Não exportar");
    EXPECT_FALSE(only->isEnabled());
    // Going back to no timeline clears the choice as well as disabling the switch, which is why it
    // is clicked again for the run below.
    EXPECT_FALSE(only->isChecked());
    EXPECT_FALSE(app->build_request("x.mp4").export_only);

    // A run: asked for the timeline's name, writes it and nothing else.
    app->timeline_menu->setCurrentText("EDL");
    QTest::mouseClick(only, Qt::LeftButton);
    ASSERT_TRUE(app->export_only_var->get());
    TempDir out("preview_only");
    app->_set_video(from_path(*video));
    dialogs->save_answer = from_path(out / "corte.edl");
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    // The button has to be enabled again too, since another run follows and a click on a disabled
    // button would do nothing.
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }));
    drain_events();
    ASSERT_EQ(dialogs->count("error"), 0u) << dialogs->last("error")->text.toStdString();
    const DialogCall* save = dialogs->last("save");
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->title, "Salvar timeline");
    // The suggestion is the input's stem "aula" plus "_processado", with the timeline's extension
    // in place of the video's.
    EXPECT_EQ(save->initial, "aula_processado.edl");
    EXPECT_EQ(save->text, "EDL (*.edl)");
    std::vector<fs::path> written;
    // Lists the whole folder, so any extra file or leftover working folder makes the comparison
    // fail.
    for (const auto& e : fs::directory_iterator(out.path())) written.push_back(e.path());
    EXPECT_EQ(written, std::vector<fs::path>{out / "corte.edl"}) << "no video, no working folder";
    // The title follows the name chosen in the dialog, not the input's: "corte" here and "aula" in
    // the second run.
    EXPECT_TRUE(test::read_file(out / "corte.edl").starts_with("TITLE: corte")) << test::read_file(out / "corte.edl");
    EXPECT_EQ(app->result_label->text(), "✅  Timeline salva  →  corte.edl");
    EXPECT_EQ(app->status_var->get(), "Salvo: " + from_path(out / "corte.edl"));
    ASSERT_NE(dialogs->last("information"), nullptr);
    EXPECT_EQ(dialogs->last("information")->text,
              "✅  Timeline salva  →  corte.edl\n\nArquivo:\n" + from_path(out / "corte.edl"));

    // Named after the input, beside it: the input is no output, so this is no clash.
    const fs::path beside = fs::path(*video).replace_extension(".edl");
    dialogs->save_answer = from_path(beside);
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }));
    drain_events();
    ASSERT_EQ(dialogs->count("error"), 0u) << dialogs->last("error")->text.toStdString();
    EXPECT_TRUE(test::read_file(beside).starts_with("TITLE: aula")) << test::read_file(beside);
    EXPECT_EQ(app->result_label->text(), "✅  Timeline salva  →  aula.edl");
    // This file lies in the suite's shared folder, so it is removed here rather than left for the
    // other tests.
    fs::remove(beside);
}

}  // namespace
}  // namespace movelira::test
