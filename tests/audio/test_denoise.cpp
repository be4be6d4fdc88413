#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "audio/denoise.hpp"
#include "audio/fft.hpp"
#include "media/wav_clip.hpp"
#include "media/ffmpeg.hpp"
#include "support/fixtures.hpp"
#include "support/rooms.hpp"

namespace movelira {
namespace {

constexpr double PI = std::numbers::pi;
using Stretches = std::vector<std::pair<int64_t, int64_t>>;

// Sizes whose complex half takes an even and an odd number of radix-2
// stages (the transform pairs them), down to the smallest.
TEST(RealFft, MatchesTheDefinitionAndComesBack) {
    for (int n : {4, 8, 16, 32, 64, 2048}) {
        SCOPED_TRACE(n);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1, 1);
        std::vector<float> x(n), re(n / 2 + 1), im(n / 2 + 1), back(n);
        for (float& v : x) v = u(rng);
        RealFft fft(n);
        fft.forward(x.data(), re.data(), im.data());
        const double tolerance = 1e-5 * n;
        for (int k = 0; k <= n / 2; ++k) {
            std::complex<double> sum = 0;
            for (int t = 0; t < n; ++t) sum += double(x[t]) * std::polar(1.0, -2 * PI * double(k) * t / n);
            EXPECT_NEAR(re[k], sum.real(), tolerance) << k;
            EXPECT_NEAR(im[k], sum.imag(), tolerance) << k;
        }
        fft.inverse(re.data(), im.data(), back.data());
        for (int t = 0; t < n; ++t) EXPECT_NEAR(back[t], x[t], 1e-5) << t;
    }
    EXPECT_THROW(RealFft(12), std::invalid_argument);
    EXPECT_THROW(RealFft(2), std::invalid_argument);
}

TEST(DenoiseSetting, AutoReducesOnlyAboveSixtyDecibelsDown) {
    EXPECT_EQ(denoise_strength_for("auto", -59.9), DenoiseStrength::medium);
    EXPECT_EQ(denoise_strength_for("auto", -60.0), DenoiseStrength::off);
    EXPECT_EQ(denoise_strength_for("auto", -180.0), DenoiseStrength::off);
    EXPECT_EQ(denoise_strength_for("strong", -90.0), DenoiseStrength::strong);
    EXPECT_EQ(denoise_strength_for("off", -10.0), DenoiseStrength::off);
    EXPECT_THROW(denoise_strength_for("forte", -10.0), std::invalid_argument);
    EXPECT_EQ(max_reduction_db(DenoiseStrength::light), 6.0);
    EXPECT_EQ(max_reduction_db(DenoiseStrength::medium), 12.0);
    EXPECT_EQ(max_reduction_db(DenoiseStrength::strong), 20.0);
}

// A talk-like test sound: bursts of voiced tones at a syllable rhythm (one
// second on, 0.8 s off), interleaved over `channels`, with white noise
// `noise_db` dBFS on every channel and optionally mains hum.
struct Material {
    std::vector<float> track;
    Stretches pauses;  // the middle of each pause, in frames
    int64_t frames = 0;
};

Material material(int rate, int channels, double noise_db, int hum_hz = 0, double hum_db = -30, int hum_lines = 3) {
    Material m;
    const double seconds = 7.2;
    m.frames = int64_t(seconds * rate);
    m.track.assign(size_t(m.frames * channels), 0.0f);
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0, 1);
    const double noise = std::pow(10.0, noise_db / 20.0);
    // Hum amplitudes for an RMS of hum_db: 1, 0.5, 0.3 over the first three harmonics.
    const double hum_amp = std::pow(10.0, hum_db / 20.0) * std::sqrt(2.0 / (1 + 0.25 + 0.09));
    for (int64_t i = 0; i < m.frames; ++i) {
        const double t = double(i) / rate, in_cycle = std::fmod(t, 1.8);
        double voice = 0.0;
        if (in_cycle >= 0.8) {
            const double env = std::sin(PI * (in_cycle - 0.8)) * (0.6 + 0.4 * std::sin(2 * PI * 4 * t));
            voice = 0.2 * env * (std::sin(2 * PI * 140 * t) + 0.5 * std::sin(2 * PI * 280 * t) + 0.3 * std::sin(2 * PI * 1230 * t));
        }
        double h = 0.0;
        if (hum_hz)
            h = hum_amp * (std::sin(2 * PI * hum_hz * t) + 0.5 * std::sin(4 * PI * hum_hz * t + 1) +
                           (hum_lines > 2 ? 0.3 * std::sin(6 * PI * hum_hz * t + 2) : 0.0));
        for (int c = 0; c < channels; ++c) m.track[size_t(i * channels + c)] = float(voice + h + noise * g(rng));
    }
    for (double start = 0.0; start + 0.8 <= seconds; start += 1.8)
        m.pauses.emplace_back(int64_t((start + 0.15) * rate), int64_t((start + 0.65) * rate));
    return m;
}

