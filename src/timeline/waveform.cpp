#include "timeline/waveform.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <regex>
#include <thread>

#include "media/ffmpeg.hpp"
#include "media/probe.hpp"
#include "media/run_context.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

// Samples per block when the envelope is built without a known duration.
constexpr int kBlock = 256;

constexpr float kUnknown = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// ---- EnvelopeBuilder -----------------------------------------------------------

EnvelopeBuilder::EnvelopeBuilder(double duration_s, int buckets)
    : duration_s_(duration_s > 0.0 ? duration_s : 0.0), buckets_(std::max(0, buckets)) {
    low_.assign(static_cast<size_t>(buckets_), 32767);
    high_.assign(static_cast<size_t>(buckets_), -32768);
}

void EnvelopeBuilder::add(int64_t first, const int16_t* s, size_t count, int rate) {
    if (count == 0 || rate <= 0 || buckets_ == 0) return;
    const std::lock_guard<std::mutex> hold(lock_);
    if (duration_s_ <= 0.0) {
        rate_ = rate;
        for (size_t i = 0; i < count; ++i) {
            cur_low_ = std::min(cur_low_, s[i]);
            cur_high_ = std::max(cur_high_, s[i]);
            if (++in_block_ == kBlock) {
                block_low_.push_back(cur_low_);
                block_high_.push_back(cur_high_);
                cur_low_ = 32767, cur_high_ = -32768, in_block_ = 0;
            }
        }
        return;
    }
    // Bucket b holds the samples g with g * buckets / total == b, total being
    // the track's length in samples; the rest of a run of one bucket is
    // found once, so the inner loop is a plain min/max.
    const int64_t total = std::max<int64_t>(1, std::llround(duration_s_ * rate));
    const int64_t n = buckets_;
    size_t i = 0;
    if (first < 0) i = static_cast<size_t>(std::min<int64_t>(-first, static_cast<int64_t>(count)));
    while (i < count) {
        const int64_t g = first + static_cast<int64_t>(i);
        int64_t b = g * n / total;
        size_t run = count - i;
        if (b < n - 1) {
            const int64_t next = ((b + 1) * total + n - 1) / n;  // first sample of the next bucket
            run = std::min(run, static_cast<size_t>(next - g));
        } else {
            b = n - 1;  // the sound may run a little past the container's length
        }
        int16_t lo = low_[size_t(b)], hi = high_[size_t(b)];
        for (size_t k = i; k < i + run; ++k) {
            lo = std::min(lo, s[k]);
            hi = std::max(hi, s[k]);
        }
        low_[size_t(b)] = lo;
        high_[size_t(b)] = hi;
        i += run;
    }
}

void EnvelopeBuilder::add_frames(int64_t first, const int16_t* frames, size_t count, int channels, int rate) {
    if (channels == 1) return add(first, frames, count, rate);
    if (channels <= 0) return;
    thread_local std::vector<int16_t> mixed;  // reused: this runs for every piece a decoder hands in
    if (mixed.size() < count) mixed.resize(count);
    if (channels == 2) {
        // The common case, written out so that it vectorises.
        for (size_t f = 0; f < count; ++f) mixed[f] = static_cast<int16_t>((frames[2 * f] + frames[2 * f + 1]) / 2);
    } else {
        for (size_t f = 0; f < count; ++f) {
            int sum = 0;
            for (int c = 0; c < channels; ++c) sum += frames[f * size_t(channels) + size_t(c)];
            mixed[f] = static_cast<int16_t>(sum / channels);
        }
    }
    add(first, mixed.data(), count, rate);
}

Envelope EnvelopeBuilder::snapshot(bool finished) const {
    const std::lock_guard<std::mutex> hold(lock_);
    Envelope env;
    env.duration_s = duration_s_;
    if (buckets_ == 0) return env;
    if (duration_s_ <= 0.0) {
        // Spread evenly: only possible once every block is in.
        std::vector<int16_t> low = block_low_, high = block_high_;
        if (in_block_ > 0) low.push_back(cur_low_), high.push_back(cur_high_);
        const auto blocks = static_cast<int64_t>(high.size());
        const int64_t samples = (blocks - (in_block_ > 0 ? 1 : 0)) * kBlock + in_block_;
        env.duration_s = rate_ > 0 ? double(samples) / rate_ : 0.0;
        env.low.assign(size_t(buckets_), finished ? 0.0f : kUnknown);
        env.high = env.low;
        if (!finished || blocks == 0) return env;
        for (int b = 0; b < buckets_; ++b) {
            const int64_t a = blocks * b / buckets_, e = std::max(a + 1, blocks * (b + 1) / buckets_);
            int lo = 32767, hi = -32768;
            for (int64_t k = a; k < std::min(e, blocks); ++k) {
                lo = std::min<int>(lo, low[size_t(k)]);
                hi = std::max<int>(hi, high[size_t(k)]);
            }
            env.low[size_t(b)] = lo <= hi ? float(lo) / 32768.0f : 0.0f;
            env.high[size_t(b)] = lo <= hi ? float(hi) / 32768.0f : 0.0f;
        }
        return env;
    }
    env.low.resize(size_t(buckets_));
    env.high.resize(size_t(buckets_));
    for (size_t b = 0; b < size_t(buckets_); ++b) {
        const bool reached = low_[b] <= high_[b];
        const float none = finished ? 0.0f : kUnknown;
        env.low[b] = reached ? float(low_[b]) / 32768.0f : none;
        env.high[b] = reached ? float(high_[b]) / 32768.0f : none;
    }
    return env;
}

