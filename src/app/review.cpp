/*
 * Lets a person check and correct caption cues in a table before a run goes on with them, and
 * feeds captions from a subtitle file into a run. The request carries a callback that posts the
 * cues to App, which fills ReviewPanel; the callback then blocks on a promise until finish() hands
 * back edited cues or nullopt. During a review the table's text is the working copy: problems()
 * judges it, mark_times() shows the faults, and edited() turns it back into cues, using original_
 * for untouched rows. A pending answer_ marks an open review, and Continue and Cancel do nothing
 * without one.
 */
#include "app/review.hpp"

#include <QAudioOutput>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcut>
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
#include "app/run_support.hpp"
#include "app/ui_kit.hpp"
#include "captions/srt.hpp"
#include "captions/vtt.hpp"
#include "media/probe.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

constexpr int kOriginRole = Qt::UserRole + 1;  // index of the cue the row came from; -1 for a new one

// A time cell that cannot be used, and the colours it is drawn in.
const QColor kBadCellFill("#7f1d1d");
const QColor kBadCellText("#ffffff");

}  // namespace

// Rounds to whole milliseconds first and splits afterwards, so a carry reaches the minutes:
// 59.9996 s becomes 60000 ms and prints 1:00.000. Minutes are not folded into hours (3600 s gives
// 60:00.000), which keeps the text readable by parse_cue_time(). Negative times print as 0:00.000.
QString cue_time_text(double seconds) {
    const auto ms = static_cast<long long>(std::llround(std::max(0.0, seconds) * 1000.0));
    return QString("%1:%2.%3").arg(ms / 60000).arg(ms / 1000 % 60, 2, 10, QChar('0')).arg(ms % 1000, 3, 10, QChar('0'));
}

// Reads minutes:seconds or bare seconds, with a point or a comma: "1:02.350" gives 1 * 60 + 2.35 =
// 62.35, and so does "62,35". The seconds are not held below 60, so "1:75" is 135. A sign, a
// second colon or an empty cell does not match and gives nullopt.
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
    // Delete, merge and split work on currentRow(), so one whole row is selected at a time to show
    // what they will act on.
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
    // Enter keeps the work whichever button was pressed last: no other button
    // takes the default when it has the focus.
    for (QPushButton* b : {delete_btn, merge_btn, split_btn, cancel_btn}) b->setAutoDefault(false);
    continue_btn->setDefault(true);
    edits->addWidget(cancel_btn);
    edits->addWidget(continue_btn);
    problems_label = new QLabel(this);
    problems_label->setWordWrap(true);
    problems_label->setStyleSheet(QString("color: %1;").arg(ERROR_TEXT));
    problems_label->hide();
    column->addWidget(problems_label);
    column->addLayout(edits);

    connect(delete_btn, &QPushButton::clicked, this, [this] { delete_row(); });
    connect(merge_btn, &QPushButton::clicked, this, [this] { merge_row(); });
    connect(split_btn, &QPushButton::clicked, this, [this] { split_row(); });
    connect(cancel_btn, &QPushButton::clicked, this, [this] { ask_cancel(); });
    connect(continue_btn, &QPushButton::clicked, this, [this] { try_continue(); });
    // Ctrl+Enter continues here as it runs in the main window.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, [this] { try_continue(); });
    connect(table, &QTableWidget::cellClicked, this, [this](int row, int) { play_row(row); });
    // Runs for typed edits and for changes made by code, setItem() included. While split_row()
    // inserts its second row, the check therefore sees a row whose cells are not all there yet,
    // which is why problems() and mark_times() test for null items.
    connect(table, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (item->column() <= 2) mark_times();
    });
}

// The origin is kept on the start cell alone, so code that changes what a row stands for has to
// update column 0.
void ReviewPanel::add_row(int at, const TranscriptSegment& cue, int origin) {
    table->insertRow(at);
    auto* start = new QTableWidgetItem(cue_time_text(cue.start));
    start->setData(kOriginRole, origin);
    table->setItem(at, 0, start);
    table->setItem(at, 1, new QTableWidgetItem(cue_time_text(cue.end)));
    table->setItem(at, 2, new QTableWidgetItem(qs(cue.text)));
}

