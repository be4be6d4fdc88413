/*
 * Checks the equalizer at three depths: the biquad coefficients against closed forms, single
 * filters by the gain they give a pure tone, and the named presets as ordered chains of those
 * filters. Tone measurements allow small tolerances, while comparisons between two runs of the
 * same arithmetic demand exact equality. Filters must start from rest and keep separate memory per
 * channel, and several tests depend on both. The preset table and the chains built by hand repeat
 * the preset values, so a preset change has to be made in all of them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "audio/eq_filters.hpp"
#include "signals.hpp"

namespace movelira {
namespace {

using test::apply_eq_preset;
using test::hp;
using test::lp;
using test::peak;
using test::sine;
using test::tone_gain_db;

constexpr double RATE = 44100;
constexpr double MINUS_3DB = -3.0102999566398120;  // 20 log10(1 / sqrt 2)

TEST(ButterworthCoefficients, QuarterRateCutOffMatchesTheClosedForm) {
    // At rate / 4, K = tan(pi / 4) = 1 and N = 1 / (2 + sqrt 2).
    const double n = 1.0 / (2.0 + std::numbers::sqrt2);
    // With n = 0.2929 the low pass sums to 4n = 1.1716 in b and to 1 + 0 + 0.1716 in a, a gain of
    // exactly 1 at 0 Hz. The high pass differs only in the sign of b1, which makes its b sum to
    // zero there.
    const BiquadCoeffs low = butter_lowpass_coeffs(RATE, RATE / 4);
    const BiquadCoeffs high = butter_highpass_coeffs(RATE, RATE / 4);
    EXPECT_NEAR(low.b0, n, 1e-15);
    EXPECT_NEAR(low.b1, 2 * n, 1e-15);
    EXPECT_NEAR(low.b2, n, 1e-15);
    EXPECT_NEAR(high.b0, n, 1e-15);
    EXPECT_NEAR(high.b1, -2 * n, 1e-15);
    EXPECT_NEAR(high.b2, n, 1e-15);
    // Both filters share one denominator. It comes already divided by a0, and a1 vanishes because
    // it is proportional to K^2 - 1.
    for (const BiquadCoeffs& c : {low, high}) {
        EXPECT_EQ(c.a0, 1.0);
        EXPECT_NEAR(c.a1, 0.0, 1e-15);
        EXPECT_NEAR(c.a2, (2.0 - std::numbers::sqrt2) * n, 1e-15);
    }
}

TEST(ButterworthFilters, AreThreeDecibelsDownAtTheCutOff) {
    struct Case {
        bool high;
        double hz;
    };
    // The preset cut-offs, plus 5000 and 9000 Hz, the edges of the de-esser's band.
    for (const Case c : {Case{true, 40}, {true, 80}, {true, 100}, {true, 5000}, {false, 9000}, {false, 14000},
                         {false, 16000}}) {
        SCOPED_TRACE((c.high ? "hp " : "lp ") + std::to_string(c.hz));
        // Gain of this row's filter for one tone. The pass-band probe below is 20 times the
        // cut-off for a high pass, capped at 15 kHz because 20 * 5000 Hz would lie beyond half the
        // sample rate; for a low pass it is a twentieth.
        const auto at = [&](double tone) {
            return tone_gain_db(
                [&](const SampleArray& s) { return c.high ? hp(s, RATE, c.hz) : lp(s, RATE, c.hz); }, tone);
        };
        EXPECT_NEAR(at(c.hz), MINUS_3DB, 0.01);
        // Far into the pass band the tone goes through untouched.
        EXPECT_NEAR(at(c.high ? std::min(c.hz * 20, 15000.0) : c.hz / 20), 0.0, 0.02);
    }
}

TEST(PeakFilter, GainAtTheCentreIsItsDecibelGainAndNothingFarAway) {
    struct Case {
        double hz, gain_db, bw, far_hz;
    };
    // Each far_hz lies many octaves from the centre, or near the end of the band, where even a
    // wide peak has died away. The cuts and boosts together check both signs of the gain.
    for (const Case c : {Case{200, -4, 1.2, 15000}, {1200, 2, 1.0, 20000}, {3000, 5, 0.8, 50}, {8000, 3, 1.5, 100},
                         {80, 2, 1.0, 10000}}) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz " + std::to_string(c.gain_db) + " dB");
        const auto filter = [&](const SampleArray& s) { return peak(s, RATE, c.hz, c.gain_db, c.bw); };
        EXPECT_NEAR(tone_gain_db(filter, c.hz), c.gain_db, 0.01);
        EXPECT_NEAR(tone_gain_db(filter, c.far_hz), 0.0, 0.01);
        // At 0 Hz the gain is exactly 1: b and a sum to the same 2 - 2 cos(w0).
        const BiquadCoeffs k = peak_coeffs(RATE, c.hz, c.gain_db, c.bw);
        EXPECT_NEAR((k.b0 + k.b1 + k.b2) / (k.a0 + k.a1 + k.a2), 1.0, 1e-9);
    }
}

TEST(PeakFilter, ZeroGainHasEqualTriplesAndPassesTheSignal) {
    // At 0 dB the amplitude factor is 1, which makes numerator and denominator the same and
    // cancels the filter.
    const BiquadCoeffs k = peak_coeffs(RATE, 1000, 0.0, 1.0);
    EXPECT_EQ(k.b0, k.a0);
    EXPECT_EQ(k.b1, k.a1);
    EXPECT_EQ(k.b2, k.a2);
    const SampleArray in = sine(440, 0.1);
    const SampleArray out = peak(in, RATE, 1000, 0.0);
    ASSERT_EQ(out.data.size(), in.data.size());
    // Equal triples cancel only in exact arithmetic; the recursion still rounds at each sample, so
    // a small tolerance is needed.
    for (size_t i = 0; i < in.data.size(); ++i) ASSERT_NEAR(out.data[i], in.data[i], 1e-12) << i;
}

TEST(Filters, WorkOnEachChannelAloneAndKeepTheShape) {
    const SampleArray mono = sine(3000, 0.05, 0.5, 1);
    SampleArray stereo;
    stereo.channels = 2;
    // The right channel is silent, so anything that leaks from the left one is visible in it.
    for (double v : mono.data) stereo.data.insert(stereo.data.end(), {v, 0.0});

    const SampleArray mono_out = peak(mono, RATE, 3000, 5, 0.8);
    EXPECT_EQ(mono_out.channels, 1);
    EXPECT_EQ(mono_out.frames(), mono.frames());

    const SampleArray stereo_out = peak(stereo, RATE, 3000, 5, 0.8);
    ASSERT_EQ(stereo_out.channels, 2);
    ASSERT_EQ(stereo_out.frames(), mono.frames());
    for (int64_t i = 0; i < mono.frames(); ++i) {
        // Exact equality with the mono run shows that interleaving changes neither the arithmetic
        // nor the filter memory; the zero check after it catches a state shared between channels.
        ASSERT_EQ(stereo_out.data[static_cast<size_t>(2 * i)], mono_out.data[static_cast<size_t>(i)]);
        ASSERT_EQ(stereo_out.data[static_cast<size_t>(2 * i + 1)], 0.0);
    }
}

TEST(Filters, StartFromRest) {
    // The first output is b0 / a0 times the first input: nothing came before it.
    const SampleArray impulse{1, {1.0, 0.0, 0.0, 0.0}};
    const BiquadCoeffs k = butter_highpass_coeffs(RATE, 80);
    const SampleArray out = hp(impulse, RATE, 80);
    EXPECT_DOUBLE_EQ(out.data[0], k.b0 / k.a0);
    // The second input is zero, so only the remembered first input (1.0) and first output
    // contribute: b1 * 1 - a1 * y0, over a0.
    EXPECT_DOUBLE_EQ(out.data[1], (k.b1 - k.a1 * out.data[0]) / k.a0);
}

TEST(Filters, RefuseACutOffOutsideTheBand) {
    const SampleArray s = sine(100, 0.01);
    // The cut-off must lie strictly between 0 and half the rate. At half the rate tan(pi * f /
    // rate) has no finite value, and at 0 it is zero.
    EXPECT_THROW(lp(s, RATE, RATE / 2), std::invalid_argument);
    EXPECT_THROW(hp(s, RATE, 0), std::invalid_argument);
    EXPECT_THROW(lp(s, 32000, 16000), std::invalid_argument);
    // Half of 32001 is 16000.5, just above the cut-off. Halving in integers would give 16000 and
    // wrongly refuse it.
    EXPECT_NO_THROW(lp(s, 32001, 16000));
}

TEST(Presets, HoldTheirFiltersInOrder) {
    using enum FilterKind;
    struct Row {
        FilterKind kind;
        double hz, gain_db, bw;
    };
    // The order of the rows counts. Gain and width in the high-pass and low-pass rows are
    // placeholders that the loop does not compare.
    const std::vector<std::pair<std::string, std::vector<Row>>> table = {
        {"voice",
         {{high_pass, 80, 0, 1},
          {peak, 200, -4, 1.2},
          {peak, 400, -2, 1.0},
          {peak, 1200, 2, 1.0},
          {peak, 3000, 5, 0.8},
          {peak, 8000, 3, 1.5},
          {low_pass, 16000, 0, 1}}},
        {"podcast",
         {{high_pass, 100, 0, 1},
          {peak, 250, -3, 1.0},
          {peak, 1000, 2, 1.0},
          {peak, 2500, 4, 0.8},
          {peak, 10000, 2, 1.5},
          {low_pass, 14000, 0, 1}}},
        {"music",
         {{high_pass, 40, 0, 1}, {peak, 80, 2, 1.0}, {peak, 200, -2, 1.0}, {peak, 5000, 2, 1.5}, {peak, 12000, 3, 1.5}}},
    };
    for (const auto& [name, rows] : table) {
        SCOPED_TRACE(name);
        const auto& bands = preset_bands(name);
        ASSERT_EQ(bands.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(bands[i].kind, rows[i].kind) << i;
            EXPECT_EQ(bands[i].frequency_hz, rows[i].hz) << i;
            // Here peak is the FilterKind value: the using enum in this test hides the filter
            // helper of the same name.
            if (rows[i].kind == peak) {
                EXPECT_EQ(bands[i].gain_db, rows[i].gain_db) << i;
                EXPECT_EQ(bands[i].bw, rows[i].bw) << i;
            }
        }
    }
}

TEST(Presets, ApplyTheirFiltersInSeries) {
    SampleArray in = sine(300, 0.05, 0.3);
    const SampleArray tone2 = sine(6000, 0.05, 0.2);
    // Even indices are the left channel and odd ones the right, so the second tone is added to one
    // and subtracted from the other, and the two channels differ.
    for (size_t i = 0; i < in.data.size(); ++i) in.data[i] += (i % 2 ? -1 : 1) * tone2.data[i];

    // In exact arithmetic the order of linear filters would not matter, but each stage rounds, so
    // the exact comparison holds only when the preset runs its bands in this same order.
    SampleArray by_hand = hp(in, RATE, 80);
    by_hand = peak(by_hand, RATE, 200, -4, 1.2);
    by_hand = peak(by_hand, RATE, 400, -2, 1.0);
    by_hand = peak(by_hand, RATE, 1200, 2, 1.0);
    by_hand = peak(by_hand, RATE, 3000, 5, 0.8);
    by_hand = peak(by_hand, RATE, 8000, 3, 1.5);
    by_hand = lp(by_hand, RATE, 16000);
    EXPECT_EQ(apply_eq_preset(in, RATE, "voice").data, by_hand.data);

    // This preset ends with a peak and has no low pass, so the chain must not assume that one
    // closes it.
    SampleArray music = hp(in, RATE, 40);
    music = peak(music, RATE, 80, 2, 1.0);
    music = peak(music, RATE, 200, -2, 1.0);
    music = peak(music, RATE, 5000, 2, 1.5);
    music = peak(music, RATE, 12000, 3, 1.5);
    EXPECT_EQ(apply_eq_preset(in, RATE, "music").data, music.data);
}

TEST(Presets, FlatAndUnknownNamesLeaveTheSamplesAsTheyWere) {
    const SampleArray in = sine(1000, 0.02, 0.7);
    // Names match by exact spelling, so a capital letter or a trailing space makes a name unknown.
    // An unknown name is no error: it yields no bands, just as "flat" does, and the samples pass
    // without any arithmetic that could round them.
    for (const char* name : {"flat", "Voice", "VOICE", "podcast ", "", "loud"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(preset_bands(name).empty());
        const SampleArray out = apply_eq_preset(in, RATE, name);
        EXPECT_EQ(out.channels, in.channels);
        EXPECT_EQ(out.data, in.data);
    }
}

}  // namespace
}  // namespace movelira