std::vector<std::string> raw_sound_to_stdout() {
    return {"-acodec", "pcm_s16le", "-flush_packets", "0", "-f", "s16le", "-"};
}

std::vector<std::string> envelope_sound_args(int sample_rate) {
    // Two channels, mixed here as the track's are: a mono sound spread over
    // two channels (3 dB down in each) looks alike in both readings.
    std::vector<std::string> args = {"-vn", "-sn", "-dn", "-ac", std::to_string(kEnvelopeChannels)};
    // A sound whose rate could not be read is decoded at a known one.
    if (sample_rate <= 0) args.insert(args.end(), {"-ar", "44100"});
    for (auto& a : raw_sound_to_stdout()) args.push_back(std::move(a));
    return args;
}

std::string seconds_arg(double seconds) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 6);
    return std::string(buffer, r.ptr);
}

// ---- FrameAssembler ------------------------------------------------------------

void FrameAssembler::feed(const char* data, size_t size, const std::function<void(const int16_t*, size_t)>& sink) {
    const size_t frame_bytes = 2 * size_t(std::max(1, channels_));
    const size_t whole = (carry_.size() + size) / frame_bytes;
    if (whole == 0) {
        carry_.append(data, size);
        return;
    }
    // s16le; every supported platform is little-endian.
    frames_.resize(whole * frame_bytes / 2);
    auto* out = reinterpret_cast<char*>(frames_.data());
    const size_t from_data = whole * frame_bytes - carry_.size();
    std::memcpy(out, carry_.data(), carry_.size());
    std::memcpy(out + carry_.size(), data, from_data);
    carry_.assign(data + from_data, size - from_data);
    sink(frames_.data(), whole);
}

// ---- read_envelope -------------------------------------------------------------

Envelope read_envelope(const fs::path& video_path, int buckets, int parts,
                       const std::function<void(const Envelope&)>& on_partial, int partial_ms) {
    const MediaInfo probe = movelira::probe(video_path);
    const double duration = probe.duration_s.value_or(0.0);
    // A sound whose rate could not be read is decoded at a known one.
    const int rate = probe.sample_rate > 0 ? probe.sample_rate : 44100;
    if (parts <= 0) parts = static_cast<int>(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    // Seeking costs more than it saves on a short file, and parts can only
    // be placed when the length is known.
    if (duration < 60.0) parts = 1;

    EnvelopeBuilder builder(duration, buckets);
    const RunContext context = current_run();
    auto decode = [&](int i) {
        const RunScope scope(context);  // the caller's cancel flag stops every decoder
        std::vector<std::string> cmd = {FFMPEG(), "-nostdin", "-hide_banner", "-loglevel", "error"};
        const double start = duration * i / parts, length = duration / parts;
        if (parts > 1) {
            if (i > 0) cmd.insert(cmd.end(), {"-ss", seconds_arg(start)});
            if (i + 1 < parts) cmd.insert(cmd.end(), {"-t", seconds_arg(length)});
        }
        cmd.insert(cmd.end(), {"-i", video_path.string()});
        for (auto& a : envelope_sound_args(probe.sample_rate)) cmd.push_back(std::move(a));
        int64_t position = parts > 1 ? std::llround(start * rate) : 0;
        FrameAssembler frames(kEnvelopeChannels);
        _run_streaming(cmd, [&](const char* d, size_t n) {
            frames.feed(d, n, [&](const int16_t* s, size_t count) {
                builder.add_frames(position, s, count, kEnvelopeChannels, rate);
                position += static_cast<int64_t>(count);
            });
        });
    };
    std::vector<std::future<void>> running;
    for (int i = 0; i < parts; ++i) running.push_back(std::async(std::launch::async, decode, i));
    auto all_done = [&] {
        for (auto& f : running)
            if (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) return false;
        return true;
    };
    const bool placed = duration > 0.0;  // without a length nothing can be shown before the end
    while (on_partial && placed && buckets > 0 && !all_done()) {
        running.front().wait_for(std::chrono::milliseconds(partial_ms));
        if (!all_done()) on_partial(builder.snapshot());
    }
    std::exception_ptr error;
    for (auto& f : running) {
        try {
            f.get();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
    return builder.snapshot(true);
}

}  // namespace movelira