// Begins a review: the cues fill the table, and answer is later called through finish() with the
// edited cues, or with nullopt for a cancel. A length_s of 0 or less means the length is unknown
// and switches off the check against the end.
void ReviewPanel::start(Transcript cues, fs::path sound, double length_s,
                        std::function<void(std::optional<Transcript>)> answer) {
    // Must stay unchanged while the table is shown, because the rows refer to its cues by index.
    original_ = std::move(cues);
    sound_ = std::move(sound);
    length_s_ = length_s;
    answer_ = std::move(answer);
    {
        // Without the blocker each inserted cell would set off a check of the whole table. The
        // single mark_times() after this block does that work once.
        const QSignalBlocker quiet(table);
        table->setRowCount(0);
        for (size_t i = 0; i < original_.size(); ++i) add_row(int(i), original_[i], int(i));
    }
    mark_times();
    if (table->rowCount() > 0) table->selectRow(0);
    // A panel shown again starts as a new one: the focus on the cues, Enter continues.
    continue_btn->setDefault(true);
    table->setFocus();
    show();
    raise();
    activateWindow();
}

// Builds cues from the cells: rows without text are dropped, the rest are sorted by start and
// overlaps are cut. try_continue() calls it only once problems() is empty, so on that path the
// fallbacks for unreadable times are not needed.
Transcript ReviewPanel::edited() const {
    Transcript out;
    // With no known length the limit is just a number too large to matter, so the clamps below
    // need no second form.
    const double limit = length_s_ > 0.0 ? length_s_ : 1e12;
    for (int row = 0; row < table->rowCount(); ++row) {
        const auto* s_item = table->item(row, 0);
        const auto* e_item = table->item(row, 1);
        const auto* t_item = table->item(row, 2);
        const QString text = t_item ? t_item->text().trimmed() : QString();
        if (text.isEmpty()) continue;
        const int origin = s_item ? s_item->data(kOriginRole).toInt() : -1;
        // Null for rows made by a split or a merge, whose origin is -1; they have no earlier times
        // or words to fall back on.
        const TranscriptSegment* was =
            origin >= 0 && size_t(origin) < original_.size() ? &original_[size_t(origin)] : nullptr;
        TranscriptSegment cue;
        cue.text = utf8(text);
        // An unreadable time falls back to the original cue's, or to 0 for a new row; an
        // unreadable end on a new row falls back to the start, giving a cue of zero length.
        cue.start = std::clamp(parse_cue_time(s_item ? s_item->text() : QString()).value_or(was ? was->start : 0.0),
                               0.0, limit);
        cue.end = std::clamp(parse_cue_time(e_item ? e_item->text() : QString()).value_or(was ? was->end : cue.start),
                             0.0, limit);
        if (cue.end < cue.start) std::swap(cue.start, cue.end);
        // Unchanged (to the millisecond the table shows): the word times still fit.
        if (was && cue.text == was->text && cue_time_text(cue.start) == cue_time_text(was->start) &&
            cue_time_text(cue.end) == cue_time_text(was->end)) {
            // Takes the whole original, because the cells hold rounded times and no word data. A
            // start of 1.23456 is shown as 1.235 and would otherwise come back as 1.235.
            cue = *was;
        }
        out.push_back(std::move(cue));
    }
    // Stable, so cues with equal starts keep the order of their rows. The overlap pass below
    // compares neighbours only and depends on this order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    // In order: a cue ends no later than the next one starts.
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i].end > out[i + 1].start) {
            // Cues 1-4 and 3-5 become 1-3 and 3-5: the earlier one gives way and the later start
            // is kept.
            out[i].end = std::max(out[i].start, out[i + 1].start);
            // The cue is now shorter than the speech its word times were made for, so they are
            // dropped.
            out[i].words.clear();
        }
    }
    return out;
}

void ReviewPanel::delete_row() {
    const int row = table->currentRow();
    if (row < 0) return;
    table->removeRow(row);
    // The row that moved up into the gap is selected, or the new last one: deleting index 4 of 5
    // rows selects index 3. Repeated presses thus go on deleting from the same place.
    if (table->rowCount() > 0) table->selectRow(std::min(row, table->rowCount() - 1));
}

// The current row keeps its start and takes the next row's end, with both texts joined by a space.
// Does nothing on the last row, which has no follower.
void ReviewPanel::merge_row() {
    const int row = table->currentRow();
    if (row < 0 || row + 1 >= table->rowCount()) return;
    table->item(row, 1)->setText(table->item(row + 1, 1)->text());
    table->item(row, 2)->setText(table->item(row, 2)->text().trimmed() + " " + table->item(row + 1, 2)->text().trimmed());
    // The row no longer matches one original cue, so edited() must not fall back to that cue's
    // times.
    table->item(row, 0)->setData(kOriginRole, -1);
    table->removeRow(row + 1);
    table->selectRow(row);
}

