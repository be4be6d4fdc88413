/*
 * Drives a real main window as a user would, with mouse clicks, key presses and drops, and reads
 * back its widgets and the value holders behind them. The first tests pin the idle look: texts,
 * fonts, contrast, cards, menus and slider ranges. Later ones check that switches, sliders and
 * chips move their holders and panels together, and that a video is chosen, refused or queued
 * correctly. Dialogs are answered by the fixture's fake, which also records the calls. Layout
 * changes need drain_events before positions are read.
 */
#include <QDropEvent>
#include <QListWidget>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <QRegularExpression>
#include <QStandardItemModel>
#include <cmath>
#include <fstream>

#include "app/formatters.hpp"
#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "speech/model_store.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

// Despite the name this writes a real, tiny video rather than an empty file, so the window has
// something it can open.
void touch(const fs::path& p) { make_tiny_video(p); }

TEST_F(WindowTest, StartsWithTitleSizesAndIdleTexts) {
    EXPECT_EQ(app->windowTitle(), "Movelira");
    EXPECT_EQ(app->size(), QSize(1480, 920));
    // The window must be able to shrink to 960x600 or below, or it could not be fitted to a small
    // screen.
    EXPECT_LE(app->minimumSize().width(), 960);
    EXPECT_LE(app->minimumSize().height(), 600);
    EXPECT_FALSE(app->windowIcon().isNull());  // assets/icone.ico
    EXPECT_EQ(app->drop_label->text(), "⬇  Arraste o vídeo aqui  ou  clique para selecionar");
    EXPECT_TRUE(app->drop_label->styleSheet().contains("#aaaaaa"));
    EXPECT_EQ(app->drop_label->font().pointSize(), 12);
    EXPECT_EQ(app->file_label->text(), "");
    EXPECT_EQ(app->status_var->get(), "Arraste um vídeo ou clique para selecionar");
    EXPECT_EQ(app->status_label->text(), app->status_var->get());
    EXPECT_EQ(app->eta_var->get(), "");
    EXPECT_EQ(app->exec_btn->text(), "▶  EXECUTAR");
    EXPECT_TRUE(app->exec_btn->isEnabled());
    EXPECT_TRUE(app->exec_btn->styleSheet().contains(GREEN));
    EXPECT_EQ(app->exec_btn->height(), 46);
    EXPECT_EQ(app->progress->value(), 0);
    EXPECT_EQ(app->result_label->text(), "");
    EXPECT_FALSE(app->_processing->load());
    EXPECT_EQ(app->meme_count_lbl->text(), "");
    EXPECT_EQ(app->dl_status->text(), "");
    EXPECT_EQ(app->url_box->toPlainText(), "");
    EXPECT_EQ(app->meme_folder_entry->placeholderText(), "Caminho da pasta (opcional)");
    EXPECT_EQ(app->title_entry->placeholderText(), "Ex: Meu Vídeo Incrível");
    EXPECT_EQ(app->subtitle_entry->placeholderText(), "Ex: Por Quelmo");
}

// Finds captions that the window keeps no pointer to. The text must match exactly, and a changed
// caption gives null, which callers have to check.
QLabel* label_with_text(QWidget* root, const QString& text) {
    for (QLabel* l : root->findChildren<QLabel*>())
        if (l->text() == text) return l;
    return nullptr;
}

TEST_F(WindowTest, LabelsHaveTheirFontsAndColours) {
    // These labels start out empty. Giving them text gives the failure messages below a name to
    // print.
    app->status_var->set("status");
    app->eta_var->set("eta");
    app->result_label->setText("resumo");
    app->meme_count_lbl->setText("contagem");
    app->dl_status->setText("baixando");
    struct Look {
        QLabel* label;
        int points;
        bool bold;
        const char* color;
        const char* background;
    };
    const Look looks[] = {
        {label_with_text(app.get(), "🎬  Movelira"), 20, true, ACCENT, BG_DARK},
        {label_with_text(app.get(), "Marque as etapas desejadas e clique Executar"), 10, false, MUTED_TEXT, BG_DARK},
        {app->drop_label, 12, false, "#aaaaaa", BG_CARD},
        {app->file_label, 10, false, ACCENT, BG_CARD},
        {app->status_label, 9, false, MUTED_TEXT, BG_DARK},
        {app->eta_label, 9, true, ORANGE, BG_DARK},
        {app->result_label, 10, false, "#88ff88", BG_DARK},
        {label_with_text(app.get(), "Loudness alvo (integrada, EBU R128)"), 9, false, "#cccccc", BG_CARD},
        {label_with_text(app.get(), "Pasta de memes"), 9, false, "#cccccc", BG_CARD},
        {label_with_text(app.get(), "URLs para baixar memes (uma por linha — YouTube, TikTok, imagens):"), 9, false,
         "#cccccc", BG_CARD},
        {app->meme_count_lbl, 9, false, MUTED_TEXT, BG_CARD},
        {app->dl_status, 9, false, "#aaa", BG_CARD},
        {app->lufs_chips[0], 8, false, "#aaaaaa", BG_IN},
        {app->boost_lbl, 9, false, "white", BG_CARD},
    };
    for (const auto& l : looks) {
        // Stops here when a caption was not found, before the null label is read.
        ASSERT_NE(l.label, nullptr);
        const std::string name = l.label->text().toStdString();
        EXPECT_EQ(l.label->font().family(), "Arial") << name;
        EXPECT_EQ(l.label->font().pointSize(), l.points) << name;
        EXPECT_EQ(l.label->font().bold(), l.bold) << name;
        const QString css = l.label->styleSheet();
        EXPECT_TRUE(css.contains(QString("color: ") + l.color)) << name << " " << css.toStdString();
        EXPECT_TRUE(css.contains(QString("background: ") + l.background)) << name << " " << css.toStdString();
    }
}

