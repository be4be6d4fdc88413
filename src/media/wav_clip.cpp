#include "media/wav_clip.hpp"

#include <algorithm>
#include <memory>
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
    clip.samples.resize(static_cast<size_t>(got) * info.channels);
    return clip;
}

int64_t write_wav_slices(const std::filesystem::path& path, const AudioClip& clip,
                         const std::vector<std::pair<int64_t, int64_t>>& slices_ms) {
    auto f = open_for_write(path, clip.sample_rate, clip.channels);
    int64_t written = 0;
    for (const auto& [start, end] : slices_ms) {
        const int64_t a = clip.frame_at_ms(start), b = clip.frame_at_ms(end);
        if (b <= a) continue;
        if (sf_writef_short(f.get(), clip.samples.data() + a * clip.channels, b - a) != b - a)
            throw std::runtime_error("Falha ao gravar o áudio " + path.string() + ": " + sf_strerror(f.get()));
        written += b - a;
    }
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
    if (got < frames && sf_error(file_) != SF_ERR_NO_ERROR)
        throw std::runtime_error("Falha ao ler o áudio " + path_.string() + ": " + sf_strerror(file_));
    return got;
}

WavWriter::WavWriter(const std::filesystem::path& path, int sample_rate, int channels)
    : path_(path), file_(open_for_write(path, sample_rate, channels).release()) {}

WavWriter::~WavWriter() {
    if (file_) sf_close(file_);
}

void WavWriter::write(const int16_t* samples, int64_t frames) {
    if (sf_writef_short(file_, samples, frames) != frames)
        throw std::runtime_error("Falha ao gravar o áudio " + path_.string() + ": " + sf_strerror(file_));
}

void WavWriter::close() {
    if (!file_) return;
    SNDFILE* f = file_;
    file_ = nullptr;
    if (sf_close(f) != 0) throw std::runtime_error("Falha ao gravar o áudio " + path_.string() + ".");
}

}  // namespace movelira
