/*
 * Follows sound from 16-bit samples through the enhancement chain and back to a WAV file. The
 * early tests fix the sample scaling and the silence floor, and the chain test shows that
 * equalizer, de-esser and compressor give the same result in blocks as on a whole track. The
 * enhance_wav tests then write an input file, run the whole path, and compare the file read back
 * with the figures in the returned EqResult. Each of them works in its own TempDir.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "audio/dynamics.hpp"
#include "audio/enhance.hpp"
#include "audio/eq_filters.hpp"
#include "media/wav_clip.hpp"
#include "signals.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::apply_eq_preset;
using test::compress_audio;
using test::deess;

constexpr double RATE = 44100;

// The two scales differ on purpose of range: dividing by 32768 maps -32768 to exactly -1, while
// multiplying by 32767 keeps +1 inside int16_t. A round trip can therefore lose a step: 16384
// becomes 0.5, then 16383.5, then 16383.
TEST(SampleConversion, DividesBy32768InAndTruncatesTimes32767Out) {
    struct Out {
        double value;
        int16_t expected;
    };
    // Truncation goes towards zero for both signs, so -1e-9 gives 0. Values beyond the range
    // saturate instead of wrapping: 2.0 stops at 32767 and -2.0 at -32768, although -1.0 gives
    // only -32767.
    for (const Out c : {Out{0.5, 16383}, {-0.5, -16383}, {OUTPUT_CEILING, 31654}, {-OUTPUT_CEILING, -31654},
                        {1.0, 32767}, {-1.0, -32767}, {0.0, 0}, {-1e-9, 0}, {0.99999, 32766}, {2.0, 32767},
                        {-2.0, -32768}}) {
        EXPECT_EQ(sample_to_int16(c.value), c.expected) << c.value;
    }
    EXPECT_EQ(sample_from_int16(-32768), -1.0);
    EXPECT_EQ(sample_from_int16(16384), 0.5);
    EXPECT_EQ(sample_from_int16(1), 1.0 / 32768);
}

TEST(Levels, SilenceMeasuresMinus180Decibels) {
    EXPECT_EQ(_rms_to_lufs(0.0), -180.0);
    // 1e-12 would be -240 dB; the floor holds it at the same -180 as true silence.
    EXPECT_EQ(_rms_to_lufs(1e-12), -180.0);
    EXPECT_NEAR(_rms_to_lufs(0.5), -6.0206, 1e-4);
    EXPECT_EQ(rms_of(SampleArray{2, {}}), 0.0);  // an empty track is silent, not NaN
}

TEST(EnhancementChain, BlockByBlockEqualsTheWholeTrackAtOnce) {
    SampleArray in = test::sine(180, 0.5, 0.4);
    const SampleArray hiss = test::sine(6500, 0.5, 0.5);
    // The index runs over interleaved stereo, so i % 4 < 2 picks both samples of every other
    // frame: frame 0 gets the hiss times 1, frame 1 times -0.7.
    for (size_t i = 0; i < in.data.size(); ++i) in.data[i] += (i % 4 < 2 ? 1 : -0.7) * hiss.data[i];

    SampleArray whole = apply_eq_preset(in, RATE, "voice");
    whole = deess(whole, RATE);
    whole = compress_audio(whole, RATE, -20, 3, 5, 250);

    // These settings must match the whole-track calls above, or the comparison means nothing. The
    // objects live outside the loop because they carry filter memory and envelopes from block to
    // block; built anew inside it, they would start from rest every 333 frames.
    EqChain eq("voice", RATE, 2);
    DeEsser deesser(RATE, 2);
    Compressor compressor(RATE, 2, {-20, 3, 5, 250, 6});
    SampleArray blocks = in;
    // 333 does not divide the 22050 frames: 66 full blocks leave a last one of 72, so a short
    // block is covered too.
    for (int64_t start = 0; start < blocks.frames(); start += 333) {
        const int64_t n = std::min<int64_t>(333, blocks.frames() - start);
        double* p = blocks.data.data() + 2 * start;
        eq.process(p, n);
        deesser.process(p, n);
        compressor.process(p, n);
    }
    EXPECT_EQ(blocks.data, whole.data);
}

// A WAV file of the given real samples (16-bit, 44.1 kHz).
void write_samples(const fs::path& path, const SampleArray& s) {
    AudioClip clip;
    clip.channels = s.channels;
    // Inputs must stay below +1.0, which would become 32768, one more than int16_t holds.
    for (double v : s.data) clip.samples.push_back(static_cast<int16_t>(std::lround(v * 32768)));
    test::write_wav(path, clip);
}

// With no equalizer bands and no compressor, what remains to see is the loudness gain and the peak
// limiter.
EqSettings plain(double target_lufs = -14) {
    EqSettings s;
    s.eq_preset = "flat";
    s.compress = false;
    s.target_lufs = target_lufs;
    return s;
}

TEST(EnhanceWav, MonoStaysOneColumnAndReachesTheTarget) {
    TempDir dir;
    // 441 Hz fits 100 samples to a cycle and whole cycles into the second, so the RMS is the
    // amplitude over sqrt 2 with no partial cycle to disturb it.
    write_samples(dir / "in.wav", test::sine(441, 1.0, 0.25, 1));
    const EqResult r = enhance_wav(dir / "in.wav", dir / "out.wav", plain());
    const AudioClip in = read_wav(dir / "in.wav"), out = read_wav(dir / "out.wav");
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.sample_rate, 44100);
    ASSERT_EQ(out.samples.size(), in.samples.size());

    EXPECT_NEAR(r.lufs_before, 20 * std::log10(0.25 / std::sqrt(2.0)), 1e-3);  // -15.05 dBFS RMS
    // One channel of a 441 Hz sine: 0.69 LU under its RMS level.
    EXPECT_NEAR(r.integrated_lufs_before, -15.74, 0.1);
    EXPECT_NEAR(r.integrated_lufs_after, -14.0, 0.05);
    EXPECT_DOUBLE_EQ(r.gain_db, r.lufs_after - r.lufs_before);

    // Far from the ceiling nothing is limited: each output sample is the input
    // times the one gain, times 32767, truncated.
    const double gain = std::pow(10.0, r.gain_db / 20);
    // The gain was worked back from two measured levels, so a tiny difference can tip a
    // truncation; hence the tolerance of one step.
    for (size_t i = 0; i < in.samples.size(); ++i)
        ASSERT_NEAR(out.samples[i], std::trunc(in.samples[i] / 32768.0 * gain * 32767), 1.0) << i;
}

TEST(EnhanceWav, ATrackAsLoudAsItsPeakStopsAtTheCeilingAndSaysSo) {
    // A near full-scale square wave asked for +3 LUFS: its loudness is its peak,
    // so the true-peak ceiling (-1 dBTP by default, or the one asked for) holds
    // it under the target, and the result says the peak stopped it.
    TempDir dir;
    SampleArray square = test::constant({0.9, -0.9}, 44100);
    // Two samples per frame make this a sign flip every 100 frames, a square wave of 220.5 Hz with
    // the channels in opposite phase.
    for (size_t i = 0; i < square.data.size(); ++i)
        if ((i / 200) % 2) square.data[i] = -square.data[i];
    write_samples(dir / "in.wav", square);
    for (double ceiling : {-1.0, -3.0}) {
        SCOPED_TRACE(ceiling);
        EqSettings s = plain(3.0);
        s.true_peak_ceiling_db = ceiling;
        const EqResult r = enhance_wav(dir / "in.wav", dir / "out.wav", s);
        const AudioClip out = read_wav(dir / "out.wav");
        // Truncated like the output samples: -1 dB gives 29203 and -3 dB gives 23197.
        const int largest = int(std::pow(10.0, ceiling / 20) * 32767);
        EXPECT_LE(*std::max_element(out.samples.begin(), out.samples.end()), largest);
        EXPECT_GE(*std::min_element(out.samples.begin(), out.samples.end()), -largest);
        EXPECT_LE(r.true_peak_dbtp_after, ceiling + 0.01);
        EXPECT_TRUE(r.limited_by_peak);
        EXPECT_LT(r.integrated_lufs_after, 2.5);
    }
}

TEST(EnhanceWav, SilenceStaysSilentAndMeasuresMinus180) {
    TempDir dir;
    // The second pass has no frames at all, where an average over the frame count would divide by
    // zero.
    for (int64_t frames : {4410, 0}) {
        SCOPED_TRACE(frames);
        write_samples(dir / "in.wav", test::constant({0.0, 0.0}, frames));
        EqSettings settings;  // "voice", compressor on
        settings.deesser = true;
        const EqResult r = enhance_wav(dir / "in.wav", dir / "out.wav", settings);
        EXPECT_EQ(r.lufs_before, -180.0);
        EXPECT_EQ(r.lufs_after, -180.0);
        // No gain brings silence to a target, so it must stay at 0 dB and not become the huge
        // figure the distance from -180 suggests.
        EXPECT_EQ(r.gain_db, 0.0);
        const AudioClip out = read_wav(dir / "out.wav");
        EXPECT_EQ(out.frames(), frames);
        for (int16_t s : out.samples) ASSERT_EQ(s, 0);
    }
}

TEST(EnhanceWav, RefusesCompressorSettingsBeforeWriting) {
    TempDir dir;
    write_samples(dir / "in.wav", test::constant({0.1, 0.1}, 100));
    EqSettings settings;
    settings.compress_release_ms = 0;
    EXPECT_THROW(enhance_wav(dir / "in.wav", dir / "out.wav", settings), std::invalid_argument);
    // The settings have to be checked before the output is opened, so a refused call leaves no
    // file behind.
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

}  // namespace
}  // namespace movelira
