#include "timeline/cut_preview.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "media/ffmpeg.hpp"
#include "media/probe.hpp"
#include "media/run_context.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

constexpr int kTrackRate = 44100;
constexpr int kTrackChannels = 2;

// The silence stage's extraction (extract_audio), to standard output instead
// of a WAV file: the same conversion, so the same samples.
std::vector<std::string> track_command(const fs::path& video_path) {
    std::vector<std::string> cmd = {FFMPEG(), "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                                    video_path.string(), "-vn", "-ar", std::to_string(kTrackRate), "-ac",
                                    std::to_string(kTrackChannels)};
    for (auto& a : raw_sound_to_stdout()) cmd.push_back(std::move(a));
    return cmd;
}

// Filling a track of an hour or two page by page costs more time in page
// faults than its copy; large pages spare nearly all of them.
void ask_for_large_pages([[maybe_unused]] void* data, [[maybe_unused]] size_t bytes) {
#ifdef __linux__
    constexpr uintptr_t kLarge = 2u << 20;
    const auto from = (reinterpret_cast<uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
    const auto to = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kLarge - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);  // a hint: failure is harmless
#endif
}

AudioClip empty_track(double duration_s) {
    AudioClip clip;
    clip.sample_rate = kTrackRate;
    clip.channels = kTrackChannels;
    // Room for the whole track, so a long one is not copied as it grows. The
    // sound often runs a little past the container's length; a container
    // claiming more than a few hours gets no more.
    constexpr double kMostReserved_s = 4 * 3600.0;
    if (duration_s > 0.0) {
        const double room_s = std::min(duration_s, kMostReserved_s) * 1.01 + 10.0;
        clip.samples.reserve(static_cast<size_t>(room_s * kTrackRate) * kTrackChannels);
        ask_for_large_pages(clip.samples.data(), clip.samples.capacity() * sizeof(int16_t));
    }
    return clip;
}

void append_frames(AudioClip& clip, const int16_t* frames, size_t count) {
    clip.samples.insert(clip.samples.end(), frames, frames + count * size_t(clip.channels));
}

bool ready(const std::future<void>& f) {
    return !f.valid() || f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

}  // namespace

AudioClip extract_clip(const fs::path& video_path) {
    AudioClip clip = empty_track(probe(video_path).duration_s.value_or(0.0));
    FrameAssembler frames(kTrackChannels);
    _run_streaming(track_command(video_path), [&](const char* d, size_t n) {
        frames.feed(d, n, [&](const int16_t* s, size_t count) { append_frames(clip, s, count); });
    });
    return clip;
}

AudioClip read_preview_sound(const fs::path& video_path, int buckets, const EnvelopeSink& on_envelope,
                             int partial_ms) {
    const MediaInfo probe = movelira::probe(video_path);
    const double duration = probe.duration_s.value_or(0.0);
    // The second half's waveform is read by a decoder of its own when there is
    // a core for it and the video is long enough for the seek to pay.
    const bool split = duration >= 60.0 && std::thread::hardware_concurrency() >= 2;
    const double half_s = duration / 2.0;
    const int64_t half_frame = split ? std::llround(half_s * kTrackRate) : std::numeric_limits<int64_t>::max();

    EnvelopeBuilder builder(duration, buckets);
    AudioClip clip = empty_track(duration);
    std::atomic<bool> first_half_read{false};
    const RunContext context = current_run();  // the caller's cancel flag stops both decoders

    std::future<void> second;
    if (split) {
        second = std::async(std::launch::async, [&] {
            const RunScope scope(context);
            const int rate = probe.sample_rate > 0 ? probe.sample_rate : kTrackRate;
            std::vector<std::string> cmd = {FFMPEG(), "-nostdin", "-hide_banner", "-loglevel", "error", "-ss",
                                            seconds_arg(half_s), "-i", video_path.string()};
            for (auto& a : envelope_sound_args(probe.sample_rate)) cmd.push_back(std::move(a));
            int64_t position = std::llround(half_s * rate);
            FrameAssembler frames(kEnvelopeChannels);
            _run_streaming(cmd, [&](const char* d, size_t n) {
                frames.feed(d, n, [&](const int16_t* s, size_t count) {
                    builder.add_frames(position, s, count, kEnvelopeChannels, rate);
                    position += static_cast<int64_t>(count);
                });
            });
        });
    }
    std::future<void> track = std::async(std::launch::async, [&] {
        const RunScope scope(context);
        FrameAssembler frames(kTrackChannels);
        int64_t position = 0;
        _run_streaming(track_command(video_path), [&](const char* d, size_t n) {
            frames.feed(d, n, [&](const int16_t* s, size_t count) {
                append_frames(clip, s, count);
                if (position < half_frame) {
                    const auto upto = static_cast<size_t>(std::min<int64_t>(int64_t(count), half_frame - position));
                    builder.add_frames(position, s, upto, kTrackChannels, kTrackRate);
                    if (upto < count || position + int64_t(count) == half_frame) first_half_read = true;
                }
                position += static_cast<int64_t>(count);
            });
        });
    });

    auto whole_known = [&] { return ready(second) && (first_half_read.load() || ready(track)); };
    while (!whole_known()) {
        (ready(track) ? second : track).wait_for(std::chrono::milliseconds(partial_ms));
        if (on_envelope && duration > 0.0 && !whole_known()) on_envelope(builder.snapshot(), false);
    }
    // The second half's decoder failing costs only time: that half is then
    // taken from the track once it is read.
    bool second_failed = false;
    if (second.valid()) {
        try {
            second.get();
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
            second_failed = true;
        }
    }
    if (!second_failed && on_envelope) on_envelope(builder.snapshot(true), true);
    track.get();
    if (second_failed) {
        const int64_t from = std::min(half_frame, clip.frames());
        builder.add_frames(from, clip.samples.data() + from * clip.channels, size_t(clip.frames() - from),
                           clip.channels, clip.sample_rate);
        if (on_envelope) on_envelope(builder.snapshot(true), true);
    }
    return clip;
}

CutPlan plan_video_cut(const fs::path& video_path, const SilenceSettings& settings) {
    check_silence_settings(settings);
    const AudioClip clip = extract_clip(video_path);
    return plan_cut(clip, probe(video_path).fps(), settings);
}

CutPlan whole_track_plan(const fs::path& video_path) {
    CutPlan plan;
    plan.length_ms = extract_clip(video_path).length_ms();
    const double fps = probe(video_path).fps();
    plan.fps = fps > 0.0 && fps < 1000.0 ? fps : 0.0;
    plan.segments_kept = 1;
    if (plan.length_ms > 0) plan.kept_ms = {{0, plan.length_ms}};
    return plan;
}

CutPrediction prediction_of(const CutPlan& plan) {
    CutPrediction p;
    p.input_s = plan.length_ms / 1000.0;
    p.output_s = plan.output_ms() / 1000.0;
    p.cuts = plan.cuts();
    p.segments_kept = plan.segments_kept;
    p.threshold = plan.threshold;
    p.kept_ms = plan.kept_ms;
    return p;
}

CutPrediction predict_cut(const fs::path& video_path, const SilenceSettings& settings) {
    return prediction_of(plan_video_cut(video_path, settings));
}

fs::path export_cut_timeline(const fs::path& video_path, const fs::path& output_path, TimelineFormat format,
                             const CutPlan& plan) {
    const fs::path target = timeline_path(output_path, format);
    write_timeline(timeline_source(video_path, plan, output_path.stem().string()), format, target);
    return target;
}

}  // namespace movelira
