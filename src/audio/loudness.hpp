// Loudness as the meters of video platforms read it: integrated loudness and
// loudness range after EBU R128 (ITU-R BS.1770 K-weighting and gating, measured
// by libebur128), the true peak of a track found by 4x oversampling, and a
// look-ahead limiter that holds the true peak under a ceiling.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace movelira {

// What the meter reports for a track whose every block lies under the absolute
// gate of -70 LUFS (silence): the gate itself, so figures stay finite.
inline constexpr double SILENCE_LUFS = -70.0;

// An EBU R128 meter over interleaved frames fed in any number of pieces.
class LoudnessMeter {
public:
    // `with_range` also keeps what the loudness range needs.
    LoudnessMeter(int channels, int rate, bool with_range = false);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    void add(const double* frames, int64_t count);
    void add(const float* frames, int64_t count);

    // Gated integrated loudness in LUFS; SILENCE_LUFS when nothing passes the gate.
    double integrated_lufs() const;
    // Loudness range in LU (0 without `with_range` or for too short a track).
    double range_lu() const;

private:
    void* state_;
    bool with_range_;
};

// A level in dB of a linear magnitude; -180 for 0.
double to_db(double linear);

// The largest magnitude of a track, `gain` applied, sampled four times per
// sample period (the samples themselves and three points between each pair,
// found by windowed-sinc interpolation): the true peak, linear.
double true_peak_of(const float* frames, size_t frame_count, int channels, double gain = 1.0);
double true_peak_of(const double* frames, size_t frame_count, int channels, double gain = 1.0);

// The true peak of each stretch of `stretch` frames, the points between
// samples interpolated from the whole track (a stretch's neighbours are read,
// not taken for silence): their largest is true_peak_of the track.
std::vector<double> true_peaks_by_stretch(const float* frames, size_t frame_count, int channels, size_t stretch);

// The true peak of a track read front to back while another thread is still
// writing it: the same figure true_peak_of gives for the whole track, found
// piece by piece as the frames become final.
class TruePeakScan {
public:
    TruePeakScan(const float* frames, int channels);

    // Frames [0, ready) hold their final values; `last` says the track ends
    // there. `ready` never goes back.
    void advance(size_t ready, bool last = false);

    // The true peak, linear, of what has been scanned: of the whole track once
    // advance(..., true) has been called.
    double peak() const { return best_; }

private:
    const float* x_;
    int channels_;
    std::vector<float> peaks_;  // the largest magnitude of each block of frames
    size_t scanned_ = 0;        // blocks scanned
    double best_ = 0.0;
};

struct LimiterReport {
    double max_reduction_db = 0.0;  // the most the limiter turned the sound down
};

// Multiplies the interleaved track by `gain`, in place, and holds its true
// peak (as true_peak_of finds it) at or under `ceiling` (linear). The gain
// reduction is decided `lookahead_ms` ahead of each peak, so it ramps down
// before the peak and never clips it; it recovers with `release_ms`. Both
// channels of a frame get the same reduction. No sample comes out above the
// output ceiling of -0.3 dBFS (OUTPUT_CEILING): under a true-peak ceiling
// higher than that, the samples between the two are clipped, as the output
// ceiling always has. `finished`, when given, is told
// now and then how many frames from the start hold their final values, so
// another thread can measure them while the rest is limited.
LimiterReport limit_true_peak(float* frames, size_t frame_count, int channels, int rate, double gain,
                              double ceiling, double lookahead_ms = 5.0, double release_ms = 80.0,
                              const std::function<void(size_t)>& finished = {});

// The true peak of a media file's first sound track as delivered (decoded
// from its codec), in dBTP, as FFmpeg's EBU R128 meter reads it
// (ebur128=peak=true). Nothing when the file has no sound track or the meter
// reports no figure; ToolFailure when ffmpeg fails.
std::optional<double> measure_file_true_peak_db(const std::filesystem::path& media);

// The "True peak:" figure of the summary FFmpeg's ebur128 filter prints.
std::optional<double> parse_ebur128_true_peak(std::string_view ffmpeg_output);

}  // namespace movelira
