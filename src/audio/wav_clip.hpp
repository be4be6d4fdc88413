// 16-bit PCM audio clips: read and write WAV, cut at millisecond positions.
#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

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

// Writes 16-bit PCM WAV. Throws std::runtime_error naming the file.
void write_wav(const std::filesystem::path& path, const AudioClip& clip);

// Writes the clip's parts [start_ms, end_ms) one after the other as one 16-bit
// WAV file, without building the joined clip in memory. Returns the frames written.
int64_t write_wav_slices(const std::filesystem::path& path, const AudioClip& clip,
                         const std::vector<std::pair<int64_t, int64_t>>& slices_ms);

}  // namespace movelira
