// Audio enhancement stage: equaliser preset, de-esser, compressor and
// loudness on the run's extracted sound, written as a new WAV. It never
// touches the picture; the render puts the processed sound under it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "media/progress.hpp"

namespace movelira {

struct EqSettings {
    std::string eq_preset = "voice";  // "voice", "podcast", "music"; anything else: no EQ
    double target_lufs = -14.0;
    bool compress = true;
    double compress_threshold_db = -18.0;
    double compress_ratio = 4.0;
    double compress_attack_ms = 10.0;
    double compress_release_ms = 100.0;
    bool deesser = false;
    double true_peak_ceiling_db = -1.0;  // dBTP: the limiter holds the true peak under it
    bool loudness_only = false;          // measure and report, change nothing
    // Noise reduction at the head of the chain: "auto" (medium when the noise
    // floor in the pauses is above -60 dBFS, else nothing), "off", "light",
    // "medium" or "strong" (at most 6, 12 or 20 dB off).
    std::string denoise = "auto";
};

// `lufs_before`, `lufs_after` and `gain_db` are RMS levels in dBFS (their
// names are historical); the integrated figures are EBU R128 loudness.
struct EqResult {
    double lufs_before = 0.0;             // RMS of the extracted track, dBFS
    double lufs_after = 0.0;              // RMS of the processed track, dBFS
    double gain_db = 0.0;                 // lufs_after - lufs_before
    double integrated_lufs_before = 0.0;  // gated integrated loudness, LUFS
    double integrated_lufs_after = 0.0;
    double true_peak_dbtp_after = 0.0;    // 4x oversampled peak of the delivered samples, dBTP
    double loudness_range_lu = 0.0;       // loudness range of the delivered track, LU
    bool limited_by_peak = false;         // the target needed more than 6 dB of limiting: stopped short
    bool measured_only = false;           // loudness_only: figures of the input, nothing changed
    // The integrated loudness and true peak of the sound as the output file
    // carries it (after the AAC encode), LUFS and dBTP; none when no file was
    // encoded, the sound was too short to measure, or it is digital silence.
    std::optional<double> true_peak_dbtp_delivered = std::nullopt;
    std::optional<double> integrated_lufs_delivered = std::nullopt;
    // Whether the track could be measured at all: a track shorter than the
    // meter's 0.4 s block, or digital silence, has no integrated loudness, and
    // no gain is applied to it.
    bool loudness_measured = true;
    // Noise reduction: whether the noise was looked at (not with "off"), the
    // noise floor in the pauses before and after the step (dBFS; of the noise
    // tracked through the recording when it has too few pauses), the strength
    // used ("off" when the sound was left as it was) and the mains hum found
    // (50 or 60 Hz, 0 for none) with the number of notches put on it.
    bool noise_measured = false;
    bool noise_from_pauses = false;
    double noise_floor_before_db = -180.0;
    double noise_floor_after_db = -180.0;
    std::string denoise_strength = "off";
    // The setting asked for, and why it was not applied (empty when it was).
    std::string denoise_requested;
    std::string denoise_reason;
    int hum_hz = 0;
    int hum_notches = 0;
};

// The stage's decision without any encode: the processed track of in_wav
// (16-bit WAV) written to out_wav; with `loudness_only` the figures of in_wav,
// nothing written and `measured_only` set.
EqResult plan_audio_equalization(const std::filesystem::path& in_wav, const std::filesystem::path& out_wav,
                                 const EqSettings& settings = {}, const ProgressCallback& progress_cb = {});

}  // namespace movelira
