// Integrated loudness, the true-peak limiter, and the audio stage reaching its
// target as the meters of video platforms read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "audio/audio_stage.hpp"
#include "audio/loudness.hpp"
#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "stage_run.hpp"
#include "signals.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {

namespace fs = std::filesystem;

std::vector<float> as_floats(const SampleArray& a) { return {a.data.begin(), a.data.end()}; }

TEST(LoudnessMeter, ReadsTheReferenceLevelsOfEbuR128) {
    // A 997 Hz sine in both channels: its loudness in LUFS equals its peak
    // level in dBFS; one channel alone reads 3 LU less.
    for (double amplitude : {1.0, 0.1}) {
        const SampleArray stereo = test::sine(997, 5.0, amplitude, 2);
        LoudnessMeter meter(2, 44100);
        meter.add(stereo.data.data(), stereo.frames());
        EXPECT_NEAR(meter.integrated_lufs(), 20 * std::log10(amplitude), 0.05) << amplitude;
    }
    const SampleArray mono = test::sine(997, 5.0, 0.5, 1);
    LoudnessMeter meter(1, 44100);
    meter.add(mono.data.data(), mono.frames());
    EXPECT_NEAR(meter.integrated_lufs(), 20 * std::log10(0.5) - 3.01, 0.05);

    LoudnessMeter silent(2, 44100);
    const SampleArray zeros = test::constant({0.0, 0.0}, 44100 * 2);
    silent.add(zeros.data.data(), zeros.frames());
    EXPECT_EQ(silent.integrated_lufs(), SILENCE_LUFS);
}

TEST(TruePeak, FindsThePeakBetweenSamples) {
    // A sine at a quarter of the rate, sampled 45 degrees off its crests: every
    // sample is at 0.707 of the wave's true peak of 1.0.
    SampleArray s;
    s.channels = 1;
    for (int i = 0; i < 4000; ++i) s.data.push_back(std::sin(M_PI / 2 * i + M_PI / 4));
    EXPECT_NEAR(peak_of(s), std::sqrt(0.5), 1e-9);
    EXPECT_NEAR(true_peak_of(s.data.data(), s.data.size(), 1), 1.0, 0.02);
    EXPECT_NEAR(true_peak_of(s.data.data(), s.data.size(), 1, 0.5), 0.5, 0.01);
}

TEST(TruePeak, ScannedPieceByPieceAsTheTrackIsWrittenGivesTheWholeTracksFigure) {
    // Bursts between samples at several places, the largest near the end,
    // read in pieces of awkward sizes: the figure never depends on the pieces.
    SampleArray s;
    s.channels = 2;
    for (int i = 0; i < 20000; ++i) {
        const double burst = i > 19900 ? 0.9 : i % 5000 < 50 ? 0.6 : 0.05;
        s.data.push_back(burst * std::sin(M_PI / 2 * i + M_PI / 4));
        s.data.push_back(0.3 * burst * std::sin(0.01 * i));
    }
    const std::vector<float> x = as_floats(s);
    const size_t frames = x.size() / 2;
    const double whole = true_peak_of(x.data(), frames, 2);
    EXPECT_GT(whole, peak_of(s) + 0.2);  // found between the samples, not at them
    for (size_t piece : {size_t(1), size_t(63), size_t(64), size_t(1000), frames}) {
        TruePeakScan scan(x.data(), 2);
        for (size_t ready = 0; ready < frames; ready += piece) scan.advance(ready);
        scan.advance(frames, true);
        EXPECT_EQ(scan.peak(), whole) << piece;
    }
    TruePeakScan empty(x.data(), 2);
    empty.advance(0, true);
    EXPECT_EQ(empty.peak(), 0.0);
}

