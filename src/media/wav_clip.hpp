// 16-bit PCM sound clips, the form every room reads a run's sound in: read and
// write WAV, cut at millisecond positions.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

struct sf_private_tag;  // libsndfile's SNDFILE

namespace movelira {

struct AudioClip {
    int sample_rate = 44100;
    int channels = 2;
    std::vector<int16_t> samples;  // interleaved frames

    int64_t frames() const { return channels > 0 ? static_cast<int64_t>(samples.size()) / channels : 0; }
    // Whole milliseconds (truncated).
    int64_t length_ms() const { return sample_rate > 0 ? frames() * 1000 / sample_rate : 0; }
    // Frame index of a millisecond position, clamped to the clip.
    int64_t frame_at_ms(int64_t ms) const;
};

// Reads a WAV file as 16-bit samples. Throws std::runtime_error naming the file.
AudioClip read_wav(const std::filesystem::path& path);

// Writes the clip's parts [start_ms, end_ms) one after the other as one 16-bit
// WAV file, without building the joined clip in memory. Returns the frames
// written: as many as the parts hold. Where a part does not go on from where
// the one before it ended (a cut), the two are joined by an equal-power
// crossfade of JOIN_FADE_MS centred on the join (shorter when a part is), each
// part sounding on over the join from the recording itself: no step and no
// click where the sound was cut, and every part still starts where it did.
inline constexpr int JOIN_FADE_MS = 10;
int64_t write_wav_slices(const std::filesystem::path& path, const AudioClip& clip,
                         const std::vector<std::pair<int64_t, int64_t>>& slices_ms);

// Reads a WAV file block by block as 16-bit samples, for tracks too long to
// hold twice. Throws std::runtime_error naming the file.
class WavReader {
public:
    explicit WavReader(const std::filesystem::path& path);
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    int sample_rate() const { return sample_rate_; }
    int channels() const { return channels_; }
    int64_t frames() const { return frames_; }  // as the header states

    // Reads up to `frames` interleaved frames; returns how many were read (0 at the end).
    int64_t read(int16_t* samples, int64_t frames);

private:
    std::filesystem::path path_;
    sf_private_tag* file_ = nullptr;
    int sample_rate_ = 0;
    int channels_ = 0;
    int64_t frames_ = 0;
};

// Writes a 16-bit PCM WAV file block by block. close() finishes the file and
// reports a failure; the destructor closes quietly.
class WavWriter {
public:
    WavWriter(const std::filesystem::path& path, int sample_rate, int channels);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void write(const int16_t* samples, int64_t frames);
    void close();

private:
    std::filesystem::path path_;
    sf_private_tag* file_ = nullptr;
};

}  // namespace movelira
