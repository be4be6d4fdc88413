// The sound cards: silence removal (with the editor timeline) and the audio
// card (preset, loudness, compressor, de-esser).
#include <QComboBox>
#include <QHBoxLayout>

#include "app/app.hpp"
#include "app/formatters.hpp"
#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "app/ui_kit.hpp"

namespace movelira {

// Fills the silence card from top to bottom; the order of calls is the order on screen. Several
// steps here only wire holders together, so later changes to a holder, from wherever they come,
// keep the related controls in step.
void App::_build_silence_card() {
    QWidget* b = card_sil->body;
    const QString c = ACCENT;
    // A caption placed immediately before its slider row also becomes the slider's accessible
    // name, because the row looks for a QLabel as the last item in the column.
    Card::label(b, "Boost de detecção — amplifica internamente para achar fala baixa");
    auto [lo, hi] = ui_range("boost_db");
    // The literal text is shown as it stands until the slider's value changes, since the formatter
    // is connected after the starting value is set. Keep it equal to what fmt_boost gives for the
    // holder's starting value.
    boost_lbl = Card::slider_row(b, boost_var, lo, hi, "+15 dB", c, fmt_boost);
    Card::label(b, "Limiar de silêncio (dB) — mais alto detecta mais silêncio");
    thresh_auto_switch = make_switch(b, "Automático (pelo ruído da gravação)", thresh_auto_var, c, "#0099cc", 0, 2);
    // Reuses the pair declared above; earlier sliders are unaffected because slider_row takes its
    // limits by value.
    std::tie(lo, hi) = ui_range("silence_thresh_db");
    thresh_lbl = Card::slider_row(b, thresh_var, lo, hi, "-40 dB", c, fmt_int_db);
    // While automatic, the slider waits greyed and its label says what the
    // recording gave (once the preview knows it).
    auto follow_auto = [this] {
        // slider_row returns only the value label, so its parent, the row widget, is used to
        // enable or disable slider and label together.
        thresh_lbl->parentWidget()->setEnabled(!thresh_auto_var->get());
        // Leaving automatic mode does not move the slider, so the number has to be written back
        // here from the holder.
        thresh_lbl->setText(thresh_auto_var->get() ? QString("auto") : fmt_int_db(thresh_var->get()));
    };
    connect(thresh_auto_var, &ValueHolder::changed, this, follow_auto);
    // The connection reacts only to later changes; this call sets the starting state.
    follow_auto();
    Card::label(b, "Silêncio mínimo para cortar (ms)");
    std::tie(lo, hi) = ui_range("min_silence_ms");
    min_sil_lbl = Card::slider_row(b, min_sil_var, lo, hi, "500 ms", c, fmt_ms);
    Card::label(b, "Silêncio máximo preservado entre falas (ms)");
    std::tie(lo, hi) = ui_range("max_silence_ms");
    max_sil_lbl = Card::slider_row(b, max_sil_var, lo, hi, "2000 ms", c, fmt_ms);
    Card::label(b, "Padding nas bordas dos cortes (ms)");
    std::tie(lo, hi) = ui_range("padding_ms");
    padding_lbl = Card::slider_row(b, padding_var, lo, hi, "150 ms", c, fmt_ms);
    // The longest pause kept can never be shorter than the shortest one cut:
    // moving either slider past the other brings the other along.
    connect(min_sil_var, &ValueHolder::changed, this, [this] {
        if (max_sil_var->get() < min_sil_var->get()) max_sil_var->set(min_sil_var->get());
    });
    connect(max_sil_var, &ValueHolder::changed, this, [this] {
        // With the minimum at 500, lowering the maximum to 300 sets the minimum to 300. The
        // opposite handler then compares 300 with 300, finds nothing to do, and the exchange ends;
        // both comparisons must stay strict.
        if (min_sil_var->get() > max_sil_var->get()) min_sil_var->set(max_sil_var->get());
    });
    Card::label(b, "Timeline para editor (ao lado da saída)");
    timeline_menu = new OptionMenu({"Não exportar", "FCPXML", "MLT", "EDL"}, "Não exportar", QColor(c),
                                   QColor("#0099cc"), b);
    timeline_menu->setAccessibleName("Timeline para editor (ao lado da saída)");
    pack(b, timeline_menu, 0, 6);
    export_only_switch = make_switch(b, "Só a timeline (sem gerar o vídeo)", export_only_var, c, "#0099cc", 0, 8);
    // Without a format there is no timeline to write: the switch waits, off.
    auto follow_format = [this](int index) {
        // Index 0 is "Não exportar" and -1 is a combo box with no selection, so a format means an
        // index above 0. Keep the no-export entry first in the list. Picking a format again
        // enables the switch but does not restore an earlier choice.
        if (index <= 0) export_only_var->set(false);
        export_only_switch->setEnabled(index > 0);
    };
    connect(timeline_menu, &QComboBox::currentIndexChanged, this, follow_format);
    follow_format(timeline_menu->currentIndex());
    // The stretch takes the spare height, keeping the settings together at the top.
    column_of(b)->addStretch(1);
}

// Fills the audio card. The compressor's settings sit in a frame of their own so that _toggle_comp
// can show or hide them as one block.
void App::_build_eq_card() {
    QWidget* b = card_eq->body;
    const QString c = GREEN, hover = "#15803d";

    Card::label(b, "Preset de EQ");
    eq_preset = make_menu(b, choices_of("eq_preset"), qs(default_of<std::string>("eq_preset")), c, hover);
    eq_preset->setAccessibleName("Preset de EQ");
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
        chip->setFont(ui_font(8));
        chip->setCursor(Qt::PointingHandCursor);
        chip->setFocusPolicy(Qt::StrongFocus);
        // The visible text is short, such as "-23 EBU"; a screen reader gets "Loudness alvo -23
        // LUFS" instead.
        chip->setAccessibleName(QString("Loudness alvo %1 LUFS").arg(value));
        chips->layout()->addWidget(chip);
        // The number is copied into the handler because the table is local and gone by the time of
        // a click. Setting the holder is enough: the slider row listens to it and moves the
        // slider.
        connect(chip, &ClickLabel::clicked, this, [this, v = double(value)] { lufs_var->set(v); });
        lufs_chips.push_back(chip);
    }
    // addStretch belongs to the box layouts, not to QLayout, so this unchecked cast relies on
    // row_frame making a QHBoxLayout.
    static_cast<QHBoxLayout*>(chips->layout())->addStretch(1);

