// The queue: several videos, added from the open dialog (several at once), by
// a drop, or with its own buttons, run one after the other into one folder
// with the same settings. Each has its own line; a file that is no usable
// video is marked when it is added and skipped; a failed one does not stop the
// others; the end tells how many succeeded and why each other one did not.
#include <QApplication>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <thread>

#include "app/app.hpp"
#include "app/formatters.hpp"
#include "app/palette.hpp"
#include "app/post.hpp"
#include "app/qt_text.hpp"
#include "app/ui_kit.hpp"
#include "app/run_support.hpp"
#include "pipeline/eta.hpp"
#include "pipeline/summary.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

constexpr int kOutputRole = Qt::UserRole + 1;
constexpr int kPathRole = Qt::UserRole + 2;  // the video a line stands for

QString name_of(const QString& path) { return from_path(to_path(path).filename()); }

// "1 vídeo", "3 vídeos".
QString videos(qsizetype n) { return QString::number(n) + (n == 1 ? " vídeo" : " vídeos"); }

// A line that tells of a fault is drawn in the fault's colour.
void mark_fault(QListWidgetItem* item, bool fault) {
    item->setForeground(fault ? QBrush(QColor(ERROR_TEXT)) : QBrush());
}

}  // namespace

void App::_set_queue(const QStringList& paths) {
    QStringList usable, missing;
    for (const QString& p : paths) {
        std::error_code ec;
        (fs::is_regular_file(to_path(p), ec) ? usable : missing) << p;
    }
    if (!missing.isEmpty()) dialogs->warning("Aviso", "Arquivos não encontrados, fora da fila:\n" + missing.join('\n'));
    if (usable.size() < 2) {
        if (!usable.isEmpty()) _set_video(usable.front());
        return;
    }
    _queue.clear();
    _refused.clear();
    queue_list->clear();  // a new queue keeps nothing of the old one's results
    video_path->set({});
    _add_to_queue(usable);
}

void App::_add_to_queue(const QStringList& paths) {
    if (_processing->load()) return;
    // A single chosen video becomes the queue's first line.
    if (_queue.isEmpty() && !video_path->get().isEmpty()) _queue << video_path->get();
    for (const QString& p : paths) {
        const QString path = from_path(to_path(p).lexically_normal());
        std::error_code ec;
        if (_queue.contains(path) || !fs::is_regular_file(to_path(path), ec)) continue;
        const MediaVerdict verdict = media_check ? media_check(to_path(path)) : MediaVerdict{};
        if (!verdict.usable) _refused.insert(path, verdict.reason);
        _queue << path;
    }
    _show_queue();
}

void App::_remove_from_queue(int row) {
    if (_processing->load() || row < 0 || row >= _queue.size()) return;
    _refused.remove(_queue.takeAt(row));
    {
        const QSignalBlocker quiet(queue_list);
        _show_queue();
        if (!_queue.isEmpty()) queue_list->setCurrentRow(std::min(row, int(_queue.size()) - 1));
    }
    if (_queue.isEmpty()) drop_label->setFocus();
    else _show_queue_end();
}

void App::_move_in_queue(int row, int delta) {
    const int to = row + delta;
    if (_processing->load() || row < 0 || row >= _queue.size() || to < 0 || to >= _queue.size()) return;
    _queue.move(row, to);
    {
        // The buttons keep their state while the lines are redrawn: a button
        // with the focus is never switched off for a moment (the focus would
        // leave the queue).
        const QSignalBlocker quiet(queue_list);
        _show_queue();
        queue_list->setCurrentRow(to);
    }
    _show_queue_end();
}

void App::_clear_queue() {
    if (_processing->load() || _queue.isEmpty()) return;
    _queue.clear();
    _refused.clear();
    _show_queue();
    drop_label->setText("⬇  Arraste o vídeo aqui  ou  clique para selecionar");
    drop_label->setFocus();
}

