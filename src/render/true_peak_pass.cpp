/*
 * Measures the encoded sound and, while its peak is over the ceiling, runs a loop of decode,
 * limit, encode and measure. Each pass starts from the sound the last one delivered and works out
 * its overshoot afresh. Intermediate sound goes through float WAV files, and the video is replaced
 * only after ffmpeg has finished the new one beside it.
 */
#include "render/true_peak_pass.hpp"

#include <sndfile.h>

#include <cmath>
#include <memory>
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

// Tolerance of the meter's one-decimal figure.
constexpr double kMeterStepDb = 0.05;

struct SndCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

struct FloatTrack {
    int rate = 0;
    int channels = 0;
    std::vector<float> frames;  // interleaved
};

FloatTrack read_float_wav(const fs::path& file) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndCloser> f(sf_open(file.c_str(), SFM_READ, &info));
    if (!f) throw std::runtime_error("Não foi possível ler o som decodificado " + file.string() + ".");
    FloatTrack t{info.samplerate, info.channels, std::vector<float>(size_t(info.frames) * size_t(info.channels))};
    const sf_count_t got = sf_readf_float(f.get(), t.frames.data(), info.frames);
    // The buffer was sized from the header; a file that yields fewer frames is cut to what was
    // read, so no made-up silence follows.
    t.frames.resize(size_t(std::max<sf_count_t>(got, 0)) * size_t(info.channels));
    return t;
}

void write_float_wav(const fs::path& file, const FloatTrack& t) {
    SF_INFO info{};
    info.samplerate = t.rate;
    info.channels = t.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    std::unique_ptr<SNDFILE, SndCloser> f(sf_open(file.c_str(), SFM_WRITE, &info));
    if (!f) throw std::runtime_error("Não foi possível gravar " + file.string() + ".");
    // libsndfile counts frames here, not samples: 96000 floats in stereo are 48000 frames.
    const sf_count_t frames = sf_count_t(t.frames.size() / size_t(std::max(t.channels, 1)));
    if (sf_writef_float(f.get(), t.frames.data(), frames) != frames)
        throw std::runtime_error("Não foi possível gravar " + file.string() + ".");
}

}  // namespace

std::optional<double> hold_true_peak_ceiling(const fs::path& video, double ceiling_db,
                                             const ProgressCallback& progress) {
    std::optional<double> peak;
    try {
        peak = measure_file_true_peak_db(video);
    } catch (const ToolFailure&) {
        return std::nullopt;  // a sound the meter cannot read is left as the render made it
    }
    report(progress, 0.2);
    for (int pass = 0; pass < 3 && peak && *peak > ceiling_db + kMeterStepDb; ++pass) {
        const double overshoot = *peak - ceiling_db;
        const TempFile decoded("_delivered.wav"), limited("_relimited.wav");
        // Decoded to float because the peaks sought may lie over full scale, where integer samples
        // would clip them.
        _run({FFMPEG(), "-y", "-nostdin", "-v", "error", "-i", plain_file_argument(video), "-map", "0:a:0", "-c:a",
              "pcm_f32le", plain_file_argument(decoded.path())},
             {"medição do pico real", {}, std::nullopt});
        FloatTrack track = read_float_wav(decoded.path());
        if (track.channels <= 0 || track.frames.empty()) break;
        // The limiter aims below the ceiling by as much as the encoder went over it: with a
        // ceiling of -1.0 and a peak of -0.4 dBTP, the overshoot is 0.6 and the limit -1.6 dB,
        // about 0.832 of full scale.
        limit_true_peak(track.frames.data(), track.frames.size() / size_t(track.channels), track.channels,
                        track.rate, 1.0, std::pow(10.0, (ceiling_db - overshoot) / 20.0));
        write_float_wav(limited.path(), track);

        // The new sound under everything else, copied as it is.
        std::string hidden = ".";
        // For "clip.mp4" this gives ".clip.peak.mp4": the kept extension lets ffmpeg pick the same
        // container.
        hidden.append(video.stem().string()).append(".peak").append(video.extension().string());
        const fs::path again = video.parent_path() / hidden;
        std::vector<std::string> command = {FFMPEG(), "-y", "-nostdin", "-v", "error", "-i", plain_file_argument(video),
                                            "-i", plain_file_argument(limited.path()), "-map", "0", "-map", "-0:a",
                                            "-map", "1:a:0", "-c", "copy"};
        // These follow "-c copy" so that an audio codec named here overrides it for the sound.
        for (const auto& a : audio_encoder_args()) command.push_back(a);
        command.push_back(plain_file_argument(again));
        try {
            _run(command, {"gravação do som", {}, std::nullopt});
            move_file(again, video);
        } catch (...) {
            remove_quietly(again);
            throw;
        }
        // A failure here reaches the caller, unlike one in the first measurement, and the video
        // already holds the new sound.
        peak = measure_file_true_peak_db(video);
    }
    report(progress, 1.0);
    return peak;
}

}  // namespace movelira