// The strengths against the pauses' floor, at the rates and channel counts a
// run meets; the bursts keep their level.
TEST(Denoise, TakesTheFloorDownByTheStrengthAtAnyRateAndChannels) {
    struct Case {
        int rate, channels;
        DenoiseStrength strength;
    };
    for (const Case c : {Case{44100, 2, DenoiseStrength::medium}, Case{48000, 2, DenoiseStrength::strong},
                         Case{48000, 1, DenoiseStrength::light}, Case{16000, 1, DenoiseStrength::medium}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " channels, " << strength_name(c.strength));
        Material m = material(c.rate, c.channels, -50.0);
        const std::vector<float> before = m.track;
        const NoiseAnalysis a = analyse_noise(m.track.data(), m.frames, c.channels, c.rate);
        EXPECT_TRUE(a.from_pauses);
        EXPECT_TRUE(a.separable);
        EXPECT_NEAR(a.floor_db, -50.0, 1.0);
        EXPECT_EQ(a.hum_hz, 0);
        const DenoiseReport r = denoise_track(m.track.data(), m.frames, a, c.strength);
        EXPECT_EQ(r.strength, c.strength);
        const double drop = stretches_level_db(before.data(), c.channels, m.pauses) -
                            stretches_level_db(m.track.data(), c.channels, m.pauses);
        EXPECT_GE(drop, max_reduction_db(c.strength) - 2.0);
        EXPECT_LE(drop, max_reduction_db(c.strength) + 0.5);
        EXPECT_NEAR(r.floor_before_db - r.floor_after_db, drop, 1.0);
        // The bursts (the middle of each, far above the noise) keep their level.
        Stretches bursts;
        for (double s = 0.9; s + 0.9 <= 7.2; s += 1.8) bursts.emplace_back(int64_t(s * c.rate), int64_t((s + 0.8) * c.rate));
        EXPECT_NEAR(stretches_level_db(m.track.data(), c.channels, bursts),
                    stretches_level_db(before.data(), c.channels, bursts), 0.3);
    }
}

// Sample for sample in place: a sound far above a faint room comes out as it
// went in (no delay, no shift, no change of level).
TEST(Denoise, KeepsASoundFarAboveTheNoiseWhereItWas) {
    Material m = material(44100, 2, -90.0);
    const std::vector<float> before = m.track;
    const NoiseAnalysis a = analyse_noise(m.track.data(), m.frames, 2, 44100);
    denoise_track(m.track.data(), m.frames, a, DenoiseStrength::strong);
    double err = 0, sig = 0;
    for (size_t i = size_t(44100 * 0.9 * 2); i < size_t(44100 * 1.7 * 2); ++i) {
        err += (m.track[i] - before[i]) * (m.track[i] - before[i]);
        sig += before[i] * before[i];
    }
    EXPECT_LT(10 * std::log10(err / sig), -40.0);
}

// A steady tone with nothing else: nothing there is noise under a voice, so
// even a strength asked for leaves it exactly as it was; and so does silence.
TEST(Denoise, LeavesASteadyToneAndSilenceAlone) {
    for (double amplitude : {0.25, 0.0}) {
        std::vector<float> tone(size_t(44100 * 3 * 2));
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(amplitude * std::sin(2 * PI * 440 * double(i / 2) / 44100));
        const std::vector<float> before = tone;
        const NoiseAnalysis a = analyse_noise(tone.data(), 44100 * 3, 2, 44100);
        EXPECT_FALSE(a.separable);
        const DenoiseReport r = denoise_track(tone.data(), 44100 * 3, a, DenoiseStrength::strong);
        EXPECT_EQ(r.strength, DenoiseStrength::off);
        EXPECT_EQ(tone, before);
    }
}