// WCAG's contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
    // Relative luminance: each channel is turned from its stored, gamma-encoded value into linear
    // light, then weighted by how bright the eye finds it. Black gives 0 and white gives 1.
    auto lum = [](const QColor& c) {
        auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
    };
    // Sorting by luminance makes the order of the arguments irrelevant. Black on white gives (1 +
    // 0.05) / (0 + 0.05) = 21, the largest ratio possible; two equal colours give 1.
    const double x = lum(a), y = lum(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TEST_F(WindowTest, EveryTextReadsAgainstItsBackground) {
    // Labels colour themselves in their style sheets: "color: X" on "background: Y".
    static const QRegularExpression color(R"((?:^|[;{ ])color: (#[0-9a-fA-F]+|white|black))");
    static const QRegularExpression background(R"(background: (#[0-9a-fA-F]+))");
    int checked = 0;
    for (QLabel* l : app->findChildren<QLabel*>()) {
        // The colour pattern wants the start, a semicolon, a brace or a space before "color:", so
        // the tail of "background-color:" is not mistaken for the text's colour.
        const auto fg = color.match(l->styleSheet());
        const auto bg = background.match(l->styleSheet());
        // A label that does not state both colours itself offers no pair to compare, so it is
        // passed over and not counted.
        if (!fg.hasMatch() || !bg.hasMatch()) continue;
        const QFont f = l->font();
        // WCAG asks less of large text, which is 18 points and up, or 14 and up when bold: 3:1
        // instead of 4.5:1. The 20-point heading falls under the lower limit, a bold 9-point label
        // does not.
        const bool large = f.pointSizeF() >= 18 || (f.bold() && f.pointSizeF() >= 14);
        EXPECT_GE(contrast(QColor(fg.captured(1)), QColor(bg.captured(1))), large ? 3.0 : 4.5)
            << l->text().toStdString() << " " << l->styleSheet().toStdString();
        ++checked;
    }
    // Guards the loop itself: if the style sheets changed their wording and the patterns stopped
    // matching, it would pass without having compared anything.
    EXPECT_GT(checked, 15);
    // The cards' titles, drawn in a readable tint of the card's colour.
    for (Card* c : {app->card_sil, app->card_eq, app->card_mg, app->card_mm})
        EXPECT_GE(contrast(c->check->text_color(), QColor(BG_CARD)), 4.5) << c->check->text().toStdString();
    // Switch texts and placeholders.
    EXPECT_GE(contrast(QColor(THEME_TEXT), QColor(BG_CARD)), 4.5);
    EXPECT_GE(contrast(app->title_entry->palette().color(QPalette::PlaceholderText), QColor(BG_IN)), 4.5);
    // Button texts.
    EXPECT_GE(contrast(QColor("white"), QColor(DOWNLOAD_FILL)), 4.5);
}

TEST_F(WindowTest, CardsHaveTitlesColoursAndStageSwitches) {
    struct Expect {
        Card* card;
        const char* title;
        const char* color;
        bool on;
    };
    const Expect cards[] = {{app->card_sil, "🔇  Remover Silêncio", ACCENT, true},
                            {app->card_eq, "🎚  Equalizar Áudio", GREEN, true},
                            {app->card_mg, "✨  Motion Graphics", PURPLE, false},
                            {app->card_mm, "🎭  Memes & Emojis", ORANGE, false}};
    // Below any valid position, so the first card passes even at x = 0.
    int previous_x = -1;
    for (const auto& e : cards) {
        EXPECT_EQ(e.card->check->text(), e.title);
        EXPECT_EQ(e.card->color, e.color);
        EXPECT_EQ(e.card->enabled->get(), e.on);
        EXPECT_EQ(e.card->check->isChecked(), e.on);
        EXPECT_EQ(e.card->check->font().pointSize(), 13);
        EXPECT_TRUE(e.card->check->font().bold());
        // Side by side, left to right, sharing the width equally.
        EXPECT_GT(e.card->x(), previous_x);
        previous_x = e.card->x();
        // A width that does not divide evenly leaves the cards a pixel apart, hence the tolerance
        // of 1.
        EXPECT_NEAR(e.card->width(), app->card_sil->width(), 1);
        // The header's check box drives the stage switch.
        QTest::mouseClick(e.card->check, Qt::LeftButton);
        // The click comes last in the loop body, after the starting state has been read. Expecting
        // !e.on covers both directions: two cards start on and two start off.
        EXPECT_EQ(e.card->enabled->get(), !e.on);
    }
}

TEST_F(WindowTest, MenusStartOnTheirDefaults) {
    struct Expect {
        OptionMenu* menu;
        QStringList values;
        const char* selected;
    };
    const Expect menus[] = {
        {app->eq_preset, {"voice", "podcast", "music", "flat"}, "voice"},
        {app->comp_attack_menu, {"Rápido (5ms)", "Médio (10ms)", "Lento (30ms)"}, "Médio (10ms)"},
        {app->comp_release_menu, {"Rápido (50ms)", "Médio (100ms)", "Lento (250ms)"}, "Médio (100ms)"},
        {app->mg_style,
         {"Legendas Clássicas", "Títulos Dramáticos", "Estilo Podcast", "Neon Pop", "Minimalista", "Keyword Impact"},
         "Legendas Clássicas"},
    };
    for (const auto& m : menus) {
        // Collected as a list so that the comparison covers the order of the entries as well as
        // their wording.
        QStringList items;
        for (int i = 0; i < m.menu->count(); ++i) items << m.menu->itemText(i);
        EXPECT_EQ(items, m.values);
        EXPECT_EQ(m.menu->currentText(), m.selected);
    }
    EXPECT_EQ(app->comp_attack_menu->width(), 130);
    EXPECT_EQ(app->comp_release_menu->width(), 140);
}

TEST_F(WindowTest, ModelMenusGroupTheModelsBySizeWithWhatIsOnDiskAndTheSuggestion) {
    const test::TempDir dir("model-menus");
    // The fixture's own models folder already holds a base model. This test needs an empty one, so
    // the variable is changed before the windows below are built.
    const test::EnvVar models("MOVELIRA_MODELS_DIR", dir.path().string());
    const fs::path weights = test::data_dir() / "whisper-reference" / "ggml-random-small.bin";
    // The suggestion is asked for at run time rather than written down, so the checks that depend
    // on it have to hold whichever model it is.
    const std::string suggested = suggested_model();
    App window;  // built with nothing on disk
    for (OptionMenu* menu : {window.whisper_model, window.meme_whisper}) {
        SCOPED_TRACE(utf8(menu->accessibleName()));
        // Whether an entry can be chosen is a flag on its item, which the menu does not expose
        // itself; the item model does.
        const auto* items = qobject_cast<QStandardItemModel*>(menu->model());
        ASSERT_NE(items, nullptr);
        QStringList titles;
        std::vector<std::string> names;
        // Starts before the first group, so a model listed ahead of the first title would fail the
        // group check.
        int last_group = -1;
        for (int i = 0; i < menu->count(); ++i) {
            // Group titles are the disabled entries. Meeting one moves on to the next group; the
            // models after it belong there until the next title.
            if (!(items->item(i)->flags() & Qt::ItemIsEnabled)) {
                titles << menu->itemText(i);
                ++last_group;
                continue;
            }
            // The entry's data carries the model's plain name, while its text is a caption with
            // size and state. Lookups go by the data.
            const std::string name = utf8(menu->itemData(i).toString());
            names.push_back(name);
            const PublishedModel* m = find_published(name);
            ASSERT_NE(m, nullptr) << name;
            EXPECT_FALSE(m->english_only) << "no language setting asks for English: " << name;
            // rfind with position 0 can match only at the start, so a result other than 0 means
            // the name does not begin with "large-v1".
            EXPECT_NE(name.rfind("large-v1", 0), 0u);
            EXPECT_NE(name.rfind("large-v2", 0), 0u);
            EXPECT_EQ(utf8(menu->itemText(i)), model_label(name) + (name == suggested ? " — sugerido para português" : ""));
            // Each group holds its sizes: up to 150 MB, up to 900 MB, above.
            const int group = m->download_mib <= 150 ? 0 : m->download_mib <= 900 ? 1 : 2;
            EXPECT_EQ(group, last_group) << name;
        }
        EXPECT_EQ(titles, QStringList({"Rápido", "Equilibrado", "Preciso"}));
        for (const char* name : {"tiny", "base", "small", "medium", "large-v3", "large-v3-turbo-q5_0"})
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        // The size is shown with a decimal comma, as Portuguese writes it, so the pattern looks
        // for "2," and one digit.
        EXPECT_TRUE(menu->itemText(menu->findData("large-v3")).contains(QRegularExpression(R"(\(2,[0-9] GB\))")));
        // The suggestion is not here: the default stays "base", the suggestion beside it.
        if (suggested != "base") {
            EXPECT_EQ(menu->currentData().toString(), "base");
            EXPECT_TRUE(menu->toolTip().contains("é baixado ao executar")) << utf8(menu->toolTip());
        }
        // A group's title is never chosen, by the keys either.
        menu->setCurrentIndex(menu->findData("tiny"));
        // "tiny" is the first model, with just the disabled title above it. Up therefore finds
        // nothing to move to and the choice stays.
        QTest::keyClick(menu, Qt::Key_Up);
        EXPECT_EQ(menu->currentData().toString(), "tiny");
        menu->setCurrentIndex(menu->findData("base-q8_0"));
        // "base-q8_0" closes its group, so the next entry down is a title. The key has to pass
        // over it and land on "small".
        QTest::keyClick(menu, Qt::Key_Down);
        EXPECT_EQ(menu->currentData().toString(), "small") << "over the next group's title";
    }

    // The suggested model on disk is the default of a window opened then.
    fs::create_symlink(weights, dir / find_published(suggested)->file);
    // A second window is needed because the default is picked while the window is being built; the
    // first one keeps the choice it already has.
    App with_suggestion;
    EXPECT_EQ(utf8(with_suggestion.whisper_model->currentData().toString()), suggested);
    EXPECT_TRUE(with_suggestion.whisper_model->currentText().endsWith(", baixado) — sugerido para português"))
        << utf8(with_suggestion.whisper_model->currentText());

    // A model that arrives on disk (a run downloaded it) says so once the run
    // has ended; a file that is no model is not one; the choice stays.
    window.whisper_model->setCurrentIndex(window.whisper_model->findData("small-q5_1"));
    std::ofstream(dir / "ggml-tiny.bin") << "x";
    fs::create_symlink(weights, dir / "ggml-small-q5_1.bin");
    // Called directly in place of a finished run: this is the step that looks at the disk again
    // and rewrites the captions.
    window._reset_btn();
    // The one-byte file has the right name for "tiny", so looking at names alone would wrongly
    // mark it as downloaded.
    EXPECT_FALSE(window.meme_whisper->itemText(window.meme_whisper->findData("tiny")).contains("baixado"));
    for (OptionMenu* menu : {window.whisper_model, window.meme_whisper})
        EXPECT_TRUE(menu->itemText(menu->findData("small-q5_1")).endsWith(", baixado)")) << utf8(menu->currentText());
    EXPECT_EQ(window.whisper_model->currentData().toString(), "small-q5_1");
    // Motion graphics start switched off. The card goes on first because the next line reads
    // motion_options without testing that they are present.
    window.card_mg->enabled->set(true);
    // The run must receive the bare model name, not the caption with its size and ", baixado".
    EXPECT_EQ(window.build_request("/out/x.mp4").motion_options->whisper_model, "small-q5_1");
}

TEST_F(WindowTest, ASwitchedOffCardLooksInactiveYetItsSettingsTakeClicks) {
    // The brightest pixel of the title switch's caption, as the card shows it.
    auto brightest = [&] {
        // A style or opacity change is painted later, so pending events are handled before the
        // picture is taken.
        drain_events();
        const QImage shot = app->card_mg->grab().toImage();
        // The switch may sit inside nested widgets, so its corner is mapped into the card's
        // coordinates, which are those of the picture.
        const QRect r(app->title_switch->mapTo(app->card_mg, QPoint(0, 0)), app->title_switch->size());
        int best = 0;
        // QRect's bottom and right are the last pixels inside it, not one past, so both loops
        // include them.
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) best = std::max(best, qGray(shot.pixel(x, y)));
        return best;
    };
    app->card_mg->enabled->set(false);
    const int off = brightest();
    app->card_mg->enabled->set(true);
    const int on = brightest();
    // qGray runs from 0 to 255. A gap of 60 is far beyond antialiasing noise, so the dimming has
    // to be plain to see.
    EXPECT_GT(on, off + 60) << "on " << on << ", off " << off;
    app->card_mg->enabled->set(false);
    // Switching off a second time must give the same brightness as the first, so the dimming
    // neither piles up nor wears off.
    EXPECT_EQ(brightest(), off);
    // Dimmed, not locked: a click still reaches the setting.
    const bool before = app->title_card_var->get();
    QTest::mouseClick(app->title_switch, Qt::LeftButton);
    EXPECT_NE(app->title_card_var->get(), before);
}

