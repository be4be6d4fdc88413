/*
 * Turns interleaved samples down in place, by one gain per frame in the compressor and one gain
 * per channel in the de-esser. Both follow the same path: a level is detected,
 * EnvelopeCoeffs::step smooths it, and the smoothed level sets a gain applied to that very sample.
 * Settings become coefficients and linear thresholds in the constructors, so the sample loops only
 * read them. Envelopes and filter memories persist between process calls, so the blocks of a track
 * must arrive in order, and each track needs its own object.
 */
#include "audio/dynamics.hpp"

#include "audio/stereo_pair.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace movelira {
namespace {

// 20 log10(x) = DB_PER_OCTAVE log2(x), and 10^(d / 20) = 2^(d / DB_PER_OCTAVE):
// the base-2 functions are the cheaper ones.
constexpr double DB_PER_OCTAVE = 6.0205999132796239;  // 20 log10(2)

// At 48000 Hz, 10 ms is 480 samples and the coefficient is exp(-1/480), about 0.9979; a constant
// input is then 63% reached after those 480 samples.
double smoothing(double rate, double ms) { return std::exp(-1.0 / (rate * ms / 1000.0)); }

// The negated test also refuses NaN, which a plain value <= 0 would let through.
void require_positive(double value, const char* what) {
    if (!(value > 0.0)) throw std::invalid_argument(std::string(what) + " precisa ser maior que 0.");
}

}  // namespace

// The arrays are indexed by "x is above the envelope", so release must stay at index 0 and attack
// at index 1. Their initialisers read attack and release, which therefore have to be declared
// before them.
EnvelopeCoeffs::EnvelopeCoeffs(double rate, double attack_ms, double release_ms)
    : attack(smoothing(rate, attack_ms)), release(smoothing(rate, release_ms)), keep_{release, attack},
      take_{1.0 - release, 1.0 - attack} {}

CompressorCurve::CompressorCurve(double threshold_db_, double ratio_, double knee_db_)
    : threshold_db(threshold_db_), ratio(ratio_), knee_db(knee_db_),
      knee_lo(std::pow(10.0, (threshold_db_ - knee_db_ / 2.0) / 20.0)),
      knee_hi(std::pow(10.0, (threshold_db_ + knee_db_ / 2.0) / 20.0)), slope_(1.0 - 1.0 / ratio_) {}

double CompressorCurve::gain(double level) const {
    if (level <= knee_lo) return 1.0;
    const double excess = DB_PER_OCTAVE * std::log2(std::max(level, 1e-9)) - threshold_db;
    double reduction;
    // With a knee of 0 both edges are equal, so no level gets here and the division by their
    // difference never happens.
    if (level <= knee_hi) {
        const double t = (level - knee_lo) / (knee_hi - knee_lo);
        reduction = excess * slope_ * t * t / 2.0;
    } else {
        // For a level of 0.5 (-6.02 dB), threshold -18 and ratio 4, the excess is 11.98 dB, the
        // reduction 8.98 dB and the gain about 0.355.
        reduction = excess * slope_;
    }
    return std::exp2(-reduction / DB_PER_OCTAVE);
}

namespace {

// The settings after the checks that the envelope and the curve need.
const CompressorSettings& checked(double rate, int channels, const CompressorSettings& s) {
    require_positive(rate, "A taxa de amostragem");
    if (channels < 1) throw std::invalid_argument("O áudio precisa ter pelo menos um canal.");
    check_compressor_settings(s);
    return s;
}

}  // namespace

void check_compressor_settings(const CompressorSettings& s) {
    require_positive(s.ratio, "A razão do compressor");
    require_positive(s.attack_ms, "O ataque do compressor");
    require_positive(s.release_ms, "A liberação do compressor");
}

// The checks run inside the initialiser of coeffs_, before the smoothing divides by the rate and
// times and before curve_ divides by the ratio; this relies on coeffs_ being declared ahead of
// curve_.
Compressor::Compressor(double rate, int channels, const CompressorSettings& s)
    : channels_(channels), coeffs_(rate, checked(rate, channels, s).attack_ms, s.release_ms),
      curve_(s.threshold_db, s.ratio, s.knee_db) {}

void Compressor::process(double* samples, int64_t frames) {
    const EnvelopeCoeffs coeffs = coeffs_;
    const CompressorCurve curve = curve_;
    double env = env_;
    if (channels_ == 2) {
        for (int64_t i = 0; i < frames; ++i) {
            double* frame = samples + 2 * i;
            const double x = (std::abs(frame[0]) + std::abs(frame[1])) / 2.0;
            // The envelope takes in the current frame before its gain is read, and it is fed from
            // the samples as they were before that gain.
            env = coeffs.step(env, x);
            const double g = curve.gain(env);
            frame[0] *= g;
            frame[1] *= g;
        }
    } else {
        const int ch = channels_;
        for (int64_t i = 0; i < frames; ++i) {
            double* frame = samples + static_cast<int64_t>(ch) * i;
            double sum = 0.0;
            for (int c = 0; c < ch; ++c) sum += std::abs(frame[c]);
            env = coeffs.step(env, ch == 1 ? sum : sum / ch);
            const double g = curve.gain(env);
            for (int c = 0; c < ch; ++c) frame[c] *= g;
        }
    }
    env_ = env;
}

