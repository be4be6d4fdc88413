#include "app/review.hpp"

#include <QAudioOutput>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/palette.hpp"
#include "app/post.hpp"
#include "app/qt_text.hpp"
#include "app/ui_kit.hpp"
#include "captions/srt.hpp"
#include "captions/vtt.hpp"
#include "media/probe.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

constexpr int kOriginRole = Qt::UserRole + 1;  // index of the cue the row came from; -1 for a new one

}  // namespace

QString cue_time_text(double seconds) {
    const auto ms = static_cast<long long>(std::llround(std::max(0.0, seconds) * 1000.0));
    return QString("%1:%2.%3").arg(ms / 60000).arg(ms / 1000 % 60, 2, 10, QChar('0')).arg(ms % 1000, 3, 10, QChar('0'));
}

std::optional<double> parse_cue_time(const QString& text) {
    static const QRegularExpression form(R"(^\s*(?:(\d+):)?(\d+(?:[.,]\d*)?)\s*$)");
    const auto m = form.match(text);
    if (!m.hasMatch()) return std::nullopt;
    QString secs = m.captured(2);
    secs.replace(',', '.');
    bool ok = false;
    const double s = secs.toDouble(&ok);
    if (!ok) return std::nullopt;
    return (m.captured(1).isEmpty() ? 0.0 : m.captured(1).toDouble() * 60.0) + s;
}

ReviewPanel::ReviewPanel(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Revisar legendas");
    setModal(false);
    resize(760, 480);
    auto* column = new QVBoxLayout(this);
    auto* hint = new QLabel("Revise as legendas antes de gravar: edite o texto e os tempos, clique numa linha para "
                            "ouvir aquele trecho. Legendas vazias são descartadas.",
                            this);
    hint->setWordWrap(true);
    column->addWidget(hint);

    table = new QTableWidget(0, 3, this);
    table->setHorizontalHeaderLabels({"Início", "Fim", "Texto"});
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    table->verticalHeader()->setVisible(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setAccessibleName("Legendas: início, fim e texto");
    column->addWidget(table, 1);

    auto* edits = new QHBoxLayout;
    delete_btn = new QPushButton("Excluir", this);
    merge_btn = new QPushButton("Juntar com a seguinte", this);
    split_btn = new QPushButton("Dividir", this);
    for (QPushButton* b : {delete_btn, merge_btn, split_btn}) edits->addWidget(b);
    edits->addStretch(1);
    cancel_btn = new QPushButton("Cancelar", this);
    continue_btn = new QPushButton("Continuar", this);
    continue_btn->setDefault(true);
    edits->addWidget(cancel_btn);
    edits->addWidget(continue_btn);
    column->addLayout(edits);

    connect(delete_btn, &QPushButton::clicked, this, [this] { delete_row(); });
    connect(merge_btn, &QPushButton::clicked, this, [this] { merge_row(); });
    connect(split_btn, &QPushButton::clicked, this, [this] { split_row(); });
    connect(cancel_btn, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
    connect(continue_btn, &QPushButton::clicked, this, [this] { finish(edited()); });
    connect(table, &QTableWidget::cellClicked, this, [this](int row, int) { play_row(row); });
}

void ReviewPanel::add_row(int at, const TranscriptSegment& cue, int origin) {
    table->insertRow(at);
    auto* start = new QTableWidgetItem(cue_time_text(cue.start));
    start->setData(kOriginRole, origin);
    table->setItem(at, 0, start);
    table->setItem(at, 1, new QTableWidgetItem(cue_time_text(cue.end)));
    table->setItem(at, 2, new QTableWidgetItem(qs(cue.text)));
}

void ReviewPanel::start(Transcript cues, fs::path sound, double length_s,
                        std::function<void(std::optional<Transcript>)> answer) {
    original_ = std::move(cues);
    sound_ = std::move(sound);
    length_s_ = length_s;
    answer_ = std::move(answer);
    table->setRowCount(0);
    for (size_t i = 0; i < original_.size(); ++i) add_row(int(i), original_[i], int(i));
    if (table->rowCount() > 0) table->selectRow(0);
    show();
    raise();
    activateWindow();
}

Transcript ReviewPanel::edited() const {
    Transcript out;
    const double limit = length_s_ > 0.0 ? length_s_ : 1e12;
    for (int row = 0; row < table->rowCount(); ++row) {
        const auto* s_item = table->item(row, 0);
        const auto* e_item = table->item(row, 1);
        const auto* t_item = table->item(row, 2);
        const QString text = t_item ? t_item->text().trimmed() : QString();
        if (text.isEmpty()) continue;
        const int origin = s_item ? s_item->data(kOriginRole).toInt() : -1;
        const TranscriptSegment* was =
            origin >= 0 && size_t(origin) < original_.size() ? &original_[size_t(origin)] : nullptr;
        TranscriptSegment cue;
        cue.text = utf8(text);
        cue.start = std::clamp(parse_cue_time(s_item ? s_item->text() : QString()).value_or(was ? was->start : 0.0),
                               0.0, limit);
        cue.end = std::clamp(parse_cue_time(e_item ? e_item->text() : QString()).value_or(was ? was->end : cue.start),
                             0.0, limit);
        if (cue.end < cue.start) std::swap(cue.start, cue.end);
        // Unchanged (to the millisecond the table shows): the word times still fit.
        if (was && cue.text == was->text && cue_time_text(cue.start) == cue_time_text(was->start) &&
            cue_time_text(cue.end) == cue_time_text(was->end)) {
            cue = *was;
        }
        out.push_back(std::move(cue));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    // In order: a cue ends no later than the next one starts.
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i].end > out[i + 1].start) {
            out[i].end = std::max(out[i].start, out[i + 1].start);
            out[i].words.clear();
        }
    }
    return out;
}