TEST_F(WindowTest, SwitchesStartOnTheirDefaults) {
    // Ties each switch to the holder it drives. The widget and the holder are both compared with
    // the default, because either could be right while the link between them is broken.
    const std::tuple<Switch*, BoolVar*, const char*, bool> switches[] = {
        {app->compress_switch, app->compress_var, "Compressor dinâmico", true},
        {app->deess_switch, app->deess_var, "De-esser (sibilância 5–9 kHz)", false},
        {app->kinetic_switch, app->kinetic_var, "Palavra por palavra (kinetic)", false},
        {app->title_switch, app->title_card_var, "Adicionar card de título", false},
        {app->emoji_switch, app->emoji_var, "🙂  Emojis automáticos (por emoção)", true},
        {app->meme_overlay_switch, app->meme_overlay_var, "🖼  Inserir memes da pasta", true},
    };
    for (const auto& [sw, var, text, on] : switches) {
        EXPECT_EQ(sw->text(), text);
        EXPECT_EQ(var->get(), on) << text;
        EXPECT_EQ(sw->isChecked(), on) << text;
        QTest::mouseClick(sw, Qt::LeftButton);
        EXPECT_EQ(var->get(), !on) << text;
    }
}

struct SliderCase {
    // A pointer to member, so a row can name a label without a window at hand; the test applies it
    // to its own window.
    QLabel* App::*label;
    double low, high;
    const char* first_text;
    double moved_to;
    const char* moved_text;
};