// Mains hum of either standard is found, two lines being enough, and each of
// its lines gets a notch, and no frequency where no line stands.
TEST(Denoise, FindsAndNotchesMainsHum) {
    struct Case {
        int hz, rate, lines;
    };
    for (const Case c : {Case{50, 48000, 3}, Case{60, 44100, 3}, Case{60, 48000, 2}}) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz, " + std::to_string(c.lines) + " lines");
        Material m = material(c.rate, 2, -70.0, c.hz, -35.0, c.lines);
        const std::vector<float> before = m.track;
        const NoiseAnalysis a = analyse_noise(m.track.data(), m.frames, 2, c.rate);
        EXPECT_EQ(a.hum_hz, c.hz);
        ASSERT_EQ(a.notch_hz.size(), size_t(c.lines));
        EXPECT_NEAR(a.hum_fundamental_hz, c.hz, 0.05);
        for (size_t h = 0; h < size_t(c.lines); ++h) EXPECT_NEAR(a.notch_hz[h], double((h + 1) * size_t(c.hz)), 0.2);
        const DenoiseReport r = denoise_track(m.track.data(), m.frames, a, DenoiseStrength::medium);
        EXPECT_EQ(r.notches, c.lines);
        // Hum at -35 dBFS over a -70 dBFS room: the pauses end up near the room.
        EXPECT_GE(r.floor_before_db - r.floor_after_db, 30.0) << "fundamental found at " << a.hum_fundamental_hz;
    }
    // No hum in plain noise.
    Material plain = material(48000, 1, -45.0);
    EXPECT_EQ(analyse_noise(plain.track.data(), plain.frames, 1, 48000).hum_hz, 0);
}

// Clean speech (espeak-ng, with its room 80 dB down) through every strength:
// its level within 0.5 dB and every octave band within 1 dB.
TEST(Denoise, CleanSpeechKeepsItsLevelAndSpectrum) {
    test::TempDir dir("denoise_clean");
    test::make_speech_wav(dir / "s.wav", "Bom dia. Hoje vamos falar do som das gravações, e das pausas entre as frases.");
    test::ffmpeg({"-i", (dir / "s.wav").string(), "-ar", "44100", "-ac", "1", (dir / "s44.wav").string()});
    const AudioClip clip = read_wav(dir / "s44.wav");
    std::vector<float> speech(size_t(44100), 0.0f);  // a second of room first
    for (int16_t s : clip.samples) speech.push_back(s / 32768.0f);
    speech.resize(speech.size() + 44100, 0.0f);
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0, 1);
    for (float& v : speech) v += 1e-4f * g(rng);

    auto bands = [](const std::vector<float>& s) {
        int n = 1;
        while (n < int(s.size())) n <<= 1;
        RealFft fft(n);
        std::vector<float> x(size_t(n), 0.0f), re(size_t(n / 2 + 1)), im(re.size());
        std::copy(s.begin(), s.end(), x.begin());
        fft.forward(x.data(), re.data(), im.data());
        std::vector<double> out;
        for (double centre = 62.5; centre <= 8000; centre *= 2) {
            double e = 0;
            for (size_t k = size_t(centre / std::sqrt(2.0) * n / 44100); k <= size_t(centre * std::sqrt(2.0) * n / 44100); ++k)
                e += double(re[k]) * re[k] + double(im[k]) * im[k];
            out.push_back(10 * std::log10(e));
        }
        return out;
    };
    auto level = [](const std::vector<float>& s) {
        double e = 0;
        for (float v : s) e += double(v) * v;
        return 10 * std::log10(e / double(s.size()));
    };
    const auto bands_in = bands(speech);
    for (auto strength : {DenoiseStrength::light, DenoiseStrength::medium, DenoiseStrength::strong}) {
        SCOPED_TRACE(strength_name(strength));
        std::vector<float> out = speech;
        const NoiseAnalysis a = analyse_noise(out.data(), int64_t(out.size()), 1, 44100);
        ASSERT_TRUE(a.from_pauses);
        EXPECT_LT(a.floor_db, -75.0);
        EXPECT_EQ(denoise_track(out.data(), int64_t(out.size()), a, strength).strength, strength);
        EXPECT_NEAR(level(out), level(speech), 0.5);
        const auto bands_out = bands(out);
        for (size_t b = 0; b < bands_in.size(); ++b) EXPECT_NEAR(bands_out[b], bands_in[b], 1.0) << "band " << b;
    }
}

// Scale-invariant signal-to-distortion ratio of `got` against `clean`, dB.
double si_sdr(const test::rooms::Signal& clean, const std::vector<float>& got) {
    double cc = 0.0, cg = 0.0;
    for (size_t i = 0; i < clean.size(); ++i) {
        cc += double(clean[i]) * clean[i];
        cg += double(clean[i]) * got[i];
    }
    double target = 0.0, error = 0.0;
    for (size_t i = 0; i < clean.size(); ++i) {
        const double t = cg / cc * clean[i];
        target += t * t;
        error += (got[i] - t) * (got[i] - t);
    }
    return 10.0 * std::log10(target / error);
}

