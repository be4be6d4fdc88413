// What a run needs is checked before the output is asked for: a missing
// Whisper model is offered for download there (from a real server on
// 127.0.0.1), or said in Portuguese when it cannot be had. A queue with a
// loaded subtitle file does what the window says; a video picked while a
// queue waits asks whether to add or replace; the open dialogs remember the
// last folder.
#include <QApplication>
#include <QFileDialog>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <mutex>

#include "app/qt_text.hpp"
#include "library/test_server.hpp"
#include "pipeline/pipeline.hpp"
#include "speech/model_store.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

// Fixture for the checks made ahead of a run. Speech motion is left as the one active stage, so
// the run needs the "small" model, and the pipeline is a recorder that stores its request and
// returns at once. A test presses the button, waits on runs() and idle(), then reads the dialog
// log and `seen`.
class RunChecks : public WindowTest {
protected:
    void SetUp() override {
        // The base goes first: everything below works on `app`.
        WindowTest::SetUp();
        // A models folder of its own, empty: "small" is not on disk.
        empty_models.emplace("MOVELIRA_MODELS_DIR", (dir / "modelos").string());
        make_tiny_video(dir / "aula.mp4");
        app->_set_video(from_path(dir / "aula.mp4"));
        // With silence and EQ off, nothing but the model can hold up the run.
        app->card_sil->enabled->set(false);
        app->card_eq->enabled->set(false);
        app->card_mg->enabled->set(true);
        // Looked up by data, not by label, because the label changes once the model is on disk.
        app->whisper_model->setCurrentIndex(app->whisper_model->findData("small"));
        // Called off the test's thread while runs() is polled from it, hence the lock on both
        // sides.
        app->pipeline = [this](const PipelineRequest& r) {
            std::lock_guard lock(mutex);
            seen.push_back(r);
            return PipelineResults{};
        };
    }
    // Where in the dialogs asked so far the first of `kind` came; -1: never.
    int first(const std::string& kind) const {
        // Positions follow the order of asking: a question and then a save dialog give 0 and 1, so
        // a smaller number means asked earlier.
        for (size_t i = 0; i < dialogs->calls.size(); ++i)
            if (dialogs->calls[i].kind == kind) return int(i);
        return -1;
    }
    // Both parts are needed: the flag alone does not say that the window has given the button
    // back.
    bool idle() const { return !app->_processing->load() && app->exec_btn->isEnabled(); }
    size_t runs() {
        std::lock_guard lock(mutex);
        return seen.size();
    }

    TempDir dir{"app_run_checks"};
    // Optional, since an EnvVar gets its value when it is made and these values are known only in
    // SetUp or in the test itself.
    std::optional<EnvVar> empty_models, model_url;
    std::mutex mutex;
    std::vector<PipelineRequest> seen;
};

