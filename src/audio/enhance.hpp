// The in-memory part of the audio enhancement stage: one 16-bit WAV track in,
// the processed 16-bit WAV track out.
#pragma once
#include <filesystem>

#include "audio/audio_stage.hpp"
#include "audio/dynamics.hpp"
#include "media/progress.hpp"

namespace movelira {

// The stage's compressor: the request's threshold, ratio, attack and release,
// with a knee of 6 dB.
inline CompressorSettings compressor_settings(const EqSettings& s) {
    return {s.compress_threshold_db, s.compress_ratio, s.compress_attack_ms, s.compress_release_ms, 6.0};
}

// Reads in_wav, takes the noise out (settings.denoise), applies the equaliser preset, the de-esser and the compressor
// when switched on, then brings the integrated loudness (EBU R128) to
// settings.target_lufs: a gain, then a look-ahead true-peak limiter with the
// ceiling settings.true_peak_ceiling_db. When reaching the target would take
// more than 6 dB of limiting, the gain stops where it takes 6 dB and the
// result's limited_by_peak is set. Writes out_wav with the same rate and
// channels and returns the levels before and after. Reports 0.3, 0.5, 0.6, 0.72, 0.8 and 0.88 on progress_cb.
//
// The track is held once, as 32-bit floats (twice the size of the 16-bit
// track); the filters and envelopes run over it block by block in double
// precision, and the 16-bit input and output are streamed.
EqResult enhance_wav(const std::filesystem::path& in_wav, const std::filesystem::path& out_wav,
                     const EqSettings& settings, const ProgressCallback& progress_cb = {});

// The figures of a 16-bit WAV track as it stands: RMS level, integrated
// loudness, loudness range and true peak, the same before and after; with
// `with_noise_floor` also its noise floor and any mains hum (nothing taken out).
EqResult measure_wav(const std::filesystem::path& wav, bool with_noise_floor = false);

}  // namespace movelira