TEST_F(WindowTest, EverySliderHasItsRangeFirstTextAndValueText) {
    // The silence threshold starts automatic, its slider waiting greyed with
    // "auto" for a value; switched off, the slider is a slider like the others.
    EXPECT_TRUE(app->thresh_auto_var->get());
    EXPECT_EQ(app->thresh_lbl->text(), "auto");
    EXPECT_FALSE(slider_of(app->thresh_lbl)->isEnabled());
    // Automatic has to go off before the table is run, since the threshold row expects "-40 dB"
    // and not "auto".
    QTest::mouseClick(app->thresh_auto_switch, Qt::LeftButton);
    EXPECT_TRUE(slider_of(app->thresh_lbl)->isEnabled());
    // Whole-number texts drop the fraction towards zero: 733.9 shows 733, and -40.7 shows -40
    // rather than -41. The ratio keeps one decimal and rounds, so 7.96 shows 8.0. Row order
    // matters too: the minimum pause goes to 733, still below 2000, so it does not push the
    // maximum before that row reads its first text.
    const SliderCase cases[] = {
        {&App::boost_lbl, 0, 40, "+15 dB", 12.5, "+12 dB"},
        {&App::thresh_lbl, -70, -20, "-40 dB", -40.7, "-40 dB"},
        {&App::min_sil_lbl, 100, 3000, "500 ms", 733.9, "733 ms"},
        {&App::max_sil_lbl, 200, 5000, "2000 ms", 4999.5, "4999 ms"},
        {&App::padding_lbl, 0, 500, "150 ms", 0.6, "0 ms"},
        {&App::lufs_lbl, -30, -6, "-14 LUFS", -14.5, "-14 LUFS"},
        {&App::comp_thresh_lbl, -40, -6, "-18 dB", -20.0, "-20 dB"},
        {&App::comp_ratio_lbl, 1.5, 10.0, "4.0:1", 7.96, "8.0:1"},
        {&App::meme_gap_lbl, 5, 60, "10 s", 59.9, "59 s"},
    };
    for (const auto& c : cases) {
        QLabel* label = app.get()->*c.label;
        // Sliders are reached through their value label, which shares a parent with them. A null
        // here means the row was laid out differently.
        FineSlider* slider = slider_of(label);
        ASSERT_NE(slider, nullptr) << c.first_text;
        EXPECT_EQ(label->text(), c.first_text);
        EXPECT_EQ(slider->low(), c.low);
        EXPECT_EQ(slider->high(), c.high);
        EXPECT_EQ(label->font().pointSize(), 9);
        // alignment() returns horizontal and vertical flags combined, so the right-hand flag is
        // masked out rather than compared for equality.
        EXPECT_TRUE(label->alignment() & Qt::AlignRight);
        slider->slide_to(c.moved_to);
        EXPECT_EQ(label->text(), c.moved_text) << c.first_text;
    }
}