void App::_show_queue() {
    // A line that has run keeps its result while the queue changes around it.
    struct Finished {
        QString text;
        QVariant made;
        QBrush colour;
    };
    QMap<QString, Finished> finished;
    for (int i = 0; i < queue_list->count(); ++i) {
        const QListWidgetItem* item = queue_list->item(i);
        const QString text = item->text();
        if (text.startsWith("✔") || text.startsWith("❌") || text.startsWith("✖"))
            finished.insert(item->data(kPathRole).toString(), {text, item->data(kOutputRole), item->foreground()});
    }
    queue_list->clear();
    if (_queue.isEmpty()) {
        queue_panel->hide();
        video_path->set({});
        file_label->clear();
        status_var->set("Arraste um vídeo ou clique para selecionar");
        _grey_transcription_settings();
        return;
    }
    int usable = 0;
    QString first_usable;
    for (const QString& p : _queue) {
        if (_refused.contains(p)) {
            queue_list->addItem("⚠  " + name_of(p) + ": " + _refused.value(p));
            mark_fault(queue_list->item(queue_list->count() - 1), true);
        } else if (finished.contains(p)) {
            const Finished& f = finished[p];
            queue_list->addItem(f.text);
            queue_list->item(queue_list->count() - 1)->setData(kOutputRole, f.made);
            queue_list->item(queue_list->count() - 1)->setForeground(f.colour);
            if (!usable++) first_usable = p;
        } else {
            queue_list->addItem("⏳  " + name_of(p));
            if (!usable++) first_usable = p;
        }
        queue_list->item(queue_list->count() - 1)->setData(kPathRole, p);
    }
    queue_panel->show();
    queue_overall_label->clear();
    queue_eta_label->clear();
    queue_progress->setValue(0);
    result_label->clear();
    _show_result_buttons({});
    // The preview shows the first video that will run.
    if (!first_usable.isEmpty() && video_path->get() != first_usable) {
        video_path->set(first_usable);
        if (_memes_dir->get().isEmpty()) _memes_dir->set(from_path(to_path(first_usable).parent_path() / "Memes"));
        _refresh_meme_count();
        _load_preview();
    } else if (first_usable.isEmpty()) {
        video_path->set({});
    }
    _refused_choice = usable == 0;
    if (!_processing->load()) exec_btn->setEnabled(usable > 0);
    const int refused = int(_queue.size()) - usable;
    _grey_transcription_settings();
    file_label->setText("📹  " + videos(_queue.size()) + " na fila");
    drop_label->setText("✅  Fila pronta — configure as etapas e clique ▶ Executar");
    status_var->set("Fila: " + videos(_queue.size()) +
                    (refused ? QString(", %1 %2").arg(refused).arg(refused == 1 ? "recusado" : "recusados") : QString()));
}

void App::_connect_queue_buttons() {
    connect(queue_add_btn, &QPushButton::clicked, this, [this] {
        const QStringList paths = dialogs->open_files("Adicionar vídeos à fila", video_file_filter());
        if (!paths.isEmpty()) _add_to_queue(paths);
    });
    connect(queue_remove_btn, &QPushButton::clicked, this, [this] { _remove_from_queue(queue_list->currentRow()); });
    connect(queue_clear_btn, &QPushButton::clicked, this, [this] { _clear_queue(); });
    connect(queue_up_btn, &QPushButton::clicked, this, [this] { _move_in_queue(queue_list->currentRow(), -1); });
    connect(queue_down_btn, &QPushButton::clicked, this, [this] { _move_in_queue(queue_list->currentRow(), +1); });
    connect(queue_open_btn, &QPushButton::clicked, this, [this] {
        _open_on_desktop(_made_of_selected(), false);
    });
    connect(queue_folder_btn, &QPushButton::clicked, this, [this] {
        _open_on_desktop(_made_of_selected(), true);
    });
    connect(queue_list, &QListWidget::currentRowChanged, this, [this] { _show_queue_end(); });
    connect(queue_list, &QListWidget::itemChanged, this, [this] { _show_queue_end(); });
    _show_queue_end();
}

void App::_paint_result(bool fault) {
    result_label->setStyleSheet(label_css(BG_DARK, fault ? ERROR_TEXT : SUCCESS_TEXT));
}

fs::path App::_made_of_selected() const {
    const QListWidgetItem* item = queue_list->currentItem();
    return item ? to_path(item->data(kOutputRole).toString()) : fs::path();
}

void App::_show_queue_end() {
    // Idle once the run button's look is back (the cancel button hidden).
    const bool idle = !cancel_btn || cancel_btn->isHidden();
    const int row = queue_list->currentRow();
    const bool made = !_made_of_selected().empty();
    const std::pair<QPushButton*, bool> states[] = {
        {queue_add_btn, idle},
        {queue_remove_btn, idle && row >= 0},
        {queue_clear_btn, idle && queue_list->count() > 0},
        {queue_up_btn, idle && row > 0},
        {queue_down_btn, idle && row >= 0 && row + 1 < queue_list->count()},
        {queue_open_btn, made},
        {queue_folder_btn, made},
    };
    // A button switched off while it has the focus hands it to the queue's
    // lines, not to whatever comes next (the run button).
    for (const auto& [button, on] : states)
        if (!on && button->hasFocus() && queue_panel->isVisible()) queue_list->setFocus();
    for (const auto& [button, on] : states) button->setEnabled(on);
}

