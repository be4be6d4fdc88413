// The main window: header, drop zone, the cut preview and the four settings
// cards in a scrolling area, and the bottom bar with the queue, the run
// button, progress bar, status, time and result lines. Its code is split by
// job: layout.cpp, cards_*.cpp, input.cpp, run.cpp, queue.cpp, preview.cpp,
// review.cpp, meme_panel.cpp; none of it processes media itself.
#pragma once
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/card.hpp"
#include "app/dialogs.hpp"
#include "app/vars.hpp"
#include "app/widgets.hpp"
#include "captions/styles.hpp"
#include "library/download.hpp"
#include "pipeline/request.hpp"
#include "pipeline/request_fields.hpp"
#include "silence/silence.hpp"

class QCloseEvent;
class QResizeEvent;
class QAudioOutput;
class QMediaPlayer;
class QTimer;
class QLineEdit;
class QPlainTextEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QGridLayout;
class QScrollArea;
class QUrl;

namespace movelira {

class WaveformView;
class ReviewPanel;

// What looking at a chosen file found: nothing wrong, or a Portuguese reason
// to refuse it and the tool's own words for a closer look.
struct MediaVerdict {
    bool usable = true;
    QString reason;   // "Este arquivo não é um vídeo." ...
    QString details;  // the raw text behind the reason; may be empty
};
using MediaCheck = std::function<MediaVerdict(const std::filesystem::path&)>;
// The core's look at a file, told as a verdict.
MediaVerdict check_chosen_media(const std::filesystem::path& file);

// The open dialogs' filter: the video files the program reads, then every file.
QString video_file_filter();

using PipelineFunction = std::function<PipelineResults(const PipelineRequest&)>;
using DownloadFunction = std::function<DownloadResult(const std::string&, const std::filesystem::path&)>;

class App : public QWidget {
    Q_OBJECT
public:
    App();
    ~App() override;
    // Fits the window, frame included, in the work area of the screen it opens
    // on (never below its minimum).
    void fit_screen();
    // Files handed to the window from outside (its command line): one is
    // chosen, several wait in the queue.
    void open_files(const QStringList& paths);

    // What the window calls out to. Replaceable, so that a run or a download
    // can be driven by something other than the real pipeline and network.
    std::shared_ptr<Dialogs> dialogs;
    PipelineFunction pipeline;    // default: run_pipeline with the real stages
    DownloadFunction downloader;  // default: download_url
    MediaCheck media_check;       // default: check_chosen_media
    // Opens a file or a folder with the desktop's own handler.
    std::function<bool(const QUrl&)> open_url;  // default: QDesktopServices::openUrl

    // ---- state
    StringVar* video_path;
    StringVar* status_var;
    StringVar* eta_var;
    StringVar* _memes_dir;
    // Shared with the run worker, which clears it as its last action.
    std::shared_ptr<std::atomic<bool>> _processing;
    // Seconds on a monotonic clock at which the current run started.
    std::shared_ptr<std::atomic<double>> _start_time;
    // Seconds the current run has spent waiting for the person (the caption
    // review); the remaining time is reckoned without them.
    std::shared_ptr<std::atomic<double>> _waited_s = std::make_shared<std::atomic<double>>(0.0);
    // The current run's stop flag (a fresh one per run), and the window's own,
    // raised when it closes, which stops downloads as well.
    std::shared_ptr<CancelToken> _run_cancel;
    std::shared_ptr<CancelToken> _closing;
    // Download workers still going.
    std::shared_ptr<std::atomic<int>> _downloads;