TEST_F(WindowTest, SlidersStartAtTheDefaultsAndFeedTheirHolders) {
    EXPECT_EQ(app->boost_var->get(), 15.0);
    EXPECT_EQ(app->thresh_var->get(), -40);
    EXPECT_EQ(app->min_sil_var->get(), 500);
    EXPECT_EQ(app->max_sil_var->get(), 2000);
    EXPECT_EQ(app->padding_var->get(), 150);
    EXPECT_EQ(app->lufs_var->get(), -14.0);
    EXPECT_EQ(app->comp_thresh_var->get(), -18.0);
    EXPECT_EQ(app->comp_ratio_var->get(), 4.0);
    EXPECT_EQ(app->meme_gap_var->get(), 10);
    EXPECT_EQ(slider_of(app->thresh_lbl)->value(), -40.0);

    // Decimal holders take the position; whole-number holders its integer part.
    slider_of(app->boost_lbl)->slide_to(22.25);
    EXPECT_EQ(app->boost_var->get(), 22.25);
    // The threshold is still automatic in this test and its slider is greyed, yet slide_to moves
    // the knob: being greyed stops the mouse, not a call.
    slider_of(app->thresh_lbl)->slide_to(-40.7);
    EXPECT_EQ(app->thresh_var->get(), -40);
    EXPECT_EQ(slider_of(app->thresh_lbl)->value(), -40.7);  // the knob stays where it was put
    slider_of(app->min_sil_lbl)->slide_to(999.99);
    // 999.99 becomes 999, so the holder cuts the fraction off even when the next whole number is a
    // hair away.
    EXPECT_EQ(app->min_sil_var->get(), 999);

    // A real drag: the holder follows the knob.
    FineSlider* gap = slider_of(app->meme_gap_lbl);
    // A click on the last pixel column must give exactly 60, which shows that the end of the range
    // can be reached with the mouse.
    QTest::mouseClick(gap, Qt::LeftButton, {}, QPoint(gap->width() - 1, gap->height() / 2));
    EXPECT_EQ(gap->value(), 60.0);
    EXPECT_EQ(app->meme_gap_var->get(), 60);
    EXPECT_EQ(app->meme_gap_lbl->text(), "60 s");
}

