/*
 * Drives a run from the press of the button to the window's return to idle, and checks what is
 * asked, what request is built and what is shown at the end. Most tests put a lambda in place of
 * the pipeline to capture the request, report progress or throw; the last three leave the real one
 * in and feed it generated videos. The pipeline works on a thread of its own and its results reach
 * the widgets through the event loop, so a test must wait with events running before it looks. The
 * lambda and the dialog answers have to be set before the press.
 */
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>

#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

// Keeps the steps that the tests share: choosing a video with a clean dialog log, and one complete
// run.
class RunTest : public WindowTest {
protected:
    void choose_video(const fs::path& video) {
        // A file that is already there is kept, so a test can make a video with its own sound
        // first and still choose it here.
        if (!fs::exists(video)) make_tiny_video(video);
        app->_set_video(from_path(video));
        // Later counts and indexes then cover only what the test itself causes.
        dialogs->calls.clear();
    }
    // Presses the run button and waits until the run is over and the window idle.
    void run_and_wait() {
        QTest::mouseClick(app->exec_btn, Qt::LeftButton);
        // A failed ASSERT leaves this helper only; the calling test goes on with its own checks.
        ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }));
        // Lets what is still queued when the button comes back be handled before the widgets are
        // read.
        drain_events();
    }
    TempDir dir{"app_run"};
};

TEST_F(RunTest, RefusesWithoutAVideoOrWithoutAStage) {
    int runs = 0;
    // Counts calls, so that a refusal is shown by the pipeline staying untouched and not by the
    // warning alone.
    app->pipeline = [&](const PipelineRequest&) { ++runs; return PipelineResults{}; };
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    // Checked without waiting: the refusal happens within the click.
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].kind, "warning");
    EXPECT_EQ(dialogs->calls[0].title, "Aviso");
    EXPECT_EQ(dialogs->calls[0].text, "Selecione um vídeo primeiro.");

    choose_video(dir / "aula.mov");
    // All four stages must go off, since any one of them would be enough to run.
    for (Card* c : {app->card_sil, app->card_eq, app->card_mg, app->card_mm}) c->enabled->set(false);
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_EQ(dialogs->calls.size(), 1u);
    EXPECT_EQ(dialogs->calls[0].text, "Marque pelo menos uma etapa.");
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(app->exec_btn->isEnabled());
}

// No save answer is set, which the window takes as a cancelled dialog.
TEST_F(RunTest, AsksWhereToSaveAndACancelChangesNothing) {
    int runs = 0;
    app->pipeline = [&](const PipelineRequest&) { ++runs; return PipelineResults{}; };
    choose_video(dir / "aula.mov");
    // Taken after the video is chosen, so that the comparison at the end covers the press alone.
    const QString status = app->status_var->get();
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_EQ(dialogs->calls.size(), 1u);
    const DialogCall& save = dialogs->calls[0];
    EXPECT_EQ(save.kind, "save");
    EXPECT_EQ(save.title, "Salvar vídeo processado");
    // The suggestion is the stem plus "_processado" and is an .mp4 even though the source is
    // aula.mov.
    EXPECT_EQ(save.initial, "aula_processado.mp4");
    EXPECT_EQ(save.text, "MP4 (*.mp4)");
    EXPECT_EQ(save.suffix, "mp4");
    // A run started by mistake would get its chance here, before the counter is read.
    drain_events();
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(app->_processing->load());
    EXPECT_TRUE(app->exec_btn->isEnabled());
    EXPECT_EQ(app->status_var->get(), status);
}

