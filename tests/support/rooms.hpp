// Talks recorded in rooms, made here: speech by espeak-ng at known positions,
// and the sounds of the rooms people record in (steady noises, mains hum, a fan,
// voices behind, a music bed, reverberation), mixed at a chosen level. The
// benchmarks of the cut and of the noise reduction and the tests that check
// them through the real programs share them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "media/wav_clip.hpp"

namespace movelira::test::rooms {

inline constexpr int RATE = 44100;

using Signal = std::vector<float>;                        // mono, values in [-1, 1)
using Spans = std::vector<std::pair<int64_t, int64_t>>;  // [start, end) in frames

struct Talk {
    Signal voice;  // the voice alone; digital silence between the sentences
    Spans speech;  // where it speaks: each sentence from its first sound to its last
};

// Sentences spoken by espeak-ng one after the other, each after the pause of
// the same index (so pauses_s.size() sentences, cycling through a fixed set),
// and a last pause of `tail_s`. The spoken sentences are kept in `cache` and
// made only once per folder.
Talk make_talk(const std::filesystem::path& cache, const std::vector<double>& pauses_s, double tail_s = 1.0);

enum class Room { pink, brown, fan, hum, babble, music };
const char* room_name(Room room);

// `frames` of a room's sound, at no particular level (mix() sets it). Babble is
// made from other espeak-ng voices, kept in `cache`.
Signal room_noise(Room room, int64_t frames, const std::filesystem::path& cache, uint32_t seed = 1);

// The signal in a room whose reverberation dies away by 60 dB in `rt60_s`.
Signal reverberate(const Signal& dry, double rt60_s, uint32_t seed = 7);

// RMS level in dBFS of the signal, over `where` when given, else all of it.
double level_db(const Signal& s, const Spans& where = {});

// The voice with the noise under it, the noise scaled so that the voice where
// it speaks stands `snr_db` above the noise's own level.
Signal mix(const Signal& voice, const Spans& speech, const Signal& noise, double snr_db);

void scale_db(Signal& s, double db);

// The signal as a 16-bit WAV file at RATE, its one channel given to every channel.
void write_wav(const std::filesystem::path& path, const Signal& s, int channels = 2);

// The same as a clip in memory.
AudioClip to_clip(const Signal& s, int channels = 2);

// The pauses of a talk: everything between its sentences (and before the first
// and after the last), in frames of a track of `frames`.
Spans pauses_of(const Spans& speech, int64_t frames);

// How much of `spans` (frames at RATE) lies inside the kept ranges (ms).
double covered_seconds(const Spans& spans, const std::vector<std::pair<int64_t, int64_t>>& kept_ms);

// Sentences clipped by the cut: those with `min_ms` or more of their sound
// outside the kept ranges.
int clipped_sentences(const Spans& speech, const std::vector<std::pair<int64_t, int64_t>>& kept_ms, int min_ms = 30);

// The sound above 6 kHz of a mono track at RATE (a steep high-pass), where a
// join that clicks shows.
std::vector<double> highs_of(std::vector<double> sound);

// How far the highs over 2 ms within 5 ms of `at` rise above their usual level
// 50 to 150 ms either side, in dB: a click at a join stands out, a join that
// only continues the sound around it does not.
double rise_at_db(const std::vector<double>& highs, int64_t at);

}  // namespace movelira::test::rooms