void App::_run_queue() {
    QStringList to_run;
    for (const QString& path : _queue)
        if (!_refused.contains(path)) to_run << path;
    // Captions loaded from a file are one video's: with several, the person
    // says what the file is for; the rest are transcribed.
    const bool captions = _captions_from_file() && (card_mg->enabled->get() || card_mm->enabled->get());
    QString captions_for = captions && to_run.size() == 1 ? to_run.front() : QString();
    // What the run needs is checked before anything is asked.
    if ((!captions || to_run.size() > 1) && !_models_ready(true, [this] { _run_pipeline(); })) return;
    if (captions && to_run.size() > 1) {
        // The video of the file's name ("talk.srt" for "talk.mp4"), else the first.
        QString target = to_run.front();
        const std::string stem = loaded_subtitles.stem().string();
        for (const QString& path : to_run)
            if (to_path(path).stem().string() == stem) {
                target = path;
                break;
            }
        const QString file = from_path(loaded_subtitles.filename());
        const QString one = "Usar " + file + " só em " + name_of(target) + " e transcrever " +
                            (to_run.size() == 2 ? QString("o outro vídeo") : "os outros " + videos(to_run.size() - 1));
        const QString all = "Transcrever todos os " + videos(to_run.size()) + " (sem usar " + file + ")";
        const QString answer = dialogs->choose(
            "Legendas de um arquivo",
            "As legendas de " + file + " valem para um vídeo só, e a fila tem " + videos(to_run.size()) +
                ".\nComo processar a fila?",
            {one, all});
        if (answer.isEmpty()) return;
        captions_for = answer == one ? target : QString();
    }
    const QString folder = dialogs->pick_folder("Pasta para os vídeos processados");
    if (folder.isEmpty()) return;

    // Every usable video of the queue with the same settings, each to its
    // usual name in the folder; two videos of one name never share an output.
    std::vector<PipelineRequest> requests;  // one per line; a refused line's has no video
    std::vector<fs::path> taken;
    for (const QString& path : _queue) {
        PipelineRequest r;
        if (!_refused.contains(path)) {
            const fs::path video = to_path(path);
            const fs::path usual = suggest_output(video).filename();
            fs::path out = to_path(folder) / usual;
            for (int n = 2; std::find(taken.begin(), taken.end(), out) != taken.end(); ++n)
                out = to_path(folder) / (usual.stem().string() + "_" + std::to_string(n) + ".mp4");
            taken.push_back(out);
            r = build_request(out, path != captions_for);
            r.video_path = video;
            if (path == captions_for && !_attach_loaded_captions(r)) return;
        }
        requests.push_back(std::move(r));
    }

    _processing->store(true);
    _start_time->store(now_s());
    set_running_look();
    result_label->clear();
    _show_result_buttons({});
    eta_var->set({});
    queue_progress->setValue(0);
    queue_eta_label->clear();
    for (int i = 0; i < queue_list->count(); ++i) {
        if (_refused.contains(_queue[i])) continue;
        queue_list->item(i)->setText("⏳  " + name_of(_queue[i]));
        queue_list->item(i)->setData(kOutputRole, QVariant());
        mark_fault(queue_list->item(i), false);
    }
    for (QPushButton* b : {queue_add_btn, queue_remove_btn, queue_clear_btn, queue_up_btn, queue_down_btn})
        b->setEnabled(false);

    _run_cancel = std::make_shared<CancelToken>();
    const QPointer<App> self(this);
    const size_t runnable = taken.size();
    size_t position = 0;
    // The whole queue's remaining time, from the rate its overall fraction moves.
    auto overall_eta = std::make_shared<EtaEstimator>();
    for (size_t i = 0; i < requests.size(); ++i) {
        PipelineRequest& request = requests[i];
        if (request.video_path.empty()) continue;
        request.cancel = _run_cancel;
        const std::vector<RunStep> steps = active_steps(request);
        const size_t at = position++;
        const QString prefix = QString("[%1/%2] ").arg(at + 1).arg(runnable);
        const QString overall_text = QString("Vídeo %1 de %2").arg(at + 1).arg(runnable);
        auto estimator = std::make_shared<EtaEstimator>();
        auto started = std::make_shared<double>(-1.0);
        request.progress_cb = [self, steps, prefix, overall_text, estimator, started, overall_eta, at, runnable,
                               queue_start = _start_time](double p) {
            if (*started < 0.0) *started = now_s();
            const double elapsed = now_s() - *started;
            const QString status = prefix + qs(progress_status(p, steps));
            const QString eta = qs(eta_text(elapsed, settled_estimate(*estimator, p, elapsed)));
            const double whole = (double(at) + p) / double(runnable);
            const double queue_elapsed = now_s() - queue_start->load();
            const auto left = settled_estimate(*overall_eta, whole, queue_elapsed);
            const QString queue_eta =
                left ? "fila: restam ~" + fmt_clock(*left) : QString("fila: calculando…");
            post(self, [p, whole, status, eta, overall_text, queue_eta](App* a) {
                a->progress->setValue(bar_value(p));
                a->status_var->set(status);
                a->eta_var->set(eta);
                a->queue_overall_label->setText(overall_text);
                a->queue_progress->setValue(bar_value(whole));
                a->queue_eta_label->setText(queue_eta);
            });
        };
    }
    std::thread(_queue_worker, self, pipeline, std::move(requests), _processing).detach();
}

