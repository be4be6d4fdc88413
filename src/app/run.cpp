// The run controller: what the run button does, and the worker that runs the
// pipeline and reports back to the window through queued calls.
#include <QCoreApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "app/app.hpp"
#include "app/post.hpp"
#include "app/formatters.hpp"
#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "pipeline/eta.hpp"
#include "pipeline/summary.hpp"
#include "timeline/timeline_export.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


QString exec_btn_style(const QString& fill) {
    return QString("QPushButton { background: %1; color: white; border: none; border-radius: 8px; }"
                   " QPushButton:hover { background: #15803d; }"
                   " QPushButton:disabled { background: %1; color: #dddddd; }")
        .arg(fill);
}

int bar_value(double p) { return static_cast<int>(std::lround(std::clamp(p, 0.0, 1.0) * 1000.0)); }

}  // namespace

void App::_reset_btn() {
    exec_btn->setEnabled(true);
    exec_btn->setText("▶  EXECUTAR");
    exec_btn->setStyleSheet(exec_btn_style(GREEN));
    if (cancel_btn) cancel_btn->hide();
}

void App::set_running_look() {
    exec_btn->setEnabled(false);
    exec_btn->setText("⏳  Processando…");
    exec_btn->setStyleSheet(exec_btn_style("#333"));
    cancel_btn->setEnabled(true);
    cancel_btn->setText("✖  Cancelar");
    cancel_btn->show();
}

void App::_cancel_run() {
    if (!_processing->load() || !_run_cancel) return;
    _run_cancel->cancel();
    cancel_btn->setEnabled(false);
    cancel_btn->setText("Cancelando…");
}

