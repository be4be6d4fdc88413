// Noise reduction through the real command line: espeak-ng speech with pauses,
// mixed here with pink or brown noise and mains hum, goes through movelira-cli
// with the sound stage on, and the output's pauses, hum lines and speech are
// measured.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <numbers>
#include <random>

#include "media/wav_clip.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "cli_run.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Stretches = std::vector<std::pair<int64_t, int64_t>>;

using test::cli;

// One channel of sound as real values, at a known rate.
struct Track {
    int rate = 44100;
    std::vector<double> v;
};

// espeak-ng speech at `rate`, mono, with the quiet ends cut off.
Track speech(const test::TempDir& dir, const std::string& text, int rate, const std::vector<std::string>& voice_args = {}) {
    const fs::path raw = dir / "raw.wav", at_rate = dir / "raw_rate.wav";
    std::vector<std::string> args = {"espeak-ng", "-v", "pt-br", "-w", raw.string()};
    args.insert(args.end(), voice_args.begin(), voice_args.end());
    args.push_back(text);
    EXPECT_EQ(run_process(args).status, 0);
    test::ffmpeg({"-i", raw.string(), "-ar", std::to_string(rate), "-ac", "1", at_rate.string()});
    const AudioClip clip = read_wav(at_rate);
    Track t{rate, {}};
    for (int16_t s : clip.samples) t.v.push_back(s / 32768.0);
    size_t a = 0, b = t.v.size();
    while (a < b && std::abs(t.v[a]) < 1e-3) ++a;
    while (b > a && std::abs(t.v[b - 1]) < 1e-3) --b;
    return {rate, std::vector<double>(t.v.begin() + long(a), t.v.begin() + long(b))};
}

// Two sentences with pauses before, between and after them; `pauses` gets the
// middle of each pause (clear of the speech by 150 ms).
Track talk(const test::TempDir& dir, int rate, Stretches& pauses) {
    const Track one = speech(dir, "Bom dia a todos, hoje vamos falar do som.", rate);
    const Track two = speech(dir, "O ventilador fica ligado durante a aula inteira.", rate);
    Track t{rate, {}};
    auto gap = [&](double seconds) {
        const auto n = int64_t(seconds * rate);
        pauses.emplace_back(int64_t(t.v.size()) + rate * 15 / 100, int64_t(t.v.size()) + n - rate * 15 / 100);
        t.v.resize(t.v.size() + size_t(n), 0.0);
    };
    gap(1.0);
    t.v.insert(t.v.end(), one.v.begin(), one.v.end());
    gap(1.2);
    t.v.insert(t.v.end(), two.v.begin(), two.v.end());
    gap(1.0);
    return t;
}

double mean_square(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x * x;
    return s / double(std::max<size_t>(v.size(), 1));
}
double db(double p) { return 10 * std::log10(std::max(p, 1e-20)); }

std::vector<double> pink(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 1);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    std::vector<double> s(n);
    for (size_t i = 0; i < n; ++i) {
        const double w = g(rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        s[i] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
    }
    return s;
}

// Brown noise: white noise through a leaky integrator (no drift below about
// 7 Hz), a rumble whose power lies almost all under 40 Hz.
std::vector<double> brown(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0, 1);
    std::vector<double> s(n);
    double y = 0;
    for (size_t i = 0; i < n; ++i) s[i] = y = 0.999 * y + 0.05 * g(rng);
    return s;
}

// 60 Hz hum with seven harmonics.
std::vector<double> hum(size_t n, int rate) {
    const double amplitudes[] = {1.0, 0.6, 0.45, 0.3, 0.25, 0.15, 0.1, 0.08};
    std::vector<double> s(n);
    for (size_t i = 0; i < n; ++i)
        for (int h = 0; h < 8; ++h)
            s[i] += amplitudes[h] * std::sin(2 * std::numbers::pi * 60.0 * (h + 1) * double(i) / rate + 0.7 * h);
    return s;
}