TEST_F(WindowTest, ChipsSetTheLoudnessAndItsText) {
    // An ASSERT, because the rows below index the chips from 0 to 3.
    ASSERT_EQ(app->lufs_chips.size(), 4u);
    const std::tuple<int, const char*, double, const char*> chips[] = {
        {0, "-23 EBU", -23.0, "-23 LUFS"},
        {1, "-16 Pod", -16.0, "-16 LUFS"},
        {2, "-14 YT", -14.0, "-14 LUFS"},
        {3, "-12 Agr", -12.0, "-12 LUFS"},
    };
    for (const auto& [i, text, value, shown] : chips) {
        ClickLabel* chip = app->lufs_chips[i];
        EXPECT_EQ(chip->text(), text);
        EXPECT_EQ(chip->font().pointSize(), 8);
        // -20 belongs to none of the chips, so each click has to cause a visible change. Without
        // this step the -14 chip could pass on a value that was already there.
        slider_of(app->lufs_lbl)->slide_to(-20.0);
        EXPECT_EQ(app->lufs_lbl->text(), "-20 LUFS");
        QTest::mouseClick(chip, Qt::LeftButton);
        EXPECT_EQ(app->lufs_var->get(), value);
        // The holder alone is not enough: the knob has to move with it, or the next drag would
        // start from the wrong place.
        EXPECT_EQ(slider_of(app->lufs_lbl)->value(), value);
        EXPECT_EQ(app->lufs_lbl->text(), shown);
    }
}

TEST_F(WindowTest, CompressorPanelHidesAndReturnsInItsPlace) {
    EXPECT_TRUE(app->_comp_frame->isVisible());
    EXPECT_FALSE(app->_title_frame->isVisible());
    // Moved off its default of 4.0, so the check at the end can tell a kept value from a reset
    // one.
    slider_of(app->comp_ratio_lbl)->slide_to(6.5);

    QTest::mouseClick(app->compress_switch, Qt::LeftButton);
    EXPECT_FALSE(app->compress_var->get());
    EXPECT_FALSE(app->_comp_frame->isVisible());
    // Visibility changes at once, but the layout moves the other widgets when its event is
    // handled; positions read earlier would be the old ones.
    drain_events();
    // The de-esser moves up into the freed space.
    EXPECT_LT(app->deess_switch->y(), app->compress_switch->y() + app->compress_switch->height() + 20);

    QTest::mouseClick(app->compress_switch, Qt::LeftButton);
    EXPECT_TRUE(app->_comp_frame->isVisible());
    drain_events();
    const QRect frame = app->_comp_frame->geometry();
    // Hidden and shown again, the panel must lie between the same two switches and not at the end
    // of the card.
    EXPECT_GE(frame.top(), app->compress_switch->geometry().bottom());
    EXPECT_LE(frame.bottom(), app->deess_switch->geometry().top());
    EXPECT_EQ(frame.width(), app->compress_switch->parentWidget()->contentsRect().width() - 28);
    EXPECT_EQ(app->comp_ratio_var->get(), 6.5);
    EXPECT_EQ(app->comp_ratio_lbl->text(), "6.5:1");
}

TEST_F(WindowTest, TitlePanelShowsUnderItsSwitchAndKeepsItsTexts) {
    QTest::mouseClick(app->title_switch, Qt::LeftButton);
    EXPECT_TRUE(app->_title_frame->isVisible());
    drain_events();
    EXPECT_GE(app->_title_frame->geometry().top(), app->title_switch->geometry().bottom());
    app->title_entry->insert("Meu título");  // typed text, non-ASCII
    QTest::keyClicks(app->subtitle_entry, "Por mim");

    // Hiding the panel must not clear it: both entries are read again after one round of off and
    // on.
    QTest::mouseClick(app->title_switch, Qt::LeftButton);
    EXPECT_FALSE(app->_title_frame->isVisible());
    QTest::mouseClick(app->title_switch, Qt::LeftButton);
    EXPECT_TRUE(app->_title_frame->isVisible());
    EXPECT_EQ(app->title_entry->text(), "Meu título");
    EXPECT_EQ(app->subtitle_entry->text(), "Por mim");
}

