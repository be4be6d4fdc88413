// Stopping a run from the window: the "Cancelar" button and closing the window.
// The run is the real pipeline whose silence stage holds a temporary file and
// waits on a real child process, so a stop has something to kill and to clean.
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <fstream>

#include "app/qt_text.hpp"
#include "media/files.hpp"
#include "media/process.hpp"
#include "pipeline/pipeline.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool alive(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class CancelTest : public WindowTest {
protected:
    std::string original;
    void SetUp() override {
        WindowTest::SetUp();
        video = dir / "aula.mp4";
        make_tiny_video(video);
        original = read_file(video);
        app->_set_video(from_path(video));
        dialogs->calls.clear();
        dialogs->save_answer = from_path(output);
        app->pipeline = [this](const PipelineRequest& r) {
            PipelineStages stages = PipelineStages::real();
            stages.extract = [](const fs::path&, const fs::path& wav, const ProgressCallback&) {
                std::ofstream(wav) << "pcm";
            };
            stages.silence = [this](const fs::path&, const fs::path&, const fs::path&, const SilenceSettings&,
                                    const ProgressCallback& cb) -> SilenceResult {
                const TempFile held("_sil.wav");
                std::ofstream(held.path()) << "pcm";
                held_file = held.path();
                report(cb, 0.05);
                ProcessOptions options;
                options.on_stdout_line = [this](const std::string& line) { child = std::stoi(line); };
                run_process({"sh", "-c", "echo $$; exec sleep 30"}, options);
                return {};
            };
            return run_pipeline(r, stages);
        };
    }

    // Presses the run button and waits until the stage's child is running.
    void start_run() {
        EXPECT_TRUE(app->cancel_btn->isHidden()) << "no cancel button while idle";
        QTest::mouseClick(app->exec_btn, Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return child.load() > 0; }, 20000));
        drain_events();
    }

    void expect_everything_stopped_and_clean() {
        EXPECT_FALSE(app->_processing->load());
        EXPECT_FALSE(alive(child.load())) << "the stage's child process is stopped";
        EXPECT_FALSE(fs::exists(held_file)) << "the stage's temporary file is removed";
        EXPECT_FALSE(fs::exists(output));
        EXPECT_FALSE(fs::exists(dir / "_pipeline_tmp"));
        EXPECT_EQ(read_file(video), original) << "the input is untouched";
        EXPECT_TRUE(movelira_temp_files().empty());
    }

    TempDir dir{"app_cancel"};
    fs::path video;
    fs::path output = dir / "aula_processado.mp4";
    std::atomic<int> child{0};
    fs::path held_file;
};

TEST_F(CancelTest, TheCancelButtonStopsTheRunWithinTwoSeconds) {
    start_run();
    ASSERT_TRUE(app->cancel_btn->isVisible());
    EXPECT_TRUE(app->cancel_btn->isEnabled());
    EXPECT_EQ(app->cancel_btn->text(), "✖  Cancelar");

    const auto pressed = Clock::now();
    QTest::mouseClick(app->cancel_btn, Qt::LeftButton);
    EXPECT_FALSE(app->cancel_btn->isEnabled()) << "one press is enough";
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }, 10000));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - pressed).count(), 2.0);
    drain_events();

    EXPECT_EQ(app->status_var->get(), "Processamento cancelado.");
    EXPECT_EQ(dialogs->count("error"), 0u) << "a stop that was asked for is no error";
    EXPECT_EQ(dialogs->count("information"), 0u);
    EXPECT_EQ(app->exec_btn->text(), "▶  EXECUTAR");
    EXPECT_TRUE(app->cancel_btn->isHidden());
    EXPECT_EQ(app->result_label->text(), "");
    expect_everything_stopped_and_clean();
}

TEST_F(CancelTest, ClosingTheWindowAsksThenStopsTheRunBeforeItGoes) {
    start_run();
    // "No": the window stays and the run goes on.
    dialogs->question_answer = false;
    EXPECT_FALSE(app->close());
    EXPECT_EQ(dialogs->count("question"), 1u);
    EXPECT_TRUE(app->_processing->load());

    dialogs->question_answer = true;
    const auto closing = Clock::now();
    EXPECT_TRUE(app->close());  // waits until the run has stopped and cleaned up
    EXPECT_EQ(dialogs->count("question"), 2u);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - closing).count(), 2.0);
    expect_everything_stopped_and_clean();
}

// The window's own run (the real pipeline with its first look at the input):
// a probe that hangs there is stopped by "Cancelar" too.
class CancelHungProbeTest : public WindowTest {
protected:
    void SetUp() override {
        std::ofstream w(probe);
        // The ffprobe on PATH until the flag file is there; then one that hangs.
        w << "#!/bin/sh\nif [ -e '" << flag.string() << "' ]; then echo $$ > '" << pid_file.string()
          << "'; exec sleep 300; fi\nexec ffprobe \"$@\"\n";
        w.close();
        fs::permissions(probe, fs::perms::owner_all);
        WindowTest::SetUp();
    }
    TempDir dir{"app_hung_probe"};
    fs::path probe = dir / "ffprobe", pid_file = dir / "probe.pid", flag = dir / "hang";
    EnvVar hanging{"MOVELIRA_FFPROBE", probe.string()};
};

TEST_F(CancelHungProbeTest, TheCancelButtonStopsAHungProbeOfTheInput) {
    const fs::path video = dir / "aula.mp4", output = dir / "aula_processado.mp4";
    make_tiny_video(video);
    app->_set_video(from_path(video));
    // The preview has read the file (its probe included) once it shows its prediction.
    ASSERT_TRUE(wait_until([&] { drain_events(); return app->prediction_label->text() != "calculando…"; }, 60000));
    // From here the probe hangs, and the file has changed since it was last read.
    std::ofstream(flag).close();
    fs::last_write_time(video, fs::last_write_time(video) + std::chrono::seconds(5));
    dialogs->save_answer = from_path(output);
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !read_file(pid_file).empty(); }, 20000))
        << "the probe never ran: " << utf8(app->status_var->get()) << " / " << app->exec_btn->isEnabled();
    const int hung = std::stoi(read_file(pid_file));
    drain_events();
    const auto pressed = Clock::now();
    QTest::mouseClick(app->cancel_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load(); }, 10000));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - pressed).count(), 2.0);
    drain_events();
    EXPECT_EQ(app->status_var->get(), "Processamento cancelado.");
    EXPECT_EQ(dialogs->count("error"), 0u);
    EXPECT_FALSE(alive(hung)) << "the probe runs on";
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace movelira::test