TEST_F(RunChecks, AMissingModelIsOfferedAndDownloadedBeforeTheSaveDialog) {
    LoopbackServer& server = loopback_server();
    // Stored under the file name the program asks for. Without overwrite_existing, copy_file would
    // throw if a copy were already in the server's folder.
    fs::copy_file(data_dir() / "whisper-reference" / "ggml-random-small.bin", server.media_dir() / "ggml-small.bin",
                  fs::copy_options::overwrite_existing);
    model_url.emplace("MOVELIRA_MODEL_URL", server.url("/media/modelos"));
    // The starting state, so that "baixado" after the download shows a real change.
    EXPECT_FALSE(app->whisper_model->currentText().contains("baixado"));
    dialogs->save_answer = from_path(dir / "aula_processado.mp4");

    // Asked first, saying the size; no save dialog yet.
    dialogs->question_answer = false;
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    drain_events();
    // Must stop the test when it fails, because the call it counts is dereferenced next.
    ASSERT_EQ(dialogs->count("question"), 1u);
    const DialogCall* asked = dialogs->last("question");
    EXPECT_EQ(asked->title, "Baixar modelo de fala");
    EXPECT_TRUE(asked->text.contains("\"small\" (466 MB)")) << utf8(asked->text);
    EXPECT_TRUE(asked->text.contains("espaço livre")) << utf8(asked->text);
    EXPECT_EQ(dialogs->count("save"), 0u) << "refused: nothing else is asked";
    EXPECT_TRUE(app->status_var->get().contains("falta o modelo de fala")) << utf8(app->status_var->get());
    EXPECT_TRUE(idle());

    // Said yes: the run's bar and "Cancelar" follow the download, then the save dialog, then the run.
    dialogs->calls.clear();
    dialogs->question_answer = true;
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    // No wait stands between the click and these checks, so they see what the click itself set up:
    // the window busy and none of the 466 MB counted yet.
    EXPECT_TRUE(app->_processing->load());
    EXPECT_FALSE(app->exec_btn->isEnabled());
    EXPECT_TRUE(app->cancel_btn->isVisible());
    EXPECT_EQ(app->eta_var->get(), "0 de 466 MB");
    EXPECT_TRUE(app->status_var->get().startsWith("Baixando o modelo de fala \"small\"")) << utf8(app->status_var->get());
    // runs() alone would be true while the window is still finishing, and idle() alone would also
    // accept a download that ended without a run.
    ASSERT_TRUE(wait_until([&] { return runs() == 1 && idle(); }, 60000));
    drain_events();
    EXPECT_LT(first("question"), first("save")) << "the question comes before the save dialog";
    EXPECT_EQ(dialogs->count("error"), 0u);
    EXPECT_TRUE(model_on_disk("small"));
    // Read without the lock: the window is idle, so no run is adding to `seen`.
    EXPECT_EQ(seen.front().motion_options->whisper_model, "small") << "the run receives the model's name";
    EXPECT_TRUE(app->whisper_model->currentText().contains("baixado")) << utf8(app->whisper_model->currentText());

    // Next time nothing is asked.
    dialogs->calls.clear();
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    // Two, not one, because `seen` still holds the first run's request.
    ASSERT_TRUE(wait_until([&] { return runs() == 2 && idle(); }, 20000));
    EXPECT_EQ(dialogs->count("question"), 0u);
    EXPECT_EQ(dialogs->count("save"), 1u);
}

TEST_F(RunChecks, NoNetworkOrABrokenFileIsSaidBeforeAnyWork) {
    // The fixture's model address: a port nobody listens on.
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    // The failure arrives only when the connection attempt has ended, so both the dialog and the
    // return to idle are waited for.
    ASSERT_TRUE(wait_until([&] { return dialogs->count("error") == 1 && idle(); }, 60000));
    const DialogCall* error = dialogs->last("error");
    EXPECT_EQ(error->title, "Não foi possível baixar o modelo");
    EXPECT_TRUE(error->text.contains("sem conexão com a internet")) << utf8(error->text);
    EXPECT_TRUE(error->text.contains("ggml-small.bin")) << utf8(error->text);
    EXPECT_EQ(dialogs->count("save"), 0u);
    EXPECT_EQ(runs(), 0u);
    // SetUp only names this folder and never creates it, so if it existed here the download would
    // have made it.
    EXPECT_FALSE(fs::exists(dir / "modelos")) << "no folder left behind by the failed download";

    // Something at the model's name that is no model: said at once, never downloaded over.
    dialogs->calls.clear();
    fs::create_directories(dir / "modelos");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // click.
    std::ofstream(dir / "modelos" / "ggml-small.bin") << "não é um modelo";
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    drain_events();
    // A file that exists but cannot be used is not treated as missing: no download is offered, and
    // the bytes are compared below to show that they were left alone.
    EXPECT_EQ(dialogs->count("question"), 0u);
    ASSERT_EQ(dialogs->count("error"), 1u);
    EXPECT_EQ(dialogs->last("error")->title, "Modelo de fala com defeito");
    EXPECT_EQ(dialogs->count("save"), 0u);
    EXPECT_EQ(read_file(dir / "modelos" / "ggml-small.bin"), "não é um modelo");
}

TEST_F(RunChecks, TheDownloadCanBeCancelled) {
    // Headers and a few bytes, then silence.
    model_url.emplace("MOVELIRA_MODEL_URL", loopback_server().url("/stall/headers"));
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return app->cancel_btn->isVisible(); }, 20000));
    // Gives the transfer time to get its first bytes, so that the cancel meets a download under
    // way and not one still connecting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    QTest::mouseClick(app->cancel_btn, Qt::LeftButton);
    // The server has gone silent by now, so the cancel has to take effect without waiting for more
    // data.
    ASSERT_TRUE(wait_until([&] { return idle(); }, 20000));
    drain_events();
    EXPECT_EQ(app->status_var->get(), "Download do modelo cancelado; nada foi processado.");
    // A cancel is the user's choice and is reported in the status line, not as an error.
    EXPECT_EQ(dialogs->count("error"), 0u);
    EXPECT_EQ(dialogs->count("save"), 0u);
    EXPECT_FALSE(fs::exists(dir / "modelos")) << "no partial file, no folder";
}

