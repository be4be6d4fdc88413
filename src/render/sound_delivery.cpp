#include "render/sound_delivery.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/loudness.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/run_context.hpp"

namespace movelira {
namespace fs = std::filesystem;
namespace {

// At most this many encodes of the sound; each after the first corrects what
// the one before it missed.
constexpr int MAX_ENCODES = 5;
// How far under the ceiling the encoded sound is held, per encode: the meters
// of players and platforms read true peaks a little differently, and an
// overshoot corrected once can come back smaller.
constexpr double PEAK_MARGIN_DB[MAX_ENCODES] = {0.15, 0.25, 0.5, 0.8, 1.2};
// An encode whose true peak is this far under the ceiling is kept: a meter
// that rounds to a tenth of a decibel still reads the ceiling or less.
constexpr double ACCEPTED_MARGIN_DB = 0.05;
// The encoded sound is looked at in stretches of one AAC frame; around a
// stretch that goes over the ceiling the track is turned down as far as the
// encoder's window reaches, and eased in and out over RAMP_MS.
constexpr size_t PEAK_STRETCH = 1024;
constexpr size_t PEAK_REACH = 1024;
constexpr double RAMP_MS = 5.0;

struct SndCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

struct FloatTrack {
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved
    size_t frames() const { return channels > 0 ? samples.size() / size_t(channels) : 0; }
};

FloatTrack read_track(const fs::path& file) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndCloser> f(sf_open(file.c_str(), SFM_READ, &info));
    if (!f) throw std::runtime_error("Não foi possível ler o som " + file.string() + ".");
    FloatTrack t{info.samplerate, info.channels, std::vector<float>(size_t(info.frames) * size_t(info.channels))};
    const sf_count_t got = sf_readf_float(f.get(), t.samples.data(), info.frames);
    t.samples.resize(size_t(std::max<sf_count_t>(got, 0)) * size_t(info.channels));
    return t;
}

void write_track(const fs::path& file, const FloatTrack& t) {
    SF_INFO info{};
    info.samplerate = t.rate;
    info.channels = t.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::unique_ptr<SNDFILE, SndCloser> f(sf_open(file.c_str(), SFM_WRITE, &info));
    const sf_count_t frames = sf_count_t(t.frames());
    if (!f || sf_writef_float(f.get(), t.samples.data(), frames) != frames)
        throw std::runtime_error("Não foi possível gravar o som " + file.string() + ".");
}

void encode(const fs::path& wav, const fs::path& encoded, double seconds, const ProgressCallback& progress) {
    std::vector<std::string> command = {FFMPEG(), "-y", "-nostdin", "-v", "error", "-i", plain_file_argument(wav), "-vn"};
    for (auto& a : audio_encoder_args()) command.push_back(std::move(a));
    command.insert(command.end(), {"-f", "mp4", plain_file_argument(encoded)});
    _run(command, {"gravação do som", progress, seconds});
}

// The encoded sound as a player hears it: decoded, as long as the track that
// was encoded (the encoder's padding after its end left out).
FloatTrack decoded(const fs::path& encoded, size_t frames) {
    const TempFile wav("_decoded.wav");
    _run({FFMPEG(), "-y", "-nostdin", "-v", "error", "-i", plain_file_argument(encoded), "-map", "0:a:0", "-c:a",
          "pcm_f32le", plain_file_argument(wav.path())},
         {"medição do som gravado", {}, std::nullopt});
    FloatTrack t = read_track(wav.path());
    if (t.frames() > frames) t.samples.resize(frames * size_t(t.channels));
    return t;
}

struct Reading {
    std::optional<double> lufs;
    std::optional<double> peak_db;
    std::vector<double> stretch_peaks;  // linear, per PEAK_STRETCH frames
};

Reading read_figures(const FloatTrack& t) {
    Reading r;
    const size_t frames = t.frames();
    if (frames == 0) return r;
    LoudnessMeter meter(t.channels, t.rate);
    meter.add(t.samples.data(), int64_t(frames));
    const double lufs = meter.integrated_lufs();
    if (lufs > SILENCE_LUFS) r.lufs = lufs;
    r.stretch_peaks = true_peaks_by_stretch(t.samples.data(), frames, t.channels, PEAK_STRETCH);
    const double peak = *std::max_element(r.stretch_peaks.begin(), r.stretch_peaks.end());
    if (peak > 0.0) r.peak_db = to_db(peak);
    return r;
}

// Turns the track down where the encoded sound went over `limit` (linear):
// each such stretch and PEAK_REACH either side by what it went over, eased in
// and out; overlapping stretches are turned down together by the most either needs.
void turn_down_overshoots(FloatTrack& t, const std::vector<double>& stretch_peaks, double limit) {
    struct Region {
        size_t from, to;
        double gain;
    };
    std::vector<Region> regions;
    const size_t frames = t.frames();
    const size_t ramp = std::max<size_t>(1, size_t(std::lround(RAMP_MS * t.rate / 1000.0)));
    for (size_t i = 0; i < stretch_peaks.size(); ++i) {
        if (stretch_peaks[i] <= limit) continue;
        const size_t s = i * PEAK_STRETCH;
        Region r{s >= PEAK_REACH ? s - PEAK_REACH : 0, std::min(frames, s + PEAK_STRETCH + PEAK_REACH),
                 limit / stretch_peaks[i]};
        if (!regions.empty() && r.from <= regions.back().to + 2 * ramp) {
            regions.back().to = r.to;
            regions.back().gain = std::min(regions.back().gain, r.gain);
        } else {
            regions.push_back(r);
        }
    }
    const int ch = t.channels;
    for (const Region& r : regions) {
        const size_t a = r.from >= ramp ? r.from - ramp : 0, b = std::min(frames, r.to + ramp);
        for (size_t n = a; n < b; ++n) {
            // 1 inside the region, a raised cosine over the ramps outside it.
            double w = 1.0;
            if (n < r.from) w = 0.5 - 0.5 * std::cos(std::numbers::pi * double(n - a) / double(r.from - a));
            else if (n >= r.to) w = 0.5 + 0.5 * std::cos(std::numbers::pi * double(n - r.to + 1) / double(b - r.to));
            const float g = float(1.0 - (1.0 - r.gain) * w);
            for (int c = 0; c < ch; ++c) t.samples[n * size_t(ch) + size_t(c)] *= g;
        }
    }
}

}  // namespace

