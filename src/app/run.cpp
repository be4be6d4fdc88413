// The run controller: what the run button does, and the worker that runs the
// pipeline and reports back to the window through queued calls.
#include <QCoreApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QUrl>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <new>
#include <thread>

#include "app/app.hpp"
#include "app/post.hpp"
#include "app/formatters.hpp"
#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "app/review.hpp"
#include "app/run_support.hpp"
#include "library/http.hpp"
#include "media/tool_failure.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/eta.hpp"
#include "pipeline/summary.hpp"
#include "timeline/timeline_export.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

// The 3px border is present at rest too, only transparent, so focus changes its colour without
// shifting the button's contents. The fill argument sets the resting background alone; hover and
// disabled colours are fixed here.
QString exec_btn_style(const QString& fill) {
    return QString("QPushButton { background: %1; color: white; border: 3px solid transparent; border-radius: 8px; }"
                   " QPushButton:hover { background: #15803d; }"
                   " QPushButton:focus { border-color: %2; }"
                   " QPushButton:disabled { background: #333; color: #dddddd; }")
        .arg(fill, FOCUS_RING);
}

// A summary line ("  🔇 Removido: 0m 03s  (…)") as a table row: its name and its figures.
std::pair<QString, QString> summary_row(const QString& line) {
    const QString t = line.trimmed();
    // For "🔇 Removido: 0m 03s" the colon is at 11, since the emoji takes two UTF-16 units, so the
    // name is "🔇 Removido:" and the figures are "0m 03s". A colon at 24 or later does not count as
    // ending a name: the line is then split at its first space, and without a space it goes whole
    // into the figures.
    const qsizetype colon = t.indexOf(": ");
    if (colon > 0 && colon < 24) return {t.left(colon + 1), t.mid(colon + 2)};
    const qsizetype space = t.indexOf(' ');
    return {space > 0 ? t.left(space) : QString(), space > 0 ? t.mid(space + 1) : t};
}

}  // namespace

// Tests the known exception types in turn and falls back to the exception's own text. One refused
// input is recognised by how its message begins, so rewording that message where it is thrown
// would make the raw text appear here instead.
QString failure_text(const std::exception& e, QString* details) {
    const QString raw = qs(e.what());
    auto replaced = [&](const QString& text) {
        if (details) *details = raw;
        return text;
    };
    if (const auto* stage = dynamic_cast<const StageFailure*>(&e)) {
        // Here the details hold more than the raw message: the tool's error output follows it
        // after a blank line.
        if (details) *details = raw + "\n\n" + qs(stage->stderr_text);
        return "A etapa \"" + qs(stage->step) + "\" falhou: o FFmpeg não conseguiu concluir o trabalho com " +
               from_path(stage->file.filename()) + ". Veja os detalhes.";
    }
    if (const auto* tool = dynamic_cast<const ToolFailure*>(&e))
        return replaced("Uma ferramenta externa falhou (código " + QString::number(tool->status) +
                        "). Veja os detalhes.");
    if (dynamic_cast<const HttpError*>(&e)) return replaced("Falha ao baixar um arquivo da internet. Veja os detalhes.");
    // The C++ library's own words are English.
    if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&e))
        return replaced("Não foi possível ler ou gravar o arquivo " + from_path(file->path1().filename()) +
                        ". Veja os detalhes.");
    if (dynamic_cast<const std::bad_alloc*>(&e)) return replaced("Memória insuficiente para processar este vídeo.");
    // A refused input names the tool's own reason after the Portuguese sentence.
    if (raw.startsWith("O FFmpeg não consegue ler"))
        return replaced("Este arquivo não é um vídeo que o programa consiga ler (ou está danificado).");
    // The details are left untouched on this path, so a caller that passed an empty string can
    // tell that nothing was replaced.
    return raw;
}

