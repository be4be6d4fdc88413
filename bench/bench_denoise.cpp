// Noise reduction measured against the clean speech it should give back.
//
// Clean speech: espeak-ng sentences with pauses, 48 kHz mono. Noises made
// here: pink and brown noise at 5, 10, 15 and 20 dB SNR (speech power over
// noise power across the whole mix), 60 Hz hum with harmonics at -30 dBFS, and
// pink noise at 10 dB SNR with that hum. For each mix it prints the
// scale-invariant SDR of the output against the clean speech (after aligning
// the two), the noise floor in the pauses, and for the hum the reduction at
// its fundamental and harmonics; for our step at each strength and for
// FFmpeg's afftdn and anlmdn at their best setting for that mix (the best of a
// grid, chosen by SI-SDR), and RNNoise (arnndn, with the model in bench/data);
// and the intelligibility each keeps (STOI, 0 to 1). Then the rooms the tests
// use (hum, music bed, voices behind, a fan, pink noise at 20, 10 and 0 dB SNR,
// 44.1 kHz) through `auto`: SI-SDR and STOI before and after.
// Then clean speech through every strength (level and
// octave bands), and the time the step adds to the audio chain on a 10-minute
// talk (44.1 kHz stereo, the stage's default settings).
//
//   bench_denoise [--no-ffmpeg] [--minutes M]
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_stage.hpp"
#include "audio/denoise.hpp"
#include "audio/enhance.hpp"
#include "audio/fft.hpp"
#include "media/wav_clip.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/process.hpp"
#include "stoi.hpp"
#include "support/rooms.hpp"

