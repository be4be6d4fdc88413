#include "app/app.hpp"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/formatters.hpp"
#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "app/startup.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/request_fields.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

// A label's colours and inner padding ("top right bottom left"). The padding
// lives in the style sheet: a styled label's own contents margins are replaced
// by the sheet's box when it is polished.
QString label_css(const QString& bg, const QString& fg, const QString& padding = "0") {
    return QString("background: %1; color: %2; padding: %3;").arg(bg, fg, padding);
}

QLabel* plain_label(QWidget* parent, const QString& text, const QString& bg, const QString& fg, const QFont& font,
                    const QString& padding = "0") {
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(label_css(bg, fg, padding));
    l->setFont(font);
    return l;
}

QFont bold(const QString& family, int points) {
    QFont f(family, points);
    f.setBold(true);
    return f;
}

QWidget* row_frame(QWidget* parent, int above, int below, int spacing = 0) {
    auto* row = new QWidget(parent);
    paint_background(row, BG_CARD);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(spacing);
    pack(parent, row, above, below);
    return row;
}

// The window's slider range for a request field.
std::pair<double, double> ui_range(const char* field) {
    const auto& f = request_field(field);
    return {f.ui_min, f.ui_max};
}

// A setting's default, from the option table.
template <typename T>
T default_of(const char* field) {
    return std::get<T>(request_field(field).default_value());
}

// A choice's names from the option table, for an option menu.
QStringList choices_of(const char* field) {
    QStringList names;
    for (const auto& n : request_field(field).choices()) names << qs(n);
    return names;
}

QString line_edit_style() {
    return QString("QLineEdit { background: %1; border: 2px solid #334; border-radius: 6px; color: %2;"
                   " padding: 2px 6px; }")
        .arg(BG_IN, THEME_TEXT);
}

QString button_style(const QString& fill, const QString& hover, const QString& text = "white") {
    return QString("QPushButton { background: %1; color: %3; border: none; border-radius: 6px; padding: 0 12px; }"
                   " QPushButton:hover { background: %2; }")
        .arg(fill, hover, text);
}

}  // namespace

App::App()
    : QWidget(nullptr),
      dialogs(std::make_shared<QtDialogs>(this)),
      pipeline([](const PipelineRequest& r) {
          check_input_media(r);
          return run_pipeline(r);
      }),
      downloader([](const std::string& url, const fs::path& dir) { return download_url(url, dir); }),
      video_path(new StringVar({}, this)),
      status_var(new StringVar("Arraste um vídeo ou clique para selecionar", this)),
      eta_var(new StringVar({}, this)),
      _memes_dir(new StringVar({}, this)),
      _processing(std::make_shared<std::atomic<bool>>(false)),
      _start_time(std::make_shared<std::atomic<double>>(0.0)),
      _closing(std::make_shared<CancelToken>()),
      _downloads(std::make_shared<std::atomic<int>>(0)),
      boost_var(new DoubleVar(default_of<double>("boost_db"), this)),
      thresh_var(new IntVar(default_of<int>("silence_thresh_db"), this)),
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
      emoji_var(new BoolVar(default_of<bool>("enable_emojis"), this)),
      meme_overlay_var(new BoolVar(default_of<bool>("enable_memes"), this)),
      meme_gap_var(new IntVar(int(default_of<double>("min_meme_gap_s")), this)) {
    setWindowTitle("Movelira");
    resize(1480, 920);
    if (const auto icon = find_icon()) {
        const QIcon i(from_path(*icon));
        if (!i.isNull()) setWindowIcon(i);
    }
    setMinimumSize(1200, 800);
    paint_background(this, BG_DARK);
    _build_ui();
    _setup_dnd();
}

App::~App() { _stop_all_work(); }

// ---- layout -----------------------------------------------------------------

