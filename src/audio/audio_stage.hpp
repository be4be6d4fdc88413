// Audio enhancement stage: equaliser preset, de-esser, compressor, loudness,
// then the processed track back under the untouched video stream.
#pragma once
#include <filesystem>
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
};

struct EqResult {
    double lufs_before = 0.0;
    double lufs_after = 0.0;
    double gain_db = 0.0;
};

EqResult process_audio_equalization(const std::filesystem::path& video_path,
                                     const std::filesystem::path& output_path,
                                     const EqSettings& settings = {},
                                     const ProgressCallback& progress_cb = {});

}  // namespace movelira
