/*
 * Prepares the process and its window around startup: where files live, where output goes, which
 * texts and colours Qt uses, and where the window stands. The program's own folder is the starting
 * point for both the icon search and the default choice of log. Choosing a log path touches no
 * file; the folder and file are made only when a standard stream turns out to be missing. Window
 * placement happens in two passes, one with a guessed frame before the window is shown and one
 * with the measured frame afterwards.
 */
#include "app/startup.hpp"

#include <QApplication>
#include <QFileInfo>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QUrl>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QPalette>
#include <QStyleFactory>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "app/palette.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace movelira {
namespace fs = std::filesystem;

// Asks the system for the running binary, so the answer does not depend on how the program was
// started; on Linux the link in /proc leads to the real file even when it was launched through a
// symlink. The current directory is only the fallback when that query fails.
fs::path program_folder() {
#ifdef _WIN32
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    if (n > 0) return fs::path(std::wstring(buf, n)).parent_path();
#else
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
#endif
    return fs::current_path();
}

const char* const kDesktopId = MOVELIRA_DESKTOP_ID;

fs::path installed_program_folder() { return MOVELIRA_INSTALL_BINDIR; }

fs::path app_log_file(const fs::path& program_dir) {
    std::error_code ec;
    // The plain comparison settles the usual case without touching the disk; equivalent also
    // catches another route to the same folder, such as a linked /bin. With the error code a
    // missing install folder counts as not installed and does not throw.
    const bool installed = program_dir == installed_program_folder() ||
                           fs::equivalent(program_dir, installed_program_folder(), ec);
#ifdef _WIN32
    const bool writable = true;
#else
    const bool writable = ::access(program_dir.c_str(), W_OK) == 0;
#endif
    // Being writable is not enough: root can write to the install folder, and the log must not
    // land among the installed programs.
    if (writable && !installed) return program_dir / "app.log";
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative or empty value is ignored, as if the variable were not set, and HOME is tried
    // under the same rule.
    if (state && fs::path(state).is_absolute()) return fs::path(state) / "movelira" / "app.log";
    const char* home = std::getenv("HOME");
    if (home && fs::path(home).is_absolute()) return fs::path(home) / ".local" / "state" / "movelira" / "app.log";
    return {};
}

// For the words "a.mp4", "-x", "--", "-b.mp4" the files are a.mp4 and -b.mp4, made absolute
// against the current directory, and "-x" is unknown. Only the first "--" is a separator; a second
// one is a file name.
CommandLineFiles command_line_files(const QStringList& arguments) {
    CommandLineFiles out;
    bool only_files = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& word = arguments[i];
        if (!only_files && word == "--") {
            only_files = true;
            continue;
        }
        // A lone "-" is not an option here; it goes on as a file name.
        if (!only_files && word.startsWith('-') && word.size() > 1) {
            out.unknown << word;
            continue;
        }
        const QUrl url(word);
        const QString path = url.isLocalFile() && word.startsWith("file:", Qt::CaseInsensitive) ? url.toLocalFile() : word;
        out.files << QFileInfo(path).absoluteFilePath();
    }
    return out;
}

namespace {

bool stream_open(int fd) {
#ifdef _WIN32
    return _get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2;
#else
    // Only EBADF means the descriptor is closed; another error still counts as open, so a stream
    // is not replaced by mistake.
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
#endif
}

}  // namespace

bool attach_missing_streams(const fs::path& log_file) {
    // Both streams are tested before the log is opened, because open hands out the lowest free
    // descriptor: with 1 closed the log may itself become 1, and a later test would find it open.
    const bool out_missing = !stream_open(1);
    const bool err_missing = !stream_open(2);
    if (!out_missing && !err_missing) return false;
    std::error_code ec;
    fs::create_directories(log_file.parent_path(), ec);
#ifdef _WIN32
    const int fd = _wopen(log_file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
#else
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
#endif
    // A failure to make the folder is not reported above; it shows up here, before either stream
    // has been changed.
    if (fd < 0) {
        throw std::runtime_error("Não foi possível abrir " + log_file.string() + ": " + std::strerror(errno));
    }
    // The one open file serves both missing streams; it stays open for the
    // life of the process through them.
    bool fd_in_use = false;
    for (int target : {1, 2}) {
        const bool missing = target == 1 ? out_missing : err_missing;
        if (!missing) continue;
        // With only 1 and 2 closed, open returns 1: that target is already served, and 2 becomes a
        // duplicate of it. With 0 closed as well, open returns 0, which is copied to both targets
        // and then closed.
        if (fd == target) {
            fd_in_use = true;
        } else {
            ::dup2(fd, target);
        }
    }
    // Closing it when it is one of the targets would take the log away from that stream again.
    if (!fd_in_use) ::close(fd);
    // The C and C++ streams write through the descriptors; flush line by line
    // so a log is readable while the program runs.
    if (out_missing) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    return true;
}

// The first name that loads wins: a pt_PT system tries pt_PT, pt_BR, then pt, and an English one
// starts at pt_BR. The default locale changes only along with a loaded translation.
QString install_translations(QApplication& app) {
    // The window speaks Portuguese whatever the system's language is.
    QStringList names;
    const QLocale system = QLocale::system();
    if (system.language() == QLocale::Portuguese) names << system.name();
    names << "pt_BR" << "pt";
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const QString& name : names) {
        // The application owns the translator, since Qt does not take ownership on install and it
        // must live as long as it is in use.
        auto* translator = new QTranslator(&app);
        if (translator->load("qtbase_" + name, folder)) {
            QApplication::installTranslator(translator);
            QLocale::setDefault(QLocale(name));
            return name;
        }
        delete translator;
    }
    return {};
}

