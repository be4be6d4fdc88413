// Reviewing the captions before they are burned, through the real window and
// a real run: the edited table is what the video shows and what the subtitle
// file beside it says.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "app/qt_text.hpp"
#include "app/review.hpp"
#include "pipeline/pipeline.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

// The share of pixels that differ strongly between two frames (a caption's
// letters do; the encoder's small errors do not).
double frame_difference(const fs::path& a, const fs::path& b) {
    const QImage x = QImage(from_path(a)).convertToFormat(QImage::Format_RGB888);
    const QImage y = QImage(from_path(b)).convertToFormat(QImage::Format_RGB888);
    if (x.size() != y.size() || x.isNull()) return 1e9;
    long long differ = 0;
    for (int row = 0; row < x.height(); ++row) {
        const uchar* p = x.constScanLine(row);
        const uchar* q = y.constScanLine(row);
        for (int i = 0; i < x.width(); ++i) {
            int most = 0;
            for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(int(p[3 * i + c]) - int(q[3 * i + c])));
            differ += most > 60;
        }
    }
    return double(differ) / (x.width() * x.height());
}

void frame_at(const fs::path& video, double t, const fs::path& png) {
    ffmpeg({"-ss", std::to_string(t), "-i", video.string(), "-frames:v", "1", png.string()});
}

TEST(CueTimes, ReadAndWritten) {
    EXPECT_EQ(cue_time_text(62.35), "1:02.350");
    EXPECT_EQ(cue_time_text(0), "0:00.000");
    EXPECT_EQ(parse_cue_time("1:02.350"), 62.35);
    EXPECT_EQ(parse_cue_time("62,5"), 62.5);
    EXPECT_EQ(parse_cue_time(" 3 "), 3.0);
    EXPECT_FALSE(parse_cue_time("abc").has_value());
    EXPECT_FALSE(parse_cue_time("").has_value());
}

class ReviewTest : public WindowTest {
protected:
    // A two-second video in `dir` chosen, only the captions on, with the
    // review, from the subtitle file `name` holding `text` loaded.
    void captions_only_with_review(const TempDir& dir, const char* name, const char* text) {
        const fs::path video = dir / "fala.mp4";
        make_video(video, 2.0, 160, 120);
        std::ofstream(dir / name) << text;
        app->_set_video(from_path(video));
        app->card_sil->enabled->set(false);
        app->card_eq->enabled->set(false);
        app->card_mg->enabled->set(true);
        dialogs->open_answer = from_path(dir / name);
        QTest::mouseClick(app->load_subs_btn, Qt::LeftButton);
        app->review_var->set(true);
    }
};