void App::_build_ui() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header.
    auto* header = new QWidget(this);
    auto* hrow = new QHBoxLayout(header);
    hrow->setContentsMargins(24, 16, 24, 0);
    hrow->setSpacing(0);
    hrow->addWidget(plain_label(header, "🎬  Movelira", BG_DARK, ACCENT, bold("Arial", 20)));
    auto* hint = plain_label(header, "Marque as etapas desejadas e clique Executar", BG_DARK, "#666", QFont("Arial", 10),
                             "0 16px");
    hrow->addWidget(hint);
    hrow->addStretch(1);
    root->addWidget(header);

    // Drop zone.
    auto* drop_wrap = new QWidget(this);
    auto* dw = new QVBoxLayout(drop_wrap);
    dw->setContentsMargins(24, 10, 24, 10);
    drop_outer = new QFrame(drop_wrap);
    drop_outer->setObjectName("drop");
    drop_outer->setStyleSheet(QString("#drop { background: %1; border: 2px solid #334; border-radius: 6px; }").arg(BG_CARD));
    auto* dz = new QVBoxLayout(drop_outer);
    dz->setContentsMargins(2, 2, 2, 2);
    dz->setSpacing(0);
    drop_label = new ClickLabel("⬇  Arraste o vídeo aqui  ou  clique para selecionar", drop_outer);
    drop_label->setStyleSheet(label_css(BG_CARD, "#aaaaaa", "16px 0"));
    drop_label->setFont(QFont("Arial", 12));
    drop_label->setAlignment(Qt::AlignCenter);
    drop_label->setCursor(Qt::PointingHandCursor);
    dz->addWidget(drop_label);
    file_label = plain_label(drop_outer, "", BG_CARD, ACCENT, QFont("Arial", 10), "2px 0");
    file_label->setAlignment(Qt::AlignCenter);
    dz->addWidget(file_label);
    dw->addWidget(drop_outer);
    root->addWidget(drop_wrap);
    root->addWidget(_build_preview());
    connect(drop_label, &ClickLabel::clicked, this, [this] { _pick_file(); });

    // The four cards, sharing the width equally.
    auto* cards = new QWidget(this);
    auto* grid = new QGridLayout(cards);
    grid->setContentsMargins(24, 0, 24, 4);
    grid->setHorizontalSpacing(5);
    grid->setVerticalSpacing(0);
    card_sil = new Card(cards, "🔇  Remover Silêncio", ACCENT, true);
    card_eq = new Card(cards, "🎚  Equalizar Áudio", GREEN, true);
    card_mg = new Card(cards, "✨  Motion Graphics", PURPLE, false);
    card_mm = new Card(cards, "🎭  Memes & Emojis", ORANGE, false);
    int column = 0;
    for (Card* c : {card_sil, card_eq, card_mg, card_mm}) {
        grid->addWidget(c, 0, column);
        grid->setColumnStretch(column, 1);
        ++column;
    }
    root->addWidget(cards, 1);
    _build_silence_card();
    _build_eq_card();
    _build_motion_card();
    _build_meme_card();

    // Bottom bar.
    auto* bar = new QWidget(this);
    auto* bv = new QVBoxLayout(bar);
    bv->setContentsMargins(24, 8, 24, 8);
    bv->setSpacing(0);
    queue_list = new QListWidget(bar);
    queue_list->setFixedHeight(96);
    queue_list->setFont(QFont("Arial", 9));
    queue_list->setFocusPolicy(Qt::NoFocus);
    queue_list->setStyleSheet(QString("QListWidget { background: %1; color: #cccccc; border: 1px solid #334;"
                                      " border-radius: 6px; padding: 2px 6px; }")
                                  .arg(BG_CARD));
    queue_list->hide();
    bv->addWidget(queue_list);
    bv->addSpacing(5);
    auto* buttons = new QWidget(bar);
    auto* bh = new QHBoxLayout(buttons);
    bh->setContentsMargins(0, 0, 0, 0);
    bh->setSpacing(8);
    exec_btn = new QPushButton(buttons);
    exec_btn->setFont(bold("Arial", 15));
    exec_btn->setFixedHeight(46);
    exec_btn->setCursor(Qt::PointingHandCursor);
    bh->addWidget(exec_btn, 1);
    cancel_btn = new QPushButton("✖  Cancelar", buttons);
    cancel_btn->setFont(bold("Arial", 12));
    cancel_btn->setFixedSize(170, 46);
    cancel_btn->setCursor(Qt::PointingHandCursor);
    cancel_btn->setStyleSheet(button_style("#7f1d1d", "#991b1b"));
    bh->addWidget(cancel_btn);
    _reset_btn();
    bv->addWidget(buttons);
    bv->addSpacing(5);
    connect(exec_btn, &QPushButton::clicked, this, [this] { _run_pipeline(); });
    connect(cancel_btn, &QPushButton::clicked, this, [this] { _cancel_run(); });

    progress = new QProgressBar(bar);
    progress->setRange(0, 1000);
    progress->setValue(0);
    progress->setTextVisible(false);
    progress->setFixedHeight(8);
    progress->setStyleSheet(QString("QProgressBar { background: #222; border: none; border-radius: 4px; }"
                                    " QProgressBar::chunk { background: %1; border-radius: 4px; }")
                                .arg(GREEN));
    bv->addWidget(progress);
    bv->addSpacing(3);

    auto* status_row = new QWidget(bar);
    auto* sr = new QHBoxLayout(status_row);
    sr->setContentsMargins(0, 0, 0, 0);
    status_label = plain_label(status_row, status_var->get(), BG_DARK, "#666", QFont("Arial", 9));
    eta_label = plain_label(status_row, eta_var->get(), BG_DARK, ORANGE, bold("Arial", 9));
    sr->addWidget(status_label, 1);
    sr->addWidget(eta_label, 0, Qt::AlignRight);
    bv->addWidget(status_row);
    connect(status_var, &ValueHolder::changed, status_label, [this] { status_label->setText(status_var->get()); });
    connect(eta_var, &ValueHolder::changed, eta_label, [this] { eta_label->setText(eta_var->get()); });

    // The summary: left-justified lines that wrap at 1420 pixels (or at the
    // bar's width when that is narrower); the row's stretch keeps it at the left.
    auto* result_row = new QWidget(bar);
    auto* rr = new QHBoxLayout(result_row);
    rr->setContentsMargins(0, 0, 0, 0);
    rr->setSpacing(0);
    result_label = plain_label(result_row, "", BG_DARK, "#88ff88", QFont("Arial", 10));
    result_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    result_label->setWordWrap(true);
    result_label->setMaximumWidth(1420);
    result_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    rr->addWidget(result_label, 1);
    rr->addStretch(0);
    bv->addSpacing(2);
    bv->addWidget(result_row);
    root->addWidget(bar);
}

