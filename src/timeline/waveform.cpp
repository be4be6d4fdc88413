#include "timeline/waveform.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "media/ffmpeg.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

// Min/max of every block of `kBlock` samples of one decoded stretch.
constexpr int kBlock = 256;

struct BlockEnvelope {
    std::vector<int16_t> low, high;
    int16_t cur_low = 32767, cur_high = -32768;
    int in_block = 0;
    char pending = 0;  // a sample's first byte split from its second across reads
    bool has_pending = false;

    void add(int16_t v) {
        cur_low = std::min(cur_low, v);
        cur_high = std::max(cur_high, v);
        if (++in_block == kBlock) flush();
    }
    void flush() {
        if (in_block == 0) return;
        low.push_back(cur_low);
        high.push_back(cur_high);
        cur_low = 32767, cur_high = -32768, in_block = 0;
    }
    void feed(const char* data, size_t size) {
        size_t i = 0;
        if (has_pending && size > 0) {
            const char b[2] = {pending, data[0]};
            int16_t v;
            std::memcpy(&v, b, 2);
            add(v);
            has_pending = false;
            i = 1;
        }
        for (; i + 1 < size; i += 2) {
            int16_t v;
            std::memcpy(&v, data + i, 2);  // s16le; every supported platform is little-endian
            add(v);
        }
        if (i < size) pending = data[i], has_pending = true;
    }
};

}  // namespace