    // ---- window
    QFrame* drop_outer = nullptr;
    ClickLabel* drop_label = nullptr;
    QLabel* file_label = nullptr;
    Card* card_sil = nullptr;
    Card* card_eq = nullptr;
    Card* card_mg = nullptr;
    Card* card_mm = nullptr;
    QPushButton* exec_btn = nullptr;
    QPushButton* cancel_btn = nullptr;  // shown while a run goes
    QProgressBar* progress = nullptr;
    QLabel* status_label = nullptr;
    QLabel* eta_label = nullptr;
    QLabel* result_label = nullptr;
    QPushButton* open_video_btn = nullptr;   // "Abrir vídeo", once a run made one
    QPushButton* show_folder_btn = nullptr;  // "Mostrar na pasta"
    std::filesystem::path last_output;       // what the last run made
    QScrollArea* scroll_area = nullptr;      // the preview and the cards
    QWidget* cards_area = nullptr;
    QGridLayout* card_grid = nullptr;
    int card_columns = 0;
    // Several videos wait here, each with its own result line.
    QWidget* queue_panel = nullptr;
    QListWidget* queue_list = nullptr;
    QPushButton* queue_add_btn = nullptr;
    QPushButton* queue_remove_btn = nullptr;
    QPushButton* queue_up_btn = nullptr;
    QPushButton* queue_down_btn = nullptr;
    QPushButton* queue_clear_btn = nullptr;  // "Limpar fila"
    QPushButton* queue_open_btn = nullptr;
    QPushButton* queue_folder_btn = nullptr;
    QLabel* queue_overall_label = nullptr;  // "Vídeo 2 de 3"
    QProgressBar* queue_progress = nullptr;
    QLabel* queue_eta_label = nullptr;
    QStringList _queue;

    // ---- cut preview: the chosen video's waveform above the cards
    QWidget* preview_row = nullptr;  // hidden until a video is chosen
    WaveformView* waveform = nullptr;
    QLabel* prediction_label = nullptr;  // "10:00 → 7:42, 38 cortes"
    // What the preview shows now: the cut of the current settings (empty while
    // it is being worked out, or when no speech is found).
    std::optional<CutPlan> shown_plan;
    QMediaPlayer* player = nullptr;  // made on the first click on the waveform
    QAudioOutput* audio_output = nullptr;
    qint64 play_from_ms = -1;  // the moment the last click asked to hear
    // Stops reading the sound of the video the preview shows (another video
    // chosen, the window closing).
    std::shared_ptr<CancelToken> _preview_cancel;

    // ---- silence card
    DoubleVar* boost_var;
    IntVar* thresh_var;
    // The threshold set from the recording itself; the slider waits, greyed.
    BoolVar* thresh_auto_var;
    Switch* thresh_auto_switch = nullptr;
    IntVar* min_sil_var;
    IntVar* max_sil_var;
    IntVar* padding_var;
    QLabel* boost_lbl = nullptr;
    QLabel* thresh_lbl = nullptr;
    QLabel* min_sil_lbl = nullptr;
    QLabel* max_sil_lbl = nullptr;
    QLabel* padding_lbl = nullptr;
    OptionMenu* timeline_menu = nullptr;  // editor timeline beside the output: none, FCPXML, MLT, EDL
    // Only the timeline, no video; offered once a timeline format is chosen.
    BoolVar* export_only_var;
    Switch* export_only_switch = nullptr;

    // ---- audio card
    OptionMenu* eq_preset = nullptr;
    DoubleVar* lufs_var;
    QLabel* lufs_lbl = nullptr;
    std::vector<ClickLabel*> lufs_chips;
    BoolVar* compress_var;
    Switch* compress_switch = nullptr;
    QWidget* _comp_frame = nullptr;
    DoubleVar* comp_thresh_var;
    DoubleVar* comp_ratio_var;
    QLabel* comp_thresh_lbl = nullptr;
    QLabel* comp_ratio_lbl = nullptr;
    OptionMenu* comp_attack_menu = nullptr;
    OptionMenu* comp_release_menu = nullptr;
    BoolVar* deess_var;
    Switch* deess_switch = nullptr;