// ---- cards ------------------------------------------------------------------

namespace {
Switch* make_switch(QWidget* parent, const QString& text, BoolVar* var, const QString& color, const QString& hover,
                    int above, int below);
}  // namespace

void App::_build_silence_card() {
    QWidget* b = card_sil->body;
    const QString c = ACCENT;
    Card::label(b, "Boost de detecção — amplifica internamente para achar fala baixa");
    auto [lo, hi] = ui_range("boost_db");
    boost_lbl = Card::slider_row(b, boost_var, lo, hi, "+15 dB", c, fmt_boost);
    Card::label(b, "Limiar de silêncio (dB) — mais alto detecta mais silêncio");
    std::tie(lo, hi) = ui_range("silence_thresh_db");
    thresh_lbl = Card::slider_row(b, thresh_var, lo, hi, "-40 dB", c, fmt_int_db);
    Card::label(b, "Silêncio mínimo para cortar (ms)");
    std::tie(lo, hi) = ui_range("min_silence_ms");
    min_sil_lbl = Card::slider_row(b, min_sil_var, lo, hi, "500 ms", c, fmt_ms);
    Card::label(b, "Silêncio máximo preservado entre falas (ms)");
    std::tie(lo, hi) = ui_range("max_silence_ms");
    max_sil_lbl = Card::slider_row(b, max_sil_var, lo, hi, "2000 ms", c, fmt_ms);
    Card::label(b, "Padding nas bordas dos cortes (ms)");
    std::tie(lo, hi) = ui_range("padding_ms");
    padding_lbl = Card::slider_row(b, padding_var, lo, hi, "150 ms", c, fmt_ms);
    Card::label(b, "Timeline para editor (ao lado da saída)");
    timeline_menu = new OptionMenu({"Não exportar", "FCPXML", "MLT", "EDL"}, "Não exportar", QColor(c),
                                   QColor("#0099cc"), b);
    pack(b, timeline_menu, 0, 6);
    export_only_switch = make_switch(b, "Só a timeline (sem gerar o vídeo)", export_only_var, c, "#0099cc", 0, 8);
    // Without a format there is no timeline to write: the switch waits, off.
    auto follow_format = [this](int index) {
        if (index <= 0) export_only_var->set(false);
        export_only_switch->setEnabled(index > 0);
    };
    connect(timeline_menu, &QComboBox::currentIndexChanged, this, follow_format);
    follow_format(timeline_menu->currentIndex());
    column_of(b)->addStretch(1);
}

