// The picture cards: motion graphics (style, model, title card) and the memes
// card's stage options with its meme folder and download panel.
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QTextCharFormat>

#include "app/app.hpp"
#include "app/formatters.hpp"
#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "app/ui_kit.hpp"
#include "speech/model_store.hpp"

namespace movelira {

namespace {

// The model groups of the menus, by download size: a bigger model is slower
// and more precise.
struct ModelGroup {
    const char* title;
    int up_to_mib;
};
constexpr ModelGroup kModelGroups[] = {{"Rápido", 150}, {"Equilibrado", 900}, {"Preciso", 1 << 30}};

// Whether a model has a line of its own in the menus. The window has no
// spoken-language setting (the language is detected), so the English-only
// models stay out; so do the superseded large-v1 and large-v2, unless their
// file is already here or the model was chosen.
bool offered(const PublishedModel& m, const std::string& chosen) {
    if (m.name == chosen) return true;
    if (m.english_only) return false;
    if (m.name.rfind("large-v1", 0) == 0 || m.name.rfind("large-v2", 0) == 0) return model_on_disk(m.name);
    return true;
}

// Fills a Whisper model menu for people: the published multilingual models in
// three groups by size (a group's title is a line that cannot be chosen), each
// with its download size and whether it is already on disk, and the best model
// for Portuguese that this machine has the memory for marked as the
// suggestion. The item's data is the name a run is given. Keeps the name
// chosen before; the first time, takes the suggestion when its file is here,
// else the field's default.
void fill_model_menu(OptionMenu* menu, const char* field) {
    const std::string suggested = suggested_model();
    const std::string chosen = menu->count() > 0 ? utf8(menu->currentData().toString())
                               : model_on_disk(suggested) ? suggested
                                                          : default_of<std::string>(field);
    const QSignalBlocker quiet(menu);
    menu->clear();
    auto* items = qobject_cast<QStandardItemModel*>(menu->model());
    int lower = 0;
    for (const ModelGroup& group : kModelGroups) {
        bool titled = false;
        for (const PublishedModel& m : published_models()) {
            if (m.download_mib <= lower || m.download_mib > group.up_to_mib || !offered(m, chosen)) continue;
            if (!titled) {
                menu->addItem(group.title);
                QStandardItem* title = items->item(menu->count() - 1);
                title->setFlags(Qt::NoItemFlags);
                QFont bold = title->font();
                bold.setBold(true);
                title->setFont(bold);
                titled = true;
            }
            QString label = qs(model_label(m.name));
            if (m.name == suggested) label += " — sugerido para português";
            menu->addItem(label, qs(m.name));
        }
        lower = group.up_to_mib;
    }
    int at = menu->findData(qs(chosen == "large" ? std::string("large-v3") : chosen));
    if (at < 0) at = menu->findData(qs(default_of<std::string>(field)));
    menu->setCurrentIndex(at);
    menu->setToolTip(qs("Sugerido para português nesta máquina: " + model_label(suggested) +
                        (model_on_disk(suggested) ? "" : " — é baixado ao executar")));
}
}  // namespace

void App::_refresh_model_menus() {
    if (!whisper_model || !meme_whisper) return;  // not built yet
    fill_model_menu(whisper_model, "whisper_model");
    fill_model_menu(meme_whisper, "meme_whisper_model");
}

void App::_build_motion_card() {
    QWidget* b = card_mg->body;
    const QString c = PURPLE, hover = "#6d28d9";

    Card::label(b, "Estilo Visual");
    mg_style = make_menu(b, choices_of("style_name"), qs(default_of<std::string>("style_name")), c, hover);
    mg_style->setAccessibleName("Estilo Visual");
    pack(b, mg_style, 0, 8);

    Card::label(b, "Modelo Whisper");
    whisper_model = make_menu(b, {}, {}, c, hover);
    fill_model_menu(whisper_model, "whisper_model");
    whisper_model->setAccessibleName("Modelo Whisper");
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

    // The cues: reviewed before they are burned, or taken from a subtitle file.
    review_switch = make_switch(b, "Revisar legendas antes de gravar", review_var, c, hover, 6, 6);
    auto* subs_row = row_frame(b, 0, 4, 6);
    load_subs_btn = new QPushButton("📄  Carregar legendas…", subs_row);
    load_subs_btn->setFixedHeight(28);
    load_subs_btn->setCursor(Qt::PointingHandCursor);
    load_subs_btn->setStyleSheet(button_style(BG_IN, "#334", THEME_TEXT));
    load_subs_btn->setAccessibleName("Carregar legendas de um arquivo SRT ou WebVTT em vez de transcrever");
    subs_row->layout()->addWidget(load_subs_btn);
    static_cast<QHBoxLayout*>(subs_row->layout())->addStretch(1);
    loaded_subs_label = plain_label(b, "", BG_CARD, MUTED_TEXT, ui_font(9));
    loaded_subs_label->setWordWrap(true);
    loaded_subs_label->hide();
    pack(b, loaded_subs_label);
    connect(load_subs_btn, &QPushButton::clicked, this, [this] { _load_subtitles(); });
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
    meme_whisper = make_menu(b, {}, {}, c, hover);
    fill_model_menu(meme_whisper, "meme_whisper_model");
    meme_whisper->setAccessibleName("Modelo Whisper (se Motion Graphics estiver desativado)");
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
    meme_folder_btn->setAccessibleName("Selecionar pasta de memes");
    meme_folder_btn->setCursor(Qt::PointingHandCursor);
    meme_folder_btn->setStyleSheet(button_style(BG_IN, "#334").replace("padding: 0 10px;", "padding: 0;"));
    folder_row->layout()->addWidget(meme_folder_entry);
    folder_row->layout()->addWidget(meme_folder_btn);
    connect(meme_folder_entry, &QLineEdit::textEdited, _memes_dir, [this](const QString& t) { _memes_dir->set(t); });
    connect(_memes_dir, &ValueHolder::changed, meme_folder_entry, [this] {
        if (meme_folder_entry->text() != _memes_dir->get()) meme_folder_entry->setText(_memes_dir->get());
    });
    connect(meme_folder_btn, &QPushButton::clicked, this, [this] { _pick_meme_folder(); });

    meme_count_lbl = plain_label(b, "", BG_CARD, MUTED_TEXT, ui_font(9));
    meme_count_lbl->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    pack(b, meme_count_lbl);

    Card::label(b, "URLs para baixar memes (uma por linha — YouTube, TikTok, imagens):");
    url_box = new QPlainTextEdit(b);
    QFont mono = ui_font(9);
    mono.setStyleHint(QFont::TypeWriter);
    url_box->setFont(mono);
    url_box->setFrameShape(QFrame::NoFrame);
    url_box->setAccessibleName("URLs para baixar memes");
    url_box->setTabChangesFocus(true);
    url_box->setStyleSheet(QString("QPlainTextEdit { background: %1; color: white; border: none; border-radius: 6px; }"
                                       " QPlainTextEdit:focus { border: 2px solid %2; }")
                               .arg(BG_IN, FOCUS_RING));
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
    dl_btn->setStyleSheet(button_style(DOWNLOAD_FILL, "#9a3412"));
    dl_status = plain_label(dl_row, "", BG_CARD, "#aaa", ui_font(9), "0 8px");
    dl_row->layout()->addWidget(dl_btn);
    dl_row->layout()->addWidget(dl_status);
    static_cast<QHBoxLayout*>(dl_row->layout())->addStretch(1);
    connect(dl_btn, &QPushButton::clicked, this, [this] { _download_urls(); });
    column_of(b)->addStretch(1);
}

}  // namespace movelira