void ReviewPanel::delete_row() {
    const int row = table->currentRow();
    if (row < 0) return;
    table->removeRow(row);
    if (table->rowCount() > 0) table->selectRow(std::min(row, table->rowCount() - 1));
}

void ReviewPanel::merge_row() {
    const int row = table->currentRow();
    if (row < 0 || row + 1 >= table->rowCount()) return;
    table->item(row, 1)->setText(table->item(row + 1, 1)->text());
    table->item(row, 2)->setText(table->item(row, 2)->text().trimmed() + " " + table->item(row + 1, 2)->text().trimmed());
    table->item(row, 0)->setData(kOriginRole, -1);
    table->removeRow(row + 1);
    table->selectRow(row);
}

void ReviewPanel::split_row() {
    // At the middle word, and the time in proportion to the text.
    const int row = table->currentRow();
    if (row < 0) return;
    const QStringList words = table->item(row, 2)->text().split(' ', Qt::SkipEmptyParts);
    if (words.size() < 2) return;
    const double start = parse_cue_time(table->item(row, 0)->text()).value_or(0.0);
    const double end = parse_cue_time(table->item(row, 1)->text()).value_or(start);
    const int half = int(words.size()) / 2;
    const QString first = words.mid(0, half).join(' '), second = words.mid(half).join(' ');
    const double middle = start + (end - start) * double(first.size()) / double(first.size() + second.size());
    TranscriptSegment tail;
    tail.start = middle;
    tail.end = end;
    tail.text = utf8(second);
    table->item(row, 1)->setText(cue_time_text(middle));
    table->item(row, 2)->setText(first);
    table->item(row, 0)->setData(kOriginRole, -1);
    add_row(row + 1, tail, -1);
    table->selectRow(row);
}

void ReviewPanel::play_row(int row) {
    const auto start = parse_cue_time(table->item(row, 0) ? table->item(row, 0)->text() : QString());
    const auto end = parse_cue_time(table->item(row, 1) ? table->item(row, 1)->text() : QString());
    if (!start) return;
    play_from_s = *start;
    if (!player_) {
        player_ = new QMediaPlayer(this);
        audio_ = new QAudioOutput(this);
        player_->setAudioOutput(audio_);
        stop_timer_ = new QTimer(this);
        stop_timer_->setSingleShot(true);
        connect(stop_timer_, &QTimer::timeout, player_, &QMediaPlayer::pause);
    }
    const QUrl source = QUrl::fromLocalFile(from_path(sound_));
    if (player_->source() != source) player_->setSource(source);
    player_->setPosition(std::llround(*start * 1000.0));
    player_->play();
    stop_timer_->start(int(std::clamp(end.value_or(*start + 3.0) - *start, 0.5, 15.0) * 1000.0));
}

void ReviewPanel::finish(std::optional<Transcript> answer) {
    if (player_) player_->stop();
    auto reply = std::move(answer_);
    answer_ = nullptr;
    hide();
    if (reply) reply(std::move(answer));
}

void ReviewPanel::reject() { finish(std::nullopt); }