TEST_F(RunTest, DefaultWidgetsGiveTheDefaultRequest) {
    // Hands the request from the run's thread to the test. A promise takes one value, so this
    // lambda serves a single run.
    std::promise<PipelineRequest> seen;
    app->pipeline = [&](const PipelineRequest& r) { seen.set_value(r); return PipelineResults{}; };
    choose_video(dir / "aula.mov");
    dialogs->save_answer = from_path(dir / "saida.mp4");
    run_and_wait();
    const PipelineRequest r = seen.get_future().get();
    // The untouched request is the yardstick: the widgets' starting values must equal the struct's
    // defaults, so a default changed in one place has to be changed in the other.
    const PipelineRequest d;
    EXPECT_EQ(r.video_path, dir / "aula.mov");
    EXPECT_EQ(r.output_path, dir / "saida.mp4");
    // Stages are spelled out rather than compared with `d`: silence and EQ start on, motion and
    // memes off.
    EXPECT_TRUE(r.do_silence);
    EXPECT_TRUE(r.do_eq);
    EXPECT_FALSE(r.do_motion);
    EXPECT_FALSE(r.do_memes);
    EXPECT_EQ(r.silence_thresh_db, d.silence_thresh_db);
    EXPECT_EQ(r.min_silence_ms, d.min_silence_ms);
    EXPECT_EQ(r.padding_ms, d.padding_ms);
    EXPECT_EQ(r.max_silence_ms, d.max_silence_ms);
    EXPECT_EQ(r.boost_db, d.boost_db);
    EXPECT_EQ(r.eq_preset, d.eq_preset);
    EXPECT_EQ(r.target_lufs, d.target_lufs);
    EXPECT_EQ(r.compress, d.compress);
    EXPECT_EQ(r.compress_threshold_db, d.compress_threshold_db);
    EXPECT_EQ(r.compress_ratio, d.compress_ratio);
    EXPECT_EQ(r.compress_attack_ms, d.compress_attack_ms);
    EXPECT_EQ(r.compress_release_ms, d.compress_release_ms);
    EXPECT_EQ(r.deesser, d.deesser);
    // Options are filled in only for stages that are on.
    EXPECT_FALSE(r.motion_options.has_value());
    EXPECT_FALSE(r.meme_options.has_value());
    EXPECT_TRUE(static_cast<bool>(r.progress_cb));
    EXPECT_FALSE(r.transcript.has_value());
}

TEST_F(RunTest, ChangedWidgetsReachTheRequest) {
    choose_video(dir / "aula.mov");
    // The stage is off, yet its sliders are moved below and their values are still expected in the
    // request.
    app->card_sil->enabled->set(false);
    app->card_mg->enabled->set(true);
    app->card_mm->enabled->set(true);
    // Clicks on switches flip the starting state, so the expectations below depend on it:
    // compression and emojis start on and end off, while the de-esser, the kinetic text and the
    // title start off and end on.
    QTest::mouseClick(app->thresh_auto_switch, Qt::LeftButton);
    // Fractions are chosen on purpose, to tell cutting from rounding in the whole-number fields.
    slider_of(app->thresh_lbl)->slide_to(-55.8);
    slider_of(app->min_sil_lbl)->slide_to(812.4);
    slider_of(app->padding_lbl)->slide_to(42.9);
    slider_of(app->max_sil_lbl)->slide_to(3100.0);
    slider_of(app->boost_lbl)->slide_to(7.25);
    app->eq_preset->setCurrentText("podcast");
    QTest::mouseClick(app->lufs_chips[0], Qt::LeftButton);
    QTest::mouseClick(app->compress_switch, Qt::LeftButton);
    slider_of(app->comp_thresh_lbl)->slide_to(-30.5);
    slider_of(app->comp_ratio_lbl)->slide_to(2.5);
    app->comp_attack_menu->setCurrentText("Lento (30ms)");
    app->comp_release_menu->setCurrentText("Rápido (50ms)");
    QTest::mouseClick(app->deess_switch, Qt::LeftButton);
    app->mg_style->setCurrentText("Neon Pop");
    app->whisper_model->setCurrentIndex(app->whisper_model->findData("small"));
    QTest::mouseClick(app->kinetic_switch, Qt::LeftButton);
    QTest::mouseClick(app->title_switch, Qt::LeftButton);
    // The accented title is inserted as a whole; the plain "Sub" can be typed key by key.
    app->title_entry->insert("Título");
    QTest::keyClicks(app->subtitle_entry, "Sub");
    QTest::mouseClick(app->emoji_switch, Qt::LeftButton);
    app->meme_whisper->setCurrentIndex(app->meme_whisper->findData("large-v3-turbo-q5_0"));
    slider_of(app->meme_gap_lbl)->slide_to(33.7);
    app->_memes_dir->set("/algum/lugar");

    // Builds the request straight from the widgets: no dialog opens and nothing runs, so the
    // output path need not exist.
    const PipelineRequest r = app->build_request("/out/x.mp4");
    EXPECT_FALSE(r.do_silence);
    EXPECT_TRUE(r.do_eq);
    EXPECT_TRUE(r.do_motion);
    EXPECT_TRUE(r.do_memes);
    // Whole-number fields drop the fraction toward zero: -55.8 gives -55, where rounding or
    // flooring would give -56, and 42.9 gives 42.
    EXPECT_EQ(r.silence_thresh_db, -55);
    EXPECT_EQ(r.min_silence_ms, 812);
    EXPECT_EQ(r.padding_ms, 42);
    EXPECT_EQ(r.max_silence_ms, 3100);
    // Fields that take decimals keep the slider's value as it is.
    EXPECT_EQ(r.boost_db, 7.25);
    EXPECT_EQ(r.eq_preset, "podcast");
    EXPECT_EQ(r.target_lufs, -23.0);
    EXPECT_FALSE(r.compress);
    EXPECT_EQ(r.compress_threshold_db, -30.5);
    EXPECT_EQ(r.compress_ratio, 2.5);
    // The menus hold texts, so the number comes from the chosen entry: "Lento (30ms)" gives 30 and
    // "Rápido (50ms)" gives 50.
    EXPECT_EQ(r.compress_attack_ms, 30.0);
    EXPECT_EQ(r.compress_release_ms, 50.0);
    EXPECT_TRUE(r.deesser);
    ASSERT_TRUE(r.motion_options.has_value());
    const MotionOptions& m = *r.motion_options;
    EXPECT_EQ(m.style_name, "Neon Pop");
    EXPECT_EQ(m.whisper_model, "small");
    EXPECT_EQ(m.add_title_card, true);
    EXPECT_EQ(m.title_text, "Título");
    EXPECT_EQ(m.subtitle_text, "Sub");
    EXPECT_EQ(m.kinetic, true);
    // Left unset, so that it stays apart from an explicit false.
    EXPECT_FALSE(m.keywords_only.has_value());
    ASSERT_TRUE(r.meme_options.has_value());
    const MemeOptions& mm = *r.meme_options;
    EXPECT_EQ(mm.meme_folder, "/algum/lugar");
    EXPECT_EQ(mm.enable_emojis, false);
    EXPECT_EQ(mm.enable_memes, true);
    // A decimal field, but its slider value is still cut to whole seconds: 33.7 gives 33.
    EXPECT_EQ(mm.min_meme_gap_s, 33.0);
    EXPECT_EQ(mm.whisper_model, "large-v3-turbo-q5_0");

    // With the title switch off the typed texts stay out; an empty folder field is the empty text.
    QTest::mouseClick(app->title_switch, Qt::LeftButton);
    app->_memes_dir->set("");
    const PipelineRequest r2 = app->build_request("/out/x.mp4");
    EXPECT_EQ(r2.motion_options->add_title_card, false);
    // The texts are still in the entries; the switch alone decides whether they go into the
    // request.
    EXPECT_EQ(r2.motion_options->title_text, "");
    EXPECT_EQ(r2.motion_options->subtitle_text, "");
    // An empty folder is passed on as a present, empty value, which is not the same as no value.
    ASSERT_TRUE(r2.meme_options->meme_folder.has_value());
    EXPECT_EQ(*r2.meme_options->meme_folder, "");
}

