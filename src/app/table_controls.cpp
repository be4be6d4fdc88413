// Settings of the option table that no card builds by hand: each card shows
// the rows marked for it with a control made from the row itself (a switch, a
// menu of its choices, a slider over its window range, an entry), so a new
// row appears in the window without a change here.
#include <QBoxLayout>
#include <QLineEdit>
#include <cmath>
#include <set>
#include <string>

#include "app/app.hpp"
#include "app/formatters.hpp"
#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "app/ui_kit.hpp"

namespace movelira {

namespace {

// The rows the cards build themselves.
const std::set<std::string>& built_by_hand() {
    static const std::set<std::string> names = {
        "do_silence", "do_eq", "do_motion", "do_memes", "silence_thresh_db", "min_silence_ms", "padding_ms",
        "max_silence_ms", "boost_db", "eq_preset", "target_lufs", "compress", "compress_threshold_db",
        "compress_ratio", "compress_attack_ms", "compress_release_ms", "deesser", "style_name", "whisper_model",
        "add_title_card", "title_text", "subtitle_text", "kinetic", "meme_folder", "enable_emojis", "enable_memes",
        "min_meme_gap_s", "meme_whisper_model", "export_timeline", "export_only"};
    return names;
}

// "-1 dBTP", "4.0:1", "250 ms": the value with the row's unit.
QString with_unit(const RequestField& f, double v) {
    const double span = f.ui_max - f.ui_min;
    const QString number = f.kind == OptionKind::Integer || span >= 20 ? whole_rounded(v) : one_decimal(v);
    if (*f.unit == ':') return number + f.unit;
    return *f.unit ? number + " " + f.unit : number;
}

}  // namespace

void App::_build_table_controls(Card* card, const char* card_name, const QString& color, const QString& hover) {
    QWidget* b = card->body;
    QBoxLayout* column = column_of(b);
    // Added above the card's closing stretch.
    auto place_here = [column]() {
        const int at = column->count();
        return at > 0 && column->itemAt(at - 1)->spacerItem() ? at - 1 : at;
    };
    for (const RequestField& f : request_fields()) {
        if (std::string(f.card) != card_name || built_by_hand().count(f.name)) continue;
        const OptionValue initial = f.default_value();
        const QString help = qs(f.help);
        // Built in a frame of its own, then put in its place.
        auto* frame = new QWidget(b);
        paint_background(frame, BG_CARD);
        column_of(frame);
        std::function<OptionValue()> read;
        switch (f.kind) {
        case OptionKind::Switch: {
            // The help above (it wraps in a narrow card), the switch under it.
            Card::label(frame, help);
            auto* var = new BoolVar(std::get<bool>(initial), frame);
            make_switch(frame, "", var, color, hover, 2, 6)->setAccessibleName(help);
            read = [var] { return OptionValue(var->get()); };
            break;
        }
        case OptionKind::Choice: {
            Card::label(frame, help);
            // The menu shows each choice's Portuguese word and keeps its name as the item's data.
            const auto word = [&f](const std::string& n) { return qs(f.menu_word ? f.menu_word(n) : n); };
            QStringList words;
            for (const auto& n : f.choices()) words << word(n);
            auto* menu = make_menu(frame, words, word(std::get<std::string>(initial)), color, hover);
            const std::vector<std::string> names = f.choices();
            for (size_t i = 0; i < names.size(); ++i) menu->setItemData(int(i), qs(names[i]));
            menu->setAccessibleName(help);
            pack(frame, menu, 0, 8);
            read = [menu] { return OptionValue(utf8(menu->currentData().toString())); };
            break;
        }
        case OptionKind::Integer:
        case OptionKind::Real: {
            Card::label(frame, help);
            const double start = f.kind == OptionKind::Integer ? double(std::get<int>(initial)) : std::get<double>(initial);
            auto* var = new DoubleVar(start, frame);
            const RequestField* field = &f;
            Card::slider_row(frame, var, f.ui_min, f.ui_max, with_unit(f, start), color,
                             [field](double v) { return with_unit(*field, v); });
            if (f.kind == OptionKind::Integer)
                read = [var] { return OptionValue(int(std::trunc(var->get()))); };
            else
                read = [var] { return OptionValue(var->get()); };
            break;
        }
        case OptionKind::Text:
        case OptionKind::Path: {
            Card::label(frame, help);
            auto* entry = make_entry(frame, help);
            entry->setText(qs(std::get<std::string>(initial)));
            pack(frame, entry, 0, 6);
            read = [entry] { return OptionValue(utf8(entry->text())); };
            break;
        }
        }
        column->insertWidget(place_here(), frame);
        _table_values.push_back({&f, std::move(read)});
        _table_frames[f.name] = frame;
    }
}

void App::_apply_table_values(PipelineRequest& request, bool transcribing) const {
    for (const auto& [field, read] : _table_values) {
        // A stage's option record exists only when the stage is on.
        const std::string card = field->card;
        if ((card == "motion" && !request.do_motion) || (card == "memes" && !request.do_memes)) continue;
        // Captions from a file are not transcribed: nothing to prompt or translate.
        const std::string_view name = field->name;
        if (!transcribing && (name == "whisper_prompt" || name == "translate")) continue;
        field->set(request, read());
    }
}

}  // namespace movelira