namespace {

Switch* make_switch(QWidget* parent, const QString& text, BoolVar* var, const QString& color, const QString& hover,
                    int above, int below) {
    auto* s = new Switch(text, QColor(color), QColor(hover), parent);
    s->setChecked(var->get());
    QObject::connect(s, &QAbstractButton::toggled, var, [var](bool on) { var->set(on); });
    QObject::connect(var, &ValueHolder::changed, s, [s, var] { s->setChecked(var->get()); });
    pack(parent, s, above, below, Qt::AlignLeft);
    return s;
}

OptionMenu* make_menu(QWidget* parent, const QStringList& values, const QString& selected, const QString& color,
                      const QString& hover) {
    return new OptionMenu(values, selected, QColor(color), QColor(hover), parent);
}

QLineEdit* make_entry(QWidget* parent, const QString& placeholder) {
    auto* e = new QLineEdit(parent);
    e->setPlaceholderText(placeholder);
    e->setStyleSheet(line_edit_style());
    e->setFixedHeight(28);
    return e;
}

}  // namespace

void App::_build_eq_card() {
    QWidget* b = card_eq->body;
    const QString c = GREEN, hover = "#15803d";

    Card::label(b, "Preset de EQ");
    eq_preset = make_menu(b, choices_of("eq_preset"), qs(default_of<std::string>("eq_preset")), c, hover);
    pack(b, eq_preset, 0, 8);

    Card::label(b, "Loudness alvo (integrada, EBU R128)");
    auto [lo, hi] = ui_range("target_lufs");
    lufs_lbl = Card::slider_row(b, lufs_var, lo, hi, "-14 LUFS", c, fmt_lufs);

    auto* chips = row_frame(b, 0, 10, 4);
    chips->layout()->setContentsMargins(2, 0, 2, 0);
    const std::pair<int, const char*> chip_values[] = {{-23, "EBU"}, {-16, "Pod"}, {-14, "YT"}, {-12, "Agr"}};
    for (const auto& [value, abbr] : chip_values) {
        auto* chip = new ClickLabel(QString::number(value) + " " + abbr, chips);
        chip->setStyleSheet(QString("background: %1; color: #aaaaaa; padding: 2px 5px; border-radius: 4px;").arg(BG_IN));
        chip->setFont(QFont("Arial", 8));
        chip->setCursor(Qt::PointingHandCursor);
        chips->layout()->addWidget(chip);
        connect(chip, &ClickLabel::clicked, this, [this, v = double(value)] { lufs_var->set(v); });
        lufs_chips.push_back(chip);
    }
    static_cast<QHBoxLayout*>(chips->layout())->addStretch(1);

    compress_switch = make_switch(b, "Compressor dinâmico", compress_var, c, hover, 0, 4);
    connect(compress_var, &ValueHolder::changed, this, [this] { _toggle_comp(); });

    _comp_frame = new QWidget(b);
    paint_background(_comp_frame, BG_CARD);
    column_of(_comp_frame);
    Card::label(_comp_frame, "Limiar do compressor (dB)");
    std::tie(lo, hi) = ui_range("compress_threshold_db");
    comp_thresh_lbl = Card::slider_row(_comp_frame, comp_thresh_var, lo, hi, "-18 dB", c, fmt_rounded_db);
    Card::label(_comp_frame, "Ratio");
    std::tie(lo, hi) = ui_range("compress_ratio");
    comp_ratio_lbl = Card::slider_row(_comp_frame, comp_ratio_var, lo, hi, "4.0:1", c, fmt_ratio);
    auto* menus = row_frame(_comp_frame, 0, 4, 4);
    comp_attack_menu = make_menu(menus, {"Rápido (5ms)", "Médio (10ms)", "Lento (30ms)"}, "Médio (10ms)", c, hover);
    comp_attack_menu->setFixedWidth(130);
    comp_release_menu =
        make_menu(menus, {"Rápido (50ms)", "Médio (100ms)", "Lento (250ms)"}, "Médio (100ms)", c, hover);
    comp_release_menu->setFixedWidth(140);
    menus->layout()->addWidget(comp_attack_menu);
    menus->layout()->addWidget(comp_release_menu);
    static_cast<QHBoxLayout*>(menus->layout())->addStretch(1);
    pack(b, _comp_frame);

    deess_switch = make_switch(b, "De-esser (sibilância 5–9 kHz)", deess_var, c, hover, 8, 0);
    Card::label(b, "Redução de ruído (aprendida nas pausas)");
    denoise_menu = make_menu(b, choices_of("denoise"), qs(default_of<std::string>("denoise")), c, hover);
    pack(b, denoise_menu, 0, 8);
    column_of(b)->addStretch(1);
    _toggle_comp();
}