TEST_F(RunChecks, AQueueWithLoadedCaptionsDoesWhatTheWindowSays) {
    // The window still holds aula.mp4 from SetUp; these three become the queue later. Only
    // talk.mp4 shares its stem with talk.srt.
    for (const char* name : {"intro.mp4", "talk.mp4", "fim.mp4"}) make_tiny_video(dir / name);
    const fs::path srt = dir / "talk.srt";
    std::ofstream(srt) << "1\n00:00:00,100 --> 00:00:00,400\nolá\n";
    // "small" on disk: this test is about the captions.
    fs::create_directories(dir / "modelos");
    // A link is enough to put a usable model under the expected name, since the recorder never
    // transcribes.
    fs::create_symlink(data_dir() / "whisper-reference" / "ggml-random-small.bin", dir / "modelos" / "ggml-small.bin");
    dialogs->open_answer = from_path(srt);
    QTest::mouseClick(app->load_subs_btn, Qt::LeftButton);
    EXPECT_FALSE(app->whisper_model->isEnabled()) << "one video, one file: nothing is transcribed";
    // The captions are loaded first and the queue is set after, so the same loaded file goes from
    // covering the one video to covering one of three, and the model menu comes back on.
    app->_set_queue({from_path(dir / "intro.mp4"), from_path(dir / "talk.mp4"), from_path(dir / "fim.mp4")});
    EXPECT_TRUE(app->loaded_subs_label->text().contains("vale para um vídeo só")) << utf8(app->loaded_subs_label->text());
    EXPECT_TRUE(app->whisper_model->isEnabled()) << "the others are transcribed with it";
    // The folder answer is ready in advance, so it is the unanswered choice, not a missing folder,
    // that stops this first press.
    dialogs->folder_answer = from_path(dir.path());

    // Asked before the folder; cancelled: nothing runs.
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    drain_events();
    ASSERT_EQ(dialogs->count("choose"), 1u);
    // The options are logged as one text with a line for each; split, they can be given back as
    // answers below. With three videos and one match, the first option speaks of the other 2.
    const QStringList offered = dialogs->last("choose")->initial.split('\n');
    ASSERT_EQ(offered, QStringList({"Usar talk.srt só em talk.mp4 e transcrever os outros 2 vídeos",
                                    "Transcrever todos os 3 vídeos (sem usar talk.srt)"}));
    EXPECT_EQ(dialogs->count("folder"), 0u);

    struct Case {
        int answer;
        // An empty name equals no video's file name, so in that case every request takes the
        // transcribing branch.
        const char* with_file;  // the one video the file goes with; none: all transcribed
    };
    for (const Case& c : {Case{0, "talk.mp4"}, Case{1, ""}}) {
        SCOPED_TRACE(c.answer);
        {
            // Cleared for each case, so that runs() == 3 counts this queue alone.
            std::lock_guard lock(mutex);
            seen.clear();
        }
        dialogs->choose_answer = offered[c.answer];
        QTest::mouseClick(app->exec_btn, Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return runs() == 3 && idle(); }, 20000));
        drain_events();
        EXPECT_TRUE(app->status_var->get().startsWith("Fila concluída: 3 de 3 vídeos prontos")) << utf8(app->status_var->get());
        for (const PipelineRequest& r : seen) {
            SCOPED_TRACE(r.video_path.filename().string());
            EXPECT_NO_THROW(check_request(r)) << "the command line's own rule";
            // A request carries either the loaded captions or a model name, not both: talk.mp4
            // gets the text and no model, the others the reverse.
            if (r.video_path.filename() == c.with_file) {
                ASSERT_TRUE(r.transcript.has_value());
                EXPECT_EQ(r.transcript->front().text, "olá");
                EXPECT_FALSE(r.motion_options->whisper_model.has_value());
            } else {
                EXPECT_FALSE(r.transcript.has_value());
                EXPECT_EQ(r.motion_options->whisper_model, "small");
            }
        }
    }
}