    // ---- motion card
    OptionMenu* mg_style = nullptr;
    OptionMenu* whisper_model = nullptr;
    BoolVar* kinetic_var;
    BoolVar* title_card_var;
    Switch* kinetic_switch = nullptr;
    Switch* title_switch = nullptr;
    QWidget* _title_frame = nullptr;
    QLineEdit* title_entry = nullptr;
    QLineEdit* subtitle_entry = nullptr;
    // Review of the captions before they are burned, and a subtitle file
    // taken instead of transcribing.
    BoolVar* review_var;
    Switch* review_switch = nullptr;
    QPushButton* load_subs_btn = nullptr;
    QLabel* loaded_subs_label = nullptr;
    std::filesystem::path loaded_subtitles;
    std::string loaded_encoding;  // the encoding chosen for that file; empty: UTF-8 or Windows-1252
    ReviewPanel* review_panel = nullptr;  // shown while a run waits for the review

    // ---- memes card
    BoolVar* emoji_var;
    BoolVar* meme_overlay_var;
    Switch* emoji_switch = nullptr;
    Switch* meme_overlay_switch = nullptr;
    OptionMenu* meme_whisper = nullptr;
    IntVar* meme_gap_var;
    QLabel* meme_gap_lbl = nullptr;
    QLineEdit* meme_folder_entry = nullptr;
    QPushButton* meme_folder_btn = nullptr;
    QLabel* meme_count_lbl = nullptr;
    QPlainTextEdit* url_box = nullptr;
    QPushButton* dl_btn = nullptr;
    QLabel* dl_status = nullptr;

    // ---- building
    void _build_ui();
    QWidget* _build_header();
    QWidget* _build_drop_zone();
    QWidget* _build_scroll_area();
    QWidget* _build_bottom_bar();
    void _arrange_cards(int columns);
    int _card_columns_for(int width) const;
    void _fit_cards();
    void _connect_queue_buttons();
    void _connect_result_buttons();
    void _setup_keys();
    // The option table's rows for a card that it does not build by hand.
    void _build_table_controls(Card* card, const char* card_name, const QString& color, const QString& hover);
    void _apply_table_values(PipelineRequest& request, bool transcribing) const;
    std::vector<std::pair<const RequestField*, std::function<OptionValue()>>> _table_values;
    std::map<std::string, QWidget*> _table_frames;  // each row's controls, by the row's name
    void _set_tab_order();
    // Shows "Abrir vídeo" and "Mostrar na pasta" for a made file; hides them for none.
    void _show_result_buttons(const std::filesystem::path& made);
    // Settings of a switched-off card look inactive.
    void _follow_card_switch(Card* card);
    void _build_silence_card();
    void _build_eq_card();
    void _build_motion_card();
    void _build_meme_card();
    void _setup_dnd();

    // ---- input video
    void _pick_file();
    void _set_video(const QString& path);
    // One dropped text: one file as before, several existing files as a queue.
    void _take_drop(const QString& text);
    // Puts several videos in the queue (the first becomes the chosen video).
    void _set_queue(const QStringList& paths);
    // Adds videos to the queue (a chosen single video joins it first).
    void _add_to_queue(const QStringList& paths);
    void _remove_from_queue(int row);
    void _move_in_queue(int row, int delta);
    void _clear_queue();
    // Opens a made file (or, with `folder`, the folder holding it) with the
    // desktop's programs; where the desktop cannot, a message gives the path.
    void _open_on_desktop(const std::filesystem::path& file, bool folder);
    // The summary in the success colour, or in the fault colour when it lists failures.
    void _paint_result(bool fault);
    // Rewrites the queue's lines from _queue and what was found about each file.
    void _show_queue();
    // The queue's buttons follow the selection and whether a run goes.
    void _show_queue_end();
    std::filesystem::path _made_of_selected() const;
    // The files the queue refuses (not a video, no sound): path -> reason.
    QMap<QString, QString> _refused;