std::vector<double> scaled(std::vector<double> s, double power_db) {
    const double g = std::sqrt(std::pow(10.0, power_db / 10.0) / mean_square(s));
    for (double& x : s) x *= g;
    return s;
}

// A video (test picture, lossless 16-bit sound) whose channels are the given signals.
fs::path video_of(const test::TempDir& dir, const std::string& name, int rate,
                  const std::vector<std::vector<double>>& channels) {
    const fs::path wav = dir / (name + ".wav"), video = dir / (name + ".mkv");
    AudioClip clip;
    clip.sample_rate = rate;
    clip.channels = int(channels.size());
    for (size_t i = 0; i < channels[0].size(); ++i)
        for (const auto& c : channels) clip.samples.push_back(int16_t(std::clamp(std::lround(c[i] * 32768.0), -32768L, 32767L)));
    test::write_wav(wav, clip);
    const double seconds = double(channels[0].size()) / rate;
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-i", wav.string(), "-t", std::to_string(seconds),
                  "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le",
                  video.string()});
    return video;
}

// The output's sound, the channels averaged, as 44.1 kHz values.
std::vector<double> sound_of(const test::TempDir& dir, const fs::path& video) {
    const fs::path wav = dir / "decoded.wav";
    test::ffmpeg({"-i", video.string(), "-map", "0:a", "-ac", "1", "-ar", "44100", "-c:a", "pcm_s16le", wav.string()});
    const AudioClip clip = read_wav(wav);
    std::vector<double> v;
    for (int16_t s : clip.samples) v.push_back(s / 32768.0);
    return v;
}

// Mean square over the stretches (given at `rate`, read at 44.1 kHz).
double stretches_power(const std::vector<double>& v, const Stretches& st, int rate) {
    double s = 0;
    int64_t n = 0;
    for (auto [a, b] : st) {
        const int64_t from = a * 44100 / rate, to = std::min<int64_t>(b * 44100 / rate, int64_t(v.size()));
        for (int64_t i = from; i < to; ++i) s += v[size_t(i)] * v[size_t(i)];
        n += std::max<int64_t>(0, to - from);
    }
    return s / double(std::max<int64_t>(n, 1));
}

// Everything that is not a pause.
Stretches speech_of(const Stretches& pauses, int64_t length, int rate) {
    Stretches out;
    int64_t at = 0;
    for (auto [a, b] : pauses) {
        if (a - rate / 5 > at) out.emplace_back(at, a - rate / 5);
        at = b + rate / 5;
    }
    if (at < length) out.emplace_back(at, length);
    return out;
}

// Power of one frequency over the stretches (read at 44.1 kHz).
double line_power(const std::vector<double>& v, const Stretches& st, int rate, double hz) {
    double total = 0;
    for (auto [a, b] : st) {
        const int64_t from = a * 44100 / rate, to = std::min<int64_t>(b * 44100 / rate, int64_t(v.size()));
        double re = 0, im = 0;
        for (int64_t i = from; i < to; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i - from) / double(to - from));
            re += v[size_t(i)] * w * std::cos(2 * std::numbers::pi * hz * double(i) / 44100);
            im += v[size_t(i)] * w * std::sin(2 * std::numbers::pi * hz * double(i) / 44100);
        }
        total += re * re + im * im;
    }
    return total;
}

class Denoise : public ::testing::Test {
protected:
    test::TempDir dir{"denoise"};

    // Runs the sound stage (by default alone, with the flat preset and no
    // compressor: a pure gain after the noise reduction) and returns the results.
    json run(const fs::path& video, const fs::path& out, std::vector<std::string> extra, bool plain = true) {
        std::vector<std::string> args = {video.string(), "-o", out.string(), "--json"};
        if (plain) args.insert(args.end(), {"--no-silence", "--eq-preset", "flat", "--no-compress"});
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? json::parse(r.out) : json::object();
    }
};