TEST_F(RunChecks, OneVideoPickedWhileAQueueWaitsAsksToAddOrReplace) {
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) make_tiny_video(dir / name);
    // Silence removal needs no speech model, so no question about one can come between.
    app->card_mg->enabled->set(false);
    app->card_sil->enabled->set(true);
    app->_set_queue({from_path(dir / "a.mp4"), from_path(dir / "b.mp4")});
    dialogs->folder_answer = from_path(dir.path());
    // The queue is run to its end first, because the test also needs lines that already show a
    // result.
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return runs() == 2 && idle(); }, 20000));
    drain_events();
    ASSERT_TRUE(app->queue_list->item(0)->text().startsWith("✔  a.mp4"));

    dialogs->open_answer = from_path(dir / "c.mp4");
    // The cases build on each other: the empty answer cancels and leaves a and b, adding makes a,
    // b, c, and replacing then empties that queue of three.
    struct Case {
        QString answer;
        QStringList queue;
    };
    const QStringList both{from_path(dir / "a.mp4"), from_path(dir / "b.mp4")};
    for (const Case& c : {Case{"", both}, Case{"Adicionar à fila", both + QStringList{from_path(dir / "c.mp4")}},
                          Case{"Substituir a fila por este vídeo", {}}}) {
        SCOPED_TRACE(utf8(c.answer));
        dialogs->calls.clear();
        dialogs->choose_answer = c.answer;
        QTest::mouseClick(app->drop_label, Qt::LeftButton);  // the open dialog
        drain_events();
        ASSERT_EQ(dialogs->count("choose"), 1u);
        EXPECT_TRUE(dialogs->last("choose")->text.contains("c.mp4")) << utf8(dialogs->last("choose")->text);
        EXPECT_EQ(app->_queue, c.queue);
        // After the replacement there is no first line, and item(0) would be null.
        if (!c.queue.isEmpty()) {
            EXPECT_TRUE(app->queue_list->item(0)->text().startsWith("✔  a.mp4")) << "finished lines keep their result";
        }
    }
    EXPECT_EQ(app->video_path->get(), from_path(dir / "c.mp4"));
    EXPECT_FALSE(app->queue_panel->isVisible());
}

TEST_F(RunChecks, TheOpenDialogRemembersTheLastFolder) {
    fs::create_directories(dir / "pasta com acentuação");
    make_tiny_video(dir / "pasta com acentuação" / "vídeo.mp4");
    // The real dialogs replace the recording ones, so a click now opens a modal file dialog that
    // blocks until something answers it.
    app->dialogs = std::make_shared<QtDialogs>(app.get());
    // Answers the file dialog once it is up (however long that takes on a busy
    // machine): notes its folder, picks `file` or cancels.
    QTimer watch;
    watch.setInterval(50);
    auto answer = [&](const fs::path& file, QString& folder) {
        // Drops the slot of the previous call, which would otherwise fire too and pick its own
        // file.
        QObject::disconnect(&watch, nullptr, nullptr, nullptr);
        // `file` is copied because the slot runs after this call has returned; `folder` is a
        // reference and must outlive the dialog.
        QObject::connect(&watch, &QTimer::timeout, [&watch, &folder, file] {
            auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // Returns without stopping the timer, so the next tick, 50 ms later, tries again.
            if (!d || !d->isVisible()) return;
            watch.stop();
            folder = d->directory().absolutePath();
            if (file.empty()) {
                d->reject();
                return;
            }
            d->selectFile(from_path(file));
            // accept() is protected in QFileDialog but public in QDialog. It is virtual, so the
            // file dialog's own version still runs.
            static_cast<QDialog*>(d)->accept();
        });
        watch.start();
    };
    QString first, second;
    // Armed before the click, since the click does not return until the dialog has closed.
    answer(dir / "pasta com acentuação" / "vídeo.mp4", first);
    QTest::mouseClick(app->drop_label, Qt::LeftButton);
    drain_events();
    ASSERT_EQ(app->video_path->get(), from_path(dir / "pasta com acentuação" / "vídeo.mp4"));
    answer({}, second);
    QTest::mouseClick(app->drop_label, Qt::LeftButton);
    drain_events();
    EXPECT_EQ(second, from_path(dir / "pasta com acentuação"));
    EXPECT_EQ(app->video_path->get(), from_path(dir / "pasta com acentuação" / "vídeo.mp4")) << "cancelled: kept";
}

}  // namespace
}  // namespace movelira::test