void App::_toggle_comp() { _comp_frame->setVisible(compress_var->get()); }

void App::_build_motion_card() {
    QWidget* b = card_mg->body;
    const QString c = PURPLE, hover = "#6d28d9";

    Card::label(b, "Estilo Visual");
    mg_style = make_menu(b, choices_of("style_name"), qs(default_of<std::string>("style_name")), c, hover);
    pack(b, mg_style, 0, 8);

    Card::label(b, "Modelo Whisper");
    whisper_model = make_menu(b, choices_of("whisper_model"), qs(default_of<std::string>("whisper_model")), c, hover);
    pack(b, whisper_model, 0, 8);

    kinetic_switch = make_switch(b, "Palavra por palavra (kinetic)", kinetic_var, c, hover, 0, 6);
    title_switch = make_switch(b, "Adicionar card de título", title_card_var, c, hover, 0, 6);
    connect(title_card_var, &ValueHolder::changed, this, [this] { _toggle_title(); });

    _title_frame = new QWidget(b);
    paint_background(_title_frame, BG_CARD);
    column_of(_title_frame)->setContentsMargins(0, 4, 0, 0);
    Card::label(_title_frame, "Título");
    title_entry = make_entry(_title_frame, "Ex: Meu Vídeo Incrível");
    pack(_title_frame, title_entry, 0, 4);
    Card::label(_title_frame, "Subtítulo");
    subtitle_entry = make_entry(_title_frame, "Ex: Por Quelmo");
    pack(_title_frame, subtitle_entry);
    pack(b, _title_frame);
    column_of(b)->addStretch(1);
    _toggle_title();
}

void App::_toggle_title() { _title_frame->setVisible(title_card_var->get()); }