// Undoes set_running_look. The worker posts it at the end of a run, and _run_pipeline calls it
// directly when a run is given up before its worker starts. The button stays disabled while a
// refused choice stands.
void App::_reset_btn() {
    _refresh_model_menus();
    exec_btn->setEnabled(!_refused_choice);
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

// Only signals the token; the run ends when the worker notices it. Until then the button stays
// disabled with its waiting text, and set_running_look restores it for the next run. An open
// review has to be ended as well, since its answer would otherwise still depend on the person.
void App::_cancel_run() {
    if (!_processing->load() || !_run_cancel) return;
    _run_cancel->cancel();
    if (review_panel) review_panel->abandon();
    cancel_btn->setEnabled(false);
    cancel_btn->setText("Cancelando…");
}

// Signals every token before waiting, so that all the work winds down at the same time. The wait
// blocks the calling thread, polling every 10 ms, and gives up after five seconds even if
// something is still running.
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

// Copies the widgets' values into a plain request, so the worker thread has no need to read a
// widget. With transcribing false the Whisper model names are not taken from the menus and keep
// the defaults of their option structs.
PipelineRequest App::build_request(const fs::path& output_path, bool transcribing) const {
    PipelineRequest r;
    r.video_path = to_path(video_path->get());
    r.output_path = output_path;
    r.do_silence = card_sil->enabled->get();
    r.do_eq = card_eq->enabled->get();
    r.do_motion = card_mg->enabled->get();
    r.do_memes = card_mm->enabled->get();
    // Assigns just the SilenceSettings base of the request, all its fields in one go; the members
    // PipelineRequest adds itself are not touched.
    static_cast<SilenceSettings&>(r) = silence_settings();
    r.eq_preset = utf8(eq_preset->currentText());
    r.target_lufs = lufs_var->get();
    r.compress = compress_var->get();
    r.compress_threshold_db = comp_thresh_var->get();
    r.compress_ratio = comp_ratio_var->get();
    r.compress_attack_ms = _parse_attack(utf8(comp_attack_menu->currentText()));
    r.compress_release_ms = _parse_release(utf8(comp_release_menu->currentText()));
    r.deesser = deess_var->get();
    // Index 0 means no timeline. For the others the menu text in lower case is the value handed
    // on, so renaming an entry changes the request as well as the label.
    if (timeline_menu->currentIndex() > 0) r.export_timeline = utf8(timeline_menu->currentText().toLower());
    r.export_only = only_timeline();
    if (r.do_motion) {
        const bool title = title_card_var->get();
        MotionOptions m;
        m.style_name = utf8(mg_style->currentText());
        if (transcribing) m.whisper_model = utf8(whisper_model->currentData().toString());
        m.add_title_card = title;
        // Texts left in the fields while the title card is switched off are not sent.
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
        if (transcribing) m.whisper_model = utf8(meme_whisper->currentData().toString());
        r.meme_options = m;
    }
    _apply_table_values(r, transcribing);
    return r;
}

// The checkbox counts only while a format is chosen: ticked with the menu at index 0, this is
// still false and a video is made.
bool App::only_timeline() const { return timeline_menu->currentIndex() > 0 && export_only_var->get(); }

// Checks everything that can refuse the run before changing any state, so the early returns have
// nothing to undo. A filled queue takes over once the video and step checks have passed. The model
// check is handed a callback that enters this function again, so all the checks are then repeated
// on the values of that moment.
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
    if (!_queue.isEmpty()) {
        _run_queue();
        return;
    }
    // What the run needs is checked before its output is asked for.
    if (!_models_ready(!_captions_from_file(), [this] { _run_pipeline(); })) return;
    QString output;
    if (only_timeline()) {
        // Asked for by the timeline's own name; the run is told the video name
        // it stands beside, which it never writes.
        const TimelineFormat format = parse_timeline_format(utf8(timeline_menu->currentText()));
        // The extension includes its dot: ".edl" gives the filter "(*.edl)", and mid(1) gives the
        // bare suffix "edl".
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

    // From here on every way out must clear this flag, or later presses of the button would be
    // ignored: the failed transcript below does it by hand, and otherwise the worker does it as
    // its last act.
    _processing->store(true);
    _start_time->store(now_s());
    _waited_s->store(0.0);
    set_running_look();
    result_label->clear();
    _show_result_buttons({});
    eta_var->set({});

    PipelineRequest request = build_request(to_path(output));
    // No worker exists yet to restore the button, so it is done here.
    if (!_attach_transcript(request)) {
        _processing->store(false);
        _reset_btn();
        return;
    }
    // Worked out before the request is moved into the thread; the progress callback keeps its own
    // copy.
    const std::vector<RunStep> steps = active_steps(request);
    // Each run gets a new token, because one cancelled earlier would stop this run too. The window
    // and the request share it, which is how _cancel_run reaches the worker.
    _run_cancel = std::make_shared<CancelToken>();
    request.cancel = _run_cancel;

    const QPointer<App> self(this);
    // Called on the worker thread only, so the estimator needs no lock.
    auto estimator = std::make_shared<EtaEstimator>();
    request.progress_cb = [self, steps, start = _start_time, waited = _waited_s, estimator](double p) {
        post(self, [p](App* a) { a->progress->setValue(bar_value(p)); });
        const double elapsed = now_s() - start->load();
        // Time spent waiting is taken out of the pace: 100 s elapsed with 40 s waited gives the
        // estimator 60 s of work. The text still receives the full 100 s.
        const double working = std::max(0.0, elapsed - waited->load());
        const QString status = qs(progress_status(p, steps));
        const QString eta = qs(eta_text(elapsed, settled_estimate(*estimator, p, working)));
        post(self, [status](App* a) { a->status_var->set(status); });
        post(self, [eta](App* a) { a->eta_var->set(eta); });
    };

    // Nothing joins this thread. It shares ownership of the processing flag, so it can still clear
    // it after the window is gone, and _stop_all_work watches that flag in place of a join.
    std::thread(_worker, self, pipeline, std::move(request), _processing).detach();
}


// Runs on its own thread and touches the window only inside posted calls, which capture finished
// values by copy. Cancelled is caught ahead of the general handler so that a cancel is not
// reported as an error.
void _worker(QPointer<App> app, PipelineFunction pipeline, PipelineRequest request,
             std::shared_ptr<std::atomic<bool>> processing) {
    try {
        const PipelineResults results = pipeline(request);
        const std::vector<std::string> lines = summary_lines(results, request);
        QString joined;
        std::vector<std::pair<QString, QString>> rows;
        for (size_t i = 0; i < lines.size(); ++i) {
            joined += (i ? "\n" : "") + qs(lines[i]);
            // The first summary line appears in the joined text but not in the dialog's rows.
            if (i) rows.push_back(summary_row(qs(lines[i])));
        }
        const fs::path made = made_file(results, request);
        const QString output = from_path(made);
        const QString dialog_text = qs(completion_text(lines, made));
        post(app, [joined, output, made, rows, dialog_text](App* a) {
            a->result_label->setText(joined);
            a->_paint_result(false);
            a->status_var->set("Salvo: " + output);
            a->eta_var->set({});
            // Must come before the dialog: it sets last_output, which the clicks below read
            // through their connected handlers.
            a->_show_result_buttons(made);
            const auto choice = a->dialogs->done("Concluído", dialog_text, rows, output);
            if (choice == Dialogs::DoneChoice::OpenVideo) a->open_video_btn->click();
            if (choice == Dialogs::DoneChoice::ShowFolder) a->show_folder_btn->click();
        });
    } catch (const Cancelled& e) {
        // Asked for: no error dialog, the status line says it; no time is left over.
        const QString text = qs(e.what());
        post(app, [text](App* a) {
            a->status_var->set(text);
            a->eta_var->set({});
        });
    } catch (const std::exception& e) {
        QString details;
        const QString text = failure_text(e, &details);
        post(app, [text, details](App* a) {
            a->eta_var->set({});
            a->status_var->set("Erro durante processamento.");
            a->dialogs->error_with_details("Erro", text, details);
        });
    } catch (...) {
        post(app, [](App* a) {
            a->eta_var->set({});
            a->status_var->set("Erro durante processamento.");
            a->dialogs->error("Erro", "Erro desconhecido.");
        });
    }
    // Placed after the handlers so that success, cancel and failure all restore the button and
    // empty the bar.
    post(app, [](App* a) { a->_reset_btn(); });
    post(app, [](App* a) { a->progress->setValue(0); });
    // Cleared last, since _stop_all_work takes a false flag to mean that this thread has no more
    // work to do.
    processing->store(false);
}

// An empty path hides both buttons; _run_pipeline passes one at the start, so an earlier result
// cannot be opened during a new run.
void App::_show_result_buttons(const fs::path& made) {
    last_output = made;
    open_video_btn->setVisible(!made.empty());
    show_folder_btn->setVisible(!made.empty());
}

// The handlers read last_output when clicked, so one connection serves every run. Calling this
// twice would make each click act twice.
void App::_connect_result_buttons() {
    connect(open_video_btn, &QPushButton::clicked, this, [this] {
        _open_on_desktop(last_output, false);
    });
    connect(show_folder_btn, &QPushButton::clicked, this, [this] {
        _open_on_desktop(last_output, true);
    });
}

}  // namespace movelira