// The level of a line at `hz` over [from, to) (frames at the rooms' rate), dB.
double line_db(const std::vector<float>& x, int64_t from, int64_t to, double hz) {
    std::complex<double> sum = 0;
    for (int64_t i = from; i < to; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * PI * double(i - from) / double(to - from));
        sum += w * x[size_t(i)] * std::polar(1.0, -2 * PI * hz * double(i) / test::rooms::RATE);
    }
    return 20.0 * std::log10(std::abs(sum) + 1e-12);
}

// Talks in rooms through `auto` and `strong`: the noise is taken out where it
// can be and the result is never further from the clean voice than the input;
// where nothing can be done, the reason is given. Hum is told from a music bed
// by its steady lines, and every hum line up to 1 kHz falls by 30 dB or more
// in every pause.
TEST(Denoise, InRoomsItHelpsOrSaysWhy) {
    using namespace test::rooms;
    const test::TempDir dir("denoise_rooms");
    const Talk talk = make_talk(dir.path(), {0.5, 3.0, 1.0, 3.5, 0.7}, 1.0);
    const int64_t frames = int64_t(talk.voice.size());
    struct Case {
        const char* name;
        Signal sound;
        bool helps;         // taken out, and closer to the voice than before
        int hum_hz;
        const char* reason;  // why nothing is done, when nothing is
    };
    auto in_room = [&](Room room, double snr) { return mix(talk.voice, talk.speech, room_noise(room, frames, dir.path()), snr); };
    Signal noise_alone = room_noise(Room::pink, frames, dir.path());
    scale_db(noise_alone, -30.0 - level_db(noise_alone));
    const Case cases[] = {
        {"clean", talk.voice, false, 0, "as pausas são silêncio digital"},
        {"hum 20 dB", in_room(Room::hum, 20.0), true, 60, nullptr},
        {"hum 0 dB", in_room(Room::hum, 0.0), true, 60, nullptr},
        {"music 20 dB", in_room(Room::music, 20.0), true, 0, nullptr},
        {"fan 0 dB", in_room(Room::fan, 0.0), true, 0, nullptr},
        {"noise alone", noise_alone, false, 0, "nenhuma pausa encontrada"},
    };
    // Hum lines are read in the middle half of every pause, the short ones
    // beside speech too (where a notch would ring on the voice before them).
    Spans cores;
    for (auto [a, b] : pauses_of(talk.speech, frames)) cores.emplace_back(a + (b - a) / 4, b - (b - a) / 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> input(c.sound.begin(), c.sound.end());
        const NoiseAnalysis a = analyse_noise(input.data(), frames, 1, RATE);
        EXPECT_EQ(a.hum_hz, c.hum_hz);
        for (const char* setting : {"auto", "strong"}) {
            std::vector<float> out = input;
            const DenoiseDecision d = decide_denoise(setting, a, 0.0);
            const DenoiseReport r = denoise_track(out.data(), frames, a, d.strength);
            const std::string reason = r.reason.empty() ? d.reason : r.reason;
            if (c.reason) {
                EXPECT_EQ(r.strength, DenoiseStrength::off) << setting;
                EXPECT_NE(reason.find(c.reason), std::string::npos) << setting << ": " << reason;
                EXPECT_EQ(out, input) << setting;
                continue;
            }
            EXPECT_NE(r.strength, DenoiseStrength::off) << setting << ": " << reason;
            if (c.helps) {
                EXPECT_GT(si_sdr(talk.voice, out), si_sdr(talk.voice, input) + 0.5) << setting;
            }
            if (c.hum_hz)
                for (auto [from, to] : cores)
                    for (int h = 1; h * c.hum_hz <= 1000; ++h)
                        EXPECT_GE(line_db(input, from, to, h * c.hum_hz) - line_db(out, from, to, h * c.hum_hz), 30.0)
                            << setting << ", harmonic " << h << " in the pause at " << double(from) / RATE << " s";
        }
    }
    // Digital silence in the pauses is no noise: no floor is made up for it.
    EXPECT_EQ(analyse_noise(std::vector<float>(talk.voice.begin(), talk.voice.end()).data(), frames, 1, RATE).floor_db,
              -180.0);
}

}  // namespace
}  // namespace movelira