void App::_build_meme_card() {
    QWidget* b = card_mm->body;
    const QString c = ORANGE, hover = "#c2410c";

    emoji_switch = make_switch(b, "🙂  Emojis automáticos (por emoção)", emoji_var, c, hover, 0, 4);
    meme_overlay_switch = make_switch(b, "🖼  Inserir memes da pasta", meme_overlay_var, c, hover, 0, 8);

    Card::label(b, "Modelo Whisper (se Motion Graphics estiver desativado)");
    meme_whisper = make_menu(b, {"tiny", "base", "small"}, "base", c, hover);
    pack(b, meme_whisper, 0, 8);

    Card::label(b, "Intervalo mínimo entre memes (segundos)");
    auto [gap_lo, gap_hi] = ui_range("min_meme_gap_s");
    meme_gap_lbl = Card::slider_row(b, meme_gap_var, gap_lo, gap_hi, "10 s", c, fmt_seconds);

    // Meme folder and downloads.
    Card::label(b, "Pasta de memes");
    auto* folder_row = row_frame(b, 0, 4, 4);
    meme_folder_entry = make_entry(folder_row, "Caminho da pasta (opcional)");
    meme_folder_btn = new QPushButton("📂", folder_row);
    meme_folder_btn->setFixedSize(36, 28);
    meme_folder_btn->setCursor(Qt::PointingHandCursor);
    meme_folder_btn->setStyleSheet(button_style(BG_IN, "#334").replace("padding: 0 12px;", "padding: 0;"));
    folder_row->layout()->addWidget(meme_folder_entry);
    folder_row->layout()->addWidget(meme_folder_btn);
    connect(meme_folder_entry, &QLineEdit::textEdited, _memes_dir, [this](const QString& t) { _memes_dir->set(t); });
    connect(_memes_dir, &ValueHolder::changed, meme_folder_entry, [this] {
        if (meme_folder_entry->text() != _memes_dir->get()) meme_folder_entry->setText(_memes_dir->get());
    });
    connect(meme_folder_btn, &QPushButton::clicked, this, [this] { _pick_meme_folder(); });

    meme_count_lbl = plain_label(b, "", BG_CARD, "#888", QFont("Arial", 9));
    meme_count_lbl->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    pack(b, meme_count_lbl);

    Card::label(b, "URLs para baixar memes (uma por linha — YouTube, TikTok, imagens):");
    url_box = new QPlainTextEdit(b);
    QFont mono("Consolas", 9);
    mono.setStyleHint(QFont::TypeWriter);
    url_box->setFont(mono);
    url_box->setFrameShape(QFrame::NoFrame);
    url_box->setStyleSheet(QString("QPlainTextEdit { background: %1; color: white; border: none; border-radius: 6px; }")
                               .arg(BG_IN));
    // The text is "#cccccc" while the insertion cursor, drawn in the widget's
    // text colour, stays white.
    QTextCharFormat text_format;
    text_format.setForeground(QColor("#cccccc"));
    url_box->setCurrentCharFormat(text_format);
    connect(url_box, &QPlainTextEdit::textChanged, url_box, [this, text_format] {
        if (url_box->document()->isEmpty()) url_box->setCurrentCharFormat(text_format);
    });
    url_box->setFixedHeight(4 * QFontMetrics(mono).lineSpacing() + 2 * int(url_box->document()->documentMargin()) + 4);
    pack(b, url_box, 0, 4);

    auto* dl_row = row_frame(b, 0, 4, 0);
    dl_btn = new QPushButton("⬇  Baixar URLs", dl_row);
    dl_btn->setFixedHeight(28);
    dl_btn->setCursor(Qt::PointingHandCursor);
    dl_btn->setStyleSheet(button_style(ORANGE, "#c2410c"));
    dl_status = plain_label(dl_row, "", BG_CARD, "#aaa", QFont("Arial", 9), "0 8px");
    dl_row->layout()->addWidget(dl_btn);
    dl_row->layout()->addWidget(dl_status);
    static_cast<QHBoxLayout*>(dl_row->layout())->addStretch(1);
    connect(dl_btn, &QPushButton::clicked, this, [this] { _download_urls(); });
    column_of(b)->addStretch(1);
}