Envelope envelope_of(const int16_t* samples, int64_t frames, int channels, int buckets, double duration_s) {
    Envelope env;
    env.duration_s = duration_s;
    if (buckets <= 0 || frames <= 0 || channels <= 0) return env;
    env.low.assign(static_cast<size_t>(buckets), 0.0f);
    env.high.assign(static_cast<size_t>(buckets), 0.0f);
    for (int b = 0; b < buckets; ++b) {
        const int64_t a = frames * b / buckets, e = std::max(a + 1, frames * (b + 1) / buckets);
        int lo = 32767, hi = -32768;
        for (int64_t f = a; f < std::min(e, frames); ++f) {
            int sum = 0;
            for (int c = 0; c < channels; ++c) sum += samples[f * channels + c];
            const int v = sum / channels;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        env.low[b] = float(lo) / 32768.0f;
        env.high[b] = float(hi) / 32768.0f;
    }
    return env;
}

namespace {

struct AudioProbe {
    double duration_s = 0.0;  // of the container; 0 when unknown
    int sample_rate = 0;      // of the first audio stream; 0 when unknown
};

// One look at the file with ffmpeg: its length and its sound's rate.
AudioProbe probe_audio(const fs::path& media_path) {
    AudioProbe probe;
    try {
        const auto out = run_process({FFMPEG(), "-hide_banner", "-i", media_path.string()});
        static const std::regex duration(R"(Duration: ([0-9]+):([0-9]{2}):([0-9]{2}(?:\.[0-9]+)?))");
        static const std::regex audio_line(R"(Stream #[^\n]*Audio:[^\n]*?, ([0-9]+) Hz)");
        std::smatch m;
        if (std::regex_search(out.err, m, duration)) {
            double h = 0, mi = 0, sec = 0;
            const std::string a = m[1].str(), b = m[2].str(), c = m[3].str();
            std::from_chars(a.data(), a.data() + a.size(), h);
            std::from_chars(b.data(), b.data() + b.size(), mi);
            std::from_chars(c.data(), c.data() + c.size(), sec);
            probe.duration_s = h * 3600 + mi * 60 + sec;
        }
        if (std::regex_search(out.err, m, audio_line)) probe.sample_rate = std::stoi(m[1].str());
    } catch (const std::exception&) {
    }
    return probe;
}

}  // namespace

double probe_duration(const fs::path& media_path) { return probe_audio(media_path).duration_s; }

Envelope read_envelope(const fs::path& video_path, int buckets, int parts,
                       const std::function<void(const Envelope&)>& on_partial, int partial_ms) {
    const AudioProbe probe = probe_audio(video_path);
    const double duration = probe.duration_s;
    const int rate = probe.sample_rate;
    if (parts <= 0) parts = static_cast<int>(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    if (duration < 60.0) parts = 1;  // seeking costs more than it saves on a short file

    std::vector<BlockEnvelope> pieces(static_cast<size_t>(parts));
    std::vector<std::exception_ptr> errors(static_cast<size_t>(parts));
    std::mutex lock;  // guards the pieces while the partial envelope reads them
    auto decode = [&](int i) {
        try {
            std::vector<std::string> cmd = {FFMPEG(), "-nostdin", "-hide_banner", "-loglevel", "error"};
            if (parts > 1) {
                const double start = duration * i / parts, length = duration / parts;
                if (i > 0) cmd.insert(cmd.end(), {"-ss", std::to_string(start)});
                if (i + 1 < parts) cmd.insert(cmd.end(), {"-t", std::to_string(length)});
            }
            cmd.insert(cmd.end(), {"-i", video_path.string(), "-vn", "-sn", "-dn", "-ac", "1", "-acodec", "pcm_s16le",
                                   "-f", "s16le", "-"});
            BlockEnvelope& piece = pieces[static_cast<size_t>(i)];
            _run_streaming(cmd, [&](const char* d, size_t n) {
                const std::lock_guard<std::mutex> hold(lock);
                piece.feed(d, n);
            });
            const std::lock_guard<std::mutex> hold(lock);
            piece.flush();
        } catch (...) {
            errors[static_cast<size_t>(i)] = std::current_exception();
        }
    };
    std::vector<std::future<void>> running;
    for (int i = 0; i < parts; ++i) running.push_back(std::async(std::launch::async, decode, i));
    auto all_done = [&] {
        for (auto& f : running)
            if (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) return false;
        return true;
    };
    while (on_partial && rate > 0 && duration > 0.0 && buckets > 0 && !all_done()) {
        running.front().wait_for(std::chrono::milliseconds(partial_ms));
        // What has been read so far, placed by time: each part starts at its own
        // moment and its blocks follow at the stream's rate.
        Envelope partial;
        partial.duration_s = duration;
        partial.low.assign(static_cast<size_t>(buckets), std::numeric_limits<float>::quiet_NaN());
        partial.high = partial.low;
        {
            const std::lock_guard<std::mutex> hold(lock);
            for (int i = 0; i < parts; ++i) {
                const auto& p = pieces[static_cast<size_t>(i)];
                const double start = duration * i / parts;
                for (size_t k = 0; k < p.high.size(); ++k) {
                    const double t = start + double(k) * kBlock / rate;
                    const auto b = static_cast<size_t>(std::clamp(t / duration * buckets, 0.0, buckets - 1.0));
                    const float lo = p.low[k] / 32768.0f, hi = p.high[k] / 32768.0f;
                    partial.low[b] = std::isnan(partial.low[b]) ? lo : std::min(partial.low[b], lo);
                    partial.high[b] = std::isnan(partial.high[b]) ? hi : std::max(partial.high[b], hi);
                }
            }
        }
        if (!all_done()) on_partial(partial);
    }
    for (auto& f : running) f.wait();
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);

    std::vector<int16_t> low, high;
    for (const auto& p : pieces) {
        low.insert(low.end(), p.low.begin(), p.low.end());
        high.insert(high.end(), p.high.begin(), p.high.end());
    }
    Envelope env;
    env.duration_s = duration;
    if (buckets <= 0 || high.empty()) return env;
    env.low.assign(static_cast<size_t>(buckets), 0.0f);
    env.high.assign(static_cast<size_t>(buckets), 0.0f);
    const auto n = static_cast<int64_t>(high.size());
    for (int b = 0; b < buckets; ++b) {
        const int64_t a = n * b / buckets, e = std::max(a + 1, n * (b + 1) / buckets);
        int lo = 32767, hi = -32768;
        for (int64_t k = a; k < std::min(e, n); ++k) {
            lo = std::min<int>(lo, low[k]);
            hi = std::max<int>(hi, high[k]);
        }
        env.low[b] = float(lo) / 32768.0f;
        env.high[b] = float(hi) / 32768.0f;
    }
    return env;
}

}  // namespace movelira