namespace {
namespace fs = std::filesystem;
using namespace movelira;

constexpr int RATE = 48000;
constexpr double PI = std::numbers::pi;

using Signal = std::vector<float>;
using Stretches = std::vector<std::pair<int64_t, int64_t>>;

void run_tool(const std::vector<std::string>& args) {
    const auto r = run_process(args);
    if (r.status != 0) {
        std::fprintf(stderr, "failed: %s\n%s\n", args[0].c_str(), r.err.c_str());
        std::exit(1);
    }
}

Signal read_mono(const fs::path& p) {
    WavReader r(p);
    const int ch = r.channels();
    std::vector<int16_t> pcm(size_t(std::max<int64_t>(r.frames(), 0) * ch));
    const int64_t got = r.read(pcm.data(), r.frames());
    Signal out(static_cast<size_t>(got));
    for (int64_t i = 0; i < got; ++i) {
        float v = 0;
        for (int c = 0; c < ch; ++c) v += pcm[size_t(i * ch + c)] / 32768.0f;
        out[size_t(i)] = v / float(ch);
    }
    return out;
}

void write_mono(const fs::path& p, const Signal& s) {
    WavWriter w(p, RATE, 1);
    std::vector<int16_t> pcm(s.size());
    for (size_t i = 0; i < s.size(); ++i) pcm[i] = int16_t(std::clamp(std::lround(s[i] * 32768.0f), -32768L, 32767L));
    w.write(pcm.data(), int64_t(pcm.size()));
    w.close();
}

// The 16-bit values the file holds, as the step sees them.
Signal quantised(const Signal& s) {
    Signal q(s.size());
    for (size_t i = 0; i < s.size(); ++i) q[i] = float(std::clamp(std::lround(s[i] * 32768.0f), -32768L, 32767L)) / 32768.0f;
    return q;
}

// CPU time of this process and of its finished children (user + system): on a
// shared machine the wall clock also counts what other processes took.
double cpu_seconds(int who = RUSAGE_SELF) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double mean_power(const Signal& s) {
    double sum = 0;
    for (float v : s) sum += double(v) * v;
    return sum / double(std::max<size_t>(s.size(), 1));
}
double db(double p) { return 10 * std::log10(std::max(p, 1e-20)); }

double stretches_db(const Signal& s, const Stretches& st) {
    double sum = 0;
    int64_t n = 0;
    for (auto [a, b] : st) {
        for (int64_t i = a; i < b && i < int64_t(s.size()); ++i) sum += double(s[size_t(i)]) * s[size_t(i)];
        n += b - a;
    }
    return db(sum / double(std::max<int64_t>(n, 1)));
}

double si_sdr(const Signal& ref, const Signal& est) {
    double dot = 0, rr = 0;
    const size_t n = std::min(ref.size(), est.size());
    for (size_t i = 0; i < n; ++i) {
        dot += double(ref[i]) * est[i];
        rr += double(ref[i]) * ref[i];
    }
    const double a = dot / rr;
    double t = 0, e = 0;
    for (size_t i = 0; i < n; ++i) {
        const double target = a * ref[i];
        t += target * target;
        e += (est[i] - target) * (est[i] - target);
    }
    return 10 * std::log10(t / std::max(e, 1e-20));
}

// The output moved back by the lag that best matches the reference (within
// +-4096 samples), found by cross-correlation through the FFT.
Signal aligned(const Signal& ref, const Signal& est, int* lag_out = nullptr) {
    size_t n = 1;
    while (n < 2 * std::max(ref.size(), est.size())) n <<= 1;
    RealFft fft(static_cast<int>(n));
    std::vector<float> a(n, 0), b(n, 0), ar(n / 2 + 1), ai(n / 2 + 1), br(n / 2 + 1), bi(n / 2 + 1), x(n);
    std::copy(ref.begin(), ref.end(), a.begin());
    std::copy(est.begin(), est.end(), b.begin());
    fft.forward(a.data(), ar.data(), ai.data());
    fft.forward(b.data(), br.data(), bi.data());
    for (size_t k = 0; k < ar.size(); ++k) {
        // B conj(A): correlation of est against ref at positive lags (est late).
        const float r = br[k] * ar[k] + bi[k] * ai[k], i = bi[k] * ar[k] - br[k] * ai[k];
        br[k] = r;
        bi[k] = i;
    }
    fft.inverse(br.data(), bi.data(), x.data());
    int best = 0;
    float best_v = -1e30f;
    for (int lag = -4096; lag <= 4096; ++lag) {
        const float v = x[size_t((lag + int64_t(n)) % int64_t(n))];
        if (v > best_v) {
            best_v = v;
            best = lag;
        }
    }
    if (lag_out) *lag_out = best;
    Signal out(ref.size(), 0.0f);
    for (size_t i = 0; i < out.size(); ++i) {
        const int64_t j = int64_t(i) + best;
        if (j >= 0 && j < int64_t(est.size())) out[i] = est[size_t(j)];
    }
    return out;
}

Signal pink(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0, 1);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    Signal s(n);
    for (size_t i = 0; i < n; ++i) {
        const double w = g(rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        s[i] = float(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
        b6 = w * 0.115926;
    }
    return s;
}

Signal brown(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0, 1);
    Signal s(n);
    double y = 0;
    for (size_t i = 0; i < n; ++i) {
        y = 0.999 * y + 0.05 * g(rng);  // leaky: no drift below about 8 Hz
        s[i] = float(y);
    }
    return s;
}

const double HUM_AMPLITUDES[] = {1.0, 0.6, 0.45, 0.3, 0.25, 0.15, 0.1, 0.08};

Signal hum(size_t n) {
    Signal s(n);
    for (size_t i = 0; i < n; ++i) {
        double v = 0;
        for (int h = 0; h < 8; ++h) v += HUM_AMPLITUDES[h] * std::sin(2 * PI * 60.0 * (h + 1) * double(i) / RATE + 0.7 * h);
        s[i] = float(v);
    }
    return s;
}

Signal scaled_to(Signal s, double target_power) {
    const float g = float(std::sqrt(target_power / mean_power(s)));
    for (float& v : s) v *= g;
    return s;
}

Signal plus(const Signal& a, const Signal& b) {
    Signal s(a.size());
    for (size_t i = 0; i < a.size(); ++i) s[i] = a[i] + b[i];
    return s;
}

// Power at one frequency over the stretches (Goertzel, per stretch).
double line_power(const Signal& s, const Stretches& st, double hz) {
    double sum = 0;
    int64_t n = 0;
    for (auto [a, b] : st) {
        const double w = 2 * PI * hz / RATE;
        double re = 0, im = 0;
        for (int64_t i = a; i < b; ++i) {
            const double win = 0.5 - 0.5 * std::cos(2 * PI * double(i - a) / double(b - a));
            re += s[size_t(i)] * win * std::cos(w * double(i));
            im -= s[size_t(i)] * win * std::sin(w * double(i));
        }
        sum += re * re + im * im;
        n += b - a;
    }
    return sum / double(std::max<int64_t>(n, 1));
}

// Energy per octave band (centres 63 Hz .. 8 kHz), dB.
std::vector<double> octave_bands(const Signal& s) {
    size_t n = 1;
    while (n < s.size()) n <<= 1;
    RealFft fft(static_cast<int>(n));
    std::vector<float> x(n, 0), re(n / 2 + 1), im(n / 2 + 1);
    std::copy(s.begin(), s.end(), x.begin());
    fft.forward(x.data(), re.data(), im.data());
    std::vector<double> bands;
    for (double centre = 62.5; centre <= 8000; centre *= 2) {
        const double lo = centre / std::sqrt(2.0), hi = centre * std::sqrt(2.0);
        double e = 0;
        for (size_t k = size_t(lo * n / RATE); k <= size_t(hi * n / RATE) && k < re.size(); ++k)
            e += double(re[k]) * re[k] + double(im[k]) * im[k];
        bands.push_back(db(e));
    }
    return bands;
}

struct Outcome {
    double sdr = 0, floor_db = 0;
    std::string setting;
    double stoi = 0;
};

Outcome ours(const Signal& mix, const Signal& clean, const Stretches& pauses, DenoiseStrength strength,
             DenoiseReport* report = nullptr) {
    Signal s = quantised(mix);
    const NoiseAnalysis a = analyse_noise(s.data(), int64_t(s.size()), 1, RATE);
    const DenoiseReport r = denoise_track(s.data(), int64_t(s.size()), a, strength);
    if (report) *report = r;
    return {si_sdr(clean, s), stretches_db(s, pauses), strength_name(strength), bench::stoi(clean, s, RATE)};
}

Signal through_ffmpeg(const fs::path& in, const fs::path& out, const std::string& filter) {
    run_tool({FFMPEG(), "-y", "-v", "error", "-i", in.string(), "-af", filter, "-c:a", "pcm_s16le", out.string()});
    return read_mono(out);
}

Outcome best_ffmpeg(const fs::path& dir, const fs::path& mix_file, const Signal& clean, const Stretches& pauses,
                    const std::vector<std::string>& filters) {
    Outcome best{-1e9, 0, ""};
    Signal best_out;
    for (const auto& f : filters) {
        Signal out = aligned(clean, through_ffmpeg(mix_file, dir / "ff.wav", f));
        const double sdr = si_sdr(clean, out);
        if (sdr > best.sdr) {
            best = {sdr, stretches_db(out, pauses), f};
            best_out = std::move(out);
        }
    }
    best.stoi = bench::stoi(clean, best_out, RATE);
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    bool with_ffmpeg = true;
    double minutes = 10.0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--no-ffmpeg")) with_ffmpeg = false;
        if (!std::strcmp(argv[i], "--minutes") && i + 1 < argc) minutes = std::atof(argv[++i]);
    }
    const fs::path dir = fs::temp_directory_path() / "movelira_bench_denoise";
    fs::create_directories(dir);