// ---- input video --------------------------------------------------------------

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

}  // namespace

bool App::eventFilter(QObject* watched, QEvent* event) {
    if (watched == drop_outer || watched == drop_label) {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                auto* e = static_cast<QDropEvent*>(event);
                if (e->mimeData() && (e->mimeData()->hasUrls() || e->mimeData()->hasText())) {
                    e->acceptProposedAction();
                    return true;
                }
                break;
            }
            case QEvent::Drop: {
                auto* e = static_cast<QDropEvent*>(event);
                e->acceptProposedAction();
                // Handled once the drag has ended, so a dialog never opens inside it.
                const QString text = dropped_text(e->mimeData());
                const QStringList files = dropped_files(e->mimeData());
                QTimer::singleShot(0, this, [this, text, files] {
                    if (files.size() > 1) _set_queue(files);
                    else _take_drop(text);
                });
                return true;
            }
            default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void App::closeEvent(QCloseEvent* event) {
    // A run going on is stopped only when the person says so; stopping removes
    // every temporary file and any half-written output, the input stays as it was.
    if (_processing->load() &&
        !dialogs->question("Processamento em andamento",
                           "Um vídeo está sendo processado. Parar o processamento e fechar?\n"
                           "O vídeo original não é alterado e nenhum arquivo fica pela metade.")) {
        event->ignore();
        return;
    }
    _stop_all_work();
    QWidget::closeEvent(event);
}

void App::_on_drop(QDropEvent* event) {
    const QStringList files = dropped_files(event->mimeData());
    if (files.size() > 1) _set_queue(files);
    else _take_drop(dropped_text(event->mimeData()));
}

void App::_take_drop(const QString& text) { _set_video(clean_dropped_text(text)); }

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
    _set_video(usable.front());
    _queue = usable;
    queue_list->clear();
    for (const QString& p : usable) queue_list->addItem("⏳  " + from_path(to_path(p).filename()));
    queue_list->show();
    file_label->setText(QString("📹  %1 vídeos na fila").arg(usable.size()));
    drop_label->setText("✅  Fila pronta — configure as etapas e clique ▶ Executar");
    status_var->set(QString("Fila: %1 vídeos").arg(usable.size()));
}

void App::_pick_file() {
    const QString path =
        dialogs->open_file("Selecionar vídeo", "Vídeos (*.mp4 *.mov *.avi *.mkv *.webm *.flv *.wmv);;Todos (*.*)");
    if (!path.isEmpty()) _set_video(path);
}

void App::_set_video(const QString& path) {
    fs::path normal = to_path(path).lexically_normal();
#ifdef _WIN32
    normal.make_preferred();
#endif
    if (normal.empty()) normal = ".";
    const QString text = from_path(normal);
    std::error_code ec;
    if (!fs::is_regular_file(normal, ec)) {
        dialogs->error("Erro", "Arquivo não encontrado:\n" + text);
        return;
    }
    _queue.clear();
    if (queue_list) {
        queue_list->clear();
        queue_list->hide();
    }
    video_path->set(text);
    file_label->setText("📹  " + from_path(normal.filename()));
    drop_label->setText("✅  Vídeo carregado — configure as etapas e clique ▶ Executar");
    drop_label->setStyleSheet(label_css(BG_CARD, "#88ff88", "16px 0"));
    status_var->set("Arquivo: " + text);
    result_label->clear();
    progress->setValue(0);
    if (_memes_dir->get().isEmpty()) _memes_dir->set(from_path(normal.parent_path() / "Memes"));
    _refresh_meme_count();
    _load_preview();
}

}  // namespace movelira