DeliveredSound deliver_sound(const fs::path& track_file, const fs::path& encoded, double head_s,
                             const SoundTargets& targets, const ProgressCallback& progress) {
    FloatTrack track = read_track(track_file);
    if (track.channels <= 0 || track.rate <= 0) throw std::runtime_error("Som sem canais: " + track_file.string() + ".");
    if (head_s > 0.0) {
        // The first seconds again in front, made up with silence to their length.
        const size_t head = size_t(std::llround(head_s * track.rate)) * size_t(track.channels);
        std::vector<float> first(track.samples.begin(), track.samples.begin() + long(std::min(head, track.samples.size())));
        first.resize(head, 0.0f);
        track.samples.insert(track.samples.begin(), first.begin(), first.end());
    }
    const size_t frames = track.frames();
    const double seconds = double(frames) / track.rate;
    const TempFile wav("_sound.wav");
    DeliveredSound out;
    out.file = encoded;
    try {
        for (int round = 0; round < MAX_ENCODES; ++round) {
            write_track(wav.path(), track);
            // Each encode reports within what is left of the bar.
            const double done = 1.0 - std::pow(0.5, round), share = std::pow(0.5, round + 1);
            encode(wav.path(), encoded, seconds, scaled_progress(progress, done, share));
            ++out.encodes;
            const Reading heard = read_figures(decoded(encoded, frames));
            out.integrated_lufs = heard.lufs;
            out.true_peak_dbtp = heard.peak_db;
            const double held_db = targets.ceiling_db ? *targets.ceiling_db - PEAK_MARGIN_DB[round] : 0.0;
            const bool peak_over = targets.ceiling_db && heard.peak_db && *heard.peak_db > *targets.ceiling_db - ACCEPTED_MARGIN_DB;
            const bool loudness_off = targets.lufs && heard.lufs && std::abs(*heard.lufs - *targets.lufs) > DELIVERED_LUFS_TOLERANCE;
            if ((!peak_over && !loudness_off) || round + 1 == MAX_ENCODES) break;
            const double limit = std::pow(10.0, held_db / 20.0);
            if (loudness_off) {
                // The whole track moved by what the encoded sound missed, then
                // held under the ceiling again.
                const double gain = std::pow(10.0, (*targets.lufs - *heard.lufs) / 20.0);
                if (targets.ceiling_db) {
                    limit_true_peak(track.samples.data(), frames, track.channels, track.rate, gain, limit);
                } else {
                    for (float& v : track.samples) v = float(v * gain);
                }
            } else {
                turn_down_overshoots(track, heard.stretch_peaks, limit);
            }
        }
    } catch (...) {
        remove_quietly(encoded);
        throw;
    }
    report(progress, 1.0);
    return out;
}

}  // namespace movelira