TEST_F(RunTest, ProgressFeedsBarStatusAndTimeThenTheSummaryEndsTheRun) {
    choose_video(dir / "aula.mov");
    app->card_eq->enabled->set(false);
    app->card_mm->enabled->set(true);  // silence + memes
    dialogs->save_answer = from_path(dir / "aula_processado.mp4");

    // A gate that holds the run between its third and fourth report, so the busy window can be
    // examined for as long as needed.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    // Each report is made as if the run had started `ago` seconds earlier, so
    // the time texts are known exactly. The window's clock is the steady clock.
    auto report = [this](const PipelineRequest& r, double p, double ago) {
        const double now =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        // Must come just before the report, which measures the elapsed time from it. The extra 0.2
        // s keeps the text steady: 100.2 reads 1m40s until another 0.8 s have gone by.
        app->_start_time->store(now - ago);
        r.progress_cb(p);
    };
    // `released` is copied into the lambda, while the rest is held by reference and lives until
    // the test ends.
    app->pipeline = [&, released](const PipelineRequest& r) {
        ++calls;
        report(r, 0.01, 100.2);
        report(r, 0.02, 130.2);
        report(r, 0.5, 200.2);
        released.wait();
        report(r, 1.0, 250.2);
        PipelineResults res;
        // 125 s before, 65 s after and 60 s removed become "2m 05s", "1m 05s" and "1m 00s" in the
        // summary.
        res.silence = SilenceResult{125.0, 65.0, 60.0, 7, {}};
        res.memes = MemeResult{3, 2, 5, {}};
        return res;
    };
    std::vector<QString> statuses, etas;
    std::vector<int> bar;
    // Connected after the video is chosen, so the lists hold only the changes made by this run.
    QObject::connect(app->status_var, &ValueHolder::changed, [&] { statuses.push_back(app->status_var->get()); });
    QObject::connect(app->eta_var, &ValueHolder::changed, [&] { etas.push_back(app->eta_var->get()); });
    QObject::connect(app->progress, &QProgressBar::valueChanged, [&](int v) { bar.push_back(v); });
    // Leftover text from an earlier result, which the press has to clear.
    app->result_label->setText("anterior");

    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    // Running look, and a second press does nothing.
    EXPECT_TRUE(app->_processing->load());
    EXPECT_FALSE(app->exec_btn->isEnabled());
    EXPECT_EQ(app->exec_btn->text(), "⏳  Processando…");
    EXPECT_TRUE(app->exec_btn->styleSheet().contains("#333"));
    EXPECT_EQ(app->result_label->text(), "");
    // Three statuses mean that the first three reports have been shown and the run is standing at
    // the gate.
    ASSERT_TRUE(wait_until([&] { return statuses.size() >= 3; }));
    // Called directly, because the disabled button would swallow a click. A second start would
    // show up as a second save dialog.
    app->_run_pipeline();
    EXPECT_EQ(dialogs->count("save"), 1u);
    EXPECT_EQ(app->exec_btn->text(), "⏳  Processando…");
    // Without this the run would wait forever and the window would never become idle.
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }));
    drain_events();
    EXPECT_EQ(calls.load(), 1);

    const std::vector<QString> expected_statuses = {"Silêncio… 1%", "Silêncio… 2%", "Gravação… 50%", "Gravação… 100%",
                                                    "Salvo: " + from_path(dir / "aula_processado.mp4")};
    EXPECT_EQ(statuses, expected_statuses);
    // No estimate is given at 1% or 2%. At 50% the time left is elapsed × (1 - p) / p, so 200.2 s
    // gone leaves about 200.2 s, or 3m20s; at 100% it is zero. The last, empty entry is the
    // clearing at the end.
    const std::vector<QString> expected_etas = {"⏱ 1m40s  |  calculando…", "⏱ 2m10s  |  calculando…",
                                                "⏱ 3m20s  |  restam ~3m20s", "⏱ 4m10s  |  restam ~0m00s", ""};
    EXPECT_EQ(etas, expected_etas);
    // The bar counts in thousandths, so 0.5 is 500, and it goes back to 0 when the run is over.
    EXPECT_EQ(bar, (std::vector<int>{10, 20, 500, 1000, 0}));

    const QString lines = "✅  Concluído!  →  aula_processado.mp4\n"
                          "  🔇 Removido: 1m 00s  (2m 05s → 1m 05s, 7 segmentos)  ·  limiar -40 dBFS\n"
                          "  🎭 3 emojis  +  2 memes inseridos  (5 overlays no total)";
    EXPECT_EQ(app->result_label->text(), lines);
    const DialogCall* info = dialogs->last("information");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->title, "Concluído");
    // The dialog repeats the stage lines without the headline and gives the full path, where the
    // label has only the file name.
    EXPECT_EQ(info->text, "  🔇 Removido: 1m 00s  (2m 05s → 1m 05s, 7 segmentos)  ·  limiar -40 dBFS\n"
                          "  🎭 3 emojis  +  2 memes inseridos  (5 overlays no total)\n\nArquivo:\n" +
                              from_path(dir / "aula_processado.mp4"));
    EXPECT_EQ(app->exec_btn->text(), "▶  EXECUTAR");
    EXPECT_TRUE(app->exec_btn->styleSheet().contains(GREEN));
    EXPECT_EQ(app->progress->value(), 0);
    EXPECT_EQ(dialogs->count("error"), 0u);
}

