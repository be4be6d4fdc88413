// Reviewing the captions before they are burned, through the real window and
// a real run: the edited table is what the video shows and what the subtitle
// file beside it says.
#include <QImage>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <cmath>
#include <fstream>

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

class ReviewTest : public WindowTest {};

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
    const fs::path video = dir / "fala.mp4";
    make_video(video, 2.0, 160, 120);
    const fs::path subs = dir / "legendas.vtt";
    std::ofstream(subs) << "WEBVTT\n\n00:00.300 --> 00:01.500\numa fala\n";
    app->_set_video(from_path(video));
    app->card_sil->enabled->set(false);
    app->card_eq->enabled->set(false);
    app->card_mg->enabled->set(true);
    dialogs->open_answer = from_path(subs);
    QTest::mouseClick(app->load_subs_btn, Qt::LeftButton);
    app->review_var->set(true);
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

}  // namespace
}  // namespace movelira::test