void App::_stop_all_work() {
    if (_run_cancel) _run_cancel->cancel();
    if (_preview_cancel) _preview_cancel->cancel();
    _closing->cancel();
    // Child processes are stopped within a second; the workers then remove
    // their temporary files. They post nothing the closing window still needs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((_processing->load() || _downloads->load() > 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

PipelineRequest App::build_request(const fs::path& output_path) const {
    PipelineRequest r;
    r.video_path = to_path(video_path->get());
    r.output_path = output_path;
    r.do_silence = card_sil->enabled->get();
    r.do_eq = card_eq->enabled->get();
    r.do_motion = card_mg->enabled->get();
    r.do_memes = card_mm->enabled->get();
    r.silence_thresh_db = thresh_var->get();
    r.min_silence_ms = min_sil_var->get();
    r.padding_ms = padding_var->get();
    r.max_silence_ms = max_sil_var->get();
    r.boost_db = boost_var->get();
    r.eq_preset = utf8(eq_preset->currentText());
    r.target_lufs = lufs_var->get();
    r.compress = compress_var->get();
    r.compress_threshold_db = comp_thresh_var->get();
    r.compress_ratio = comp_ratio_var->get();
    r.compress_attack_ms = _parse_attack(utf8(comp_attack_menu->currentText()));
    r.compress_release_ms = _parse_release(utf8(comp_release_menu->currentText()));
    r.deesser = deess_var->get();
    r.denoise = utf8(denoise_menu->currentText());
    if (timeline_menu->currentIndex() > 0) r.export_timeline = utf8(timeline_menu->currentText().toLower());
    r.export_only = only_timeline();
    if (r.do_motion) {
        const bool title = title_card_var->get();
        MotionOptions m;
        m.style_name = utf8(mg_style->currentText());
        m.whisper_model = utf8(whisper_model->currentText());
        m.add_title_card = title;
        m.title_text = title ? utf8(title_entry->text()) : std::string();
        m.subtitle_text = title ? utf8(subtitle_entry->text()) : std::string();
        m.kinetic = kinetic_var->get();
        r.motion_options = m;
    }
    if (r.do_memes) {
        MemeOptions m;
        m.meme_folder = utf8(_memes_dir->get());
        m.enable_emojis = emoji_var->get();
        m.enable_memes = meme_overlay_var->get();
        m.min_meme_gap_s = static_cast<double>(meme_gap_var->get());
        m.whisper_model = utf8(meme_whisper->currentText());
        r.meme_options = m;
    }
    return r;
}

bool App::only_timeline() const { return timeline_menu->currentIndex() > 0 && export_only_var->get(); }

void App::_run_pipeline() {
    if (video_path->get().isEmpty()) {
        dialogs->warning("Aviso", "Selecione um vídeo primeiro.");
        return;
    }
    if (_processing->load()) return;
    const bool any = card_sil->enabled->get() || card_eq->enabled->get() || card_mg->enabled->get() ||
                     card_mm->enabled->get();
    if (!any) {
        dialogs->warning("Aviso", "Marque pelo menos uma etapa.");
        return;
    }
    if (_queue.size() > 1) {
        _run_queue();
        return;
    }
    QString output;
    if (only_timeline()) {
        // Asked for by the timeline's own name; the run is told the video name
        // it stands beside, which it never writes.
        const TimelineFormat format = parse_timeline_format(utf8(timeline_menu->currentText()));
        const QString ext = QString::fromLatin1(timeline_extension(format));
        const QString initial = from_path(timeline_path(suggest_output(to_path(video_path->get())), format).filename());
        const QString chosen = dialogs->save_file("Salvar timeline", initial,
                                                  timeline_menu->currentText() + " (*" + ext + ")", ext.mid(1));
        if (chosen.isEmpty()) return;
        // A timeline named after the input ("aula.edl" beside "aula.mp4") stands
        // beside a video name that is not the input's, or the run would refuse it.
        const auto same = [](const fs::path& a, const fs::path& b) {
            std::error_code ec;
            return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
        };
        fs::path stand_in = to_path(chosen).replace_extension(".mp4");
        for (const char* other : {".mkv", ".mov"})
            if (same(stand_in, to_path(video_path->get()))) stand_in.replace_extension(other);
        output = from_path(stand_in);
    } else {
        const QString initial = from_path(suggest_output(to_path(video_path->get())).filename());
        output = dialogs->save_file("Salvar vídeo processado", initial, "MP4 (*.mp4)", "mp4");
        if (output.isEmpty()) return;
    }

    _processing->store(true);
    _start_time->store(now_s());
    set_running_look();
    result_label->clear();
    eta_var->set({});

    PipelineRequest request = build_request(to_path(output));
    const std::vector<RunStep> steps = active_steps(request);
    _run_cancel = std::make_shared<CancelToken>();
    request.cancel = _run_cancel;

    const QPointer<App> self(this);
    // Called on the worker thread only, so the estimator needs no lock.
    auto estimator = std::make_shared<EtaEstimator>();
    request.progress_cb = [self, steps, start = _start_time, estimator](double p) {
        post(self, [p](App* a) { a->progress->setValue(bar_value(p)); });
        const double elapsed = now_s() - start->load();
        const QString status = qs(progress_status(p, steps));
        const QString eta = qs(eta_text_with(elapsed, estimator->update(p, elapsed)));
        post(self, [status](App* a) { a->status_var->set(status); });
        post(self, [eta](App* a) { a->eta_var->set(eta); });
    };

    std::thread(_worker, self, pipeline, std::move(request), _processing).detach();
}

void App::_run_queue() {
    const QString folder = dialogs->pick_folder("Pasta para os vídeos processados");
    if (folder.isEmpty()) return;

    // Every video of the queue with the same settings, each to its usual name
    // in the folder; two videos of one name never share an output.
    std::vector<PipelineRequest> requests;
    std::vector<fs::path> taken;
    for (const QString& path : _queue) {
        const fs::path video = to_path(path);
        const fs::path usual = suggest_output(video).filename();
        fs::path out = to_path(folder) / usual;
        for (int n = 2; std::find(taken.begin(), taken.end(), out) != taken.end(); ++n)
            out = to_path(folder) / (usual.stem().string() + "_" + std::to_string(n) + ".mp4");
        taken.push_back(out);
        PipelineRequest r = build_request(out);
        r.video_path = video;
        requests.push_back(std::move(r));
    }

    _processing->store(true);
    _start_time->store(now_s());
    set_running_look();
    result_label->clear();
    eta_var->set({});
    for (int i = 0; i < queue_list->count(); ++i)
        queue_list->item(i)->setText("⏳  " + from_path(requests[size_t(i)].video_path.filename()));

    _run_cancel = std::make_shared<CancelToken>();
    const QPointer<App> self(this);
    const size_t total = requests.size();
    for (size_t i = 0; i < total; ++i) {
        PipelineRequest& request = requests[i];
        request.cancel = _run_cancel;
        const std::vector<RunStep> steps = active_steps(request);
        const QString prefix = QString("[%1/%2] ").arg(i + 1).arg(total);
        auto estimator = std::make_shared<EtaEstimator>();
        auto started = std::make_shared<double>(-1.0);
        request.progress_cb = [self, steps, prefix, estimator, started](double p) {
            if (*started < 0.0) *started = now_s();
            const double elapsed = now_s() - *started;
            const QString status = prefix + qs(progress_status(p, steps));
            const QString eta = qs(eta_text_with(elapsed, estimator->update(p, elapsed)));
            post(self, [p, status, eta](App* a) {
                a->progress->setValue(bar_value(p));
                a->status_var->set(status);
                a->eta_var->set(eta);
            });
        };
    }
    std::thread(_queue_worker, self, pipeline, std::move(requests), _processing).detach();
}

void _queue_worker(QPointer<App> app, PipelineFunction pipeline, std::vector<PipelineRequest> requests,
                   std::shared_ptr<std::atomic<bool>> processing) {
    auto set_line = [&app](size_t i, const QString& text) {
        post(app, [i, text](App* a) {
            if (auto* item = a->queue_list->item(int(i))) item->setText(text);
        });
    };
    int ok = 0, failed = 0;
    bool stopped = false;
    for (size_t i = 0; i < requests.size(); ++i) {
        const QString name = from_path(requests[i].video_path.filename());
        if (stopped) {
            set_line(i, "✖  " + name + ": cancelado");
            continue;
        }
        set_line(i, "▶  " + name + "…");
        try {
            const PipelineResults results = pipeline(requests[i]);
            ++ok;
            set_line(i, "✔  " + name + "  →  " + from_path(made_file(results, requests[i]).filename()));
        } catch (const Cancelled&) {
            stopped = true;
            set_line(i, "✖  " + name + ": cancelado");
        } catch (const std::exception& e) {
            ++failed;
            set_line(i, "❌  " + name + ": " + qs(e.what()));
        }
        post(app, [](App* a) { a->progress->setValue(0); });
    }
    const QString summary = stopped ? QString("Processamento cancelado.")
                                    : QString("Fila concluída: %1 de %2 vídeos prontos").arg(ok).arg(ok + failed) +
                                          (failed ? QString(", %1 com erro.").arg(failed) : QString("."));
    post(app, [summary](App* a) {
        a->status_var->set(summary);
        a->eta_var->set({});
        a->result_label->setText(summary);
    });
    if (!stopped) post(app, [summary](App* a) { a->dialogs->information("Concluído", summary); });
    post(app, [](App* a) { a->_reset_btn(); });
    post(app, [](App* a) { a->progress->setValue(0); });
    processing->store(false);
}

void _worker(QPointer<App> app, PipelineFunction pipeline, PipelineRequest request,
             std::shared_ptr<std::atomic<bool>> processing) {
    try {
        const PipelineResults results = pipeline(request);
        const std::vector<std::string> lines = summary_lines(results, request);
        QString joined;
        for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + qs(lines[i]);
        const fs::path made = made_file(results, request);
        const QString output = from_path(made);
        const QString dialog_text = qs(completion_text(lines, made));
        post(app, [joined](App* a) { a->result_label->setText(joined); });
        post(app, [output](App* a) { a->status_var->set("Salvo: " + output); });
        post(app, [](App* a) { a->eta_var->set({}); });
        post(app, [dialog_text](App* a) { a->dialogs->information("Concluído", dialog_text); });
    } catch (const Cancelled& e) {
        // Asked for: no error dialog, the status line says it.
        const QString text = qs(e.what());
        post(app, [text](App* a) { a->status_var->set(text); });
    } catch (const std::exception& e) {
        const QString text = qs(e.what());
        post(app, [text](App* a) { a->dialogs->error("Erro", text); });
        post(app, [](App* a) { a->status_var->set("Erro durante processamento."); });
    } catch (...) {
        post(app, [](App* a) { a->dialogs->error("Erro", "Erro desconhecido."); });
        post(app, [](App* a) { a->status_var->set("Erro durante processamento."); });
    }
    post(app, [](App* a) { a->_reset_btn(); });
    post(app, [](App* a) { a->progress->setValue(0); });
    processing->store(false);
}

}  // namespace movelira