void ReviewPanel::abandon() {
    if (answer_) finish(std::nullopt);
}

// ---- the window's side --------------------------------------------------------

void App::_load_subtitles() {
    if (!loaded_subtitles.empty()) {
        // A second press forgets the file: the run transcribes again.
        loaded_subtitles.clear();
        loaded_encoding.clear();
        loaded_subs_label->hide();
        load_subs_btn->setText("📄  Carregar legendas…");
        _grey_transcription_settings();
        return;
    }
    const QString path = dialogs->open_file("Carregar legendas", "Legendas (*.srt *.vtt);;Todos (*.*)");
    if (path.isEmpty()) return;
    std::string encoding, notice;
    try {
        try {
            read_subtitles(to_path(path), {}, &notice);
        } catch (const SubtitleEncodingError& e) {
            // Neither UTF-8 nor Windows-1252: the person says what it is.
            QStringList names;
            for (const auto& name : common_encodings()) names << qs(name);
            const QString chosen = dialogs->choose(
                "Codificação das legendas",
                "O arquivo " + from_path(to_path(path).filename()) + " não está em UTF-8 nem em Windows-1252 (linha " +
                    QString::number(e.line) + ").\nEm que codificação ele foi gravado?",
                names);
            if (chosen.isEmpty()) return;
            encoding = utf8(chosen);
            read_subtitles(to_path(path), encoding, &notice);
        }
    } catch (const std::exception& e) {
        dialogs->error("Erro", "Não foi possível ler as legendas:\n" + qs(e.what()));
        return;
    }
    loaded_subtitles = to_path(path);
    loaded_encoding = encoding;
    loaded_subs_label->setText("Legendas de " + from_path(loaded_subtitles.filename()) + " (sem transcrever)" +
                               (notice.empty() ? QString() : "\n" + qs(notice)));
    loaded_subs_label->show();
    load_subs_btn->setText("✖  Transcrever de novo");
    _grey_transcription_settings();
}

void App::_grey_transcription_settings() {
    const bool transcribing = !_captions_from_file();
    for (QWidget* w : {static_cast<QWidget*>(whisper_model), static_cast<QWidget*>(meme_whisper)})
        if (w) w->setEnabled(transcribing);
    for (const char* name : {"whisper_prompt", "translate"})
        if (auto it = _table_frames.find(name); it != _table_frames.end()) it->second->setEnabled(transcribing);
}

bool App::_attach_transcript(PipelineRequest& request) {
    if (!loaded_subtitles.empty() && (request.do_motion || request.do_memes)) {
        try {
            request.transcript = read_subtitles(loaded_subtitles, loaded_encoding);
            request.transcript_path = loaded_subtitles;
            request.transcript_encoding = loaded_encoding;
        } catch (const std::exception& e) {
            dialogs->error("Erro", "Não foi possível ler as legendas:\n" + qs(e.what()));
            return false;
        }
    }
    if (!request.do_motion || !review_var->get()) return true;
    const QPointer<App> self(this);
    request.review_transcript = [self, cancel = request.cancel](Transcript cues, const fs::path& speech) {
        auto promise = std::make_shared<std::promise<std::optional<Transcript>>>();
        std::future<std::optional<Transcript>> future = promise->get_future();
        double length_s = 0.0;
        try {
            length_s = probe(speech).duration_s.value_or(0.0);
        } catch (const std::exception&) {
            // The cues' own end then bounds the times.
        }
        for (const auto& c : cues) length_s = std::max(length_s, c.end);
        post(self, [promise, cues = std::move(cues), speech, length_s](App* a) mutable {
            a->_open_review(std::move(cues), speech, length_s, promise);
        });
        // Waits for the person; a run stopped meanwhile (the window closing) ends the wait.
        while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            if (cancel && cancel->cancelled()) throw Cancelled();
        std::optional<Transcript> answer = future.get();
        if (!answer) throw Cancelled();
        return std::move(*answer);
    };
    return true;
}

void App::_open_review(Transcript cues, const fs::path& speech, double length_s,
                       std::shared_ptr<std::promise<std::optional<Transcript>>> promise) {
    if (!review_panel) review_panel = new ReviewPanel(this);
    status_var->set("Revise as legendas e clique Continuar");
    eta_var->set({});
    review_panel->start(std::move(cues), speech, length_s, [promise](std::optional<Transcript> answer) {
        promise->set_value(std::move(answer));
    });
}

}  // namespace movelira
