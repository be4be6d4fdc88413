/*
 * Builds synthetic talks in noisy or echoing rooms, where the place of every sentence is known,
 * and measures what a processing step left of them. make_talk lays spoken sentences between
 * silences and records their frame ranges; room_noise makes a background at a standard level, and
 * mix adds it at a chosen distance below the speech. Spans count frames at RATE with the end
 * excluded, while the kept ranges given to the measuring functions are in milliseconds. Noise is
 * repeatable because the shared random generator is seeded again for each signal. Speech is stored
 * as WAV files in the caller's cache folder and reused from there.
 */
#include "support/rooms.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "audio/eq_filters.hpp"
#include "audio/fft.hpp"
#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "media/wav_clip.hpp"

namespace movelira::test::rooms {
namespace fs = std::filesystem;
namespace {

constexpr double PI = std::numbers::pi;

// A sentence's position is part of its cached file name but its text is not. After an edit or a
// change of order here, an existing cache folder still supplies the old speech.
const char* const kSentences[] = {
    "Hoje vamos falar sobre como gravar um vídeo com som limpo",
    "O microfone deve ficar perto da boca e longe do computador",
    "Antes de começar feche a janela e desligue o ventilador",
    "Depois abra o programa e escolha o arquivo da aula",
    "A primeira parte mostra como cortar as pausas longas",
    "Na segunda parte ajustamos o volume para as plataformas",
    "Quem grava em casa sempre tem algum ruído no fundo",
    "O importante é que a voz fique clara do começo ao fim",
    "Vamos ver um exemplo numa sala cheia de eco",
    "Agora repare como a voz muda quando me afasto",
    "No final o vídeo fica mais curto e mais fácil de assistir",
    "Obrigado por assistir e até a próxima aula",
};

// Other voices talking at once, behind the speaker.
const std::pair<const char*, const char*> kBabble[] = {
    {"en-us", "The meeting will start in a few minutes so please take your seats and switch off your phones"},
    {"es", "Mañana vamos a visitar el museo de la ciudad y después comeremos en la plaza mayor"},
    {"fr", "Le train pour Lyon partira avec un retard de vingt minutes en raison des travaux"},
    {"de", "Wir haben das Projekt gestern fertig gemacht und heute schicken wir es an den Kunden"},
    {"it", "La cena è pronta e tutti aspettano in cucina che qualcuno apra il vino rosso"},
    {"en-gb", "Could you tell me where the nearest station is because I seem to have lost my way"},
};

// Throws instead of using a gtest assertion, because the callers return signals and have nothing
// to return when the tool fails.
void run_or_throw(const std::vector<std::string>& argv) {
    const auto r = run_process(argv);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

// A WAV file of any rate as mono floats at RATE.
Signal read_at_rate(const fs::path& wav, const fs::path& work) {
    // The converted copy is kept beside the source and found again by its name alone, so a source
    // rewritten under the same name would not be converted again.
    const fs::path resampled = work / (wav.stem().string() + "_44k.wav");
    if (!fs::exists(resampled))
        run_or_throw({FFMPEG(), "-y", "-v", "error", "-i", wav.string(), "-ac", "1", "-ar", std::to_string(RATE),
                      "-c:a", "pcm_s16le", resampled.string()});
    WavReader r(resampled);
    // A negative frame count is raised to 0 first, as it would turn into a huge size when cast.
    // ffmpeg has already mixed the file down to mono, so one frame is one sample.
    std::vector<int16_t> pcm(static_cast<size_t>(std::max<int64_t>(r.frames(), 0)));
    const int64_t got = r.read(pcm.data(), r.frames());
    // The signal takes the number of frames really read, which may be lower than the number
    // announced.
    Signal s(static_cast<size_t>(std::max<int64_t>(got, 0)));
    for (size_t i = 0; i < s.size(); ++i) s[i] = pcm[i] / 32768.0f;
    return s;
}

// One sentence spoken, trimmed to its first and last sound.
Signal spoken(const fs::path& cache, const std::string& voice, const std::string& text, int index, int speed) {
    fs::create_directories(cache);
    const fs::path wav = cache / ("say_" + voice + "_" + std::to_string(index) + "_" + std::to_string(speed) + ".wav");
    if (!fs::exists(wav)) run_or_throw({"espeak-ng", "-v", voice, "-s", std::to_string(speed), "-w", wav.string(), text});
    Signal s = read_at_rate(wav, cache);
    // Samples below 0.001, which is 32 steps of 16 bits or fewer, count as silence. The result is
    // empty when nothing is louder, and callers have to allow for that.
    size_t a = 0, b = s.size();
    while (a < b && std::abs(s[a]) < 1e-3f) ++a;
    while (b > a && std::abs(s[b - 1]) < 1e-3f) --b;
    return Signal(s.begin() + long(a), s.begin() + long(b));
}

// There is one generator per thread, returned by reference. Calling this again restarts the
// sequence for everyone who still holds the reference, so a signal should finish its draws before
// another one asks for it.
std::mt19937& rng(uint32_t seed) {
    static thread_local std::mt19937 g;
    g.seed(seed);
    return g;
}

Signal white(int64_t frames, uint32_t seed) {
    auto& g = rng(seed);
    // The distribution is new on each call because it may hold a spare value from its last draw,
    // which would make the result depend on earlier calls as well as on the seed.
    std::normal_distribution<float> n(0.0f, 1.0f);
    Signal s(static_cast<size_t>(frames));
    for (auto& v : s) v = n(g);
    return s;
}

// Pink noise: white noise through a sum of first-order filters whose poles
// are spread over the audio band (a slope of -3 dB per octave within 0.1 dB).
Signal pink(int64_t frames, uint32_t seed) {
    Signal w = white(frames, seed);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    for (auto& v : w) {
        const double x = v;
        b0 = 0.99886 * b0 + x * 0.0555179;
        b1 = 0.99332 * b1 + x * 0.0750759;
        b2 = 0.96900 * b2 + x * 0.1538520;
        b3 = 0.86650 * b3 + x * 0.3104856;
        b4 = 0.55000 * b4 + x * 0.5329522;
        b5 = -0.7616 * b5 - x * 0.0168980;
        // b6 is used here before it is updated below, so it carries the previous sample's share: a
        // delay of one sample, not a filter with feedback like the others.
        v = float(b0 + b1 + b2 + b3 + b4 + b5 + b6 + x * 0.5362);
        b6 = x * 0.115926;
    }
    return w;
}

// Brown noise: white noise integrated (-6 dB per octave), leaking below about 15 Hz.
Signal brown(int64_t frames, uint32_t seed) {
    Signal w = white(frames, seed);
    double y = 0;
    for (auto& v : w) {
        // The factor 0.998 lets old input fade; a plain sum would drift without limit. The output
        // settles at a standard deviation of about 15.8 for an input of 1, so it has to be
        // normalised before use.
        y = 0.998 * y + v;
        v = float(y);
    }
    return w;
}

// Brings the signal to -20 dB, an RMS of 0.1: one at -6 dB gets a gain of -14 dB. Silence is
// reported as -180 dB and left alone, as there is nothing to raise.
void normalise(Signal& s) {
    const double l = level_db(s);
    if (l > -180.0) scale_db(s, -20.0 - l);
}

// The hum of mains wiring: 60 Hz and its harmonics, the odd ones strongest,
// with a little hiss.
Signal hum(int64_t frames, uint32_t seed) {
    Signal s = white(frames, seed);
    for (auto& v : s) v *= 0.003f;
    // Harmonics run up to the 25th, at 1500 Hz. The amplitudes begin 1.0, 0.26, 0.42, so the third
    // is stronger than the second, as the odd ones carry more than twice the weight of the even
    // ones.
    for (int h = 1; h * 60 <= 1500; ++h) {
        const double a = (h % 2 ? 1.0 : 0.45) / std::pow(double(h), 0.8);
        // Each harmonic gets its own fixed phase, so the sines do not all start from zero
        // together.
        const double phase = 0.7 * h;
        const double w = 2 * PI * 60.0 * h / RATE;
        for (int64_t i = 0; i < frames; ++i) s[size_t(i)] += float(a * std::sin(w * double(i) + phase));
    }
    return s;
}

// A fan: a rumble, a broad hiss, and its blades' tone wavering a little.
Signal fan(int64_t frames, uint32_t seed) {
    // The pink part uses the next seed; with the same one, both noises would be filtered from the
    // same white sequence and move together.
    Signal r = brown(frames, seed), p = pink(frames, seed + 1);
    // Both parts are levelled first, because the brown noise comes out far larger and the weights
    // 0.7 and 0.5 would otherwise say nothing about the balance.
    normalise(r);
    normalise(p);
    Signal s(static_cast<size_t>(frames));
    const double blade = 2 * PI * 94.0 / RATE;
    for (int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / RATE;
        const double wobble = 1.0 + 0.2 * std::sin(2 * PI * 0.7 * t);
        const double tone = 0.05 * wobble * (std::sin(blade * double(i)) + 0.5 * std::sin(2 * blade * double(i) + 1.0));
        s[size_t(i)] = float(0.7 * r[size_t(i)] + 0.5 * p[size_t(i)] + tone);
    }
    return s;
}

// A soft music bed: four chords of two seconds each, round and round, every
// note plucked with its harmonics and dying away, and a bass under them.
Signal music(int64_t frames) {
    const double chords[4][3] = {{261.63, 329.63, 392.00},   // C
                                 {220.00, 261.63, 329.63},   // Am
                                 {174.61, 220.00, 261.63},   // F
                                 {196.00, 246.94, 293.66}};  // G
    Signal s(static_cast<size_t>(frames), 0.0f);
    const int64_t chord_len = 2 * RATE;
    for (int64_t start = 0, c = 0; start < frames; start += chord_len, c = (c + 1) % 4) {
        std::vector<double> notes(chords[c], chords[c] + 3);
        // The fourth note, index 3, is the bass: the chord's first note an octave lower, such as
        // 130.8 Hz under 261.63 Hz. It is the one that gets the larger amplitude below.
        notes.push_back(chords[c][0] / 2.0);
        for (size_t n = 0; n < notes.size(); ++n) {
            const double f = notes[n];
            const double amp = n == 3 ? 0.5 : 0.3;
            for (int64_t i = 0; i < chord_len && start + i < frames; ++i) {
                const double t = double(i) / RATE;
                // The note rises over 30 ms, so it does not begin with a click, then decays to
                // about 0.19 of its strength by the end of its two seconds.
                const double env = std::min(1.0, t / 0.03) * std::exp(-t / 1.2);
                double v = 0.0;
                for (int h = 1; h <= 6; ++h) v += std::sin(2 * PI * f * h * t) / h;
                s[size_t(start + i)] += float(amp * env * v);
            }
        }
    }
    return s;
}

// Other people talking: each voice's sentences without pause, the voices
// started at different moments and summed, round and round.
Signal babble(int64_t frames, const fs::path& cache, uint32_t seed) {
    Signal s(static_cast<size_t>(frames), 0.0f);
    auto& g = rng(seed);
    int index = 0;
    for (const auto& [voice, text] : kBabble) {
        Signal one = spoken(cache, voice, text, 100 + index, 150 + 10 * (index % 3));
        ++index;
        // An empty voice has to be skipped: size() - 1 would wrap round to a huge number and the
        // modulo below would divide by zero.
        if (one.empty()) continue;
        normalise(one);
        // Each voice starts at a random place in its own sentence and wraps round at the end. The
        // sentences differ in length, so the voices drift against each other instead of repeating
        // as one block.
        const size_t offset = std::uniform_int_distribution<size_t>(0, one.size() - 1)(g);
        for (int64_t i = 0; i < frames; ++i) s[size_t(i)] += one[(size_t(i) + offset) % one.size()];
    }
    return s;
}

}  // namespace

const char* room_name(Room room) {
    switch (room) {
    case Room::pink: return "pink";
    case Room::brown: return "brown";
    case Room::fan: return "fan";
    case Room::hum: return "hum";
    case Room::babble: return "babble";
    case Room::music: return "music";
    }
    return "?";
}

// Each pause comes before its sentence, so the number of pauses sets the number of sentences.
// Pauses of 0.5 and 1.0 with a tail of 2.0 give 0.5 s silence, a sentence, 1.0 s silence, a
// sentence and 2.0 s silence. The sentences start over when the list runs out.
Talk make_talk(const fs::path& cache, const std::vector<double>& pauses_s, double tail_s) {
    Talk talk;
    const size_t count = std::size(kSentences);
    for (size_t i = 0; i < pauses_s.size(); ++i) {
        talk.voice.resize(talk.voice.size() + size_t(std::llround(pauses_s[i] * RATE)), 0.0f);
        const Signal s = spoken(cache, "pt-br", kSentences[i % count], int(i % count), 160);
        // The start is taken after the pause has been appended, so the span covers the sentence
        // alone.
        const int64_t start = int64_t(talk.voice.size());
        talk.voice.insert(talk.voice.end(), s.begin(), s.end());
        talk.speech.emplace_back(start, int64_t(talk.voice.size()));
    }
    talk.voice.resize(talk.voice.size() + size_t(std::llround(tail_s * RATE)), 0.0f);
    return talk;
}

Signal room_noise(Room room, int64_t frames, const fs::path& cache, uint32_t seed) {
    Signal s;
    switch (room) {
    case Room::pink: s = pink(frames, seed); break;
    case Room::brown: s = brown(frames, seed); break;
    case Room::fan: s = fan(frames, seed); break;
    case Room::hum: s = hum(frames, seed); break;
    case Room::babble: s = babble(frames, cache, seed); break;
    case Room::music: s = music(frames); break;
    }
    // Every kind of room leaves at the same level, however loud its generator is.
    normalise(s);
    return s;
}

Signal reverberate(const Signal& dry, double rt60_s, uint32_t seed) {
    // The room's answer to a click: the click itself, then a tail of noise
    // dying away by 60 dB in rt60_s, as loud in all as the click.
    const int64_t tail = std::max<int64_t>(1, std::llround(rt60_s * RATE));
    Signal ir = white(tail, seed);
    double energy = 0.0;
    for (int64_t i = 0; i < tail; ++i) {
        // 6.9078 is the natural logarithm of 1000, so the amplitude falls to a thousandth over the
        // tail, which is 60 dB.
        ir[size_t(i)] *= float(std::exp(-6.9078 * double(i) / double(tail)));
        energy += double(ir[size_t(i)]) * ir[size_t(i)];
    }
    // Dividing by the root of the energy gives the tail an energy of 1, equal to that of a click
    // of height 1. The click is put in only afterwards, so it is not scaled.
    for (auto& v : ir) v *= float(std::sqrt(1.0 / energy));
    ir[0] = 1.0f;

    // Overlap-add convolution.
    int n = 1;
    while (n < 2 * tail) n <<= 1;
    // A block of this length convolved with the tail gives block + tail - 1 = n samples, which
    // just fills the transform without wrapping round. A tail of 3 gives n = 8 and blocks of 6.
    const int64_t block = n - tail + 1;
    RealFft fft(n);
    const size_t bins = size_t(fft.bins());
    std::vector<float> frame(static_cast<size_t>(n)), hr(bins), hi(bins), xr(bins), xi(bins);
    std::fill(frame.begin(), frame.end(), 0.0f);
    std::copy(ir.begin(), ir.end(), frame.begin());
    fft.forward(frame.data(), hr.data(), hi.data());
    Signal wet(dry.size() + size_t(tail), 0.0f);
    for (int64_t at = 0; at < int64_t(dry.size()); at += block) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        const int64_t len = std::min<int64_t>(block, int64_t(dry.size()) - at);
        std::copy(dry.begin() + at, dry.begin() + at + len, frame.begin());
        fft.forward(frame.data(), xr.data(), xi.data());
        for (size_t k = 0; k < bins; ++k) {
            // Complex product of the two spectra. Both parts are worked out before either is
            // stored, because the imaginary part still needs the old xr[k].
            const float r = xr[k] * hr[k] - xi[k] * hi[k], i = xr[k] * hi[k] + xi[k] * hr[k];
            xr[k] = r;
            xi[k] = i;
        }
        fft.inverse(xr.data(), xi.data(), frame.data());
        // Each result reaches tail - 1 samples into the next block's range, so it is added to what
        // is there and not written over it. No factor follows the inverse, so it has to undo the
        // forward transform in scale too.
        for (int64_t i = 0; i < n && at + i < int64_t(wet.size()); ++i) wet[size_t(at + i)] += frame[size_t(i)];
    }
    // The echo after the end is cut off to keep the length of the input. The click sits at index 0
    // and delays nothing, so speech spans of the dry signal still fit the wet one.
    wet.resize(dry.size());
    return wet;
}

double level_db(const Signal& s, const Spans& where) {
    double sum = 0.0;
    int64_t count = 0;
    auto add = [&](int64_t a, int64_t b) {
        for (int64_t i = std::max<int64_t>(a, 0); i < std::min<int64_t>(b, int64_t(s.size())); ++i, ++count)
            sum += double(s[size_t(i)]) * s[size_t(i)];
    };
    if (where.empty()) add(0, int64_t(s.size()));
    for (const auto& [a, b] : where) add(a, b);
    return count > 0 && sum > 0.0 ? 10.0 * std::log10(sum / double(count)) : -180.0;
}

void scale_db(Signal& s, double db) {
    // The divisor is 20 because the gain applies to amplitude: 20 dB multiplies the samples by 10.
    const float g = float(std::pow(10.0, db / 20.0));
    for (auto& v : s) v *= g;
}

Signal mix(const Signal& voice, const Spans& speech, const Signal& noise, double snr_db) {
    Signal n(noise.begin(), noise.begin() + long(std::min(noise.size(), voice.size())));
    // Noise longer than the voice was cut above and shorter noise is filled up with silence. The
    // fill has to come before the level is measured, since it lowers it.
    n.resize(voice.size(), 0.0f);
    // Only the noise is scaled; the voice keeps its level, measured over the speech so that pauses
    // do not lower it. Speech at -23 dB, a ratio of 10 and noise at -20 dB give a gain of -13 dB.
    scale_db(n, level_db(voice, speech) - snr_db - level_db(n));
    for (size_t i = 0; i < n.size(); ++i) n[i] += voice[i];
    return n;
}

void write_wav(const fs::path& path, const Signal& s, int channels) {
    WavWriter w(path, RATE, channels);
    std::vector<int16_t> pcm(4096 * size_t(channels));
    for (size_t at = 0; at < s.size(); at += 4096) {
        const size_t n = std::min<size_t>(4096, s.size() - at);
        for (size_t i = 0; i < n; ++i) {
            // A sample of 1.0 gives 32768, one more than 16 bits hold, so the value is clamped
            // before the cast. A mix can go beyond full scale, and it is limited here too.
            const auto v = int16_t(std::clamp(std::lround(double(s[at + i]) * 32768.0), -32768L, 32767L));
            for (int c = 0; c < channels; ++c) pcm[i * size_t(channels) + size_t(c)] = v;
        }
        w.write(pcm.data(), int64_t(n));
    }
    w.close();
}

AudioClip to_clip(const Signal& s, int channels) {
    AudioClip clip;
    clip.sample_rate = RATE;
    clip.channels = channels;
    clip.samples.resize(s.size() * size_t(channels));
    for (size_t i = 0; i < s.size(); ++i) {
        // The same rounding and clamping as in write_wav, so a clip and a file made from one
        // signal hold the same samples.
        const auto v = int16_t(std::clamp(std::lround(double(s[i]) * 32768.0), -32768L, 32767L));
        for (int c = 0; c < channels; ++c) clip.samples[i * size_t(channels) + size_t(c)] = v;
    }
    return clip;
}

// The gaps between the spans, which must be sorted by start. Speech at 100-200 and 300-400 of 500
// frames gives 0-100, 200-300 and 400-500. Empty gaps are left out.
Spans pauses_of(const Spans& speech, int64_t frames) {
    Spans out;
    int64_t at = 0;
    for (const auto& [a, b] : speech) {
        if (a > at) out.emplace_back(at, a);
        // The maximum keeps the position from moving back when a span ends inside an earlier one.
        at = std::max(at, b);
    }
    if (frames > at) out.emplace_back(at, frames);
    return out;
}

double covered_seconds(const Spans& spans, const std::vector<std::pair<int64_t, int64_t>>& kept_ms) {
    double total = 0.0;
    for (const auto& [a, b] : spans) {
        const double s0 = double(a) / RATE, s1 = double(b) / RATE;
        // The overlap is the earlier end minus the later start, and 0 when the two do not meet. A
        // span of 1 to 3 s and a kept range of 2000 to 5000 ms share 1 s. Kept ranges must not
        // overlap, or the shared part would count twice.
        for (const auto& [k0, k1] : kept_ms) total += std::max(0.0, std::min(s1, k1 / 1000.0) - std::max(s0, k0 / 1000.0));
    }
    return total;
}

int clipped_sentences(const Spans& speech, const std::vector<std::pair<int64_t, int64_t>>& kept_ms, int min_ms) {
    int clipped = 0;
    for (const auto& span : speech) {
        const double length = double(span.second - span.first) / RATE;
        // The loss is summed over the whole sentence, wherever it was cut. With min_ms 200, a
        // sentence of 3.0 s of which 2.7 s are kept has lost 0.3 s and counts as clipped.
        if (length - covered_seconds({span}, kept_ms) >= min_ms / 1000.0) ++clipped;
    }
    return clipped;
}

// The same high-pass runs twice to make its slope steeper, with a new filter each time so that the
// second pass starts without the state of the first. The signal is taken by value, so the caller's
// copy stays as it was.
std::vector<double> highs_of(std::vector<double> sound) {
    for (int i = 0; i < 2; ++i) {
        BiquadFilter hp(butter_highpass_coeffs(RATE, 6000), 1);
        hp.process(sound.data(), int64_t(sound.size()));
    }
    return sound;
}

// Tells how far a short burst at a position stands out from the sound around it, in dB: the
// loudest 2 ms window close to `at`, minus the median of windows further away on both sides.
double rise_at_db(const std::vector<double>& highs, int64_t at) {
    const int64_t half = RATE / 1000;  // 2 ms windows
    auto level_db = [&](int64_t centre) {
        double sum = 0.0;
        const int64_t from = std::max<int64_t>(centre - half, 0), to = std::min<int64_t>(centre + half, int64_t(highs.size()));
        for (int64_t i = from; i < to; ++i) sum += highs[size_t(i)] * highs[size_t(i)];
        // The small constant keeps the logarithm finite and puts silence at -200 dB, the value
        // `burst` starts from. The divisor is at least 1 for a window that lies outside the
        // signal.
        return 10.0 * std::log10(sum / double(std::max<int64_t>(to - from, 1)) + 1e-20);
    };
    std::vector<double> beside;
    // The comparison windows lie from 50 up to 150 ms away on each side, side by side, so the
    // burst itself has no part in them.
    for (int64_t d = RATE / 20; d < RATE * 3 / 20; d += 2 * half) {
        beside.push_back(level_db(at - d));
        beside.push_back(level_db(at + d));
    }
    // Only the middle element has to be in its sorted place. The median is little moved by a few
    // windows that are loud themselves.
    std::nth_element(beside.begin(), beside.begin() + long(beside.size() / 2), beside.end());
    double burst = -200.0;
    // Window centres go from 2.5 ms before to 2.5 ms after the position in steps of half a
    // millisecond. The windows overlap, so a click on the edge of one falls well inside another.
    for (int64_t c = at - 5 * half / 2; c <= at + 5 * half / 2; c += half / 2) burst = std::max(burst, level_db(c));
    return burst - beside[beside.size() / 2];
}

}  // namespace movelira::test::rooms
