// What the program does before its window exists: the log file for a start
// without console streams, the dark appearance, and where the icon lives.
#pragma once
#include <QMargins>
#include <QRect>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>

class QApplication;
class QWidget;

namespace movelira {

// The folder holding the running program.
std::filesystem::path program_folder();

// The name the desktop knows the window by: its desktop entry and its icon.
extern const char* const kDesktopId;

// The folder an install puts the programs in (/usr/bin for the package).
std::filesystem::path installed_program_folder();

// Where a start without console streams keeps its log: app.log beside the
// program while its folder can be written and is not the folder programs are
// installed to, else $XDG_STATE_HOME/movelira/app.log (by default
// ~/.local/state/movelira/app.log). Empty when there is no home to use either.
std::filesystem::path app_log_file(const std::filesystem::path& program_dir = program_folder());

// The files named on the window's command line, `arguments` as Qt leaves them
// (the program first, Qt's own options taken out): file URLs as local paths,
// every name made absolute; after "--" every word is a file. Words that look
// like options go to `unknown`.
struct CommandLineFiles {
    QStringList files;
    QStringList unknown;
};
CommandLineFiles command_line_files(const QStringList& arguments);

// When standard output or standard error is not open, opens `log_file` once
// (truncating it; its folder made when missing) and attaches it to whichever
// of the two is missing. Returns true when the file was opened. Throws
// std::runtime_error when it cannot be.
bool attach_missing_streams(const std::filesystem::path& log_file);

// Qt's own texts (file dialogs, message box buttons, text field menus) in
// Portuguese: the system's Portuguese when it is one, else Brazilian
// Portuguese. Returns the name of the translation loaded ("pt_BR"), or empty
// when none could be found.
QString install_translations(QApplication& app);

// Dark appearance with a blue theme for everything the window does not colour itself.
void apply_dark_appearance(QApplication& app);

// The window icon file "icone.ico": beside the program, in an "assets" folder
// beside it, or in the source tree's assets folder. Empty when none exists.
std::optional<std::filesystem::path> find_icon();

// Where a window goes on a screen whose work area (the screen less its panels)
// is `work_area`, with a window manager's frame of `frame` around it: the
// largest size up to `wanted` whose frame fits the work area, never below
// `minimum`, centred; a window that cannot fit keeps its title bar at the work
// area's top left. Returns the window's own (inner) geometry.
QRect fitted_geometry(const QRect& work_area, const QMargins& frame, const QSize& wanted, const QSize& minimum);

// Sizes and places `window` (not shown yet) inside the work area of its
// screen, frame included: first with a frame as large as common window
// managers draw, then once more with the frame its window manager really
// drew, as soon as that is known after the window is shown.
void place_in_work_area(QWidget& window);

}  // namespace movelira
