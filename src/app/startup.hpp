// What the program does before its window exists: the log file for a start
// without console streams, the dark appearance, and where the icon lives.
#pragma once
#include <QString>
#include <filesystem>
#include <optional>

class QApplication;

namespace movelira {

// The folder holding the running program.
std::filesystem::path program_folder();

// When standard output or standard error is not open, opens `log_file` once
// (truncating it) and attaches it to whichever of the two is missing. Returns
// true when the file was opened. Throws std::runtime_error when it cannot be.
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

}  // namespace movelira