void ReviewPanel::split_row() {
    // At the middle word, and the time in proportion to the text.
    const int row = table->currentRow();
    if (row < 0) return;
    // Splitting on spaces and skipping empty parts also collapses repeated spaces when the halves
    // are joined again.
    const QStringList words = table->item(row, 2)->text().split(' ', Qt::SkipEmptyParts);
    if (words.size() < 2) return;
    const double start = parse_cue_time(table->item(row, 0)->text()).value_or(0.0);
    const double end = parse_cue_time(table->item(row, 1)->text()).value_or(start);
    const int half = int(words.size()) / 2;
    const QString first = words.mid(0, half).join(' '), second = words.mid(half).join(' ');
    // Length in characters stands in for speaking time. "sim claro que" from 10 s to 14 s splits
    // into "sim" (3) and "claro que" (9), so the cut falls at 10 + 4 * 3 / 12 = 11 s. Both halves
    // hold at least one word, so the divisor is above zero.
    const double middle = start + (end - start) * double(first.size()) / double(first.size() + second.size());
    TranscriptSegment tail;
    tail.start = middle;
    tail.end = end;
    tail.text = utf8(second);
    // The start, end and words were all read above, before these cells are overwritten.
    table->item(row, 1)->setText(cue_time_text(middle));
    table->item(row, 2)->setText(first);
    table->item(row, 0)->setData(kOriginRole, -1);
    add_row(row + 1, tail, -1);
    table->selectRow(row);
}

// Plays the sound from the row's start and pauses it at about the row's end. A row with an
// unreadable start plays nothing.
void ReviewPanel::play_row(int row) {
    const auto start = parse_cue_time(table->item(row, 0) ? table->item(row, 0)->text() : QString());
    const auto end = parse_cue_time(table->item(row, 1) ? table->item(row, 1)->text() : QString());
    if (!start) return;
    play_from_s = *start;
    // The player, its output and the timer are made on the first row played and then reused;
    // finish() allows for a player that was never made.
    if (!player_) {
        player_ = new QMediaPlayer(this);
        audio_ = new QAudioOutput(this);
        player_->setAudioOutput(audio_);
        stop_timer_ = new QTimer(this);
        stop_timer_->setSingleShot(true);
        connect(stop_timer_, &QTimer::timeout, player_, &QMediaPlayer::pause);
    }
    const QUrl source = QUrl::fromLocalFile(from_path(sound_));
    // Setting a source loads the media, so it is done only when the file differs from the one
    // already in the player.
    if (player_->source() != source) player_->setSource(source);
    player_->setPosition(std::llround(*start * 1000.0));
    player_->play();
    // Restarting the timer replaces the pause still due from an earlier click. An unreadable end
    // counts as 3 s after the start, and the result is held between 0.5 s and 15 s, so an end
    // before the start still plays half a second.
    stop_timer_->start(int(std::clamp(end.value_or(*start + 3.0) - *start, 0.5, 15.0) * 1000.0));
}

// The one way a review ends. The callback is moved out and answer_ cleared before anything else
// can react, so it is called once and may itself begin another review. The explicit null is needed
// because a moved-from std::function has no specified state.
void ReviewPanel::finish(std::optional<Transcript> answer) {
    if (player_) player_->stop();
    auto reply = std::move(answer_);
    answer_ = nullptr;
    hide();
    if (reply) reply(std::move(answer));
}

