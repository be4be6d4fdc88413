// The QGuiApplication that font loading and text painting need, made on first use.
#pragma once
#include <QGuiApplication>

namespace movelira::test {

inline void ensure_gui_app() {
    if (QCoreApplication::instance()) return;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "test_overlays";
    static char* argv[] = {name, nullptr};
    // Never destroyed: at process exit Qt's per-thread font cache is already
    // gone, and the application's destructor would reach for it.
    static QGuiApplication* app = new QGuiApplication(argc, argv);
    (void)app;
}

}  // namespace movelira::test
