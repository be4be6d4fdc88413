// The delivered sound keeps its ceiling: the AAC encoder can put the true
// peak of a limited track above the limiter's ceiling, so the encoded file is
// measured and, where it overshoots, its sound is limited again and encoded
// again with the picture copied.
#pragma once
#include <filesystem>
#include <optional>

#include "media/progress.hpp"

namespace movelira {

// Measures the true peak of `video`'s encoded sound; while it lies above
// `ceiling_db` (dBTP), decodes the sound, limits it again under the ceiling
// lowered by the overshoot, and encodes it again into `video` (every other
// stream copied), at most three times. Returns the delivered true peak in
// dBTP; nothing when the file has no sound the meter can read (the file is
// then left as it is).
std::optional<double> hold_true_peak_ceiling(const std::filesystem::path& video, double ceiling_db,
                                             const ProgressCallback& progress = {});

}  // namespace movelira
