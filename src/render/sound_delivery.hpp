// The sound a run delivers, encoded once before the render. The track the
// stages made (with the title card's first seconds in front of it) is encoded
// to AAC on its own, decoded and measured as a player hears it. Where the
// encoded sound goes over the true-peak ceiling (the encoder lifts peaks, most
// of all at a cut), the track is turned down there alone; where its loudness
// misses the target, the whole track is moved by the difference and limited
// again; then it is encoded once more. The render copies the encoded sound as
// it is, so the figures measured here are the delivered file's own.
#pragma once
#include <filesystem>
#include <optional>

#include "media/progress.hpp"

namespace movelira {

struct SoundTargets {
    std::optional<double> lufs;        // integrated loudness to hold (LUFS); none: left as it is
    std::optional<double> ceiling_db;  // true peak to stay at or under (dBTP); none: left as it is
};

// Within this of the target, the loudness of the encoded sound is left alone.
inline constexpr double DELIVERED_LUFS_TOLERANCE = 0.3;

struct DeliveredSound {
    std::filesystem::path file;  // AAC in an MP4 container
    // Measured on the encoded sound: none when it is too short for the
    // loudness meter (under 0.4 s) or digital silence.
    std::optional<double> integrated_lufs;
    std::optional<double> true_peak_dbtp;  // none for digital silence
    int encodes = 0;
};

// Encodes the WAV `track` to `encoded` (an .m4a name), first with `head_s`
// seconds of its own start in front (the sound under a title card; silence
// makes up what a shorter track lacks), and holds the targets in the encoded
// sound. Reports 0..1 on `progress`. Raises ToolFailure when ffmpeg fails and
// Cancelled when the run is cancelled; nothing is left at `encoded` then.
DeliveredSound deliver_sound(const std::filesystem::path& track, const std::filesystem::path& encoded, double head_s,
                             const SoundTargets& targets, const ProgressCallback& progress = {});

}  // namespace movelira
