// Dynamics: the de-esser, the soft-knee compressor and the output ceiling. All
// are causal and work sample by sample with no look-ahead; the classes carry
// their state from one block to the next, so a track processed in blocks gives
// the same values as the whole track processed at once.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "audio/eq_filters.hpp"

namespace movelira {

// 10^(-0.3 / 20): -0.3 dBFS, the largest magnitude a processed sample may have.
inline constexpr double OUTPUT_CEILING = 0.9660508789898133;

// Smoothing coefficients of an envelope follower: exp(-1 / (rate * ms / 1000)).
struct EnvelopeCoeffs {
    double attack;
    double release;
    EnvelopeCoeffs(double rate, double attack_ms, double release_ms);

    // Rises with the attack coefficient when x is above the envelope; otherwise
    // (x equal to or below it) falls with the release coefficient. The branch is
    // taken by indexing, since audio flips it unpredictably.
    double step(double env, double x) const {
        const int rising = x > env;
        return keep_[rising] * env + take_[rising] * x;
    }

private:
    double keep_[2];  // release, attack
    double take_[2];  // 1 - release, 1 - attack
};

// The compressor's static curve: the gain for one envelope level.
struct CompressorCurve {
    double threshold_db;
    double ratio;
    double knee_db;
    double knee_lo;  // 10^((threshold - knee/2) / 20)
    double knee_hi;  // 10^((threshold + knee/2) / 20)

    CompressorCurve(double threshold_db, double ratio, double knee_db);

    // Gain 1 up to knee_lo. Inside the knee (knee_lo, knee_hi]: excess =
    // 20 log10(level) - threshold, t the linear position in the knee, reduction =
    // excess (1 - 1/ratio) t^2 / 2. Above: reduction = excess (1 - 1/ratio).
    // gain = 10^(-reduction / 20).
    double gain(double level) const;

private:
    double slope_;  // 1 - 1/ratio
};

struct CompressorSettings {
    double threshold_db = -18.0;
    double ratio = 4.0;
    double attack_ms = 10.0;
    double release_ms = 100.0;
    double knee_db = 6.0;
};

// Throws std::invalid_argument unless ratio, attack_ms and release_ms are all
// greater than 0.
void check_compressor_settings(const CompressorSettings& settings);

// Soft-knee downward compressor. One envelope over the frames, detected from
// the mean of the channels' absolute values; every channel of a frame gets
// that frame's gain. Throws std::invalid_argument for a ratio, attack or
// release that is not greater than 0.
class Compressor {
public:
    Compressor(double rate, int channels, const CompressorSettings& settings = {});
    void process(double* samples, int64_t frames);

private:
    int channels_;
    EnvelopeCoeffs coeffs_;
    CompressorCurve curve_;
    double env_ = 0.0;
};

// De-esser: each channel on its own measures its 5-9 kHz band (Butterworth
// high-pass at 5000 Hz then low-pass at 9000 Hz), follows it with a 1 ms / 60 ms
// envelope and, while the envelope is above the threshold, turns the whole
// channel down by threshold / envelope.
class DeEsser {
public:
    DeEsser(double rate, int channels, double threshold_db = -12.0);
    void process(double* samples, int64_t frames);

private:
    struct ChannelState {
        Biquad::State high, low;
        double env = 0.0;
    };
    int channels_;
    Biquad high_, low_;
    EnvelopeCoeffs coeffs_;
    double threshold_;
    std::vector<ChannelState> state_;
};

// Hard clipping to [-OUTPUT_CEILING, +OUTPUT_CEILING].
inline double ceiling_clip(double v) { return std::clamp(v, -OUTPUT_CEILING, OUTPUT_CEILING); }

}  // namespace movelira
