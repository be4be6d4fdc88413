// The lower half of the memes card: the meme folder, its file count, and the
// background download of a list of URLs into it.
#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <exception>
#include <thread>

#include "app/app.hpp"
#include "app/qt_text.hpp"
#include "library/scan.hpp"

namespace movelira {
namespace fs = std::filesystem;

void App::_pick_meme_folder() {
    const QString folder = dialogs->pick_folder("Selecionar pasta de memes");
    if (folder.isEmpty()) return;
    _memes_dir->set(folder);
    _refresh_meme_count();
}

void App::_refresh_meme_count() {
    const QString folder = _memes_dir->get();
    std::error_code ec;
    if (!folder.isEmpty() && fs::is_directory(to_path(folder), ec)) {
        const auto files = scan_folder(utf8(folder));
        meme_count_lbl->setText("  ✔ " + QString::number(files.size()) + " arquivo(s) encontrado(s) na pasta");
    } else {
        meme_count_lbl->setText("  (pasta não encontrada)");
    }
}

namespace {

// The URLs of the box: its lines, trimmed, without the blank ones, in order.
std::vector<std::string> urls_of(const QString& box_text) {
    std::vector<std::string> urls;
    for (const QString& line : box_text.trimmed().split('\n')) {
        const QString url = line.trimmed();
        if (!url.isEmpty()) urls.push_back(utf8(url));
    }
    return urls;
}

}  // namespace

void App::_download_urls() {
    const std::vector<std::string> urls = urls_of(url_box->toPlainText());
    if (urls.empty()) {
        dialogs->warning("Aviso", "Nenhuma URL digitada.");
        return;
    }
    fs::path target = to_path(_memes_dir->get());
    if (target.empty()) {
        std::error_code ec;
        const fs::path base = video_path->get().isEmpty() ? fs::current_path(ec) : to_path(video_path->get()).parent_path();
        target = base / "Memes";
    }
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return;  // a folder that cannot exist: nothing starts, nothing changes
    _memes_dir->set(from_path(target));
    dl_status->setText("Baixando " + QString::number(urls.size()) + " URL(s)…");
    // Show the status before the work starts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    dl_status->repaint();

    const QPointer<App> self(this);
    _downloads->fetch_add(1);
    std::thread([self, urls, target, download = downloader, closing = _closing, active = _downloads] {
        // Closing the window stops the downloader and removes what it left half done.
        RunContext context;
        context.cancel = closing.get();
        const RunScope run(std::move(context));
        int ok = 0, failed = 0;
        for (const auto& url : urls) {
            if (closing->cancelled()) break;
            bool saved = false;
            try {
                saved = download(url, target).path.has_value();
            } catch (const std::exception&) {
                saved = false;  // counted like any other failed URL
            }
            ++(saved ? ok : failed);
        }
        if (closing->cancelled()) {
            active->fetch_sub(1);
            return;
        }
        QString text = "✔ " + QString::number(ok) + " baixado(s)  ";
        if (failed > 0) text += "❌ " + QString::number(failed) + " erro(s)";
        auto update = [self, text] {
            if (App* a = self.data()) {
                a->dl_status->setText(text);
            }
        };
        auto refresh = [self] {
            if (App* a = self.data()) a->_refresh_meme_count();
        };
        QMetaObject::invokeMethod(QCoreApplication::instance(), update, Qt::QueuedConnection);
        QMetaObject::invokeMethod(QCoreApplication::instance(), refresh, Qt::QueuedConnection);
        active->fetch_sub(1);
    }).detach();
}

}  // namespace movelira
