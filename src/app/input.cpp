// The input video: the drop zone, the open dialog, and accepting a chosen
// file once it has been looked at.
#include <QDropEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QPushButton>
#include <QMimeData>
#include <QProgressBar>
#include <QTimer>
#include <QUrl>

#include "app/app.hpp"
#include "app/formatters.hpp"
#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "app/ui_kit.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/request_fields.hpp"

namespace movelira {
namespace fs = std::filesystem;

// The label lies inside the frame and a drag goes to the widget under the pointer, so both must
// accept drops and both send their events to eventFilter.
void App::_setup_dnd() {
    for (QWidget* w : {static_cast<QWidget*>(drop_outer), static_cast<QWidget*>(drop_label)}) {
        w->setAcceptDrops(true);
        w->installEventFilter(this);
    }
}

namespace {

// The local files a drop carries, in order.
QStringList dropped_files(const QMimeData* mime) {
    QStringList files;
    // Web addresses are skipped here, while dropped_text keeps them, so the two can differ for the
    // same drop.
    if (mime && mime->hasUrls())
        for (const QUrl& url : mime->urls())
            if (url.isLocalFile()) files << url.toLocalFile();
    return files;
}

// The text a drop carries: its files' paths joined by spaces (several files do
// not name one existing file), or its plain text.
QString dropped_text(const QMimeData* mime) {
    if (!mime) return {};
    if (mime->hasUrls()) {
        QStringList parts;
        for (const QUrl& url : mime->urls()) parts << (url.isLocalFile() ? url.toLocalFile() : url.toString());
        return parts.join(' ');
    }
    return mime->text();
}

// The drop zone's frame, lit while a drag it would take is over it.
void light_drop_zone(QWidget* frame, bool lit) {
    // The border is 2px wide in both states, so lighting the zone does not shift what is inside
    // it. The #drop selector keeps the style off the child widgets.
    frame->setStyleSheet(QString("#drop { background: %1; border: 2px %2 %3; border-radius: 6px; }")
                             .arg(BG_CARD, lit ? "dashed" : "solid", lit ? ACCENT : "#334"));
}

}  // namespace

// Returning true ends the event here; whatever breaks out of the switch goes on to the base class
// and then to the widget itself.
bool App::eventFilter(QObject* watched, QEvent* event) {
    if (watched == drop_label && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            _pick_file();
            return true;
        }
    }
    if (watched == drop_outer || watched == drop_label) {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                auto* e = static_cast<QDropEvent*>(event);
                if (e->mimeData() && (e->mimeData()->hasUrls() || e->mimeData()->hasText())) {
                    // Qt sends the later moves and the drop only to a widget that accepted the
                    // drag, so the acceptance has to happen on entering.
                    e->acceptProposedAction();
                    light_drop_zone(drop_outer, true);
                    return true;
                }
                break;
            }
            case QEvent::DragLeave:
                light_drop_zone(drop_outer, false);
                break;
            case QEvent::Drop: {
                auto* e = static_cast<QDropEvent*>(event);
                e->acceptProposedAction();
                light_drop_zone(drop_outer, false);
                // Handled once the drag has ended, so a dialog never opens inside it.
                const QString text = dropped_text(e->mimeData());
                // Text and files are copied out now because the mime data belongs to the drag and
                // may be gone when the timer fires. With `this` as the timer's context, the call
                // is dropped if the window is destroyed first.
                const QStringList files = dropped_files(e->mimeData());
                QTimer::singleShot(0, this, [this, text, files] {
                    // Two or more local files start a queue or extend the waiting one. A single
                    // file, or plain text, goes through _take_drop.
                    if (files.size() > 1) _queue.isEmpty() ? _set_queue(files) : _add_to_queue(files);
                    else _take_drop(text);
                });
                return true;
            }
            default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void App::_take_drop(const QString& text) {
    // A drop onto a queue adds to it.
    if (!_queue.isEmpty()) {
        const QString one = clean_dropped_text(text);
        std::error_code ec;
        // The error_code overload reports a bad path as false instead of throwing. A text that
        // names no file falls through to _set_video, which shows the error and returns before it
        // clears anything, so the queue survives.
        if (fs::is_regular_file(to_path(one), ec)) {
            _add_to_queue({one});
            return;
        }
    }
    _set_video(clean_dropped_text(text));
}

QString video_file_filter() {
    QStringList patterns;
    // The star is put straight before each extension, so the extensions must bring their own dot.
    for (const auto& ext : input_extensions()) patterns << "*" + qs(ext);
    return "Vídeos (" + patterns.join(' ') + ");;Todos (*.*)";
}

void App::_pick_file() {
    const QStringList paths = dialogs->open_files("Selecionar vídeo", video_file_filter());
    if (paths.isEmpty()) return;
    if (paths.size() > 1) {
        _queue.isEmpty() ? _set_queue(paths) : _add_to_queue(paths);
        return;
    }
    if (!_queue.isEmpty()) {
        // One video picked while a queue waits: the person says which is meant.
        const QString add = "Adicionar à fila", replace = "Substituir a fila por este vídeo";
        const qsizetype n = _queue.size();
        const QString answer = dialogs->choose(
            "Fila de vídeos",
            "A fila já tem " + QString::number(n) + (n == 1 ? " vídeo" : " vídeos") + ". O que fazer com " +
                from_path(to_path(paths.front()).filename()) + "?",
            {add, replace});
        // A cancelled choice returns an empty text, which matches neither answer and leaves the
        // queue as it was.
        if (answer == add) _add_to_queue(paths);
        else if (answer == replace) _set_video(paths.front());
        return;
    }
    _set_video(paths.front());
}

// An empty list does nothing. Several paths go to _set_queue even when a queue is waiting, unlike
// in _pick_file, which adds to it.
void App::open_files(const QStringList& paths) {
    if (paths.size() == 1) _set_video(paths.front());
    else if (paths.size() > 1) _set_queue(paths);
}

// A default MediaVerdict means usable; _set_video relies on the same default when no media_check
// is set.
MediaVerdict check_chosen_media(const fs::path& file) {
    // Every stage works on the speech: a file must have a picture and a sound.
    PipelineRequest probe;
    probe.video_path = file;
    try {
        check_input_media(probe);
        return {};
    } catch (const std::exception& e) {
        const QString raw = qs(e.what());
        // The reason is picked by searching the exception's message, so these phrases must stay in
        // step with the messages check_input_media throws. An unmatched message gets the general
        // reason at the end, and the raw text goes along as details in each case.
        if (raw.contains("não tem imagem"))
            return {false, "Este arquivo não é um vídeo: ele não tem imagem.", raw};
        if (raw.contains("não tem som"))
            return {false, "Este vídeo não tem som: as etapas trabalham sobre a fala do vídeo.", raw};
        if (raw.contains("Não foi possível executar"))
            return {false, "O FFmpeg não pôde ser executado para examinar o arquivo.", raw};
        return {false, "Este arquivo não é um vídeo que o programa consiga ler (ou está danificado).", raw};
    }
}

void App::_set_video(const QString& path) {
    // Normalising works on the text alone, without touching the disk: "a/./b/../c.mp4" becomes
    // "a/c.mp4". An empty path turns into ".", a folder, so the file test below refuses it with a
    // message that has something to name.
    fs::path normal = to_path(path).lexically_normal();
#ifdef _WIN32
    normal.make_preferred();
#endif
    if (normal.empty()) normal = ".";
    const QString text = from_path(normal);
    std::error_code ec;
    // This return comes before any state changes, so a wrong path leaves the current video, queue
    // and result in place.
    if (!fs::is_regular_file(normal, ec)) {
        dialogs->error("Erro", "Arquivo não encontrado:\n" + text);
        return;
    }
    // From here the earlier choice is given up, even if the new file is then refused. The queue is
    // emptied along with its widgets, and the last run's result, buttons and progress go too.
    _queue.clear();
    _refused.clear();
    if (queue_panel) queue_panel->hide();
    if (queue_list) queue_list->clear();
    result_label->clear();
    _show_result_buttons({});
    progress->setValue(0);
    eta_var->set({});

    // Looked at when chosen: a file the run would refuse is refused now.
    const MediaVerdict verdict = media_check ? media_check(normal) : MediaVerdict{};
    if (!verdict.usable) {
        // A refused file leaves no video chosen. Any preview under way belongs to the earlier
        // video, so it is cancelled and the generation moves on before the row is hidden.
        video_path->set({});
        _refused_choice = true;
        if (_preview_cancel) _preview_cancel->cancel();
        ++_preview_generation;
        preview_row->setVisible(false);
        file_label->setText("⚠  " + from_path(normal.filename()) + " — " + verdict.reason);
        drop_label->setText("⬇  Escolha outro vídeo: arraste aqui  ou  clique para selecionar");
        drop_label->setStyleSheet(label_css(BG_CARD, "#ffb347", "10px 0"));
        status_var->set("Arquivo recusado: " + verdict.reason);
        exec_btn->setEnabled(false);
        // The dialog comes last because it can hold this function until it is closed; by then the
        // labels, the status and the disabled button already show the refusal.
        dialogs->error_with_details("Arquivo recusado", text + "\n\n" + verdict.reason, verdict.details);
        return;
    }
    _refused_choice = false;
    // An earlier refusal may have disabled the button. While a run is in progress it is left
    // alone.
    if (!_processing->load()) exec_btn->setEnabled(true);
    video_path->set(text);
    file_label->setText("📹  " + from_path(normal.filename()));
    drop_label->setText("✅  Vídeo carregado — configure as etapas e clique ▶ Executar");
    drop_label->setStyleSheet(label_css(BG_CARD, "#88ff88", "10px 0"));
    status_var->set("Arquivo: " + text);
    // Only an empty folder setting is filled in, so one already set is kept when the video
    // changes: /v/aula.mp4 suggests /v/Memes. The count is refreshed afterwards because the folder
    // may just have been set.
    if (_memes_dir->get().isEmpty()) _memes_dir->set(from_path(normal.parent_path() / "Memes"));
    _refresh_meme_count();
    _load_preview();
}

}  // namespace movelira
