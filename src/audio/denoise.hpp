// Noise reduction, the first step of the audio chain: the noise of the room (a
// fan, an air conditioner, hiss, mains hum) is learned from the talk's own
// pauses and taken out of the whole recording.
//
// The pauses are found by the silence detector with a threshold set from the
// recording's own quietest stretches, in its level or, for a noise in the deep
// bass, in its slope (first difference); with less than half a second of them
// the noise is tracked across the whole recording instead (minimum statistics).
// The noise comes out by a spectral gain (short-time Fourier transform with
// overlap-add, decision-directed Wiener gain, smoothed across frequency and
// time) that never takes more than the strength's maximum reduction; a 50 or
// 60 Hz hum standing above the rest, steady through speech and pauses alike, is
// taken out by narrow notches run forward and backward (no phase shift) on its
// fundamental and harmonics up to 1 kHz, and in the pauses by subtracting its
// lines as measured there (where a notch would ring on the voice before).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace movelira {

enum class DenoiseStrength { off, light, medium, strong };

// The setting's names: "auto", "off", "light", "medium", "strong".
std::vector<std::string> denoise_choices();

// The strength a setting asks for; "auto" is medium when the noise floor in
// the pauses is above AUTO_FLOOR_DB, off otherwise. Throws std::invalid_argument
// (in Portuguese) for a name not in denoise_choices().
DenoiseStrength denoise_strength_for(const std::string& setting, double noise_floor_db);

// "off", "light", "medium", "strong".
const char* strength_name(DenoiseStrength s);

// The most a strength takes off any frequency at any moment, in dB (6, 12, 20; 0 for off).
double max_reduction_db(DenoiseStrength s);

// Above this noise floor in the pauses (dBFS) `auto` reduces at medium.
inline constexpr double AUTO_FLOOR_DB = -60.0;

// What the analysis of a track found.
struct NoiseAnalysis {
    int rate = 0;
    int channels = 0;
    int fft_size = 0;
    // The pauses, [start, end) in frames, each trimmed clear of the speech
    // around it; empty when the noise was tracked instead.
    std::vector<std::pair<int64_t, int64_t>> pauses;
    bool from_pauses = false;
    // Power of the noise in each bin of the spectral step, as the mean over the
    // channels of |X(k)|^2 of a windowed frame.
    std::vector<float> noise_power;
    // RMS level of the pauses (the middle half of each) or of the tracked
    // noise, dBFS; -180 for silence.
    double floor_db = -180.0;
    // The noise is a separate sound under the speech: something to take out.
    bool separable = false;
    // Why there is nothing to take out (in Portuguese, for the summary), when
    // it is not separable.
    std::string reason;
    // Mains hum: 50 or 60 (0 for none), its fundamental as measured, and the
    // frequencies of the notches.
    int hum_hz = 0;
    double hum_fundamental_hz = 0.0;
    std::vector<double> notch_hz;
};

// Looks at an interleaved float track (values in [-1, 1)): its pauses, the
// noise's spectrum and level, and any mains hum.
NoiseAnalysis analyse_noise(const float* track, int64_t frames, int channels, int rate);

// The strength a setting gives for an analysed track, and why nothing is
// done when it gives none. `auto` looks at the floor as it will be heard in the
// delivered file: the floor in the pauses raised by `gain_db`, the loudness
// gain that follows.
struct DenoiseDecision {
    DenoiseStrength strength = DenoiseStrength::off;
    std::string reason;
};
DenoiseDecision decide_denoise(const std::string& setting, const NoiseAnalysis& analysis, double gain_db);

// What the step did.
struct DenoiseReport {
    DenoiseStrength strength = DenoiseStrength::off;
    // Why the strength asked for was not applied (empty when it was).
    std::string reason;
    double floor_before_db = -180.0;
    double floor_after_db = -180.0;
    int hum_hz = 0;
    int notches = 0;
    bool from_pauses = false;
};

// Takes the analysed noise out of the track in place at `strength`, block by
// block (the memory it uses does not grow with the track, but for a copy of the
// pauses when a hum is taken out), and returns what it did. With `off`, or
// nothing to take out, the track is left exactly as it was. The output is
// aligned with the input sample for sample.
DenoiseReport denoise_track(float* track, int64_t frames, const NoiseAnalysis& analysis, DenoiseStrength strength);

// RMS level (dBFS) of the given stretches of a track, all channels together.
double stretches_level_db(const float* track, int channels, const std::vector<std::pair<int64_t, int64_t>>& stretches);

}  // namespace movelira