TEST_F(RunTest, AFailureShowsItsTextAndReturnsToIdle) {
    choose_video(dir / "aula.mov");
    dialogs->save_answer = from_path(dir / "out.mp4");
    app->pipeline = [](const PipelineRequest& r) -> PipelineResults {
        // One report before the throw, so that there is progress and a time text to clear away.
        r.progress_cb(0.3);
        throw std::runtime_error("ffmpeg falhou (status 1)");
    };
    run_and_wait();
    const DialogCall* error = dialogs->last("error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->title, "Erro");
    // The exception's own text is shown unchanged.
    EXPECT_EQ(error->text, "ffmpeg falhou (status 1)");
    EXPECT_EQ(app->status_var->get(), "Erro durante processamento.");
    EXPECT_EQ(app->eta_var->get(), "") << "no time is left over from a run that ended";
    EXPECT_EQ(app->result_label->text(), "");
    EXPECT_EQ(dialogs->count("information"), 0u);
    EXPECT_EQ(app->exec_btn->text(), "▶  EXECUTAR");
    EXPECT_TRUE(app->exec_btn->isEnabled());
    EXPECT_EQ(app->progress->value(), 0);
    EXPECT_FALSE(app->_processing->load());
}

TEST_F(RunTest, RealSilenceRemovalEndsInTheSummary) {
    const fs::path video = dir / "fala.mp4";
    // Each piece is a length in seconds and a tone in Hz, with 0 for silence. Two tones parted by
    // 2.5 s of silence are why two segments are expected.
    make_video_with_pieces(video, {{1.0, 0}, {1.5, 440}, {2.5, 0}, {1.0, 660}, {1.0, 0}});
    choose_video(video);
    // With EQ off, the summary has one stage line under the headline.
    app->card_eq->enabled->set(false);
    // The output gets a folder of its own, so that the scan below sees only what the run left
    // there.
    const fs::path out = dir / "saida" / "fala_processado.mp4";
    fs::create_directories(out.parent_path());
    dialogs->save_answer = from_path(out);
    std::vector<QString> statuses;
    QObject::connect(app->status_var, &ValueHolder::changed, [&] { statuses.push_back(app->status_var->get()); });

    run_and_wait();
    // The message is built only when the check fails, so last("error") is not dereferenced when
    // there was no error.
    ASSERT_EQ(dialogs->count("error"), 0u) << dialogs->last("error")->text.toStdString();
    ASSERT_EQ(dialogs->count("information"), 1u);
    EXPECT_TRUE(fs::is_regular_file(out));
    for (const auto& e : fs::directory_iterator(out.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".movelira-")) << "working folder left: " << e.path();
    const QStringList lines = app->result_label->text().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "✅  Concluído!  →  fala_processado.mp4");
    // The exact seconds are left open, because they depend on where the real detection places its
    // cuts.
    EXPECT_TRUE(lines[1].startsWith("  🔇 Removido: 0m 0")) << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(", 2 segmentos)  ·  limiar automático: -40 dBFS")) << lines[1].toStdString();
    EXPECT_EQ(app->status_var->get(), "Salvo: " + from_path(out));
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_TRUE(statuses[0].startsWith("Silêncio… "));
    // The last status is the "Salvo" line, so the one before it must be the final progress report.
    EXPECT_EQ(statuses[statuses.size() - 2], "Gravação… 100%");
    EXPECT_EQ(app->eta_var->get(), "");
    EXPECT_EQ(app->progress->value(), 0);
}