// Returns one message per fault, in row order. The "Linha N: " prefix is more than display text:
// mark_times() matches on it and try_continue() reads the row number from it, so the three must
// change together.
QStringList ReviewPanel::problems() const {
    QStringList out;
    for (int row = 0; row < table->rowCount(); ++row) {
        const auto* t_item = table->item(row, 2);
        if (!t_item || t_item->text().trimmed().isEmpty()) continue;  // dropped anyway
        const QString line = QString("Linha %1: ").arg(row + 1);
        std::optional<double> times[2];
        bool readable = true;
        for (int column : {0, 1}) {
            const QString what = column == 0 ? "o início" : "o fim";
            const QString typed = table->item(row, column) ? table->item(row, column)->text().trimmed() : QString();
            times[column] = parse_cue_time(typed);
            if (times[column]) continue;
            readable = false;
            out << line + what + (typed.isEmpty() ? QString(" está vazio.")
                                                  : " \"" + typed + "\" não é um tempo (escreva 1:02.350 ou 62,35).");
        }
        if (!readable) continue;
        // The order and the length are judged only when both times could be read. The extra 0.0005
        // s allows for rounding to milliseconds: a video of 62.3496 s is shown as 1:02.350, which
        // reads back 0.0004 s past its end.
        if (*times[1] < *times[0])
            out << line + "o fim (" + cue_time_text(*times[1]) + ") vem antes do início (" + cue_time_text(*times[0]) +
                       ").";
        else if (length_s_ > 0.0 && *times[1] > length_s_ + 0.0005)
            out << line + "a legenda passa do fim do vídeo (" + cue_time_text(length_s_) + ").";
    }
    return out;
}

// Redraws every row from a fresh problems() list, so corrected cells lose their colour too.
void ReviewPanel::mark_times() {
    const QStringList faults = problems();
    // setData() below would emit itemChanged, which calls this method again without end.
    const QSignalBlocker quiet(table);
    for (int row = 0; row < table->rowCount(); ++row) {
        const QString line = QString("Linha %1: ").arg(row + 1);
        QStringList own;
        for (const QString& f : faults)
            if (f.startsWith(line)) own << f.mid(line.size());
        for (int column : {0, 1}) {
            auto* item = table->item(row, column);
            if (!item) continue;
            // Both time cells are coloured for a fault in either, since an end before its start
            // may be the error of one or the other. An empty QVariant gives the cell its normal
            // colours back.
            const bool bad = !own.isEmpty();
            item->setData(Qt::BackgroundRole, bad ? QVariant(kBadCellFill) : QVariant());
            item->setData(Qt::ForegroundRole, bad ? QVariant(kBadCellText) : QVariant());
            item->setToolTip(own.join('\n'));
        }
    }
    problems_label->setText(faults.join('\n'));
    problems_label->setVisible(!faults.isEmpty());
}

void ReviewPanel::try_continue() {
    if (!answer_) return;
    const QStringList faults = problems();
    if (faults.isEmpty()) {
        finish(edited());
        return;
    }
    // The first fault's row is where the person goes on typing.
    const int row = faults.front().section(' ', 1, 1).section(':', 0, 0).toInt() - 1;
    if (row >= 0 && row < table->rowCount()) {
        table->setCurrentCell(row, 0);
        table->setFocus();
    }
    if (refuse) refuse("Corrija os tempos antes de continuar:\n" + faults.join('\n'));
}

// Without a confirm_cancel handler the review is cancelled unasked. If the person declines,
// answer_ stays set and the panel stays open.
void ReviewPanel::ask_cancel() {
    if (!answer_) return;
    if (confirm_cancel && !confirm_cancel()) return;
    finish(std::nullopt);
}

// Esc and the window's close box come here.
void ReviewPanel::reject() {
    if (answer_) ask_cancel();
    else QDialog::reject();
}

// Ends a pending review as cancelled without asking, and does nothing when none is open.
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
            // The cues are not kept: this read only proves that the file can be used and collects
            // the notice. _attach_loaded_captions() reads it again for the run.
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
            // A failure under the chosen encoding goes to the outer handler, so the person is
            // asked once and then told of the error.
            read_subtitles(to_path(path), encoding, &notice);
        }
    } catch (const std::exception& e) {
        dialogs->error("Erro", "Não foi possível ler as legendas:\n" + qs(e.what()));
        return;
    }
    loaded_subtitles = to_path(path);
    // Empty unless the person had to name an encoding; kept so that the later read decodes the
    // file the same way.
    loaded_encoding = encoding;
    // The base text is stored as a property because _grey_transcription_settings() rebuilds the
    // label from it on each call. Appending to the label's own text would repeat the queue note.
    loaded_subs_label->setProperty("said", "Legendas de " + from_path(loaded_subtitles.filename()) + " (sem transcrever)" +
                                               (notice.empty() ? QString() : "\n" + qs(notice)));
    loaded_subs_label->show();
    load_subs_btn->setText("✖  Transcrever de novo");
    _grey_transcription_settings();
}

