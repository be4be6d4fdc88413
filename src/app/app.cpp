// The main window: what it is made of, what it calls out to, and closing it.
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QPushButton>
#include <QApplication>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QUrl>

#include "app/app.hpp"
#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "app/startup.hpp"
#include "app/ui_kit.hpp"
#include "pipeline/pipeline.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {
// Small enough for a 1280x720 screen with its task bar.
const QSize kMinimumSize(960, 600);
}  // namespace

// Builds the window around replaceable calls and shared state, then ties the keyboard and closing
// to them. The pipeline, downloader, file check and URL opener are function objects given their
// defaults here, so a caller can swap them after construction. The setting variables have the
// window as Qt parent and are freed with it. `_processing` gates the open and cancel shortcuts and
// the question on closing; it is held by shared pointer, so a worker's copy stays valid after the
// window is gone. Closing and destruction both go through _stop_all_work.
App::App()
    : QWidget(nullptr),
      dialogs(std::make_shared<QtDialogs>(this)),
      pipeline([](const PipelineRequest& r) {
          // The check's result is not looked at: only an exception from it keeps run_pipeline from
          // starting.
          check_input_media(r);
          return run_pipeline(r);
      }),
      downloader([](const std::string& url, const fs::path& dir) { return download_url(url, dir); }),
      media_check(check_chosen_media),
      open_url([](const QUrl& url) { return QDesktopServices::openUrl(url); }),
      video_path(new StringVar({}, this)),
      status_var(new StringVar("Arraste um vídeo ou clique para selecionar", this)),
      eta_var(new StringVar({}, this)),
      _memes_dir(new StringVar({}, this)),
      _processing(std::make_shared<std::atomic<bool>>(false)),
      _start_time(std::make_shared<std::atomic<double>>(0.0)),
      _closing(std::make_shared<CancelToken>()),
      _downloads(std::make_shared<std::atomic<int>>(0)),
      boost_var(new DoubleVar(default_of<double>("boost_db"), this)),
      thresh_var(new IntVar(FIXED_SILENCE_THRESH_DB, this)),
      thresh_auto_var(new BoolVar(!SilenceSettings{}.silence_thresh_db, this)),
      min_sil_var(new IntVar(default_of<int>("min_silence_ms"), this)),
      max_sil_var(new IntVar(default_of<int>("max_silence_ms"), this)),
      padding_var(new IntVar(default_of<int>("padding_ms"), this)),
      export_only_var(new BoolVar(default_of<bool>("export_only"), this)),
      lufs_var(new DoubleVar(default_of<double>("target_lufs"), this)),
      compress_var(new BoolVar(default_of<bool>("compress"), this)),
      comp_thresh_var(new DoubleVar(default_of<double>("compress_threshold_db"), this)),
      comp_ratio_var(new DoubleVar(default_of<double>("compress_ratio"), this)),
      deess_var(new BoolVar(default_of<bool>("deesser"), this)),
      kinetic_var(new BoolVar(default_of<bool>("kinetic"), this)),
      title_card_var(new BoolVar(default_of<bool>("add_title_card"), this)),
      review_var(new BoolVar(false, this)),
      emoji_var(new BoolVar(default_of<bool>("enable_emojis"), this)),
      meme_overlay_var(new BoolVar(default_of<bool>("enable_memes"), this)),
      meme_gap_var(new IntVar(int(default_of<double>("min_meme_gap_s")), this)) {
    setWindowTitle("Movelira");
    resize(1480, 920);
    if (const auto icon = find_icon()) {
        const QIcon i(from_path(*icon));
        if (!i.isNull()) setWindowIcon(i);
    } else {
        // An installed program has its icon in the desktop's icon theme.
        setWindowIcon(QIcon::fromTheme(kDesktopId));
    }
    setMinimumSize(kMinimumSize);
    paint_background(this, BG_DARK);
    // Must come before _setup_keys, which installs an event filter on drop_label; that pointer is
    // null until the widgets are built.
    _build_ui();
    _setup_dnd();
    _setup_keys();
}

void App::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _fit_cards();
}

void App::_setup_keys() {
    auto* open = new QShortcut(QKeySequence::Open, this);
    // Ignored during a run, so the shortcut cannot change the chosen video under it.
    connect(open, &QShortcut::activated, this, [this] {
        if (!_processing->load()) _pick_file();
    });
    // Qt tells the main Return key from the keypad's Enter, so each needs its own shortcut.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto* run = new QShortcut(keys, this);
        connect(run, &QShortcut::activated, this, [this] {
            // The button's enabled state is the only guard, so whatever turns the button off, such
            // as a refused file, stops the shortcut too.
            if (exec_btn->isEnabled()) _run_pipeline();
        });
    }
    auto* cancel = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(cancel, &QShortcut::activated, this, [this] {
        // The question appears only while a run goes and the cancel button would take a click.
        if (!_processing->load() || !cancel_btn->isEnabled()) return;
        if (dialogs->question("Cancelar processamento", "Cancelar o processamento deste vídeo?\n"
                                                        "O vídeo original não é alterado."))
            _cancel_run();
    });
    // The control the keyboard reaches is scrolled into view.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        // `now` is null when the focus leaves the program. The ancestor test skips controls
        // outside the scrolling content, and 8 and 24 are the pixels kept free beside and above or
        // below the control.
        if (now && scroll_area && scroll_area->widget() && scroll_area->widget()->isAncestorOf(now))
            scroll_area->ensureWidgetVisible(now, 8, 24);
    });
    // The drop zone opens the dialog from the keyboard too.
    drop_label->installEventFilter(this);
}

// Covers a window destroyed without a close event; the members the workers' stop relies on still
// exist while this body runs.
App::~App() { _stop_all_work(); }

void App::_open_on_desktop(const fs::path& file, bool folder) {
    if (file.empty()) return;
    // For /videos/a.mp4 the folder choice opens /videos, yet the message on failure still names
    // the whole file path.
    const fs::path target = folder ? file.parent_path() : file;
    if (open_url(QUrl::fromLocalFile(from_path(target)))) return;
    dialogs->cannot_open(QString("Não foi possível ") + (folder ? "abrir a pasta" : "abrir o vídeo") +
                             ": o sistema não tem um programa para isso.\nO arquivo está em:",
                         from_path(file));
}

void App::fit_screen() { place_in_work_area(*this); }

void App::closeEvent(QCloseEvent* event) {
    // A run going on is stopped only when the person says so; stopping removes
    // every temporary file and any half-written output, the input stays as it was.
    if (_processing->load() &&
        !dialogs->question("Processamento em andamento",
                           "Um vídeo está sendo processado. Parar o processamento e fechar?\n"
                           "O vídeo original não é alterado e nenhum arquivo fica pela metade.")) {
        // Refusing the event keeps the window open, and returning here leaves the run and the
        // downloads untouched.
        event->ignore();
        return;
    }
    // Reached without a question when no run is going, even if downloads are; they are stopped as
    // well.
    _stop_all_work();
    QWidget::closeEvent(event);
}

}  // namespace movelira