TEST_F(ReviewTest, TheEditedTableIsWhatIsBurnedAndWritten) {
    TempDir dir("app_review");
    const fs::path video = dir / "fala.mp4";
    make_video(video, 4.0, 320, 240);
    const fs::path subs = dir / "legendas.srt";
    std::ofstream(subs) << "1\n00:00:00,300 --> 00:00:01,500\nprimeira fala\n\n"
                           "2\n00:00:02,000 --> 00:00:03,500\nsegunda fala\n\n";
    app->_set_video(from_path(video));
    app->card_sil->enabled->set(false);
    app->card_eq->enabled->set(false);
    app->card_mg->enabled->set(true);
    dialogs->open_answer = from_path(subs);
    QTest::mouseClick(app->load_subs_btn, Qt::LeftButton);  // "Carregar legendas…"
    ASSERT_TRUE(app->loaded_subs_label->isVisibleTo(app.get()));
    QTest::mouseClick(app->review_switch, Qt::LeftButton);
    ASSERT_TRUE(app->review_var->get());
    const fs::path out = dir / "fala_processado.mp4";
    dialogs->save_answer = from_path(out);
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);

    // The run pauses with the cues in the table.
    ASSERT_TRUE(wait_until([&] { return app->review_panel && app->review_panel->isVisible(); }, 60000));
    ReviewPanel* panel = app->review_panel;
    ASSERT_EQ(panel->table->rowCount(), 2);
    EXPECT_EQ(panel->table->item(0, 2)->text(), "primeira fala");
    EXPECT_EQ(panel->table->item(1, 0)->text(), "0:02.000");
    // A click on a row asks to hear that moment.
    QTest::mouseClick(panel->table->viewport(), Qt::LeftButton, {},
                      panel->table->visualItemRect(panel->table->item(1, 2)).center());
    EXPECT_DOUBLE_EQ(panel->play_from_s, 2.0);
    // Edit the first cue's text and its end past the next cue's start; delete the second.
    panel->table->item(0, 2)->setText("fala revisada");
    panel->table->item(0, 1)->setText("0:01.800");
    panel->table->selectRow(1);
    QTest::mouseClick(panel->delete_btn, Qt::LeftButton);
    ASSERT_EQ(panel->table->rowCount(), 1);
    QTest::mouseClick(panel->continue_btn, Qt::LeftButton);

    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }, 120000));
    drain_events();
    ASSERT_EQ(dialogs->count("error"), 0u) << dialogs->last("error")->text.toStdString();
    ASSERT_TRUE(fs::is_regular_file(out));
    const std::string srt = read_file(dir / "fala_processado.srt");
    EXPECT_NE(srt.find("fala revisada"), std::string::npos) << srt;
    EXPECT_NE(srt.find("00:00:01,800"), std::string::npos) << srt;
    EXPECT_EQ(srt.find("segunda"), std::string::npos) << srt;
    EXPECT_EQ(read_file(subs).find("revisada"), std::string::npos) << "the loaded file is never written";

    // The picture: a caption at the edited cue's time, none at the deleted one's.
    frame_at(video, 1.0, dir / "in_1.png");
    frame_at(out, 1.0, dir / "out_1.png");
    frame_at(video, 2.8, dir / "in_2.png");
    frame_at(out, 2.8, dir / "out_2.png");
    const double with_caption = frame_difference(dir / "in_1.png", dir / "out_1.png");
    const double without = frame_difference(dir / "in_2.png", dir / "out_2.png");
    EXPECT_GT(with_caption, 0.005) << with_caption;
    EXPECT_LT(without, 0.001) << without;
    if (const char* keep = std::getenv("MOVELIRA_KEEP_FRAMES")) {
        fs::copy_file(dir / "out_1.png", fs::path(keep) / "review_out_1.png", fs::copy_options::overwrite_existing);
        fs::copy_file(dir / "out_2.png", fs::path(keep) / "review_out_2.png", fs::copy_options::overwrite_existing);
    }
}

TEST_F(ReviewTest, SubtitlesInAnotherEncodingAreReadAsChosenAndTheTranscriptionSettingsGreyOut) {
    TempDir dir("app_review_encoding");
    // "Coração, güero!" in the old DOS code page: its ü (0x81) is a byte
    // Windows-1252 does not read.
    const fs::path subs = dir / "dos.srt";
    std::ofstream(subs, std::ios::binary) << "1\n00:00:00,300 --> 00:00:01,500\nCora\x87\xC6o, g\x81\x65ro!\n";
    make_tiny_video(dir / "fala.mp4");
    app->_set_video(from_path(dir / "fala.mp4"));
    app->card_mg->enabled->set(true);
    app->card_mm->enabled->set(true);
    const QWidget* prompt = app->_table_frames.at("whisper_prompt");
    const QWidget* translate = app->_table_frames.at("translate");
    ASSERT_TRUE(app->whisper_model->isEnabled());

    // Cancelled: nothing is loaded.
    dialogs->open_answer = from_path(subs);
    QTest::mouseClick(app->load_subs_btn, Qt::LeftButton);
    ASSERT_EQ(dialogs->count("choose"), 1u);
    EXPECT_NE(dialogs->last("choose")->text.indexOf("linha 3"), -1) << dialogs->last("choose")->text.toStdString();
    EXPECT_TRUE(dialogs->last("choose")->initial.split('\n').contains("cp850"));
    EXPECT_TRUE(app->loaded_subtitles.empty());
    EXPECT_TRUE(app->whisper_model->isEnabled());

    // Chosen: read in that encoding, said so, and the settings that would do
    // nothing are greyed out and left out of the run.
    dialogs->choose_answer = "cp850";
    QTest::mouseClick(app->load_subs_btn, Qt::LeftButton);
    ASSERT_EQ(dialogs->count("error"), 0u);
    EXPECT_NE(app->loaded_subs_label->text().indexOf("lidas como cp850"), -1) << app->loaded_subs_label->text().toStdString();
    EXPECT_FALSE(app->whisper_model->isEnabled());
    EXPECT_FALSE(app->meme_whisper->isEnabled());
    EXPECT_FALSE(prompt->isEnabled());
    EXPECT_FALSE(translate->isEnabled());
    PipelineRequest request = app->build_request(dir / "saida.mp4");
    ASSERT_TRUE(app->_attach_transcript(request));
    ASSERT_TRUE(request.transcript.has_value());
    EXPECT_EQ(request.transcript->front().text, "Coração, güero!");
    EXPECT_EQ(request.transcript_encoding, "cp850");
    ASSERT_TRUE(request.motion_options && request.meme_options);
    EXPECT_FALSE(request.motion_options->whisper_model || request.motion_options->prompt ||
                 request.motion_options->translate);
    EXPECT_FALSE(request.meme_options->whisper_model);
    EXPECT_NO_THROW(check_request(request)) << "the same rule as the command line's";

    // Forgotten: the run transcribes again, with its settings.
    QTest::mouseClick(app->load_subs_btn, Qt::LeftButton);
    EXPECT_TRUE(app->whisper_model->isEnabled());
    EXPECT_TRUE(app->meme_whisper->isEnabled());
    EXPECT_TRUE(prompt->isEnabled());
    EXPECT_TRUE(translate->isEnabled());
    EXPECT_TRUE(app->build_request(dir / "saida.mp4").motion_options->whisper_model.has_value());
}