TEST(TruePeak, ByStretchReadsTheNeighboursAndAddsUpToTheWhole) {
    // A loud steady level across the stretch borders: a border is no edge of
    // the track, so no stretch reads the ringing a cut to silence would make.
    std::vector<float> x(3000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(0.8 * std::sin(0.02 * double(i)));
    const std::vector<double> stretches = true_peaks_by_stretch(x.data(), x.size(), 1, 1024);
    ASSERT_EQ(stretches.size(), 3u);
    EXPECT_EQ(*std::max_element(stretches.begin(), stretches.end()), true_peak_of(x.data(), x.size(), 1));
    for (double p : stretches) EXPECT_LT(p, 0.8005);
    EXPECT_TRUE(true_peaks_by_stretch(x.data(), 0, 1, 1024).empty());
}

TEST(Limiter, HoldsTheCeilingAheadOfAPeakAndLeavesTheRestAlone) {
    // A quiet tone with a loud burst in the middle of one second, gained 6 dB.
    SampleArray a = test::sine(220, 1.0, 0.1, 2);
    for (int64_t i = 22050; i < 22050 + 441; ++i)
        for (int c = 0; c < 2; ++c) a.data[size_t(i * 2 + c)] *= 9.0;
    std::vector<float> x = as_floats(a);
    const double gain = 2.0, ceiling = std::pow(10.0, -1.0 / 20);
    const LimiterReport report = limit_true_peak(x.data(), x.size() / 2, 2, 44100, gain, ceiling);

    EXPECT_LE(true_peak_of(x.data(), x.size() / 2, 2), ceiling * 1.01);
    EXPECT_GT(report.max_reduction_db, 3.0);
    // Before the look-ahead, the gain alone; after the release (80 ms) has
    // run its course, very nearly.
    for (size_t i : {size_t(1000), size_t(2 * 10000)}) EXPECT_NEAR(x[i], a.data[i] * gain, 1e-6) << i;
    EXPECT_NEAR(x[2 * 42000 + 1], a.data[2 * 42000 + 1] * gain, 1e-3);
    // Already turned down just before the burst starts: the look-ahead.
    const size_t before = 2 * (22050 - 20);
    double biggest_before = 0;
    for (size_t i = before - 40; i < before; ++i) biggest_before = std::max(biggest_before, std::abs(double(x[i])));
    EXPECT_LT(biggest_before, 0.1 * gain * 0.9);
}

// Ten seconds of each kind of sound, as a small video.
enum class Sound { speech, music, click };

fs::path make_sound_video(const fs::path& dir, Sound kind) {
    const auto out = dir / (kind == Sound::speech ? "speech.mp4" : kind == Sound::music ? "music.mp4" : "click.mp4");
    if (fs::exists(out)) return out;
    std::vector<std::string> audio;
    if (kind == Sound::speech) {
        const auto wav = dir / "speech.wav";
        test::make_speech_wav(wav, "Bom dia a todos. Hoje vamos falar sobre o som dos vídeos, e sobre como deixar "
                                   "a voz clara, forte e agradável de ouvir, do começo ao fim da aula.");
        audio = {"-i", wav.string()};
    } else if (kind == Sound::music) {
        audio = {"-f", "lavfi", "-i",
                 "aevalsrc='0.05*sin(2*PI*220*t)*(1+0.5*sin(2*PI*0.5*t))+0.04*sin(2*PI*330*t)+"
                 "0.03*sin(2*PI*440*t)*gt(sin(2*PI*2*t),0)':s=44100:c=stereo:d=8"};
    } else {
        // A quiet hum with one loud click.
        audio = {"-f", "lavfi", "-i", "aevalsrc='0.02*sin(2*PI*300*t)+0.95*between(t,4,4.002)':s=44100:d=8"};
    }
    std::vector<std::string> args = {"-f", "lavfi", "-i", "color=c=gray:s=64x48:r=10:d=8"};
    args.insert(args.end(), audio.begin(), audio.end());
    args.insert(args.end(), {"-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "192k",
                             out.string()});
    test::ffmpeg(args);
    return out;
}

class StageLoudness : public ::testing::Test {
protected:
    test::TempDir dir_{"loudness"};
};

TEST_F(StageLoudness, SpeechMusicAndAClickReachTheTargetUnderTheCeiling) {
    const double ceiling = -1.0;
    for (Sound kind : {Sound::speech, Sound::music, Sound::click}) {
        const fs::path in = make_sound_video(dir_.path(), kind);
        for (double target : {-14.0, -16.0, -23.0}) {
            SCOPED_TRACE(in.filename().string() + " " + std::to_string(target));
            EqSettings s;
            s.target_lufs = target;
            s.true_peak_ceiling_db = ceiling;
            const fs::path out = dir_ / "out.mp4";
            const EqResult r = test::treat_sound(in, out, s);
            const test::MeasuredLoudness m = test::measure_loudness(out);
            // Speech and music always reach it; the click only when the
            // result does not say its peak stopped it.
            if (kind != Sound::click) {
                EXPECT_FALSE(r.limited_by_peak);
            }
            if (!r.limited_by_peak) {
                EXPECT_NEAR(m.integrated_lufs, target, 0.5);
                EXPECT_NEAR(r.integrated_lufs_after, target, 0.3);
            } else {
                EXPECT_LT(r.integrated_lufs_after, target);
            }
            // The AAC encoder may add up to half a dB to the peaks.
            EXPECT_LE(m.true_peak_dbtp, ceiling + 0.5);
            EXPECT_LE(r.true_peak_dbtp_after, ceiling + 0.05);
            EXPECT_NEAR(r.integrated_lufs_before, test::measure_loudness(in).integrated_lufs, 0.5);
        }
    }
}

TEST_F(StageLoudness, AClickThatWouldNeedMoreThanSixDecibelsOfLimitingStopsShort) {
    // The click stands about 30 dB over the hum: -14 LUFS would take far more
    // than 6 dB of limiting, so the gain stops where it takes 6.
    const fs::path in = make_sound_video(dir_.path(), Sound::click);
    EqSettings s;
    s.eq_preset = "flat";
    s.compress = false;
    s.target_lufs = -14.0;
    const EqResult r = test::treat_sound(in, dir_ / "out.mp4", s);
    EXPECT_TRUE(r.limited_by_peak);
    EXPECT_LT(r.integrated_lufs_after, -20.0);
    EXPECT_GT(r.integrated_lufs_after, r.integrated_lufs_before + 3.0);
}

TEST_F(StageLoudness, LoudnessOnlyReportsTheFiguresAndChangesNothing) {
    const fs::path in = make_sound_video(dir_.path(), Sound::music);
    EqSettings s;
    s.loudness_only = true;
    const fs::path out = dir_ / "out.mp4";
    const EqResult r = test::treat_sound(in, out, s);
    EXPECT_TRUE(r.measured_only);
    EXPECT_EQ(test::read_file(out), test::read_file(in));
    const test::MeasuredLoudness m = test::measure_loudness(in);
    EXPECT_NEAR(r.integrated_lufs_before, m.integrated_lufs, 0.3);
    EXPECT_EQ(r.integrated_lufs_after, r.integrated_lufs_before);
    EXPECT_NEAR(r.true_peak_dbtp_after, m.true_peak_dbtp, 0.5);
    EXPECT_GT(r.loudness_range_lu, 0.0);
    EXPECT_EQ(r.gain_db, 0.0);
    EXPECT_TRUE(test::movelira_temp_files().empty());
}

}  // namespace
}  // namespace movelira