    compress_switch = make_switch(b, "Compressor dinâmico", compress_var, c, hover, 0, 4);
    // The handler uses _comp_frame, which is assigned just below, so compress_var must not change
    // before that.
    connect(compress_var, &ValueHolder::changed, this, [this] { _toggle_comp(); });

    _comp_frame = new QWidget(b);
    paint_background(_comp_frame, BG_CARD);
    // Called for its effect: it gives the frame a column without margins, which the labels and
    // rows below then find and share.
    column_of(_comp_frame);
    Card::label(_comp_frame, "Limiar do compressor (dB)");
    std::tie(lo, hi) = ui_range("compress_threshold_db");
    comp_thresh_lbl = Card::slider_row(_comp_frame, comp_thresh_var, lo, hi, "-18 dB", c, fmt_rounded_db);
    Card::label(_comp_frame, "Ratio");
    std::tie(lo, hi) = ui_range("compress_ratio");
    comp_ratio_lbl = Card::slider_row(_comp_frame, comp_ratio_var, lo, hi, "4.0:1", c, fmt_ratio);
    auto* menus = row_frame(_comp_frame, 0, 4, 4);
    comp_attack_menu = make_menu(menus, {"Rápido (5ms)", "Médio (10ms)", "Lento (30ms)"}, "Médio (10ms)", c, hover);
    // 130 and 140 wide; a narrow card shortens them (and their texts) a little.
    comp_attack_menu->setMinimumWidth(110);
    comp_attack_menu->setMaximumWidth(130);
    comp_attack_menu->setAccessibleName("Ataque do compressor");
    comp_release_menu =
        make_menu(menus, {"Rápido (50ms)", "Médio (100ms)", "Lento (250ms)"}, "Médio (100ms)", c, hover);
    comp_release_menu->setMinimumWidth(110);
    comp_release_menu->setMaximumWidth(140);
    comp_release_menu->setAccessibleName("Release do compressor");
    for (OptionMenu* m : {comp_attack_menu, comp_release_menu}) {
        // Expanding lets each menu grow to its maximum width and shrink to 110 when the card is
        // narrow.
        m->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        menus->layout()->addWidget(m);
    }
    menus->layout()->setAlignment(Qt::AlignLeft);
    pack(b, _comp_frame);

    deess_switch = make_switch(b, "De-esser (sibilância 5–9 kHz)", deess_var, c, hover, 8, 0);
    column_of(b)->addStretch(1);
    // Applies the switch's starting state, once the frame exists.
    _toggle_comp();
}

// Only visibility changes: a hidden frame takes no room in the column, and the compressor's
// holders keep their values.
void App::_toggle_comp() { _comp_frame->setVisible(compress_var->get()); }

}  // namespace movelira