// The table of mixes: the floor in the pauses falls by the strength's
// reduction (as the results say, and as the output file shows against its
// speech), and hum lines go.
TEST_F(Denoise, TakesTheNoiseOutOfThePausesByItsStrength) {
    Stretches pauses;
    const Track clean = talk(dir, 44100, pauses);
    const size_t n = clean.v.size();
    const double speech_db = db(mean_square(clean.v));
    struct Case {
        const char* name;
        std::vector<double> (*noise)(size_t, unsigned);  // none: only the hum
        double snr_db;
        bool with_hum;
        const char* setting;
        const char* strength_used;
        double least_drop_db;  // of the floor in the pauses, against the speech
    };
    const Case cases[] = {
        {"pink 10 dB, light", pink, 10, false, "light", "light", 4.0},
        {"pink 10 dB, medium", pink, 10, false, "medium", "medium", 10.0},
        {"pink 5 dB, strong", pink, 5, false, "strong", "strong", 18.0},
        {"brown 10 dB, medium", brown, 10, false, "medium", "medium", 10.0},
        {"brown 10 dB, strong", brown, 10, false, "strong", "strong", 18.0},
        {"hum -30 dBFS, auto", nullptr, 0, true, "auto", "medium", 30.0},
        {"pink 15 dB and hum, auto", pink, 15, true, "auto", "medium", 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> left = clean.v, right = clean.v;
        if (c.noise) {
            const auto l = scaled(c.noise(n, 1), speech_db - c.snr_db), r = scaled(c.noise(n, 2), speech_db - c.snr_db);
            for (size_t i = 0; i < n; ++i) left[i] += l[i], right[i] += r[i];
        }
        if (c.with_hum) {
            const auto h = scaled(hum(n, 44100), -30.0);
            for (size_t i = 0; i < n; ++i) left[i] += h[i], right[i] += h[i];
        }
        const fs::path video = video_of(dir, "mix", 44100, {left, right}), out = dir / "out.mp4";
        const json result = run(video, out, {"--denoise", c.setting});
        ASSERT_TRUE(result.contains("eq")) << result.dump();
        const json noise = result["eq"]["noise"];
        EXPECT_EQ(noise["strength"], c.strength_used);
        EXPECT_TRUE(noise["from_pauses"].get<bool>());
        const double before = noise["floor_before_db"], after = noise["floor_after_db"];
        EXPECT_GE(before - after, std::min(c.least_drop_db, 20.0) - 0.5) << before << " -> " << after;
        EXPECT_EQ(noise["hum_hz"], c.with_hum ? 60 : 0);
        // A notch on each of the hum's eight lines that stands out over the
        // room, none elsewhere.
        const int notches = noise["hum_notches"];
        if (c.with_hum) {
            EXPECT_GE(notches, c.noise ? 3 : 8);
            EXPECT_LE(notches, 8);
        } else {
            EXPECT_EQ(notches, 0);
        }

        // The file itself: pauses against speech, before and after.
        std::vector<double> mixed(n);
        for (size_t i = 0; i < n; ++i) mixed[i] = 0.5 * (left[i] + right[i]);
        const auto sound = sound_of(dir, out);
        const Stretches talking = speech_of(pauses, int64_t(n), 44100);
        const double gain = db(stretches_power(sound, talking, 44100)) - db(stretches_power(mixed, talking, 44100));
        const double drop = db(stretches_power(mixed, pauses, 44100)) + gain - db(stretches_power(sound, pauses, 44100));
        EXPECT_GE(drop, std::min(c.least_drop_db, 20.0) - 1.5) << "pauses against speech";
        if (c.with_hum)
            for (int h = 1; h <= 4; ++h) {
                const double f = 60.0 * h;
                const double gone = db(line_power(mixed, pauses, 44100, f)) + gain - db(line_power(sound, pauses, 44100, f));
                EXPECT_GE(gone, 30.0) << "hum line at " << f << " Hz";
            }
    }
}

// A clean recording (its room 75 dB down) is not touched under auto: the sound
// is the very same as with the step off.
TEST_F(Denoise, CleanSpeechIsUntouchedUnderAuto) {
    Stretches pauses;
    Track clean = talk(dir, 44100, pauses);
    const auto room = scaled(pink(clean.v.size(), 3), -75.0);
    for (size_t i = 0; i < clean.v.size(); ++i) clean.v[i] += room[i];
    const fs::path video = video_of(dir, "clean", 44100, {clean.v, clean.v});
    const fs::path with_auto = dir / "auto.mp4", with_off = dir / "off.mp4";
    const json a = run(video, with_auto, {"--no-silence", "--denoise", "auto"}, false);
    const json o = run(video, with_off, {"--no-silence", "--denoise", "off"}, false);
    ASSERT_TRUE(a.contains("eq"));
    EXPECT_EQ(a["eq"]["noise"]["strength"], "off");
    EXPECT_LT(a["eq"]["noise"]["floor_before_db"].get<double>(), -60.0);
    EXPECT_FALSE(o["eq"].contains("noise"));  // off: not even looked at
    auto md5 = [](const fs::path& f) {
        return run_process({"ffmpeg", "-v", "error", "-i", f.string(), "-map", "0:a", "-f", "md5", "-"}).out;
    };
    EXPECT_EQ(md5(with_auto), md5(with_off));
    EXPECT_EQ(a["eq"]["integrated_lufs_after"], o["eq"]["integrated_lufs_after"]);
    // Auto says why it left the room alone: the floor as the delivered file
    // would have it, after the loudness gain.
    EXPECT_NE(a["eq"]["noise"]["reason"].get<std::string>().find("ruído baixo: "), std::string::npos) << a.dump();
}

// A strength asked for is applied, or the run says why not: in the JSON and
// on the summary's line (which the window shows as well).
TEST_F(Denoise, AStrengthAskedForIsAppliedOrGivesItsReason) {
    Stretches pauses;
    const Track clean = talk(dir, 44100, pauses);  // pauses of digital silence
    const fs::path silent_pauses = video_of(dir, "limpo", 44100, {clean.v, clean.v});
    const json j = run(silent_pauses, dir / "forte.mp4", {"--denoise", "strong"});
    ASSERT_TRUE(j.contains("eq"));
    EXPECT_EQ(j["eq"]["noise"]["strength"], "off");
    EXPECT_EQ(j["eq"]["noise"]["requested"], "strong");
    EXPECT_EQ(j["eq"]["noise"]["floor_before_db"].get<double>(), -180.0) << "no floor made up for digital silence";
    const auto human = cli({silent_pauses.string(), "-o", (dir / "forte2.mp4").string(), "--no-silence", "--denoise", "strong"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_NE(human.out.find("Ruído nas pausas: silêncio digital  (sem redução de ruído: as pausas são silêncio digital, "
                             "sem ruído para tirar)"),
              std::string::npos)
        << human.out;

    std::vector<double> noisy = clean.v;
    const auto room = scaled(pink(noisy.size(), 4), db(mean_square(clean.v)) - 15.0);
    for (size_t i = 0; i < noisy.size(); ++i) noisy[i] += room[i];
    const json applied = run(video_of(dir, "sala", 44100, {noisy, noisy}), dir / "sala.mp4", {"--denoise", "strong"});
    EXPECT_EQ(applied["eq"]["noise"]["strength"], "strong");
    EXPECT_TRUE(applied["eq"]["noise"]["reason"].is_null()) << applied.dump();
}

// Speech with no pause at all: the noise is tracked through the recording.
TEST_F(Denoise, WithoutPausesTheNoiseIsTracked) {
    const Track words = speech(dir,
                               "o som da sala entra na gravação o ventilador gira sem parar e o chiado fica por baixo "
                               "de cada palavra que dizemos durante a aula inteira sem nenhuma pausa",
                               44100, {"-g", "0", "-s", "190"});
    const double speech_db = db(mean_square(words.v));
    std::vector<double> mix = words.v;
    const auto noise = scaled(pink(mix.size(), 4), speech_db - 10.0);
    for (size_t i = 0; i < mix.size(); ++i) mix[i] += noise[i];
    const fs::path video = video_of(dir, "continuous", 44100, {mix, mix});
    const json r = run(video, dir / "out.mp4", {});
    ASSERT_TRUE(r.contains("eq"));
    const json n = r["eq"]["noise"];
    EXPECT_FALSE(n["from_pauses"].get<bool>());
    EXPECT_EQ(n["strength"], "medium");
    EXPECT_NEAR(n["floor_before_db"].get<double>(), speech_db - 10.0, 3.0);
    EXPECT_GE(n["floor_before_db"].get<double>() - n["floor_after_db"].get<double>(), 8.0);
}

// Mono and 48 kHz stereo inputs; the silence stage on as well; a loudness
// check measures the floor and changes nothing.
TEST_F(Denoise, WorksOnMonoAnd48kHzStereoWithOrWithoutTheCut) {
    struct Case {
        const char* name;
        int rate;
        int channels;
        bool cut;
    };
    const Case cases[] = {
        {"mono 44.1 kHz", 44100, 1, false},
        {"stereo 48 kHz", 48000, 2, false},
        {"stereo 48 kHz, cut", 48000, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stretches pauses;
        const Track clean = talk(dir, c.rate, pauses);
        const double speech_db = db(mean_square(clean.v));
        std::vector<std::vector<double>> channels;
        for (int ch = 0; ch < c.channels; ++ch) {
            auto v = clean.v;
            const auto noise = scaled(pink(v.size(), 10 + unsigned(ch)), speech_db - 10.0);
            for (size_t i = 0; i < v.size(); ++i) v[i] += noise[i];
            channels.push_back(std::move(v));
        }
        const fs::path video = video_of(dir, "input", c.rate, channels), out = dir / "out.mp4";
        const json r = c.cut ? run(video, out, {"--denoise", "medium"}, false) : run(video, out, {"--denoise", "medium"});
        ASSERT_TRUE(r.contains("eq"));
        const json n = r["eq"]["noise"];
        EXPECT_EQ(n["strength"], "medium");
        EXPECT_GE(n["floor_before_db"].get<double>() - n["floor_after_db"].get<double>(), 10.0);
        EXPECT_EQ(r.contains("silence"), c.cut);
        if (!r.contains("silence")) {
            EXPECT_NEAR(test::media_duration(out, "a:0"), double(clean.v.size()) / c.rate, 0.1);
        }
    }

    Stretches pauses;
    Track clean = talk(dir, 44100, pauses);
    const auto noise = scaled(pink(clean.v.size(), 7), db(mean_square(clean.v)) - 10.0);
    for (size_t i = 0; i < clean.v.size(); ++i) clean.v[i] += noise[i];
    const fs::path video = video_of(dir, "check", 44100, {clean.v, clean.v});
    const json m = run(video, dir / "same.mkv", {"--loudness-only"});
    ASSERT_TRUE(m.contains("eq"));
    EXPECT_TRUE(m["eq"]["measured_only"].get<bool>());
    EXPECT_EQ(m["eq"]["noise"]["strength"], "off");
    EXPECT_NEAR(m["eq"]["noise"]["floor_before_db"].get<double>(), db(stretches_power(clean.v, pauses, 44100)), 1.5);
    EXPECT_EQ(m["eq"]["noise"]["floor_before_db"], m["eq"]["noise"]["floor_after_db"]);
}

// The setting is refused before any work when it is not one of its names,
// and --help names them.
TEST_F(Denoise, UnknownStrengthsAreRefusedAndHelpNamesTheChoices) {
    test::make_video(dir / "v.mp4", 1.0);
    const auto r = cli({(dir / "v.mp4").string(), "-o", (dir / "o.mp4").string(), "--denoise", "maximo"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("--denoise"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("auto, off, light, medium, strong"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "o.mp4"));
    const auto help = cli({"--help"});
    EXPECT_NE(help.out.find("--denoise"), std::string::npos);
    EXPECT_NE(help.out.find("padrão: auto; opções: auto, off, light, medium, strong"), std::string::npos);
}

}  // namespace
}  // namespace movelira
