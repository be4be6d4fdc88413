// The sound of a video as a min/max envelope for drawing its waveform.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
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

// Builds an envelope from mono sound handed in pieces, each placed by its
// time, so several decoders can feed it at once from different moments
// (safe to call from several threads). Without a known duration the pieces
// are taken to follow one another and are spread evenly once all are in.
class EnvelopeBuilder {
public:
    EnvelopeBuilder(double duration_s, int buckets);

    // `count` samples of a stream at `rate` Hz, the first being sample
    // number `first` counted from the start of the track.
    void add(int64_t first, const int16_t* samples, size_t count, int rate);
    // The same for interleaved frames of `channels` channels, averaged.
    void add_frames(int64_t first, const int16_t* frames, size_t count, int channels, int rate);

    // What is known so far: stretches not reached hold NaN. Once `finished`,
    // stretches never reached (the sound ended before the container) are silence.
    Envelope snapshot(bool finished = false) const;

private:
    mutable std::mutex lock_;
    double duration_s_;
    int buckets_;
    std::vector<int16_t> low_, high_;  // low > high: not reached
    // Without a duration: the min/max of every block of samples, in order.
    std::vector<int16_t> block_low_, block_high_;
    int16_t cur_low_ = 32767, cur_high_ = -32768;
    int in_block_ = 0;
    int rate_ = 0;
};

// The output options of an ffmpeg run that writes its sound as raw 16-bit
// samples to standard output, in large writes: flushed after every packet
// (ffmpeg's habit on a pipe) the writes cost more than decoding.
std::vector<std::string> raw_sound_to_stdout();

// The output options of a decoder reading a waveform: the sound as
// kEnvelopeChannels channels of 16-bit samples to standard output, at its
// own rate (`sample_rate`, known from the probe) or, when that is unknown
// (0), at 44.1 kHz. Mixed to one channel by EnvelopeBuilder::add_frames, the
// level is that of the track the silence stage reads.
constexpr int kEnvelopeChannels = 2;
std::vector<std::string> envelope_sound_args(int sample_rate);

// Seconds as an ffmpeg time ("3600.025000"), with a decimal point whatever
// the process locale says.
std::string seconds_arg(double seconds);

// Cuts a byte stream of interleaved 16-bit little-endian samples, split
// anywhere by the pipe it comes through, into whole frames.
class FrameAssembler {
public:
    explicit FrameAssembler(int channels) : channels_(channels) {}
    // Hands every whole frame now available to `sink` (samples, frame count);
    // a partial frame waits for the next call.
    void feed(const char* data, size_t size, const std::function<void(const int16_t*, size_t)>& sink);

private:
    int channels_;
    std::string carry_;
    std::vector<int16_t> frames_;
};

// The envelope of a video's sound, decoded straight from the file as a mono
// stream at its own rate, in `parts` stretches decoded side by side (0: one per
// processor core). Nothing is written to disk and only the envelope is kept, so
// a two-hour video takes seconds. `on_partial`, when given, receives the
// envelope read so far about every `partial_ms`, on the calling thread, so the
// waveform can be drawn while it is read. The decoders stop when the calling
// thread's run is cancelled. Throws ToolFailure for a file without sound.
Envelope read_envelope(const std::filesystem::path& video_path, int buckets, int parts = 0,
                       const std::function<void(const Envelope&)>& on_partial = {}, int partial_ms = 250);

}  // namespace movelira