// ---- choosing the video -------------------------------------------------------

// A drag that enters the target and drops there, as a real one does.
void drop_on(QWidget* target, QMimeData* mime) {
    // Both events are delivered before sendEvent returns, so they can live on the stack. The mime
    // data stays the caller's and has to last until this function returns. The final drain lets
    // the window finish work it has queued for after the drop.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    drain_events();
}

TEST_F(WindowTest, TheDropZoneLightsUpWhileAFileIsDraggedOverIt) {
    TempDir dir("app_drag");
    touch(dir / "aula.mp4");
    // The highlight is read from the frame's style sheet; case is ignored because colour codes may
    // be written either way.
    auto lit = [&] { return app->drop_outer->styleSheet().contains(ACCENT, Qt::CaseInsensitive); };
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(from_path(dir / "aula.mp4"))});
    // Confirms the accent colour is absent to begin with, or the later checks for a dark frame
    // would mean nothing.
    EXPECT_FALSE(lit());
    // In, then out again without dropping.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(app->drop_label, &enter);
    EXPECT_TRUE(lit());
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(app->drop_label, &leave);
    EXPECT_FALSE(lit());
    // Dropped: dark again, and the video taken.
    drop_on(app->drop_label, &mime);
    EXPECT_FALSE(lit());
    EXPECT_EQ(app->video_path->get(), from_path(dir / "aula.mp4"));
    // A drag carrying nothing the window takes does not light it.
    QMimeData nothing;
    // The mime data has neither files nor text, so the drag must be turned away on entry.
    QDragEnterEvent empty(QPoint(5, 5), Qt::CopyAction, &nothing, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(app->drop_label, &empty);
    EXPECT_FALSE(lit());
}

TEST_F(WindowTest, SettingAVideoShowsItAndPointsTheMemeFolderBesideIt) {
    TempDir dir("app_video");
    // "sub" has to exist for the path below to be valid: the file system cannot step back out of a
    // folder that is not there.
    fs::create_directories(dir / "sub");
    touch(dir / "aula.mov");
    // The path goes into "sub", back out and through ".". The window has to store the short form,
    // which the checks below compare with.
    app->_set_video(from_path(dir.path() / "sub" / ".." / "." / "aula.mov"));

    const QString path = from_path(dir / "aula.mov");
    EXPECT_TRUE(dialogs->calls.empty());
    EXPECT_EQ(app->video_path->get(), path);
    EXPECT_EQ(app->file_label->text(), "📹  aula.mov");
    EXPECT_EQ(app->drop_label->text(), "✅  Vídeo carregado — configure as etapas e clique ▶ Executar");
    EXPECT_TRUE(app->drop_label->styleSheet().contains("#88ff88"));
    EXPECT_EQ(app->status_var->get(), "Arquivo: " + path);
    EXPECT_EQ(app->_memes_dir->get(), from_path(dir / "Memes"));
    EXPECT_EQ(app->meme_folder_entry->text(), from_path(dir / "Memes"));
    EXPECT_EQ(app->meme_count_lbl->text(), "  (pasta não encontrada)");
    // The folder is only pointed at. Choosing a video must not create anything beside it.
    EXPECT_FALSE(fs::exists(dir / "Memes"));
}

TEST_F(WindowTest, MemeFolderIsKeptForTheNextVideoUntilTheFieldIsEmptied) {
    TempDir one("app_one"), two("app_two");
    touch(one / "a.mp4");
    touch(two / "b.mp4");
    app->_set_video(from_path(one / "a.mp4"));
    app->_set_video(from_path(two / "b.mp4"));
    // The second video lies in another folder that could have its own "Memes", yet the field keeps
    // the first one.
    EXPECT_EQ(app->_memes_dir->get(), from_path(one / "Memes"));

    // Emptied by keyboard, as a user would, so the check covers the entry's link back to its
    // holder as well.
    app->meme_folder_entry->selectAll();
    QTest::keyClick(app->meme_folder_entry, Qt::Key_Backspace);
    EXPECT_EQ(app->_memes_dir->get(), "");
    // The same video set again now fills the field, which shows that an empty field, and not a new
    // file, is what allows it.
    app->_set_video(from_path(two / "b.mp4"));
    EXPECT_EQ(app->_memes_dir->get(), from_path(two / "Memes"));
}

