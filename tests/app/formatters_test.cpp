/*
 * Pins down the exact texts the window shows for numbers and times, how compressor menu texts turn
 * back into milliseconds, how a dropped path is cleaned and what output name is suggested. The
 * functions under test are called with plain values and no window is needed. Most cases sit on
 * rounding or parsing borders, where a small change of method would show.
 */
#include <gtest/gtest.h>

#include "app/formatters.hpp"
#include "pipeline/summary.hpp"

namespace movelira {
namespace {

// The formatters share one signature, so a table can pair a function pointer with its input and
// expected text.
struct TextCase {
    QString (*format)(double);
    double value;
    const char* expected;
};

// Two rules live side by side. Levels round with halves to even: -14.5 gives -14 but -15.5 gives
// -16. Thresholds and times drop the fraction: -40.7 gives -40 and 733.9 gives 733.
TEST(ValueTexts, RoundHalvesToEvenAndTruncateTowardZero) {
    const TextCase cases[] = {
        {fmt_lufs, -14.5, "-14 LUFS"},   {fmt_lufs, -15.5, "-16 LUFS"},  {fmt_lufs, -14.0, "-14 LUFS"},
        {fmt_lufs, -23.0, "-23 LUFS"},   {fmt_lufs, -6.4, "-6 LUFS"},    {fmt_boost, 15.0, "+15 dB"},
        {fmt_boost, 12.5, "+12 dB"},     {fmt_boost, 13.5, "+14 dB"},    {fmt_boost, 0.2, "+0 dB"},
        {fmt_int_db, -40.7, "-40 dB"},   {fmt_int_db, -20.0, "-20 dB"},  {fmt_int_db, -69.99, "-69 dB"},
        {fmt_ms, 500.0, "500 ms"},       {fmt_ms, 733.9, "733 ms"},      {fmt_ms, 0.4, "0 ms"},
        {fmt_rounded_db, -18.0, "-18 dB"}, {fmt_rounded_db, -20.5, "-20 dB"}, {fmt_rounded_db, -6.5, "-6 dB"},
        {fmt_ratio, 4.0, "4.0:1"},       {fmt_ratio, 7.96, "8.0:1"},     {fmt_ratio, 1.5, "1.5:1"},
        {fmt_seconds, 10.0, "10 s"},     {fmt_seconds, 59.9, "59 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.format(c.value).toStdString(), c.expected) << c.value;
}

TEST(PreviewFigures, ClockTextsAndThePredictionLine) {
    const TextCase clocks[] = {{fmt_clock, 0.0, "0:00"},      {fmt_clock, 59.999, "0:59"}, {fmt_clock, 462.0, "7:42"},
                               {fmt_clock, 600.0, "10:00"},   {fmt_clock, 3599.9, "59:59"},
                               {fmt_clock, 3723.0, "1:02:03"}, {fmt_clock, -2.0, "0:00"}};
    for (const auto& c : clocks) EXPECT_EQ(c.format(c.value).toStdString(), c.expected) << c.value;
    // 462.4 s is 7 minutes and 42.4 s, cut to 7:42. A count of 1 takes the singular; 0 takes the
    // plural.
    EXPECT_EQ(prediction_text(600.0, 462.4, 38).toStdString(), "10:00 → 7:42, 38 cortes");
    EXPECT_EQ(prediction_text(12.5, 12.5, 1).toStdString(), "0:12 → 0:12, 1 corte");
    EXPECT_EQ(prediction_text(12.5, 12.5, 0).toStdString(), "0:12 → 0:12, 0 cortes");
}

// The number in brackets is not parsed freely: a release text given to the attack menu falls back
// to 10, and a lower-case first letter is enough to get the release default of 100.
TEST(CompressorMenus, TextsGiveMillisecondsAndUnknownTextsTheMiddle) {
    EXPECT_EQ(_parse_attack("Rápido (5ms)"), 5.0);
    EXPECT_EQ(_parse_attack("Médio (10ms)"), 10.0);
    EXPECT_EQ(_parse_attack("Lento (30ms)"), 30.0);
    EXPECT_EQ(_parse_attack(""), 10.0);
    EXPECT_EQ(_parse_attack("Lento (250ms)"), 10.0);
    EXPECT_EQ(_parse_release("Rápido (50ms)"), 50.0);
    EXPECT_EQ(_parse_release("Médio (100ms)"), 100.0);
    EXPECT_EQ(_parse_release("Lento (250ms)"), 250.0);
    EXPECT_EQ(_parse_release(""), 100.0);
    EXPECT_EQ(_parse_release("rápido (50ms)"), 100.0);
}

// Repeated outer braces all go, but inner ones stay, so two dropped paths are not split into two.
TEST(DroppedText, BlanksThenBracesComeOffBothEnds) {
    const std::pair<const char*, const char*> cases[] = {
        {"{/a b/c.mp4}", "/a b/c.mp4"},
        {"  {/a b/c.mp4}\n", "/a b/c.mp4"},
        {"/plain.mov", "/plain.mov"},
        {"{{/x.mp4}}", "/x.mp4"},
        {"{/a.mp4} {/b.mp4}", "/a.mp4} {/b.mp4"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_dropped_text(in).toStdString(), out) << in;
}

TEST(TimeTexts, MinutesAndTwoDigitSeconds) {
    EXPECT_EQ(fmt_time(0), "0m 00s");
    EXPECT_EQ(fmt_time(59.9), "0m 59s");
    EXPECT_EQ(fmt_time(61), "1m 01s");
    EXPECT_EQ(fmt_time(125), "2m 05s");
    EXPECT_EQ(fmt_time(3600), "60m 00s");
}

TEST(SuggestedOutput, LastExtensionReplaced) {
    EXPECT_EQ(suggest_output("/v/aula.mov"), std::filesystem::path("/v/aula_processado.mp4"));
    EXPECT_EQ(suggest_output("/v/a.b.mp4"), std::filesystem::path("/v/a.b_processado.mp4"));
    EXPECT_EQ(suggest_output("/v/semext"), std::filesystem::path("/v/semext_processado.mp4"));
}

}  // namespace
}  // namespace movelira
