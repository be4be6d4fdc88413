// Before a run asks where to save: the Whisper model it needs is on disk, or
// the person is asked to download it now (its size, the free space), and the
// download runs with the run's own bar and "Cancelar". A model that cannot be
// had is said in Portuguese before any work.
#include <QProgressBar>
#include <QPushButton>
#include <cstdio>
#include <thread>

#include "app/app.hpp"
#include "app/post.hpp"
#include "app/qt_text.hpp"
#include "app/run_support.hpp"
#include "media/run_context.hpp"
#include "pipeline/pipeline.hpp"
#include "speech/model_store.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMiB = 1024 * 1024;

// "142 MB", "2,9 GB".
QString size_text(std::uintmax_t bytes) {
    if (bytes >= 1024 * kMiB) return QString::number(double(bytes) / double(1024 * kMiB), 'f', 1).replace('.', ',') + " GB";
    return QString::number(bytes / kMiB) + " MB";
}

// The free space where a folder is or would be made: its nearest existing folder's.
std::optional<std::uintmax_t> free_space(fs::path dir) {
    std::error_code ec;
    while (!dir.empty() && !fs::exists(dir, ec)) {
        if (dir == dir.parent_path()) break;
        dir = dir.parent_path();
    }
    const fs::space_info space = fs::space(dir, ec);
    if (ec) return std::nullopt;
    return space.available;
}

// Why a model download failed, in a few words; the store's full text goes to the details.
QString download_failure(const QString& why) {
    if (why.contains("conectar") || why.contains("endereço do servidor") || why.contains("parou de responder"))
        return "sem conexão com a internet, ou o servidor não respondeu.";
    if (why.contains("código HTTP")) return "o servidor recusou o pedido.";
    return "o arquivo não pôde ser recebido ou gravado.";
}

}  // namespace

std::vector<std::string> App::_models_for_run(bool transcribing) const {
    PipelineRequest request = build_request("saida.mp4", transcribing);
    if (!transcribing) request.transcript = Transcript{};  // nothing is transcribed
    return models_needed(request);
}

bool App::_models_ready(bool transcribing, std::function<void()> go_on) {
    for (const std::string& name : _models_for_run(transcribing)) {
        if (model_on_disk(name)) continue;
        const PublishedModel* model = find_published(name);
        if (!model) continue;  // a file's path: the run says what is wrong with it
        const fs::path dir = models_dir();
        if (!model_file_on_disk(name).empty()) {
            // Something is at the model's name and it is no model file: never downloaded over.
            try {
                ensure_model_file(name);
            } catch (const std::exception& e) {
                dialogs->error("Modelo de fala com defeito", qs(e.what()));
                return false;
            }
            continue;
        }
        const std::uintmax_t bytes = std::uintmax_t(model->download_mib) * kMiB;
        const QString label = "\"" + qs(name) + "\" (" + size_text(bytes) + ")";
        const std::optional<std::uintmax_t> available = free_space(dir);
        // Room for the file and a little more for the video work after it.
        if (available && *available < bytes + 64 * kMiB) {
            dialogs->error("Espaço insuficiente",
                           "O modelo de fala " + label + " não está neste computador e não cabe na pasta " +
                               from_path(dir) + ": há só " + size_text(*available) +
                               " livres.\nLibere espaço ou escolha um modelo menor no menu \"Modelo Whisper\".");
            return false;
        }
        const QString ask = "O modelo de fala " + label + " ainda não está neste computador; as legendas precisam dele.\n"
                            "Baixar agora para " + from_path(dir) + "?" +
                            (available ? "\n(espaço livre: " + size_text(*available) + ")" : QString());
        if (!dialogs->question("Baixar modelo de fala", ask)) {
            status_var->set("Processamento não iniciado: falta o modelo de fala " + label + ".");
            return false;
        }
        _download_model(name, std::move(go_on));
        return false;
    }
    return true;
}

void App::_download_model(const std::string& name, std::function<void()> go_on) {
    const PublishedModel* model = find_published(name);
    const std::uintmax_t bytes = std::uintmax_t(model->download_mib) * kMiB;
    const QString label = "\"" + qs(name) + "\" (" + size_text(bytes) + ")";
    _processing->store(true);
    _start_time->store(now_s());
    _waited_s->store(0.0);
    set_running_look();
    exec_btn->setText("⏳  Baixando modelo…");
    result_label->clear();
    _show_result_buttons({});
    progress->setValue(0);
    status_var->set("Baixando o modelo de fala " + label + "…");
    eta_var->set("0 de " + size_text(bytes));
    _run_cancel = std::make_shared<CancelToken>();

    const QPointer<App> self(this);
    std::thread([self, name, bytes, label, go_on = std::move(go_on), cancel = _run_cancel,
                 processing = _processing] {
        RunContext context;
        context.cancel = cancel.get();
        const RunScope scope(context);
        enum class End { Done, Cancelled, Failed } end = End::Done;
        QString why;
        try {
            ensure_model_file(name, [self, bytes](double f) {
                const QString got = QString::number(std::uintmax_t(f * double(bytes)) / kMiB);
                post(self, [f, got, bytes](App* a) {
                    a->progress->setValue(bar_value(f));
                    a->eta_var->set(got + " de " + size_text(bytes));
                });
            });
        } catch (const Cancelled&) {
            end = End::Cancelled;
        } catch (const std::exception& e) {
            end = End::Failed;
            why = qs(e.what());
        }
        const QString file = qs(model_file_name(name)), dir = from_path(models_dir());
        post(self, [end, why, label, file, dir, go_on](App* a) {
            a->_processing->store(false);
            a->_reset_btn();
            a->progress->setValue(0);
            a->eta_var->set({});
            if (end == End::Done) {
                a->status_var->set("Modelo de fala " + label + " baixado.");
                go_on();
            } else if (end == End::Cancelled) {
                a->status_var->set("Download do modelo cancelado; nada foi processado.");
            } else {
                a->status_var->set("Não foi possível baixar o modelo de fala " + label + ".");
                a->dialogs->error_with_details(
                    "Não foi possível baixar o modelo",
                    "Não foi possível baixar o modelo de fala " + label + ": " + download_failure(why) +
                        "\nNada foi processado. Tente de "
                        "novo mais tarde, escolha um modelo já baixado, ou baixe o arquivo " + file +
                        " e coloque-o na pasta " + dir + ".",
                    why);
            }
        });
        processing->store(false);
    }).detach();
}

}  // namespace movelira
