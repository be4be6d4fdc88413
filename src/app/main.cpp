// The Movelira desktop application.
#include <QApplication>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "media/ffmpeg.hpp"

int main(int argc, char** argv) {
    // A start without console streams writes to app.log beside the program.
    movelira::attach_missing_streams(movelira::program_folder() / "app.log");
    // Locate the media tool once, before the window exists.
    (void)movelira::FFMPEG();
    QApplication app(argc, argv);
    movelira::apply_dark_appearance(app);
    movelira::App window;
    window.show();
    return app.exec();
}