    // ---- settings
    void _toggle_comp();
    void _toggle_title();
    // The model menus again: a run may have downloaded a model.
    void _refresh_model_menus();

    // ---- run controller
    void _run_pipeline();
    // The queue, one video after the other into one folder.
    void _run_queue();
    // The request a run started now would send, for the chosen output path;
    // `transcribing` false: captions come from the loaded file, so no
    // transcription setting goes with it.
    PipelineRequest build_request(const std::filesystem::path& output_path) const {
        return build_request(output_path, !_captions_from_file());
    }
    PipelineRequest build_request(const std::filesystem::path& output_path, bool transcribing) const;
    // Before the output is asked for (model_check.cpp): the Whisper models a
    // run needs; whether they are all on disk, else the question to download
    // the first one missing, its download with the run's bar and "Cancelar",
    // and `go_on` once it is here.
    std::vector<std::string> _models_for_run(bool transcribing) const;
    bool _models_ready(bool transcribing, std::function<void()> go_on);
    void _download_model(const std::string& name, std::function<void()> go_on);
    // Whether a run now writes only the timeline.
    bool only_timeline() const;
    void _reset_btn();
    // The "Cancelar" button: asks the run to stop; the worker ends it.
    void _cancel_run();
    // Stops the run and the downloads and waits (a few seconds at most) until
    // their workers have cleaned up; called when the window closes.
    void _stop_all_work();

    // ---- cut preview
    SilenceSettings silence_settings() const;
    QWidget* _build_preview();
    // Reads the chosen video's sound off the GUI thread: the waveform first,
    // then the track the prediction is computed on.
    void _load_preview();
    // Works out the cut of the current settings off the GUI thread; a result
    // that no longer matches the settings or the video is dropped.
    void _update_prediction();
    void _play_at(double seconds);
    // The preview's shading follows the silence card's switch too.
    void _show_prediction();

    // ---- caption review
    void _load_subtitles();
    // A subtitle file loaded instead of transcribing goes into the request,
    // and the review hook when the review switch is on. False when the file
    // can no longer be read (said in a dialog).
    bool _attach_transcript(PipelineRequest& request);
    // Only the loaded file's cues (a queue's one video takes them, no review).
    bool _attach_loaded_captions(PipelineRequest& request);
    // Captions come from a loaded file: the transcription's model, prompt and
    // translation do nothing then, and look so.
    bool _captions_from_file() const { return !loaded_subtitles.empty(); }
    void _grey_transcription_settings();
    void _open_review(Transcript cues, const std::filesystem::path& speech, double length_s,
                      std::shared_ptr<std::promise<std::optional<Transcript>>> promise);

    // ---- meme folder and downloads
    void _pick_meme_folder();
    void _refresh_meme_count();
    void _download_urls();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void set_running_look();
    void _prediction_done(int generation, const SilenceSettings& settings, std::optional<CutPlan> plan,
                          int64_t length_ms);

    int _preview_generation = 0;
    int64_t _preview_length_ms = 0;
    bool _refused_choice = false;  // the chosen file was refused: the run button stays off
    std::shared_ptr<const AudioClip> _preview_clip;
    double _preview_fps = 0.0;
    bool _prediction_busy = false;
    bool _prediction_pending = false;
    bool _seek_on_load = false;
    QTimer* _play_timer = nullptr;
};

// The body of a run's worker thread: runs the pipeline and posts every window
// update to the GUI thread; clears `processing` as its last action.
void _worker(QPointer<App> app, PipelineFunction pipeline, PipelineRequest request,
             std::shared_ptr<std::atomic<bool>> processing);

// The same for a queue: each request in turn, a failed one does not stop the
// others, a cancel stops them all; every video's result goes to its queue line.
void _queue_worker(QPointer<App> app, PipelineFunction pipeline, std::vector<PipelineRequest> requests,
                   std::shared_ptr<std::atomic<bool>> processing);

}  // namespace movelira