// A negative channel count is raised to 0 for the vector's size, so it reaches the check in the
// body instead of becoming a huge allocation.
DeEsser::DeEsser(double rate, int channels, double threshold_db)
    : channels_(channels), high_(butter_highpass_coeffs(rate, 5000.0)), low_(butter_lowpass_coeffs(rate, 9000.0)),
      coeffs_(rate, 1.0, 60.0), threshold_(std::pow(10.0, threshold_db / 20.0)),
      state_(static_cast<size_t>(std::max(channels, 0))) {
    if (channels < 1) throw std::invalid_argument("O áudio precisa ter pelo menos um canal.");
}

void DeEsser::process(double* samples, int64_t frames) {
    const Biquad high = high_, low = low_;
    const EnvelopeCoeffs coeffs = coeffs_;
    const double threshold = threshold_;
    auto one = [&](ChannelState& s, double& x) {
        // The band only steers the gain, which multiplies the full signal. The filters run on
        // every sample, even below the threshold, because their memory must stay continuous.
        const double band = low.tick(s.low, high.tick(s.high, x));
        s.env = coeffs.step(s.env, std::abs(band));
        // At the default -12 dB the threshold is about 0.251, so an envelope of 0.5 gives a gain
        // of about 0.5.
        if (s.env > threshold) x *= threshold / std::max(s.env, 1e-9);
    };
#if MOVELIRA_STEREO_PAIR
    if (channels_ == 2) {
        // The two channels' band filters, envelopes and gains side by side;
        // each lane computes what `one` computes for its channel.
        using stereo::Mask;
        using stereo::Pair;
        ChannelState& l = state_[0];
        ChannelState& r = state_[1];
        // The values go in by position, x1, x2, y1, y2, with channel 0 in the first lane and
        // channel 1 in the second.
        Biquad::StateOf<Pair> hs{{l.high.x1, r.high.x1}, {l.high.x2, r.high.x2}, {l.high.y1, r.high.y1},
                                 {l.high.y2, r.high.y2}};
        Biquad::StateOf<Pair> ls{{l.low.x1, r.low.x1}, {l.low.x2, r.low.x2}, {l.low.y1, r.low.y1},
                                 {l.low.y2, r.low.y2}};
        Pair env = {l.env, r.env};
        const Pair keep_rise = {coeffs.attack, coeffs.attack}, keep_fall = {coeffs.release, coeffs.release};
        const Pair take_rise = 1.0 - keep_rise, take_fall = 1.0 - keep_fall;
        const Pair thr = {threshold, threshold}, floor = {1e-9, 1e-9}, unity = {1.0, 1.0};
        for (int64_t i = 0; i < frames; ++i) {
            const Pair x = stereo::load(samples + 2 * i);
            const Pair level = stereo::abs(low.tick(ls, high.tick(hs, x)));
            const Mask rising = level > env;
            env = (rising ? keep_rise : keep_fall) * env + (rising ? take_rise : take_fall) * level;
            // Both outcomes are computed for both lanes before one is picked, so the floor keeps a
            // silent lane with a zero envelope from dividing by zero.
            const Pair gain = env > thr ? thr / (env < floor ? floor : env) : unity;
            stereo::store(samples + 2 * i, x * gain);
        }
        // Both lanes go back to their channels' states, so the next block resumes where this one
        // stopped.
        l.high = {hs.x1[0], hs.x2[0], hs.y1[0], hs.y2[0]};
        r.high = {hs.x1[1], hs.x2[1], hs.y1[1], hs.y2[1]};
        l.low = {ls.x1[0], ls.x2[0], ls.y1[0], ls.y2[0]};
        r.low = {ls.x1[1], ls.x2[1], ls.y1[1], ls.y2[1]};
        l.env = env[0];
        r.env = env[1];
        return;
    }
#endif
    // Channels share no state, so each one is run through the whole block on its own, stepping
    // over the others' samples.
    for (int c = 0; c < channels_; ++c) {
        ChannelState s = state_[static_cast<size_t>(c)];
        double* p = samples + c;
        for (int64_t i = 0; i < frames; ++i, p += channels_) one(s, *p);
        state_[static_cast<size_t>(c)] = s;
    }
}

}  // namespace movelira