void apply_dark_appearance(QApplication& app) {
    // Fusion draws from the palette on every platform, while native styles may ignore parts of it.
    app.setStyle(QStyleFactory::create("Fusion"));
    app.setFont(QFont(UI_FONT_FAMILY, 10));
    QPalette pal;
    const QColor window("#242424"), base("#343638"), text(THEME_TEXT), blue(THEME_BLUE);
    pal.setColor(QPalette::Window, window);
    pal.setColor(QPalette::WindowText, text);
    pal.setColor(QPalette::Base, base);
    pal.setColor(QPalette::AlternateBase, window);
    pal.setColor(QPalette::Text, text);
    pal.setColor(QPalette::Button, QColor("#2b2b2b"));
    pal.setColor(QPalette::ButtonText, text);
    pal.setColor(QPalette::ToolTipBase, base);
    pal.setColor(QPalette::ToolTipText, text);
    pal.setColor(QPalette::Highlight, blue);
    pal.setColor(QPalette::HighlightedText, Qt::white);
    pal.setColor(QPalette::Link, blue);
    pal.setColor(QPalette::PlaceholderText, QColor("#9aa0aa"));
    pal.setColor(QPalette::BrightText, Qt::white);
    // The two-argument setColor fills all colour groups, so these disabled colours have to come
    // after it or they would be overwritten.
    pal.setColor(QPalette::Disabled, QPalette::Text, QColor("#777"));
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, QColor("#777"));
    pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor("#777"));
    app.setPalette(pal);
}

// Example: work area 1920x1040 at the origin, frame 8, 40, 8, 8 and wanted 1200x1100. The frame
// takes 16x48, leaving room for 1904x992, so the size is 1200x992 and the outer size 1216x1040.
// The frame goes to (352, 0) and the inner area to (360, 40).
QRect fitted_geometry(const QRect& work_area, const QMargins& frame, const QSize& wanted, const QSize& minimum) {
    const QSize frame_size(frame.left() + frame.right(), frame.top() + frame.bottom());
    const QSize room = (work_area.size() - frame_size).expandedTo(QSize(0, 0));
    // The minimum is applied last, so it wins over the room when the two conflict.
    const QSize size = wanted.boundedTo(room).expandedTo(minimum);
    const QSize outer = size + frame_size;
    // Centred; what does not fit hangs off the right and bottom, never the title bar.
    const int x = work_area.x() + std::max(0, (work_area.width() - outer.width()) / 2);
    const int y = work_area.y() + std::max(0, (work_area.height() - outer.height()) / 2);
    return {QPoint(x + frame.left(), y + frame.top()), size};
}

namespace {

// A frame at least as large as the usual window managers draw: a title bar
// and thin borders. The real one replaces it once it is known.
const QMargins kFrameGuess(8, 40, 8, 8);

void apply_fit(QWidget& window, const QMargins& frame, const QSize& wanted) {
    const QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect inner = fitted_geometry(screen->availableGeometry(), frame, wanted, window.minimumSize());
    window.resize(inner.size());
    // A window's position is its frame's.
    window.move(inner.topLeft() - QPoint(frame.left(), frame.top()));
}

// Watches the window until its window manager has framed it, then fits it
// again with that frame; gives up after a few seconds (no window manager).
class FrameWatch : public QObject {
public:
    // Being a child of the window, the watcher goes with it. The timed checks cover a frame that
    // becomes known without an event reaching the filter.
    FrameWatch(QWidget& window, QSize wanted) : QObject(&window), window_(&window), wanted_(wanted) {
        window.installEventFilter(this);
        for (int ms : {100, 400, 1500}) QTimer::singleShot(ms, this, [this] { check(); });
        QTimer::singleShot(4000, this, [this] { deleteLater(); });
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        const auto t = event->type();
        if (t == QEvent::Move || t == QEvent::Resize || t == QEvent::Show || t == QEvent::Expose) check();
        return false;
    }

private:
    void check() {
        if (done_ || !window_ || !window_->isVisible()) return;
        // A maximised or full-screen window is left as it is, and the done mark keeps later checks
        // from refitting it.
        if (window_->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) {
            done_ = true;
            return;
        }
        const QRect outer = window_->frameGeometry(), inner = window_->geometry();
        if (outer == inner) return;  // not framed yet
        // Set before fitting, because the resize and move raise events that come back through the
        // filter into this method.
        done_ = true;
        // QRect's right and bottom are one less than the true edge, but the offset cancels out: an
        // outer right of 915 and an inner right of 907 give 8.
        const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                             outer.bottom() - inner.bottom());
        // Fits from the size first wanted, not the current one, so room lost to a guessed frame
        // that was too large is regained.
        apply_fit(*window_, frame, wanted_);
        deleteLater();
    }

    QPointer<QWidget> window_;
    QSize wanted_;
    bool done_ = false;
};

}  // namespace

void place_in_work_area(QWidget& window) {
    // Read before the first fit, which may shrink the window.
    const QSize wanted = window.size();
    apply_fit(window, kFrameGuess, wanted);
    new FrameWatch(window, wanted);
}

std::optional<fs::path> find_icon() {
    std::vector<fs::path> candidates = {program_folder() / "icone.ico", program_folder() / "assets" / "icone.ico"};
#ifdef MOVELIRA_ASSETS_DIR
    candidates.push_back(fs::path(MOVELIRA_ASSETS_DIR) / "icone.ico");
#endif
    // The first hit wins, so an icon beside the program goes before the one in the assets folder.
    // A path that cannot be checked is passed over without throwing.
    for (const auto& c : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) return c;
    }
    return std::nullopt;
}

}  // namespace movelira
