// The sound of a video as a min/max envelope for drawing its waveform.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace movelira {

// `low` and `high` hold, for each of `buckets` equal stretches of the track,
// the lowest and highest sample (-1.0 to 1.0, channels mixed). While an
// envelope is still being read, stretches not reached yet hold NaN.
struct Envelope {
    double duration_s = 0.0;
    std::vector<float> low;
    std::vector<float> high;
    size_t size() const { return high.size(); }
};

// The envelope of interleaved 16-bit samples (channels averaged).
Envelope envelope_of(const int16_t* samples, int64_t frames, int channels, int buckets, double duration_s);

// Length of a media file's container in seconds as ffmpeg reports it; 0 when unknown.
double probe_duration(const std::filesystem::path& media_path);

// The envelope of a video's sound, decoded straight from the file as a mono
// stream at its own rate, in `parts` stretches decoded side by side (0: one per
// processor core). Nothing is written to disk and only the envelope is kept, so
// a two-hour video takes seconds. `on_partial`, when given, receives the
// envelope read so far about every `partial_ms`, on the calling thread, so the
// waveform can be drawn while it is read. Throws ToolFailure for a file without sound.
Envelope read_envelope(const std::filesystem::path& video_path, int buckets, int parts = 0,
                       const std::function<void(const Envelope&)>& on_partial = {}, int partial_ms = 250);

}  // namespace movelira
