/*
 * Checks the dynamics code from the inside out: the static gain curve, then the envelope that
 * feeds it, then whole tracks through the compressor, the de-esser and the output clip. The
 * expected figures are worked out from threshold, ratio, knee and time constants rather than
 * recorded, so a changed default shows up as a wrong number of decibels. Tracks are interleaved,
 * one sample per channel in each frame, and the index arithmetic below relies on that. The tests
 * share only constants and pure helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "audio/dynamics.hpp"
#include "signals.hpp"

namespace movelira {
namespace {

using test::channel_rms;
using test::compress_audio;
using test::constant;
using test::deess;
using test::sine;

// At this rate 10 ms is exactly 441 frames and 100 ms exactly 4410, which lets the envelope tests
// count time constants in whole frames.
constexpr double RATE = 44100;

// Positive when the curve turns the level down and negative when it lifts it. The gain must be
// above zero for the logarithm to be finite.
double reduction_db(const CompressorCurve& curve, double level) { return -20 * std::log10(curve.gain(level)); }
double db_to_gain(double db) { return std::pow(10.0, db / 20); }

TEST(CompressorCurve, DefaultKneeRunsFromMinus21ToMinus15Decibels) {
    // The 6 dB knee is centred on the threshold, 3 dB to each side: 10^(-21/20) = 0.0891 and
    // 10^(-15/20) = 0.1778.
    const CompressorCurve curve(-18, 4, 6);
    EXPECT_NEAR(curve.knee_lo, 0.0891251, 1e-7);
    EXPECT_NEAR(curve.knee_hi, 0.1778279, 1e-7);
}

TEST(CompressorCurve, ReducesByTheStatedAmounts) {
    const CompressorCurve curve(-18, 4, 6);
    struct Case {
        const char* what;
        double level, reduction_db, tolerance;
    };
    // Taken from the curve, not recomputed from -15 dB: a result one rounding step higher would
    // fall outside the knee and get 2.25 dB instead of 1.125.
    const double knee_hi = curve.knee_hi;
    // The knee includes its upper edge. One part in 10^12 above it the full slope applies, 3 dB *
    // 3/4 = 2.25 dB, so the two rows around knee_hi pin which side the edge belongs to. Full scale
    // is 18 dB over the threshold and loses 18 * 3/4 = 13.5 dB.
    for (const Case c : {
             Case{"silence", 0.0, 0.0, 0.0},
             {"at knee_lo", curve.knee_lo, 0.0, 0.0},
             {"at the threshold", db_to_gain(-18), 0.0, 1e-12},
             // 3 dB over the threshold, 3/4 of it removed, half of that in the knee.
             {"at knee_hi", knee_hi, 1.125, 1e-9},
             {"just above knee_hi", knee_hi * (1 + 1e-12), 2.25, 1e-9},
             // (20 log10 0.5 + 18) * 3/4 = 11.9794 * 0.75
             {"level 0.5", 0.5, 8.98455, 1e-5},
             {"full scale", 1.0, 13.5, 1e-12},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(reduction_db(curve, c.level), c.reduction_db, c.tolerance);
    }
    EXPECT_EQ(curve.gain(curve.knee_lo), 1.0);
}

TEST(CompressorCurve, LiftsVerySlightlyInTheKneeBelowTheThreshold) {
    const CompressorCurve curve(-18, 4, 6);
    double largest_db = 0;
    // Both ends are left out because the gain there is 0 dB, which would fail the strict
    // comparison below.
    for (int i = 1; i < 10000; ++i) {
        const double level = curve.knee_lo + (db_to_gain(-18) - curve.knee_lo) * i / 10000;
        const double gain_db = -reduction_db(curve, level);
        EXPECT_GT(gain_db, 0.0);
        largest_db = std::max(largest_db, gain_db);
    }
    EXPECT_NEAR(largest_db, 0.0255, 0.001);  // "about +0.03 dB"
}

TEST(Envelope, AValueEqualToTheEnvelopeTakesTheReleaseBranch) {
    // Both branches keep such a value in exact arithmetic; in floating point they
    // round differently for some values, and the step gives the release one.
    for (const EnvelopeCoeffs& k : {EnvelopeCoeffs(RATE, 10, 100), EnvelopeCoeffs(RATE, 1, 60)}) {
        int differing = 0;
        for (int i = 1; i < 100000; ++i) {
            const double v = i / 100000.0;
            const double attack_branch = k.attack * v + (1 - k.attack) * v;
            const double release_branch = k.release * v + (1 - k.release) * v;
            // Where the two roundings agree, the result of step cannot tell which branch was
            // taken.
            if (attack_branch == release_branch) continue;
            ++differing;
            ASSERT_EQ(k.step(v, v), release_branch) << v;
        }
        // Without this count the loop could pass having compared nothing.
        EXPECT_GT(differing, 10);
    }
}

TEST(Envelope, RisesWithTheAttackAndFallsWithTheRelease) {
    const EnvelopeCoeffs k(RATE, 10, 100);
    EXPECT_DOUBLE_EQ(k.attack, std::exp(-1 / 441.0));
    EXPECT_DOUBLE_EQ(k.release, std::exp(-1 / 4410.0));
    // Starting at 0.2, one attack step towards 0.6 gives about 0.20091. The release step from 0.6
    // towards 0.2 gives about 0.59991, a tenth of the movement, because its time constant is ten
    // times longer.
    EXPECT_DOUBLE_EQ(k.step(0.2, 0.6), k.attack * 0.2 + (1 - k.attack) * 0.6);
    EXPECT_DOUBLE_EQ(k.step(0.6, 0.2), k.release * 0.6 + (1 - k.release) * 0.2);
}

TEST(CompressAudio, SteadyLevelsGetTheCurvesGain) {
    // One second of a constant level: the envelope has long since reached it.
    struct Case {
        std::vector<double> frame;
        double reduction_db;
    };
    // The frame {0.8, 0.2} averages 0.5 and so must lose as much as {0.5, 0.5}. The value -1.0
    // counts by its magnitude, and 0.05 lies below knee_lo, where nothing is removed.
    for (const Case& c : {Case{{0.5, 0.5}, 8.98455}, Case{{0.8, 0.2}, 8.98455}, Case{{-1.0}, 13.5},
                          Case{{0.05, 0.05}, 0.0}}) {
        SCOPED_TRACE(c.frame.size() == 1 ? "mono" : "stereo " + std::to_string(c.frame[0]));
        const SampleArray out = compress_audio(constant(c.frame, 44100), RATE);
        ASSERT_EQ(out.channels, static_cast<int>(c.frame.size()));
        // Start of the last frame, the one where the envelope has had the whole second to settle.
        const double* last = out.data.data() + out.data.size() - c.frame.size();
        // Every channel of the frame gets the same gain, from the mean of their absolute values.
        for (size_t ch = 0; ch < c.frame.size(); ++ch)
            EXPECT_NEAR(-20 * std::log10(last[ch] / c.frame[ch]), c.reduction_db, 1e-5) << ch;
    }
}

TEST(CompressAudio, FollowsAStepWithTheAttackAndTheReleaseTimes) {
    // Full scale for 441 frames (one attack time constant), then 4410 frames
    // (one release time constant) of silence ending in a quiet probe.
    SampleArray in = constant({0.0}, 441 + 4410);
    for (int i = 0; i < 441; ++i) in.data[static_cast<size_t>(i)] = 1.0;
    // Silence has no measurable gain, so the last sample carries a tiny value: output over input
    // gives the gain, while 1e-6 is too small to move the envelope noticeably.
    const double probe = 1e-6;
    in.data.back() = probe;
    const SampleArray out = compress_audio(in, RATE);
    const CompressorCurve curve(-18, 4, 6);

    const double env_after_attack = 1 - std::exp(-1.0);  // 0.632
    // Index 440 is the 441st step from an envelope of zero, which leaves it at 1 - e^-1. The next
    // check gets the same gain by hand: (-3.984 + 18) * 0.75 = 10.51 dB.
    EXPECT_NEAR(out.data[440], curve.gain(env_after_attack), 1e-9);
    EXPECT_NEAR(-20 * std::log10(out.data[440]), (20 * std::log10(env_after_attack) + 18) * 0.75, 1e-6);

    const double env_after_release = env_after_attack * std::exp(-1.0);  // 0.2325
    // 0.2325 is still above knee_hi (0.1778), so this reading also falls on the full slope and not
    // in the knee.
    EXPECT_NEAR(out.data.back() / probe, curve.gain(env_after_release), 1e-6);
}

TEST(CompressAudio, RefusesRatiosAndTimesThatAreNotPositive) {
    const SampleArray s = constant({0.1, 0.1}, 10);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(compress_audio(s, RATE, -18, 0.0), std::invalid_argument);
    EXPECT_THROW(compress_audio(s, RATE, -18, -2.0), std::invalid_argument);
    // NaN compares false with everything, so a test for "ratio <= 0" would let it through; the
    // check has to demand that the ratio is positive.
    EXPECT_THROW(compress_audio(s, RATE, -18, nan), std::invalid_argument);
    EXPECT_THROW(compress_audio(s, RATE, -18, 4, 0.0), std::invalid_argument);
    EXPECT_THROW(compress_audio(s, RATE, -18, 4, 10, -1.0), std::invalid_argument);
    // A ratio below 1 is accepted: being positive is the only demand these cases make.
    EXPECT_NO_THROW(compress_audio(s, RATE, -18, 0.5, 5, 250));
}

TEST(Deess, LeavesAChannelWithoutLoudSibilanceUntouched) {
    // 200 Hz at 0.9 barely reaches the 5-9 kHz band; a 7 kHz tone at 0.05 stays
    // far below the -12 dB threshold (0.2512).
    for (const SampleArray& in : {sine(200, 0.5, 0.9), sine(7000, 0.5, 0.05, 1)}) {
        const SampleArray out = deess(in, RATE);
        EXPECT_EQ(out.channels, in.channels);
        // Exact equality: splitting the signal into bands and adding them up again would leave
        // rounding differences even at a gain of 1.
        EXPECT_EQ(out.data, in.data);
    }
}

TEST(Deess, TurnsDownOnlyTheChannelWhoseBandIsLoud) {
    const SampleArray loud = sine(7000, 0.5, 0.9, 1), quiet = sine(7000, 0.5, 0.05, 1);
    SampleArray in;
    in.channels = 2;
    for (size_t i = 0; i < loud.data.size(); ++i) in.data.insert(in.data.end(), {loud.data[i], quiet.data[i]});
    const SampleArray out = deess(in, RATE);
    // The level comparison uses only the second half of the track, after the filters and the
    // envelope have settled; the sample-by-sample checks cover all of it.
    const int64_t n = in.frames();
    // Left: several dB down, never up.
    EXPECT_LT(channel_rms(out, 0, n / 2, n), channel_rms(in, 0, n / 2, n) * db_to_gain(-4));
    for (int64_t i = 0; i < n; ++i)
        ASSERT_LE(std::abs(out.data[static_cast<size_t>(2 * i)]), std::abs(in.data[static_cast<size_t>(2 * i)]));
    // Right: its own quiet band keeps it exactly as it was.
    for (int64_t i = 0; i < n; ++i)
        ASSERT_EQ(out.data[static_cast<size_t>(2 * i + 1)], in.data[static_cast<size_t>(2 * i + 1)]);
    // Each channel of the pair gets exactly what it would get alone.
    const SampleArray left_alone = deess(loud, RATE);
    for (int64_t i = 0; i < n; ++i)
        ASSERT_EQ(out.data[static_cast<size_t>(2 * i)], left_alone.data[static_cast<size_t>(i)]) << i;
}

TEST(OutputCeiling, ClipsAtMinusPointThreeDecibels) {
    EXPECT_NEAR(OUTPUT_CEILING, std::pow(10.0, -0.3 / 20), 1e-16);
    // 0.97 lies just above the ceiling of about 0.96605 and must be cut; the ceiling itself and
    // everything smaller must come back bit for bit.
    const SampleArray in{1, {1.0, -1.0, 0.97, -0.97, OUTPUT_CEILING, -OUTPUT_CEILING, 0.5, -0.25, 0.0}};
    std::vector<double> out;
    for (double v : in.data) out.push_back(ceiling_clip(v));
    const std::vector<double> expected = {OUTPUT_CEILING, -OUTPUT_CEILING, OUTPUT_CEILING, -OUTPUT_CEILING,
                                          OUTPUT_CEILING, -OUTPUT_CEILING, 0.5, -0.25, 0.0};
    EXPECT_EQ(out, expected);
}

// A level of zero has no logarithm, so the gain needs a path that avoids it. A NaN or infinite
// gain times zero gives NaN, which is unequal to everything and would fail here.
TEST(Dynamics, ATrackOfZerosPassesEveryStepUnchanged) {
    for (int channels : {1, 2}) {
        SampleArray zeros;
        zeros.channels = channels;
        zeros.data.assign(static_cast<size_t>(4410 * channels), 0.0);
        EXPECT_EQ(deess(zeros, RATE).data, zeros.data);
        EXPECT_EQ(compress_audio(zeros, RATE).data, zeros.data);
        EXPECT_EQ(compress_audio(zeros, RATE).channels, channels);
    }
}

}  // namespace
}  // namespace movelira
