// The Movelira desktop application.
#include <QApplication>
#include <QTimer>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "media/ffmpeg.hpp"

int main(int argc, char** argv) {
    // A start without console streams writes to app.log beside the program,
    // or in the user's state folder once the program is installed.
    if (const auto log = movelira::app_log_file(); !log.empty()) movelira::attach_missing_streams(log);
    // The answers that need no window.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("movelira %s\n", MOVELIRA_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("Uso: movelira [ARQUIVO ...]\n"
                        "Abre a janela do Movelira. Com um vídeo, ele já vem escolhido; com vários, eles entram na "
                        "fila.\n\n"
                        "  --version   Mostra a versão e sai\n"
                        "  -h, --help  Mostra esta ajuda e sai\n"
                        "  --          O que vem depois é nome de arquivo\n\n"
                        "A linha de comando movelira-cli faz o mesmo trabalho (veja movelira-cli --help).\n");
            return 0;
        }
    }
    // Locate the media tool once, before the window exists.
    (void)movelira::FFMPEG();
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(movelira::kDesktopId);
    const auto named = movelira::command_line_files(QApplication::arguments());
    if (!named.unknown.isEmpty()) {
        std::fprintf(stderr, "Opção desconhecida: %s\nVeja movelira --help.\n", named.unknown.front().toLocal8Bit().constData());
        return 2;
    }
    // Qt adopts the user's locale for the C library; numbers written into
    // ffmpeg arguments and filter graphs must keep the decimal point.
    std::setlocale(LC_NUMERIC, "C");
    movelira::install_translations(app);
    movelira::apply_dark_appearance(app);
    movelira::App window;
    window.fit_screen();
    window.show();
    // Files named on the command line (the desktop's "Abrir com"): taken once
    // the window is up, so what it says about them has a window to show on.
    QTimer::singleShot(0, &window, [&window, files = named.files] { window.open_files(files); });
    const int status = app.exec();
    // Closing the window ends the process at once: a run or download still
    // working on its own thread ends with it, and no object it may still be
    // using is torn down under it.
    std::fflush(nullptr);
    std::_Exit(status);
}