TEST_F(ReviewTest, CancellingTheReviewStopsTheRun) {
    TempDir dir("app_review_cancel");
    captions_only_with_review(dir, "legendas.vtt", "WEBVTT\n\n00:00.300 --> 00:01.500\numa fala\n");
    dialogs->save_answer = from_path(dir / "saida.mp4");
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return app->review_panel && app->review_panel->isVisible(); }, 60000));
    QTest::mouseClick(app->review_panel->cancel_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }, 60000));
    drain_events();
    EXPECT_EQ(app->status_var->get(), "Processamento cancelado.");
    EXPECT_EQ(app->eta_var->get(), "");
    EXPECT_EQ(dialogs->count("error"), 0u);
    EXPECT_FALSE(fs::exists(dir / "saida.mp4"));
}

// A key pressed where the keyboard is in the panel now.
void press(ReviewPanel* panel, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* at = QApplication::focusWidget();
    if (!at || at->window() != panel) at = panel->focusWidget() ? panel->focusWidget() : panel;
    QTest::keyClick(at, key, mods);
    drain_events();
}

TEST_F(ReviewTest, NoKeyThrowsTheReviewAwayAndBadTimesAreRefusedWhereTyped) {
    TempDir dir("app_review_keys");
    captions_only_with_review(dir, "legendas.srt", "1\n00:00:00,300 --> 00:00:01,500\numa fala\n\n");
    const fs::path out = dir / "saida.mp4";
    dialogs->save_answer = from_path(out);

    // The first review: every way out asks, and "Não" keeps it open.
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return app->review_panel && app->review_panel->isVisible(); }, 60000));
    ReviewPanel* panel = app->review_panel;
    dialogs->question_answer = false;
    QTest::mouseClick(panel->cancel_btn, Qt::LeftButton);
    press(panel, Qt::Key_Escape);
    panel->close();  // the window's close box
    drain_events();
    EXPECT_EQ(dialogs->count("question"), 3u);
    EXPECT_EQ(dialogs->last("question")->title, "Cancelar processamento");
    ASSERT_TRUE(panel->isVisible());
    ASSERT_TRUE(app->_processing->load());
    // "Sim" to the question stops the run.
    dialogs->question_answer = true;
    QTest::mouseClick(panel->cancel_btn, Qt::LeftButton);  // the focus is left on "Cancelar"
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }, 60000));
    drain_events();
    EXPECT_EQ(app->status_var->get(), "Processamento cancelado.");
    EXPECT_FALSE(fs::exists(out));

    // The second review, in the same panel: a start time that does not read is
    // marked at once, and neither Ctrl+Enter nor "Continuar" hands it on.
    dialogs->calls.clear();
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return panel->isVisible(); }, 60000));
    EXPECT_TRUE(panel->continue_btn->isDefault());
    EXPECT_FALSE(panel->cancel_btn->isDefault());
    EXPECT_FALSE(panel->problems_label->isVisibleTo(panel));
    panel->table->item(0, 0)->setText("abc");
    EXPECT_TRUE(panel->problems_label->isVisibleTo(panel));
    EXPECT_TRUE(panel->problems_label->text().contains("Linha 1")) << panel->problems_label->text().toStdString();
    EXPECT_TRUE(panel->problems_label->text().contains("abc"));
    EXPECT_EQ(panel->table->item(0, 0)->background().color(), QColor("#7f1d1d"));
    EXPECT_FALSE(panel->table->item(0, 0)->toolTip().isEmpty());
    press(panel, Qt::Key_Return, Qt::ControlModifier);
    QTest::mouseClick(panel->continue_btn, Qt::LeftButton);
    EXPECT_EQ(dialogs->count("warning"), 2u);
    ASSERT_NE(dialogs->last("warning"), nullptr);
    EXPECT_TRUE(dialogs->last("warning")->text.contains("Linha 1: o início \"abc\""))
        << dialogs->last("warning")->text.toStdString();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->table->item(0, 1)->text(), "0:01.500") << "nothing put back quietly";
    // An end before its start is a fault too; fixed, the marks go.
    panel->table->item(0, 0)->setText("0:01.700");
    EXPECT_TRUE(panel->problems_label->text().contains("vem antes do início")) << panel->problems_label->text().toStdString();
    panel->table->item(0, 0)->setText("0:00.400");
    EXPECT_FALSE(panel->problems_label->isVisibleTo(panel));
    EXPECT_EQ(panel->table->item(0, 0)->background().style(), Qt::NoBrush);
    // Enter continues, wherever the focus was left.
    press(panel, Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }, 120000));
    drain_events();
    EXPECT_EQ(dialogs->count("question"), 0u);
    ASSERT_EQ(dialogs->count("error"), 0u) << dialogs->last("error")->text.toStdString();
    EXPECT_TRUE(fs::is_regular_file(out));
    const std::string srt = read_file(dir / "saida.srt");
    EXPECT_NE(srt.find("00:00:00,400 --> 00:00:01,500"), std::string::npos) << srt;
}

