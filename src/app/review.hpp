// The review of the captions before they are burned: the cues in an editable
// table (start, end, text). A click on a row plays that moment of the sound
// the cues were heard in; rows can be edited, deleted, merged with the next
// and split in two. "Continuar" (also Enter and Ctrl+Enter) hands the edited
// cues to the run once every time reads; "Cancelar", Esc or closing the panel
// stop the run as a cancel does, after the person says so.
#pragma once
#include <QDialog>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <optional>

#include "speech/transcript_segment.hpp"

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QPushButton;
class QTableWidget;
class QTimer;

namespace movelira {

// A cue time as the table shows it: "1:02.350".
QString cue_time_text(double seconds);
// A cue time typed back: "1:02.350", "62.35", "62,35"; nullopt when unreadable.
std::optional<double> parse_cue_time(const QString& text);

class ReviewPanel : public QDialog {
    Q_OBJECT
public:
    explicit ReviewPanel(QWidget* parent);

    // Shows `cues` (times in seconds of `sound`, which lasts `length_s`) and
    // calls `answer` once: the edited cues, or nullopt when cancelled.
    void start(Transcript cues, std::filesystem::path sound, double length_s,
               std::function<void(std::optional<Transcript>)> answer);
    // Ends a review still open as cancelled (the run was stopped elsewhere).
    void abandon();

    // The cues as the table holds them now: times inside the sound and in
    // order, an end never before its start, empty cues dropped. A cue left as
    // it was keeps its word times; an edited one loses them.
    Transcript edited() const;
    // What is wrong with the times as typed, one line per fault naming its
    // row ("Linha 2: …"); empty when the cues can be handed on.
    QStringList problems() const;

    // Asked before the review is thrown away; none: no question.
    std::function<bool()> confirm_cancel;
    // Told the refusal when "Continuar" is pressed with a fault left.
    std::function<void(const QString&)> refuse;

    QTableWidget* table = nullptr;
    QPushButton* delete_btn = nullptr;
    QPushButton* merge_btn = nullptr;
    QPushButton* split_btn = nullptr;
    QPushButton* continue_btn = nullptr;
    QPushButton* cancel_btn = nullptr;
    QLabel* problems_label = nullptr;  // the faults of the times, in red, as they are typed
    // The moment the last click asked to hear (seconds), for a look from outside.
    double play_from_s = -1.0;

protected:
    void reject() override;

private:
    void finish(std::optional<Transcript> answer);
    void ask_cancel();
    void try_continue();
    void mark_times();  // marks the cells whose time is wrong, with the reason
    void play_row(int row);
    void delete_row();
    void merge_row();
    void split_row();
    void add_row(int at, const TranscriptSegment& cue, int origin);

    Transcript original_;
    std::filesystem::path sound_;
    double length_s_ = 0.0;
    std::function<void(std::optional<Transcript>)> answer_;
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
    QTimer* stop_timer_ = nullptr;
};

}  // namespace movelira