void _queue_worker(QPointer<App> app, PipelineFunction pipeline, std::vector<PipelineRequest> requests,
                   std::shared_ptr<std::atomic<bool>> processing) {
    auto set_line = [&app](size_t i, const QString& text, const QString& made = {}, bool fault = false) {
        post(app, [i, text, made, fault](App* a) {
            if (auto* item = a->queue_list->item(int(i))) {
                item->setText(text);
                item->setData(kOutputRole, made.isEmpty() ? QVariant() : QVariant(made));
                mark_fault(item, fault);
            }
        });
    };
    int ok = 0, failed = 0, refused = 0;
    bool stopped = false;
    QStringList reasons;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].video_path.empty()) {
            ++refused;  // refused when it was added; its line already says why
            continue;
        }
        const QString name = from_path(requests[i].video_path.filename());
        if (stopped) {
            set_line(i, "✖  " + name + ": cancelado");
            continue;
        }
        set_line(i, "▶  " + name + "…");
        try {
            const PipelineResults results = pipeline(requests[i]);
            ++ok;
            const fs::path made = made_file(results, requests[i]);
            set_line(i, "✔  " + name + "  →  " + from_path(made.filename()), from_path(made));
        } catch (const Cancelled&) {
            stopped = true;
            set_line(i, "✖  " + name + ": cancelado");
        } catch (const std::exception& e) {
            ++failed;
            const QString reason = failure_text(e);
            reasons << "❌  " + name + ": " + reason;
            set_line(i, "❌  " + name + ": " + reason, {}, true);
        }
        post(app, [](App* a) { a->progress->setValue(0); });
    }
    // The same videos as "Vídeo 2 de 3" counted while it ran: those that were run.
    const QString done = QString("%1 de %2 %3").arg(ok).arg(ok + failed).arg(ok + failed == 1 ? "vídeo pronto"
                                                                                                : "vídeos prontos");
    const QString summary =
        stopped ? QString("Processamento cancelado.")
                : "Fila concluída: " + done + (failed ? QString(", %1 com erro").arg(failed) : QString()) +
                      (refused == 1   ? QString("; 1 arquivo recusado ficou de fora")
                       : refused > 1 ? QString("; %1 arquivos recusados ficaram de fora").arg(refused)
                                     : QString()) +
                      ".";
    post(app, [summary, done, reasons, stopped](App* a) {
        if (!stopped) a->queue_overall_label->setText(done);
        a->status_var->set(summary);
        a->eta_var->set({});
        a->queue_eta_label->clear();
        // The lines of the failures (refused files included) under the status.
        QStringList lines = reasons;
        for (int i = 0; i < a->_queue.size(); ++i)
            if (a->_refused.contains(a->_queue[i]))
                lines << "⚠  " + name_of(a->_queue[i]) + ": " + a->_refused.value(a->_queue[i]);
        a->result_label->setText(stopped ? QString() : lines.join('\n'));
        a->_paint_result(!lines.isEmpty());
        if (!stopped) {
            if (lines.isEmpty()) a->dialogs->information("Fila concluída", summary);
            else a->dialogs->warning("Fila concluída com erros", summary + "\n\n" + lines.join('\n'));
        }
        a->_reset_btn();
        a->progress->setValue(0);
        a->_show_queue_end();
    });
    processing->store(false);
}

}  // namespace movelira