TEST_F(ReviewTest, TheTimeLeftDoesNotCountTheReview) {
    TempDir dir("app_review_eta");
    const fs::path video = dir / "fala.mp4";
    make_tiny_video(video);
    app->_set_video(from_path(video));
    app->card_sil->enabled->set(false);
    app->card_eq->enabled->set(false);
    app->card_mg->enabled->set(true);
    app->review_var->set(true);
    dialogs->save_answer = from_path(dir / "saida.mp4");
    // A run that works 3.3 s in all, half of it done, with the review between.
    std::promise<void> go_on;
    std::shared_future<void> may_end = go_on.get_future().share();
    app->pipeline = [&video, may_end](const PipelineRequest& r) {
        r.progress_cb(0.01);
        std::this_thread::sleep_for(std::chrono::milliseconds(3200));
        r.progress_cb(0.4);
        TranscriptSegment cue;
        cue.start = 0.1;
        cue.end = 0.4;
        cue.text = "oi";
        (void)r.review_transcript(Transcript{cue}, video);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r.progress_cb(0.5);
        may_end.wait();
        return PipelineResults{};
    };
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return app->review_panel && app->review_panel->isVisible(); }, 20000));
    wait_until([] { return false; }, 4000);  // the person reads for four seconds
    QTest::mouseClick(app->review_panel->continue_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return app->eta_var->get().contains("restam"); }, 10000));
    const QString eta = app->eta_var->get();
    go_on.set_value();
    // "⏱ 0m07s  |  restam ~0m03s": the clock counts the review, the time left does not.
    const QRegularExpression form(R"(⏱ (\d+)m(\d+)s  \|  restam ~(\d+)m(\d+)s)");
    const auto m = form.match(eta);
    ASSERT_TRUE(m.hasMatch()) << eta.toStdString();
    EXPECT_GE(m.captured(1).toInt() * 60 + m.captured(2).toInt(), 7) << eta.toStdString();
    EXPECT_LE(m.captured(3).toInt() * 60 + m.captured(4).toInt(), 4) << eta.toStdString();
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }, 20000));
    drain_events();
}

}  // namespace
}  // namespace movelira::test
