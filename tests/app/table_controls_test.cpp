// The option table's rows that no card builds by hand still show in their
// card, and what is set there reaches the run.
#include <QComboBox>
#include <QPushButton>
#include <QTest>
#include <mutex>

#include "app/qt_text.hpp"
#include "pipeline/request_fields.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

class TableControls : public WindowTest {};

QWidget* named(QWidget* root, const QString& name) {
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->accessibleName() == name) return w;
    return nullptr;
}

TEST_F(TableControls, EveryRowOfACardHasItsControlAndReachesTheRun) {
    // Each row marked for a card is shown by that card, under its help text.
    const std::pair<const char*, Card*> cards[] = {
        {"silence", app->card_sil}, {"eq", app->card_eq}, {"motion", app->card_mg}, {"memes", app->card_mm}};
    size_t shown = 0;
    for (const auto& [name, card] : cards) {
        for (const auto& [field, read] : app->_table_values) {
            if (std::string(field->card) != name) continue;
            EXPECT_NE(named(card->body, qs(field->help)), nullptr) << field->name;
            ++shown;
        }
    }
    EXPECT_EQ(shown, app->_table_values.size());

    auto* only_measure = qobject_cast<Switch*>(named(app->card_eq->body, qs(request_field("loudness_only").help)));
    auto* format = qobject_cast<QComboBox*>(named(app->card_mg->body, qs(request_field("subtitle_format").help)));
    ASSERT_NE(only_measure, nullptr);
    ASSERT_NE(format, nullptr);
    QTest::mouseClick(only_measure, Qt::LeftButton);
    // The formats in Portuguese words; the run gets the command line's names.
    QStringList words;
    for (int i = 0; i < format->count(); ++i) words << format->itemText(i);
    EXPECT_EQ(words, QStringList({"SRT", "VTT", "SRT e VTT", "ASS"}));
    EXPECT_EQ(format->currentText(), "SRT e VTT");
    format->setCurrentText("VTT");

    TempDir dir("app_table");
    make_tiny_video(dir / "a.mp4");
    app->_set_video(from_path(dir / "a.mp4"));
    app->card_mg->enabled->set(true);
    dialogs->save_answer = from_path(dir / "a_processado.mp4");
    std::mutex mutex;
    std::optional<PipelineRequest> seen;
    app->pipeline = [&](const PipelineRequest& r) {
        std::lock_guard lock(mutex);
        seen = r;
        return PipelineResults{};
    };
    QTest::mouseClick(app->exec_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app->_processing->load() && app->exec_btn->isEnabled(); }));
    std::lock_guard lock(mutex);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->loudness_only);
    ASSERT_TRUE(seen->motion_options.has_value());
    EXPECT_EQ(seen->motion_options->subtitle_format, "vtt");
    EXPECT_EQ(seen->true_peak_ceiling_db, std::get<double>(request_field("true_peak_ceiling_db").default_value()));
}

}  // namespace
}  // namespace movelira::test