TEST_F(RunTest, ARealRunThatCutsNothingSaysSo) {
    const fs::path video = dir / "continua.mp4";
    // One unbroken tone: the whole video is kept as a single segment.
    make_video_with_pieces(video, {{2.0, 440}});
    choose_video(video);
    app->card_eq->enabled->set(false);
    dialogs->save_answer = from_path(dir / "continua_processado.mp4");

    run_and_wait();
    ASSERT_EQ(dialogs->count("error"), 0u) << dialogs->last("error")->text.toStdString();
    const QStringList lines = app->result_label->text().split('\n');
    ASSERT_EQ(lines.size(), 2);
    // A run that removes nothing has its own wording, with "segmento" in the singular, instead of
    // a removal of 0m 00s.
    EXPECT_TRUE(lines[1].startsWith("  🔇 Nenhum silêncio removido  (0m 02s, 1 segmento)")) << lines[1].toStdString();
    EXPECT_FALSE(app->result_label->text().contains("0m 00s"));
}

TEST_F(RunTest, RealRunOfAVideoWithoutSpeechEndsInTheErrorDialog) {
    const fs::path video = dir / "mudo.mp4";
    // Silence from start to end leaves nothing to keep, which the real pipeline reports as a
    // failure.
    make_video_with_pieces(video, {{2.0, 0}});
    choose_video(video);
    app->card_eq->enabled->set(false);
    dialogs->save_answer = from_path(dir / "mudo_processado.mp4");

    run_and_wait();
    ASSERT_EQ(dialogs->count("error"), 1u);
    // Only the presence of a text is checked; its wording belongs to the pipeline.
    EXPECT_FALSE(dialogs->last("error")->text.isEmpty());
    EXPECT_EQ(app->status_var->get(), "Erro durante processamento.");
    EXPECT_EQ(app->result_label->text(), "");
    // A failed run must leave nothing under the chosen name that could be taken for a result.
    EXPECT_FALSE(fs::exists(dir / "mudo_processado.mp4"));
    EXPECT_TRUE(app->exec_btn->isEnabled());
    EXPECT_EQ(app->exec_btn->text(), "▶  EXECUTAR");
}

}  // namespace
}  // namespace movelira::test
