// Speed and memory of the in-process audio chain on a 10-minute 44.1 kHz
// stereo track: WAV in, "voice" preset, de-esser, compressor, normalisation,
// ceiling, WAV out. Prints the real-time factor and the peak memory of the
// work as a multiple of the 16-bit track's size.
//
// Then what measuring loudness adds to the audio stage: the chain as the stage
// runs it (meter passes, true-peak scans, make-up passes) against the same
// work with the gain given and nothing measured (WAV in, dynamics, one limiter
// pass, WAV out), as a share of the whole audio stage on a video of the same
// length (extraction, processing, AAC encoding and mux by ffmpeg). On a busy
// machine the measuring thread gets no core of its own, so the bench also
// works the wait out from each piece's CPU time, as it would be with a free
// core.
//
//   bench_audio_chain [minutes]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "audio/audio_stage.hpp"
#include "audio/dynamics.hpp"
#include "audio/enhance.hpp"
#include "audio/eq_filters.hpp"
#include "audio/loudness.hpp"
#include "audio/sample_array.hpp"
#include "media/wav_clip.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/process.hpp"
#include "pipeline/pipeline.hpp"

// Heap accounting: every allocation carries its size in a header.
namespace {
std::atomic<long long> heap_now{0}, heap_peak{0};
constexpr std::size_t HEADER = 16;

void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n + HEADER);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    const long long now = heap_now += static_cast<long long>(n);
    long long peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(p) + HEADER;
}
void counted_free(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - HEADER;
    heap_now -= static_cast<long long>(*reinterpret_cast<std::size_t*>(base));
    std::free(base);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

// Over-aligned allocations: the header keeps the alignment of the block.
void* operator new(std::size_t n, std::align_val_t a) {
    const std::size_t align = static_cast<std::size_t>(a);
    void* p = std::aligned_alloc(align, (n + align + align - 1) / align * align);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    const long long now = heap_now += static_cast<long long>(n);
    long long peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(p) + align;
}
void operator delete(void* p, std::align_val_t a) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - static_cast<std::size_t>(a);
    heap_now -= static_cast<long long>(*reinterpret_cast<std::size_t*>(base));
    std::free(base);
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { operator delete(p, a); }

namespace {

using movelira::EqSettings;
namespace fs = std::filesystem;

long max_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Speech-like test material: noise shaped by a syllable-rate envelope, a
// voiced tone with harmonics, and short bright bursts, written block by block.
void write_track(const fs::path& path, int64_t frames) {
    movelira::WavWriter out(path, 44100, 2);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<int16_t> block(2 * 4096);
    int64_t n = 0;
    while (n < frames) {
        const int64_t k = std::min<int64_t>(4096, frames - n);
        for (int64_t i = 0; i < k; ++i, ++n) {
            const double t = n / 44100.0;
            const double syllable = std::max(0.0, std::sin(2 * M_PI * 4.0 * t)) * (0.5 + 0.5 * std::sin(0.3 * t));
            const double voiced = 0.3 * std::sin(2 * M_PI * 140 * t) + 0.15 * std::sin(2 * M_PI * 280 * t) +
                                  0.08 * std::sin(2 * M_PI * 2500 * t);
            const double hiss = (std::fmod(t, 1.7) < 0.12 ? 0.4 : 0.03) * noise(rng);
            const double v = syllable * voiced + hiss;
            const double l = std::clamp(v, -1.0, 1.0), r = std::clamp(0.9 * v + 0.01 * noise(rng), -1.0, 1.0);
            block[2 * i] = static_cast<int16_t>(l * 20000);
            block[2 * i + 1] = static_cast<int16_t>(r * 20000);
        }
        out.write(block.data(), k);
    }
    out.close();
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of this process (user + system): on a shared machine the wall clock
// also counts the time other processes held the cores.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// CPU time of the finished child processes (ffmpeg).
double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// One in-memory stage over a double buffer, for the breakdown.
template <class Fn>
double time_stage(std::vector<double>& buf, Fn&& fn) {
    const double c0 = cpu_seconds();
    for (size_t s = 0; s < buf.size(); s += 1024)
        fn(buf.data() + s, static_cast<int64_t>(std::min<size_t>(1024, buf.size() - s)) / 2);
    return cpu_seconds() - c0;
}


// The chain's work with nothing measured: the track read, the dynamics, one
// limiter pass with `gain_db`, the track written.
void process_unmeasured(const fs::path& in, const fs::path& out, const EqSettings& s, double gain_db) {
    movelira::WavReader reader(in);
    const int rate = reader.sample_rate(), channels = reader.channels();
    std::vector<int16_t> pcm(static_cast<size_t>(reader.frames() * channels));
    reader.read(pcm.data(), reader.frames());
    std::vector<float> track(pcm.size());
    movelira::EqChain eq(s.eq_preset, rate, channels);
    movelira::DeEsser de(rate, channels);
    movelira::Compressor comp(rate, channels, movelira::compressor_settings(s));
    std::vector<double> block(512 * channels);
    for (size_t at = 0; at < pcm.size(); at += block.size()) {
        const size_t n = std::min(block.size(), pcm.size() - at);
        for (size_t i = 0; i < n; ++i) block[i] = movelira::sample_from_int16(pcm[at + i]);
        eq.process(block.data(), int64_t(n) / channels);
        if (s.deesser) de.process(block.data(), int64_t(n) / channels);
        if (s.compress) comp.process(block.data(), int64_t(n) / channels);
        for (size_t i = 0; i < n; ++i) track[at + i] = static_cast<float>(block[i]);
    }
    movelira::limit_true_peak(track.data(), track.size() / channels, channels, rate, std::pow(10.0, gain_db / 20),
                              std::pow(10.0, s.true_peak_ceiling_db / 20));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = movelira::sample_to_int16(movelira::ceiling_clip(track[i]));
    movelira::WavWriter writer(out, rate, channels);
    writer.write(pcm.data(), reader.frames());
    writer.close();
}

// The gain the stage chooses for this track: to the target, unless that
// takes more than 6 dB of limiting.
double stage_gain_db(const fs::path& in, const EqSettings& s) {
    movelira::AudioClip clip = movelira::read_wav(in);
    const int channels = clip.channels;
    std::vector<double> a;
    a.reserve(clip.samples.size());
    for (int16_t v : clip.samples) a.push_back(movelira::sample_from_int16(v));
    const int64_t frames = clip.frames();
    movelira::EqChain(s.eq_preset, 44100, channels).process(a.data(), frames);
    if (s.deesser) movelira::DeEsser(44100, channels).process(a.data(), frames);
    if (s.compress)
        movelira::Compressor(44100, channels,
                             {s.compress_threshold_db, s.compress_ratio, s.compress_attack_ms, s.compress_release_ms})
            .process(a.data(), frames);
    movelira::LoudnessMeter meter(channels, 44100);
    meter.add(a.data(), frames);
    const double peak_db = movelira::to_db(movelira::true_peak_of(a.data(), size_t(frames), channels));
    return std::min(s.target_lufs - meter.integrated_lufs(), s.true_peak_ceiling_db + 6.0 - peak_db);
}

// CPU time of each piece of the chain on this track, as the stage runs them.
struct PieceTimes {
    double read = 0, shape = 0, limit = 0, write = 0;                  // the work
    double before = 0, meter_mid = 0, peak_mid = 0, meter_after = 0, peak_after = 0;  // the measuring
};

PieceTimes time_pieces(const fs::path& in, const fs::path& out, const EqSettings& s, double gain_db) {
    PieceTimes t;
    double c = cpu_seconds();
    movelira::WavReader reader(in);
    const int rate = reader.sample_rate(), channels = reader.channels();
    const int64_t frames = reader.frames();
    std::vector<int16_t> pcm(static_cast<size_t>(frames * channels));
    reader.read(pcm.data(), frames);
    std::vector<float> track(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) track[i] = static_cast<float>(movelira::sample_from_int16(pcm[i]));
    t.read = cpu_seconds() - c;

    c = cpu_seconds();
    {
        movelira::WavReader again(in);  // as the stage does: the file read again, beside the work
        std::vector<int16_t> piece(8192 * channels);
        std::vector<double> values(piece.size());
        movelira::LoudnessMeter meter(channels, rate);
        for (int64_t got; (got = again.read(piece.data(), 8192)) > 0;) {
            for (size_t i = 0; i < size_t(got * channels); ++i) values[i] = movelira::sample_from_int16(piece[i]);
            meter.add(values.data(), got);
        }
    }
    t.before = cpu_seconds() - c;

    c = cpu_seconds();
    movelira::EqChain eq(s.eq_preset, rate, channels);
    movelira::DeEsser de(rate, channels);
    movelira::Compressor comp(rate, channels, movelira::compressor_settings(s));
    std::vector<double> block(512 * channels);
    for (size_t at = 0; at < track.size(); at += block.size()) {
        const size_t n = std::min(block.size(), track.size() - at);
        for (size_t i = 0; i < n; ++i) block[i] = track[at + i];
        eq.process(block.data(), int64_t(n) / channels);
        if (s.deesser) de.process(block.data(), int64_t(n) / channels);
        if (s.compress) comp.process(block.data(), int64_t(n) / channels);
        for (size_t i = 0; i < n; ++i) track[at + i] = static_cast<float>(block[i]);
    }
    t.shape = cpu_seconds() - c;

    auto meter_of = [&](bool with_range) {
        const double c0 = cpu_seconds();
        movelira::LoudnessMeter meter(channels, rate, with_range);
        meter.add(track.data(), frames);
        meter.integrated_lufs();
        meter.range_lu();
        return cpu_seconds() - c0;
    };
    auto peak_of = [&] {
        const double c0 = cpu_seconds();
        movelira::TruePeakScan scan(track.data(), channels);
        scan.advance(size_t(frames), true);
        return cpu_seconds() - c0;
    };
    t.meter_mid = meter_of(false);
    t.peak_mid = peak_of();

    c = cpu_seconds();
    movelira::limit_true_peak(track.data(), size_t(frames), channels, rate, std::pow(10.0, gain_db / 20),
                              std::pow(10.0, s.true_peak_ceiling_db / 20));
    t.limit = cpu_seconds() - c;
    t.meter_after = meter_of(true);
    t.peak_after = peak_of();

    c = cpu_seconds();
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = movelira::sample_to_int16(movelira::ceiling_clip(track[i]));
    movelira::WavWriter writer(out, rate, channels);
    writer.write(pcm.data(), frames);
    writer.close();
    t.write = cpu_seconds() - c;
    return t;
}
}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int64_t frames = static_cast<int64_t>(minutes * 60 * 44100);
    const double audio_seconds = frames / 44100.0;
    const double track_bytes = static_cast<double>(frames) * 2 * sizeof(int16_t);

    movelira::TempFile in_wav("_bench_in.wav"), out_wav("_bench_out.wav");
    write_track(in_wav.path(), frames);

    EqSettings settings;
    settings.eq_preset = "voice";
    settings.deesser = true;
    settings.compress = true;

    std::printf("track: %.1f min, 44100 Hz stereo, %.1f MB as 16-bit\n", minutes, track_bytes / 1e6);

    // Memory: the first run, measured from a small baseline.
    const long rss0 = max_rss_kb();
    const long long heap0 = heap_now.load();
    heap_peak = heap0;
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpu_seconds();
    movelira::EqResult r = movelira::enhance_wav(in_wav.path(), out_wav.path(), settings);
    double best = seconds_since(t0), best_cpu = cpu_seconds() - c0;
    const double heap_ratio = static_cast<double>(heap_peak.load() - heap0) / track_bytes;
    const double rss_ratio = static_cast<double>(max_rss_kb() - rss0) * 1024.0 / track_bytes;

    for (int i = 0; i < 2; ++i) {
        t0 = std::chrono::steady_clock::now();
        c0 = cpu_seconds();
        r = movelira::enhance_wav(in_wav.path(), out_wav.path(), settings);
        best = std::min(best, seconds_since(t0));
        best_cpu = std::min(best_cpu, cpu_seconds() - c0);
    }
    std::printf("levels: before %.2f dBFS, after %.2f dBFS\n", r.lufs_before, r.lufs_after);
    std::printf("whole chain (WAV in -> WAV out), best of 3: %.3f s wall (real-time factor %.0fx), "
                "%.3f s CPU (real-time factor %.0fx)\n",
                best, audio_seconds / best, best_cpu, audio_seconds / best_cpu);
    std::printf("peak heap of the work: %.4fx the 16-bit track; max RSS growth: %.4fx\n", heap_ratio, rss_ratio);

    // Where the time goes, each stage alone over a double buffer.
    std::vector<double> buf(static_cast<size_t>(frames) * 2);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-0.3, 0.3);
    for (double& v : buf) v = u(rng);
    movelira::EqChain eq("voice", 44100, 2);
    movelira::DeEsser de(44100, 2);
    movelira::Compressor comp(44100, 2);
    const double t_eq = time_stage(buf, [&](double* p, int64_t n) { eq.process(p, n); });
    const double t_de = time_stage(buf, [&](double* p, int64_t n) { de.process(p, n); });
    const double t_comp = time_stage(buf, [&](double* p, int64_t n) { comp.process(p, n); });
    std::printf("breakdown on doubles, CPU time: voice preset %.3f s, de-esser %.3f s, compressor %.3f s\n", t_eq, t_de, t_comp);

    // Loudness: one meter pass, one true-peak scan, one limiter pass.
    for (double& v : buf) v *= 2.0;
    double c1 = cpu_seconds();
    movelira::LoudnessMeter meter(2, 44100, true);
    meter.add(buf.data(), frames);
    const double loud = meter.integrated_lufs();
    const double t_meter = cpu_seconds() - c1;
    std::vector<float> fbuf(buf.begin(), buf.end());
    c1 = cpu_seconds();
    const double tp = movelira::true_peak_of(fbuf.data(), size_t(frames), 2);
    const double t_tp = cpu_seconds() - c1;
    c1 = cpu_seconds();
    movelira::limit_true_peak(fbuf.data(), size_t(frames), 2, 44100, 1.0, std::pow(10.0, -1.0 / 20));
    const double t_lim = cpu_seconds() - c1;
    std::printf("loudness on doubles, CPU time: meter pass %.3f s (%.1f LUFS), true-peak scan %.3f s (%.1f dBTP), "
                "limiter pass %.3f s\n", t_meter, loud, t_tp, movelira::to_db(tp), t_lim);
    fbuf = {};
    buf = {};

    // The whole stage on a video of the same length.
    movelira::TempFile video("_bench_stage.mp4"), staged("_bench_staged.mp4");
    {
        const auto r = movelira::run_process({movelira::FFMPEG(), "-y", "-hide_banner", "-loglevel", "error", "-f",
                                              "lavfi", "-i", "color=c=gray:s=64x48:r=1", "-i", in_wav.str(),
                                              "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                                              video.str()});
        if (r.status != 0) {
            std::printf("could not make the stage's video: %s\n", r.err.c_str());
            return 1;
        }
    }
    EqSettings stage_settings;  // the window's defaults: voice, compressor, -14 LUFS
    const auto s0 = std::chrono::steady_clock::now();
    c1 = cpu_seconds();
    const double f0 = children_cpu_seconds();
    movelira::PipelineRequest request;
    static_cast<EqSettings&>(request) = stage_settings;
    request.video_path = video.path();
    request.output_path = staged.path();
    request.do_silence = false;
    const movelira::EqResult sr = *movelira::run_pipeline(request).eq;
    const double stage_wall = seconds_since(s0);
    const double ffmpeg_cpu = children_cpu_seconds() - f0;
    std::printf("audio stage on a %.1f-minute video: %.3f s wall (%.3f s CPU here, plus ffmpeg's); "
                "%.1f -> %.1f LUFS, true peak %.1f dBTP\n",
                minutes, stage_wall, cpu_seconds() - c1, sr.integrated_lufs_before, sr.integrated_lufs_after,
                sr.true_peak_dbtp_after);
    // What measuring adds: the chain as the stage runs it against the same
    // work with the gain given and nothing measured, best of three each.
    const double gain_db = stage_gain_db(in_wav.path(), settings);
    double measured = 1e9, measured_cpu = 1e9, bare = 1e9, bare_cpu = 1e9;
    for (int i = 0; i < 3; ++i) {
        auto w0 = std::chrono::steady_clock::now();
        double k0 = cpu_seconds();
        movelira::enhance_wav(in_wav.path(), out_wav.path(), settings);
        measured = std::min(measured, seconds_since(w0));
        measured_cpu = std::min(measured_cpu, cpu_seconds() - k0);
        w0 = std::chrono::steady_clock::now();
        k0 = cpu_seconds();
        process_unmeasured(in_wav.path(), out_wav.path(), settings, gain_db);
        bare = std::min(bare, seconds_since(w0));
        bare_cpu = std::min(bare_cpu, cpu_seconds() - k0);
    }
    const double adds = std::max(0.0, measured - bare);
    std::printf("chain with measuring %.3f s wall (%.3f s CPU); the same work unmeasured %.3f s wall (%.3f s CPU)\n",
                measured, measured_cpu, bare, bare_cpu);
    std::printf("measuring adds %.3f s wall = %.1f%% of the stage's wall time (target: at most 5%%); "
                "%.3f s CPU = %.1f%%\n",
                adds, 100.0 * adds / stage_wall, measured_cpu - bare_cpu,
                100.0 * (measured_cpu - bare_cpu) / stage_wall);

    // The same with a core to spare, worked out from the CPU time of each piece
    // on this track (CPU time hardly depends on what else the machine runs).
    // A second thread measures the track as it came and, behind the equaliser
    // and dynamics, the track before the gain; another measures behind the
    // limiter while the track is limited and then written. The stage waits
    // only where the measuring has more to do than the work it goes beside.
    const PieceTimes p = time_pieces(in_wav.path(), out_wav.path(), settings, gain_db);
    const double wait_before_gain = std::max(0.0, p.before + p.meter_mid + p.peak_mid - (p.read + p.shape));
    const double wait_after = std::max(0.0, p.meter_after + p.peak_after - (p.limit + p.write));
    const double work = p.read + p.shape + p.limit + p.write;
    const double measuring_cpu = p.before + p.meter_mid + p.peak_mid + p.meter_after + p.peak_after;
    std::printf("pieces, CPU time: read %.3f s, dynamics %.3f s, limiter %.3f s, write %.3f s; measuring: as it came "
                "%.3f s, before the gain %.3f + %.3f s (meter + true peak), after %.3f + %.3f s\n",
                p.read, p.shape, p.limit, p.write, p.before, p.meter_mid, p.peak_mid, p.meter_after,
                p.peak_after);
    // The stage's own time on a free machine: ffmpeg's extraction and mux
    // (its CPU time) and the chain's work, plus that wait.
    const double free_core_stage = ffmpeg_cpu + work + wait_before_gain + wait_after;
    std::printf("with a free core: measuring (%.3f s CPU) keeps the chain (%.3f s of work) waiting %.3f s = %.1f%% "
                "of the stage's %.3f s (ffmpeg %.3f s CPU; target: at most 5%%)\n",
                measuring_cpu, work, wait_before_gain + wait_after,
                100.0 * (wait_before_gain + wait_after) / free_core_stage, free_core_stage, ffmpeg_cpu);
    return 0;
}