TEST_F(WindowTest, AMissingFileIsRefusedAndChangesNothing) {
    TempDir dir("app_missing");
    touch(dir / "ok.mp4");
    app->_set_video(from_path(dir / "ok.mp4"));
    // A marker: a successful choice might clear the last result, a refused one must leave it
    // alone.
    app->result_label->setText("antes");
    const QString before = app->video_path->get();

    app->_set_video(from_path(dir / "nada.mp4"));
    app->_set_video(from_path(dir.path()));  // a folder is not a video file either
    // Two refusals, one per bad path; the check also makes calls[0] valid to read below.
    ASSERT_EQ(dialogs->count("error"), 2u);
    EXPECT_EQ(dialogs->calls[0].title, "Erro");
    EXPECT_EQ(dialogs->calls[0].text, "Arquivo não encontrado:\n" + from_path(dir / "nada.mp4"));
    EXPECT_EQ(app->video_path->get(), before);
    EXPECT_EQ(app->file_label->text(), "📹  ok.mp4");
    EXPECT_EQ(app->result_label->text(), "antes");
}

TEST_F(WindowTest, DropsOfOnePathAreAcceptedWithOrWithoutBraces) {
    // The folder and the file both have a space in their names, so text split at spaces would not
    // give the path back.
    TempDir dir("app drop");
    touch(dir / "meu video.mp4");
    const QString path = from_path(dir / "meu video.mp4");
    // Braces, braces with white space around them, and the bare path must lead to the same file.
    const QString texts[] = {"{" + path + "}", "  {" + path + "}\n", path};
    // The label lies inside the frame and either can receive the drop. The casts give the list one
    // common type.
    for (QWidget* target : {static_cast<QWidget*>(app->drop_label), static_cast<QWidget*>(app->drop_outer)}) {
        for (const QString& text : texts) {
            // Cleared before each drop, or the path left by the previous one would let this one
            // pass.
            app->video_path->set({});
            auto* mime = new QMimeData;
            mime->setText(text);
            drop_on(target, mime);
            EXPECT_EQ(app->video_path->get(), path) << text.toStdString();
            // The drop event only borrows the mime data, so it is freed here after delivery.
            delete mime;
        }
        app->video_path->set({});
        auto* mime = new QMimeData;
        mime->setUrls({QUrl::fromLocalFile(path)});
        drop_on(target, mime);
        EXPECT_EQ(app->video_path->get(), path);
        delete mime;
    }
    EXPECT_TRUE(dialogs->calls.empty());
}

TEST_F(WindowTest, DroppingSeveralFilesMakesAQueue) {
    TempDir dir("app_many");
    touch(dir / "a.mp4");
    touch(dir / "b c.mp4");
    QMimeData mime;
    // The third file is never created. It has to be reported without spoiling the drop for the
    // other two.
    mime.setUrls({QUrl::fromLocalFile(from_path(dir / "a.mp4")), QUrl::fromLocalFile(from_path(dir / "b c.mp4")),
                  QUrl::fromLocalFile(from_path(dir / "sumiu.mp4"))});
    drop_on(app->drop_outer, &mime);

    ASSERT_EQ(dialogs->count("warning"), 1u) << "the missing one is named and left out";
    EXPECT_TRUE(dialogs->last("warning")->text.contains("sumiu.mp4"));
    // The missing file is not counted: three were dropped and two remain.
    ASSERT_EQ(app->_queue.size(), 2);
    EXPECT_TRUE(app->queue_list->isVisible());
    ASSERT_EQ(app->queue_list->count(), 2);
    EXPECT_EQ(app->queue_list->item(1)->text(), "⏳  b c.mp4");
    // The first video in the queue also becomes the current one, while the label shows the count
    // instead of its name.
    EXPECT_EQ(app->video_path->get(), from_path(dir / "a.mp4"));
    EXPECT_EQ(app->file_label->text(), "📹  2 vídeos na fila");

    // Choosing one video again leaves the queue.
    app->_set_video(from_path(dir / "a.mp4"));
    // The queue and the single video exclude each other, so the list is hidden as well as emptied.
    EXPECT_TRUE(app->_queue.isEmpty());
    EXPECT_FALSE(app->queue_list->isVisible());
}

TEST_F(WindowTest, ClickOnTheDropZoneOpensTheVideoDialog) {
    TempDir dir("app_pick");
    touch(dir / "clip.webm");
    // No answer has been set yet, so the fake dialog returns as if dismissed, and the path must
    // stay empty.
    QTest::mouseClick(app->drop_label, Qt::LeftButton);  // cancelled
    ASSERT_EQ(dialogs->count("open"), 1u);
    EXPECT_EQ(dialogs->calls[0].title, "Selecionar vídeo");
    EXPECT_EQ(dialogs->calls[0].text, "Vídeos (*.mp4 *.mov *.avi *.mkv *.webm *.flv *.wmv);;Todos (*.*)");
    EXPECT_EQ(app->video_path->get(), "");

    // The same click again, this time with a file chosen, so the two outcomes differ in the
    // dialog's answer alone.
    dialogs->open_answer = from_path(dir / "clip.webm");
    QTest::mouseClick(app->drop_label, Qt::LeftButton);
    EXPECT_EQ(app->video_path->get(), from_path(dir / "clip.webm"));
}

}  // namespace
}  // namespace movelira::test
