/*
 * Compares the noise line of the run summary, word for word, with hand-built results of the
 * equalizer step. Each case fills an EqResult, puts it into otherwise default PipelineResults and
 * reads the third line of summary_lines.
 */
#include <gtest/gtest.h>

#include "pipeline/summary.hpp"

namespace movelira {
namespace {

// The line after the loudness one says what the noise reduction found and did.
TEST(NoiseSummary, SaysTheFloorTheHumAndTheStrength) {
    struct Case {
        const char* what;
        EqResult eq;
        const char* line;
    };
    // Marks the noise as measured, without which the line would not appear; measured_only is the
    // loudness check that changes nothing.
    auto eq = [](bool from_pauses, double before, double after, const char* strength, int hum, int notches,
                 bool measured_only = false) {
        EqResult e;
        e.noise_measured = true;
        e.noise_from_pauses = from_pauses;
        e.noise_floor_before_db = before;
        e.noise_floor_after_db = after;
        e.denoise_strength = strength;
        e.hum_hz = hum;
        e.hum_notches = notches;
        e.measured_only = measured_only;
        return e;
    };
    // Levels are shown with one decimal, so -41.04 becomes -41.0. With strength "off" just one
    // level is shown, and -180 dBFS is put into words as digital silence.
    const Case cases[] = {
        {"reduced", eq(true, -41.04, -53.0, "medium", 0, 0),
         "  🔈 Redução de ruído (medium): Ruído nas pausas: -41.0 dBFS → -53.0 dBFS"},
        {"hum", eq(true, -30.0, -70.2, "strong", 60, 16),
         "  🔈 Redução de ruído (strong): Ruído nas pausas: -30.0 dBFS → -70.2 dBFS  ·  zumbido de 60 Hz removido (16 "
         "filtros, até 1 kHz)"},
        {"tracked", eq(false, -44.0, -55.5, "medium", 0, 0),
         "  🔈 Redução de ruído (medium): Ruído de fundo (estimado, sem pausas): -44.0 dBFS → -55.5 dBFS"},
        {"clean", eq(true, -72.0, -72.0, "off", 0, 0), "  🔈 Ruído nas pausas: -72.0 dBFS  (sem redução de ruído)"},
        {"digital silence", eq(true, -180.0, -180.0, "off", 0, 0),
         "  🔈 Ruído nas pausas: silêncio digital  (sem redução de ruído)"},
        {"loudness check", eq(true, -38.0, -38.0, "off", 50, 0, true),
         "  🔈 Ruído nas pausas: -38.0 dBFS  ·  zumbido de 50 Hz  (nada alterado)"},
    };
    for (const auto& c : cases) {
        PipelineResults r;
        r.eq = c.eq;
        const auto lines = summary_lines(r, "x.mp4");
        // Must stop the test here, since the third line is read next.
        ASSERT_EQ(lines.size(), 3u) << c.what;
        EXPECT_EQ(lines[2], c.line) << c.what;
    }
    // Not looked at (--denoise off): no line.
    PipelineResults off;
    // The equalizer result is present but holds no noise measurement, so two lines remain.
    off.eq = EqResult{};
    EXPECT_EQ(summary_lines(off, "x.mp4").size(), 2u);
}

}  // namespace
}  // namespace movelira
