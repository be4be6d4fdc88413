/*
 * Reads sound as 16-bit samples and writes 16-bit WAV through libsndfile, either whole as a clip
 * or piece by piece through a reader and a writer object. Cutting turns time slices into frame
 * ranges, then writes each range's untouched middle followed by the crossfade into the next, so
 * the output is produced front to back. Samples are interleaved: positions and lengths count
 * frames, and are multiplied by the channel count to reach a sample. A file that cannot be opened
 * raises an exception naming its path.
 */
#include "media/wav_clip.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <sndfile.h>
#include <stdexcept>

namespace movelira {
namespace {

struct SndCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndHandle = std::unique_ptr<SNDFILE, SndCloser>;

SndHandle open_for_write(const std::filesystem::path& path, int rate, int channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SndHandle f(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!f) throw std::runtime_error("Não foi possível gravar o áudio " + path.string() + ": " + sf_strerror(nullptr));
    return f;
}

}  // namespace

// Rounds positive times down to a whole frame and holds times outside the clip to its ends: at
// 44100 Hz, 15 ms is 661.5 and gives 661.
int64_t AudioClip::frame_at_ms(int64_t ms) const {
    const int64_t f = ms * sample_rate / 1000;
    return std::clamp<int64_t>(f, 0, frames());
}

AudioClip read_wav(const std::filesystem::path& path) {
    SF_INFO info{};
    SndHandle f(sf_open(path.c_str(), SFM_READ, &info));
    if (!f) throw std::runtime_error("Não foi possível ler o áudio " + path.string() + ": " + sf_strerror(nullptr));
    AudioClip clip;
    clip.sample_rate = info.samplerate;
    clip.channels = info.channels;
    clip.samples.resize(static_cast<size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_short(f.get(), clip.samples.data(), info.frames);
    // Cut back to the frames really delivered, so a short read leaves no tail of zero samples.
    clip.samples.resize(static_cast<size_t>(got) * info.channels);
    return clip;
}

int64_t write_wav_slices(const std::filesystem::path& path, const AudioClip& clip,
                         const std::vector<std::pair<int64_t, int64_t>>& slices_ms) {
    auto f = open_for_write(path, clip.sample_rate, clip.channels);
    auto write = [&](const int16_t* samples, int64_t frames) {
        if (frames > 0 && sf_writef_short(f.get(), samples, frames) != frames)
            throw std::runtime_error("Falha ao gravar o áudio " + path.string() + ": " + sf_strerror(f.get()));
    };
    // The parts as frames, the empty ones left out.
    std::vector<std::pair<int64_t, int64_t>> parts;
    for (const auto& [start, end] : slices_ms) {
        const int64_t a = clip.frame_at_ms(start), b = clip.frame_at_ms(end);
        if (b > a) parts.emplace_back(a, b);
    }
    // Half the crossfade at each join: none where a part goes on from the one
    // before it, and never more than half of either part.
    const int64_t half_fade = int64_t(clip.sample_rate) * JOIN_FADE_MS / 2000;
    std::vector<int64_t> half(parts.size(), 0);  // half[i]: at the join before part i
    // The limit of half a part keeps the fades at its two ends from overlapping: a 100-frame part
    // gives at most 50 to each side, so the middle written below is never negative in length.
    for (size_t i = 1; i < parts.size(); ++i)
        if (parts[i].first != parts[i - 1].second)
            half[i] = std::min({half_fade, (parts[i - 1].second - parts[i - 1].first) / 2,
                                (parts[i].second - parts[i].first) / 2});
    const int ch = clip.channels;
    std::vector<int16_t> fade;
    int64_t written = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const auto [a, b] = parts[i];
        const int64_t tail = i + 1 < parts.size() ? half[i + 1] : 0;
        // The part, less what the crossfades on either side take of it.
        write(clip.samples.data() + (a + half[i]) * ch, b - tail - (a + half[i]));
        if (tail == 0) continue;
        // This part sounding on past its end, under the next one sounding in
        // before its start: cos and sin of a smooth step, so the power of two
        // unrelated sounds stays level and the gains start and end flat.
        const int64_t n = 2 * tail, from = b - tail, into = parts[i + 1].first - tail;
        fade.resize(size_t(n * ch));
        for (int64_t k = 0; k < n; ++k) {
            const double x = (double(k) + 0.5) / double(n);
            const double theta = 0.5 * std::numbers::pi * x * x * (3.0 - 2.0 * x);
            const double out_gain = std::cos(theta), in_gain = std::sin(theta);
            for (int c = 0; c < ch; ++c) {
                const double v = out_gain * clip.samples[size_t((from + k) * ch + c)] +
                                 in_gain * clip.samples[size_t((into + k) * ch + c)];
                // Near the middle of the fade the gains add up to about 1.41, so two samples of
                // 30000 would give some 42400, which does not fit 16 bits without the clamp.
                fade[size_t(k * ch + c)] = int16_t(std::clamp(std::lround(v), -32768L, 32767L));
            }
        }
        write(fade.data(), n);
    }
    // Crossfades leave the length unchanged, as each takes its half from both neighbours and
    // writes twice that: two 4800-frame parts with a half of 240 write 4560 + 480 + 4560 = 9600.
    for (const auto& [a, b] : parts) written += b - a;
    return written;
}

WavReader::WavReader(const std::filesystem::path& path) : path_(path) {
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (!file_) throw std::runtime_error("Não foi possível ler o áudio " + path.string() + ": " + sf_strerror(nullptr));
    sample_rate_ = info.samplerate;
    channels_ = info.channels;
    frames_ = info.frames;
}

WavReader::~WavReader() {
    if (file_) sf_close(file_);
}

int64_t WavReader::read(int16_t* samples, int64_t frames) {
    const sf_count_t got = sf_readf_short(file_, samples, frames);
    // A short count alone is the normal end of the file and is returned as it is; it throws only
    // when libsndfile has an error set.
    if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR)
        throw std::runtime_error("Falha ao ler o áudio " + path_.string() + ": " + sf_strerror(file_));
    return got;
}

WavWriter::WavWriter(const std::filesystem::path& path, int sample_rate, int channels)
    : path_(path), file_(open_for_write(path, sample_rate, channels).release()) {}

WavWriter::~WavWriter() {
    // The result of closing is dropped here, as a destructor must not throw; a caller that needs
    // to know calls close() first.
    if (file_) sf_close(file_);
}

void WavWriter::write(const int16_t* samples, int64_t frames) {
    if (sf_writef_short(file_, samples, frames) != frames)
        throw std::runtime_error("Falha ao gravar o áudio " + path_.string() + ": " + sf_strerror(file_));
}

void WavWriter::close() {
    if (!file_) return;
    SNDFILE* f = file_;
    // Cleared before closing, so that when the throw below unwinds, the destructor does not close
    // the handle twice; a second close() then does nothing.
    file_ = nullptr;
    if (sf_close(f) != 0) throw std::runtime_error("Falha ao gravar o áudio " + path_.string() + ".");
}

}  // namespace movelira
