// The Movelira desktop application.
#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "media/ffmpeg.hpp"

int main(int argc, char** argv) {
    // A start without console streams writes to app.log beside the program.
    movelira::attach_missing_streams(movelira::program_folder() / "app.log");
    // Locate the media tool once, before the window exists.
    (void)movelira::FFMPEG();
    QApplication app(argc, argv);
    // Qt adopts the user's locale for the C library; numbers written into
    // ffmpeg arguments and filter graphs must keep the decimal point.
    std::setlocale(LC_NUMERIC, "C");
    movelira::install_translations(app);
    movelira::apply_dark_appearance(app);
    movelira::App window;
    window.fit_screen();
    window.show();
    const int status = app.exec();
    // Closing the window ends the process at once: a run or download still
    // working on its own thread ends with it, and no object it may still be
    // using is torn down under it.
    std::fflush(nullptr);
    std::_Exit(status);
}