    // Clean speech: sentences with pauses between them (and before and after).
    const char* sentences[] = {
        "Hoje vamos falar sobre o som das nossas gravações.",
        "Um ventilador ou um ar condicionado deixam um chiado constante.",
        "Nas pausas da fala, esse ruído aparece sozinho.",
        "É dali que aprendemos como ele soa.",
        "Depois tiramos o ruído da gravação inteira, fala incluída.",
    };
    const double gaps_s[] = {0.8, 1.0, 0.7, 1.2, 0.9, 1.0};
    Signal clean;
    Stretches pauses;
    auto add_gap = [&](double seconds) {
        const int64_t a = int64_t(clean.size()), n = int64_t(seconds * RATE);
        clean.resize(clean.size() + size_t(n), 0.0f);
        pauses.emplace_back(a + RATE / 10, a + n - RATE / 10);
    };
    add_gap(gaps_s[0]);
    for (int i = 0; i < 5; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "s%d", i);
        const fs::path raw = dir / (std::string(name) + ".wav"), wav = dir / (std::string(name) + "_48.wav");
        run_tool({"espeak-ng", "-v", "pt-br", "-s", "150", "-w", raw.string(), sentences[i]});
        run_tool({FFMPEG(), "-y", "-v", "error", "-i", raw.string(), "-ar", "48000", "-ac", "1", wav.string()});
        const Signal s = read_mono(wav);
        clean.insert(clean.end(), s.begin(), s.end());
        add_gap(gaps_s[i + 1]);
    }
    clean = quantised(scaled_to(clean, std::pow(10.0, -24.0 / 10.0)));
    const double speech_power = mean_power(clean);
    const size_t n = clean.size();
    std::printf("clean speech: %.1f s, %.1f dBFS RMS, %zu pauses\n\n", double(n) / RATE, db(speech_power), pauses.size());

    struct Mix {
        std::string name;
        Signal noise;
        bool has_hum;
        Signal hum_part = {};  // the hum in the noise, when there is one
    };
    std::vector<Mix> mixes;
    auto label = [](const char* kind, int snr) {
        char text[64];
        std::snprintf(text, sizeof text, "%s %d dB", kind, snr);
        return std::string(text);
    };
    for (int snr : {5, 10, 15, 20})
        mixes.push_back({label("pink", snr), scaled_to(pink(n, 1), speech_power / std::pow(10, snr / 10.0)), false});
    for (int snr : {5, 10, 15, 20})
        mixes.push_back({label("brown", snr), scaled_to(brown(n, 2), speech_power / std::pow(10, snr / 10.0)), false});
    const Signal hum_30 = scaled_to(hum(n), std::pow(10, -30 / 10.0));
    const Signal hum_20db = scaled_to(hum(n), speech_power / 100.0);
    mixes.push_back({"hum 60 Hz -30 dBFS", hum_30, true, hum_30});
    mixes.push_back({"hum 60 Hz 20 dB", hum_20db, true, hum_20db});
    mixes.push_back({"pink 10 dB + hum", plus(scaled_to(pink(n, 3), speech_power / 10.0), hum_30), true, hum_30});

    const std::vector<std::string> afftdn_grid = [] {
        std::vector<std::string> g;
        for (int nr : {6, 12, 20, 30, 40})
            for (int nf : {-60, -50, -40, -30, -20})
                for (int tn : {0, 1}) {
                    char text[64];
                    std::snprintf(text, sizeof text, "afftdn=nr=%d:nf=%d:tn=%d", nr, nf, tn);
                    g.emplace_back(text);
                }
        return g;
    }();
    const std::vector<std::string> anlmdn_grid = {"anlmdn=s=0.0001", "anlmdn=s=0.001", "anlmdn=s=0.01",
                                                  "anlmdn=s=0.1", "anlmdn=s=1"};
    // RNNoise, with the model copied into the bench data (its folder holds no
    // character the filter's syntax would read), fully and half mixed in.
    const std::string model = MOVELIRA_RNNOISE_MODEL;
    const std::vector<std::string> arnndn_grid = {"arnndn=m=" + model + ":mix=1", "arnndn=m=" + model + ":mix=0.5"};

    std::printf("%-20s %8s | %8s %8s %8s | %8s %8s %8s | floor in pauses dBFS: in, light, medium, strong, afftdn, "
                "anlmdn, arnndn\n",
                "mix", "input", "light", "medium", "strong", "afftdn", "anlmdn", "arnndn");
    for (const auto& m : mixes) {
        const Signal mix = quantised(plus(clean, m.noise));
        const fs::path mix_file = dir / "mix.wav";
        write_mono(mix_file, mix);
        const double sdr_in = si_sdr(clean, mix), floor_in = stretches_db(mix, pauses);
        DenoiseReport report;
        const Outcome l = ours(mix, clean, pauses, DenoiseStrength::light);
        const Outcome md = ours(mix, clean, pauses, DenoiseStrength::medium, &report);
        const Outcome st = ours(mix, clean, pauses, DenoiseStrength::strong);
        Outcome af{0, 0, "-"}, an{0, 0, "-"}, rn{0, 0, "-"};
        if (with_ffmpeg) {
            af = best_ffmpeg(dir, mix_file, clean, pauses, afftdn_grid);
            an = best_ffmpeg(dir, mix_file, clean, pauses, anlmdn_grid);
            rn = best_ffmpeg(dir, mix_file, clean, pauses, arnndn_grid);
        }
        std::printf("%-20s %8.2f | %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f | %.1f, %.1f, %.1f, %.1f, %.1f, %.1f, %.1f\n",
                    m.name.c_str(), sdr_in, l.sdr, md.sdr, st.sdr, af.sdr, an.sdr, rn.sdr, floor_in, l.floor_db,
                    md.floor_db, st.floor_db, af.floor_db, an.floor_db, rn.floor_db);
        std::printf("%-20s   medium: %+.2f dB SI-SDR, ahead of the best FFmpeg filter by %+.2f dB; floor %.1f dB down"
                    " (pauses learned: %s; hum %d Hz, %d notches)\n",
                    "", md.sdr - sdr_in, md.sdr - std::max({af.sdr, an.sdr, rn.sdr}), floor_in - md.floor_db,
                    report.from_pauses ? "yes" : "no", report.hum_hz, report.notches);
        std::printf("%-20s   STOI: input %.3f | %.3f %.3f %.3f | %.3f %.3f %.3f\n", "", bench::stoi(clean, mix, RATE),
                    l.stoi, md.stoi, st.stoi, af.stoi, an.stoi, rn.stoi);
        if (with_ffmpeg)
            std::printf("%-20s   best FFmpeg settings: %s ; %s ; %s\n", "", af.setting.c_str(), an.setting.c_str(),
                        rn.setting.c_str());
        if (m.has_hum) {
            // Read in the pauses of the mix, a line's drop counts the room's own
            // noise at its frequency as hum; the hum's own drop is read from
            // what the step leaves of it: the output for the mix less the
            // output, with the same analysis, for the mix without the hum.
            Signal s = quantised(mix), without(mix.size());
            for (size_t i = 0; i < mix.size(); ++i) without[i] = mix[i] - m.hum_part[i];
            const NoiseAnalysis a = analyse_noise(s.data(), int64_t(s.size()), 1, RATE);
            denoise_track(s.data(), int64_t(s.size()), a, DenoiseStrength::medium);
            denoise_track(without.data(), int64_t(without.size()), a, DenoiseStrength::medium);
            Signal left(s.size());
            for (size_t i = 0; i < s.size(); ++i) left[i] = s[i] - without[i];
            for (const bool own : {false, true}) {
                std::printf("%-20s   %s per harmonic, dB:", "", own ? "the hum's own drop (medium)" : "line drop in the mix (medium)");
                double worst = 1e9;
                for (int h = 1; h <= 8; ++h) {
                    const double r = own ? db(line_power(m.hum_part, pauses, 60.0 * h)) - db(line_power(left, pauses, 60.0 * h))
                                         : db(line_power(mix, pauses, 60.0 * h)) - db(line_power(s, pauses, 60.0 * h));
                    worst = std::min(worst, r);
                    std::printf(" %.1f", r);
                }
                std::printf("  (least %.1f)\n", worst);
            }
        }
        std::fflush(stdout);
    }

    // The rooms the tests use, through `auto` as a run would take them.
    {
        using namespace movelira::test::rooms;
        const Talk talk = make_talk(dir / "rooms", {0.5, 3.0, 1.0, 3.5, 0.7, 2.0, 1.2}, 1.0);
        const int64_t frames = int64_t(talk.voice.size());
        std::printf("\nrooms (44.1 kHz), auto: SI-SDR dB and STOI, input -> output\n");
        for (Room room : {Room::hum, Room::music, Room::babble, Room::fan, Room::pink})
            for (double snr : {20.0, 10.0, 0.0}) {
                const Signal in = mix(talk.voice, talk.speech, room_noise(room, frames, dir / "rooms"), snr);
                Signal out = in;
                const NoiseAnalysis a = analyse_noise(out.data(), frames, 1, test::rooms::RATE);
                const DenoiseDecision d = decide_denoise("auto", a, 0.0);
                const DenoiseReport r = denoise_track(out.data(), frames, a, d.strength);
                std::printf("%-8s %3.0f dB   SI-SDR %6.2f -> %6.2f   STOI %.3f -> %.3f   (%s%s%s)\n", room_name(room), snr,
                            si_sdr(talk.voice, in), si_sdr(talk.voice, out), bench::stoi(talk.voice, in, test::rooms::RATE),
                            bench::stoi(talk.voice, out, test::rooms::RATE), strength_name(r.strength),
                            r.hum_hz ? ", hum" : "", r.reason.empty() ? "" : (", " + r.reason).c_str());
                std::fflush(stdout);
            }
    }

    // Clean speech through every strength: level and octave bands.
    {
        std::mt19937 rng(9);
        std::normal_distribution<float> g(0, 1);
        Signal quiet = clean;  // with a room tone far down (-80 dBFS) for the step to learn
        for (float& v : quiet) v += 1e-4f * g(rng);
        quiet = quantised(quiet);
        const auto bands_in = octave_bands(quiet);
        std::printf("\nclean speech (room at -80 dBFS): level change and largest octave-band change (63 Hz..8 kHz)\n");
        for (auto s : {DenoiseStrength::light, DenoiseStrength::medium, DenoiseStrength::strong}) {
            Signal out = quiet;
            const NoiseAnalysis a = analyse_noise(out.data(), int64_t(out.size()), 1, RATE);
            denoise_track(out.data(), int64_t(out.size()), a, s);
            const auto bands = octave_bands(out);
            double worst = 0;
            for (size_t b = 0; b < bands.size(); ++b) worst = std::max(worst, std::abs(bands[b] - bands_in[b]));
            std::printf("  %-7s level %+.3f dB, octave bands within %.3f dB, SI-SDR against the input %.1f dB\n",
                        strength_name(s), db(mean_power(out)) - db(mean_power(quiet)), worst, si_sdr(quiet, out));
        }
    }

    // Time added to the audio chain on a long talk.
    if (minutes > 0) {
        const fs::path mix_file = dir / "mix.wav", talk = dir / "talk.wav", out = dir / "talk_out.wav";
        write_mono(mix_file, quantised(plus(clean, scaled_to(pink(n, 5), speech_power / 10.0))));
        run_tool({FFMPEG(), "-y", "-v", "error", "-stream_loop", "-1", "-i", mix_file.string(), "-t",
             std::to_string(minutes * 60), "-ar", "44100", "-ac", "2", "-c:a", "pcm_s16le", talk.string()});
        auto timed = [&](const std::string& setting) {
            double best = 1e9;
            EqResult r;
            for (int rep = 0; rep < 2; ++rep) {
                EqSettings s;
                s.denoise = setting;
                const double t0 = cpu_seconds();
                r = enhance_wav(talk, out, s);
                best = std::min(best, cpu_seconds() - t0);
            }
            return std::make_pair(best, r);
        };
        const auto [t_off, r_off] = timed("off");
        const auto [t_med, r_med] = timed("medium");
        // The rest of the stage: the extraction and the AAC encode of the new sound.
        const double t0 = cpu_seconds(RUSAGE_CHILDREN);
        run_tool({FFMPEG(), "-y", "-v", "error", "-i", talk.string(), "-c:a", "pcm_s16le", (dir / "x.wav").string()});
        run_tool({FFMPEG(), "-y", "-v", "error", "-i", talk.string(), "-c:a", "aac", "-b:a", "128k", (dir / "x.m4a").string()});
        const double t_tools = cpu_seconds(RUSAGE_CHILDREN) - t0;
        std::printf("\n%.0f-minute talk, 44.1 kHz stereo, CPU seconds: chain %.2f s without the step, %.2f s with it (medium): +%.1f%% of the"
                    " chain; with extraction and AAC encode (%.2f s) the stage goes from %.2f to %.2f s: +%.1f%%\n",
                    minutes, t_off, t_med, 100 * (t_med - t_off) / t_off, t_tools, t_off + t_tools, t_med + t_tools,
                    100 * (t_med - t_off) / (t_off + t_tools));
        std::printf("  floor in the pauses %.1f -> %.1f dBFS\n", r_med.noise_floor_before_db, r_med.noise_floor_after_db);
    }
    fs::remove_all(dir);
    return 0;
}