// Disables the transcription settings when no video would use them. It depends on the loaded file
// and on the queue, so it has to run again when either changes.
void App::_grey_transcription_settings() {
    // A queue of several videos transcribes all but one of them at least.
    const bool several = _queue.size() - _refused.size() > 1;
    const bool transcribing = !_captions_from_file() || several;
    if (_captions_from_file())
        loaded_subs_label->setText(loaded_subs_label->property("said").toString() +
                                   (several ? "\nNa fila, o arquivo vale para um vídeo só: ao executar, você escolhe "
                                              "qual; os outros são transcritos."
                                            : QString()));
    for (QWidget* w : {static_cast<QWidget*>(whisper_model), static_cast<QWidget*>(meme_whisper)})
        if (w) w->setEnabled(transcribing);
    for (const char* name : {"whisper_prompt", "translate"})
        if (auto it = _table_frames.find(name); it != _table_frames.end()) it->second->setEnabled(transcribing);
}

// Returns true when the run may go on, including when there is nothing to attach, and false after
// an error has been shown. Reading here rather than at load time means changes made to the file
// since then count.
bool App::_attach_loaded_captions(PipelineRequest& request) {
    if (loaded_subtitles.empty() || !(request.do_motion || request.do_memes)) return true;
    try {
        request.transcript = read_subtitles(loaded_subtitles, loaded_encoding);
        request.transcript_path = loaded_subtitles;
        request.transcript_encoding = loaded_encoding;
    } catch (const std::exception& e) {
        dialogs->error("Erro", "Não foi possível ler as legendas:\n" + qs(e.what()));
        return false;
    }
    return true;
}

// Prepares the request's captions and, for motion runs with review switched on, the callback that
// stops the run for the person. False means the run must not start.
bool App::_attach_transcript(PipelineRequest& request) {
    if (!_attach_loaded_captions(request)) return false;
    if (!request.do_motion || !review_var->get()) return true;
    const QPointer<App> self(this);
    // Has to be called off the GUI thread: it blocks until the panel answers, and the panel needs
    // that thread to work.
    request.review_transcript = [self, cancel = request.cancel, waited = _waited_s](Transcript cues,
                                                                                     const fs::path& speech) {
        // Shared because the panel's std::function must be copyable and a promise is not. It also
        // keeps the promise alive for a late answer after a stopped run has left the wait.
        auto promise = std::make_shared<std::promise<std::optional<Transcript>>>();
        std::future<std::optional<Transcript>> future = promise->get_future();
        double length_s = 0.0;
        try {
            length_s = probe(speech).duration_s.value_or(0.0);
        } catch (const std::exception&) {
            // The cues' own end then bounds the times.
        }
        // Keeps unedited cues from being reported as past the end. If the probe fails and the last
        // cue ends at 42.5 s, the length is 42.5.
        for (const auto& c : cues) length_s = std::max(length_s, c.end);
        post(self, [promise, cues = std::move(cues), speech, length_s](App* a) mutable {
            a->_open_review(std::move(cues), speech, length_s, promise);
        });
        // Waits for the person; a run stopped meanwhile (the window closing) ends the wait.
        const double asked_at = now_s();
        // Polls every 50 ms because a plain wait on the future would not notice the run being
        // cancelled.
        while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            if (cancel && cancel->cancelled()) throw Cancelled();
        *waited = waited->load() + (now_s() - asked_at);
        std::optional<Transcript> answer = future.get();
        // A dismissed review ends the run by the same exception as a stopped one.
        if (!answer) throw Cancelled();
        return std::move(*answer);
    };
    return true;
}

void App::_open_review(Transcript cues, const fs::path& speech, double length_s,
                       std::shared_ptr<std::promise<std::optional<Transcript>>> promise) {
    // Made on first use and owned by this window, then reused; the handlers below are set again on
    // each opening.
    if (!review_panel) review_panel = new ReviewPanel(this);
    status_var->set("Revise as legendas e clique Continuar");
    eta_var->set({});
    review_panel->confirm_cancel = [this] {
        return dialogs->question("Cancelar processamento",
                                 "Descartar a revisão e cancelar o processamento deste vídeo?\n"
                                 "O vídeo original não é alterado.");
    };
    review_panel->refuse = [this](const QString& text) { dialogs->warning("Tempos inválidos", text); };
    review_panel->start(std::move(cues), speech, length_s, [promise](std::optional<Transcript> answer) {
        // A promise accepts one value and throws on a second; finish() clears its callback before
        // calling it, which keeps this to one call per review.
        promise->set_value(std::move(answer));
    });
}

}  // namespace movelira
