/*
 * Gives window tests one shared application, a polling wait and a small video to choose. The first
 * qapp() call builds the application, then adds translations and the dark look. wait_until and
 * drain_events run the event loop by hand, so updates queued for the window are delivered while a
 * test waits.
 */
#include "app_support.hpp"

#include <QElapsedTimer>
#include <QThread>

#include <unistd.h>

#include "app/startup.hpp"
#include "support/fixtures.hpp"

namespace movelira::test {

QApplication& qapp() {
    // Static because QApplication keeps references to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    // Has to come before the constructor, where Qt picks its platform.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: detached workers may still post to it while the process ends.
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        install_translations(*a);
        apply_dark_appearance(*a);
        return a;
    }();
    return *app;
}

bool wait_until(const std::function<bool()>& done, int limit_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Checked only after done() said no, so a condition met late still counts.
        if (timer.elapsed() > limit_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void make_tiny_video(const std::filesystem::path& out) {
    // Made once per test program, then copied.
    static const std::filesystem::path made = [] {
        // The process id keeps test programs running side by side off the same file.
        const auto p = std::filesystem::temp_directory_path() /
                       ("app_tiny_video_" + std::to_string(::getpid()) + ".mp4");
        make_video(p, 0.5, 64, 48);
        return p;
    }();
    std::filesystem::copy_file(made, out, std::filesystem::copy_options::overwrite_existing);
}

void drain_events() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace movelira::test
