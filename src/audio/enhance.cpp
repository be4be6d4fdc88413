#include "audio/enhance.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "audio/denoise.hpp"
#include "audio/dynamics.hpp"
#include "audio/eq_filters.hpp"
#include "audio/loudness.hpp"
#include "audio/sample_array.hpp"
#include "media/wav_clip.hpp"

namespace movelira {
namespace {

// Frames per block of the streamed passes: small enough for the blocks to stay
// in the first-level cache as doubles.
constexpr int64_t BLOCK_FRAMES = 512;

// The most limiting the loudness step will use to reach its target; past it
// the gain stops short and the result says so.
constexpr double MAX_LIMITING_DB = 6.0;

// How far under the target the limited track may stay before the step makes
// the difference up with another, small gain.
constexpr double MAKE_UP_TOLERANCE_LU = 0.1;
constexpr int MAKE_UP_PASSES = 3;

// Below this much limiting the loudness it takes is too small to check.
constexpr double NEGLIGIBLE_LIMITING_DB = 0.5;

// Further under the target than this, the result says the peaks stopped it.
constexpr double MISSED_TARGET_LU = 0.5;

double db_to_gain(double db) { return std::pow(10.0, db / 20.0); }

double file_loudness(WavReader& reader) {
    const int channels = reader.channels();
    LoudnessMeter meter(channels, reader.sample_rate());
    std::vector<int16_t> pcm(static_cast<size_t>(BLOCK_FRAMES * 16 * channels));
    std::vector<double> values(pcm.size());
    for (;;) {
        const int64_t got = reader.read(pcm.data(), BLOCK_FRAMES * 16);
        if (got <= 0) break;
        const size_t n = static_cast<size_t>(got * channels);
        for (size_t i = 0; i < n; ++i) values[i] = sample_from_int16(pcm[i]);
        meter.add(values.data(), got);
    }
    return meter.integrated_lufs();
}

// The whole track as 32-bit floats, left uninitialised (every value is written
// before it is read). On Linux the memory is offered huge pages, which spares
// the system tens of thousands of page faults on a long track.
class FloatTrack {
public:
    explicit FloatTrack(size_t count) : count_(count) {
        if (count == 0) return;
        data_ = static_cast<float*>(::operator new(count * sizeof(float), std::align_val_t{ALIGN}));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        ::madvise(data_, count * sizeof(float), MADV_HUGEPAGE);  // a hint; failure changes nothing
#endif
    }
    ~FloatTrack() {
        if (data_) ::operator delete(data_, std::align_val_t{ALIGN});
    }
    FloatTrack(const FloatTrack&) = delete;
    FloatTrack& operator=(const FloatTrack&) = delete;

    float* data() { return data_; }
    size_t size() const { return count_; }
    void shrink(size_t count) { count_ = std::min(count_, count); }

private:
    static constexpr size_t ALIGN = size_t{2} << 20;
    size_t count_;
    float* data_ = nullptr;
};

// How far one thread has got through the track, for another that measures
// behind it.
class Frontier {
public:
    // Frames [0, frames) are final; with `last`, the track ends there.
    void reach(size_t frames, bool last = false) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = frames;
            last_ = last_ || last;
        }
        moved_.notify_all();
    }
    // The writer stopped before the end of the track (it failed): the reader
    // stops too. Once the end was reached, changes nothing.
    void abandon() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            abandoned_ = !last_;
        }
        moved_.notify_all();
    }

    struct View {
        size_t done;
        bool last;
        bool abandoned;
    };
    // Waits until more than `have` frames are final, the track has ended, or
    // the writer gave up.
    View wait_beyond(size_t have) {
        std::unique_lock<std::mutex> lock(mutex_);
        moved_.wait(lock, [&] { return done_ > have || last_ || abandoned_; });
        return {done_, last_, abandoned_};
    }

private:
    std::mutex mutex_;
    std::condition_variable moved_;
    size_t done_ = 0;
    bool last_ = false;
    bool abandoned_ = false;
};

// Abandons the frontier when the writing thread leaves before the end of the
// track (by an exception), so the measuring thread never waits for frames that
// will not come.
class AbandonOnExit {
public:
    explicit AbandonOnExit(Frontier& f) : f_(f) {}
    ~AbandonOnExit() { f_.abandon(); }
    AbandonOnExit(const AbandonOnExit&) = delete;
    AbandonOnExit& operator=(const AbandonOnExit&) = delete;

private:
    Frontier& f_;
};

struct Figures {
    double lufs = SILENCE_LUFS;
    double range_lu = 0.0;
    double true_peak = 0.0;  // linear
};

// Integrated loudness (and its range, when asked) and true peak of the track,
// read behind the thread that writes it: one meter, one scan, one read.
Figures measure_behind(const float* track, int channels, int rate, bool with_range, Frontier& frontier) {
    LoudnessMeter meter(channels, rate, with_range);
    TruePeakScan peak(track, channels);
    size_t measured = 0;
    for (;;) {
        const Frontier::View v = frontier.wait_beyond(measured);
        if (v.abandoned) return {};
        meter.add(track + measured * channels, static_cast<int64_t>(v.done - measured));
        peak.advance(v.done, v.last);
        measured = v.done;
        if (v.last) break;
    }
    return {meter.integrated_lufs(), meter.range_lu(), peak.peak()};
}

// Starts measuring behind `frontier` on a second thread. A failure of the
// measuring itself ends the wait of the writer no sooner than the writer ends;
// it comes out of the future.
std::future<Figures> measure_on_the_side(const float* track, int channels, int rate, bool with_range,
                                         Frontier& frontier) {
    return std::async(std::launch::async,
                      [=, &frontier] { return measure_behind(track, channels, rate, with_range, frontier); });
}

// How often the passes over the track tell the measuring thread of their progress.
constexpr size_t TELL_EVERY_FRAMES = 8192;

}  // namespace

EqResult enhance_wav(const std::filesystem::path& in_wav, const std::filesystem::path& out_wav,
                     const EqSettings& settings, const ProgressCallback& progress_cb) {
    std::optional<WavReader> reader(std::in_place, in_wav);
    const int rate = reader->sample_rate();
    const int channels = reader->channels();

    // Build every stage first, so settings they refuse fail before any work.
    EqChain eq(settings.eq_preset, rate, channels);
    std::optional<DeEsser> deesser;
    if (settings.deesser) deesser.emplace(rate, channels);
    std::optional<Compressor> compressor;
    if (settings.compress) compressor.emplace(rate, channels, compressor_settings(settings));
    // An unknown noise-reduction setting is refused before any work as well.
    denoise_strength_for(settings.denoise, 0.0);
    const bool look_at_noise = settings.denoise != "off";
    // With no noise reduction, no equaliser and no dynamics the track before
    // the gain is the track as it came, and one measurement serves for both.
    const bool shaped = look_at_noise || !eq.empty() || deesser || compressor;

    const size_t block_len = static_cast<size_t>(BLOCK_FRAMES * channels);
    std::vector<int16_t> pcm(block_len);
    std::vector<double> block(block_len);

    // The loudness of the track as it came is measured from the file again on
    // a second thread, beside the processing.
    std::future<double> loudness_before;
    if (shaped)
        loudness_before = std::async(std::launch::async, [&in_wav] {
            WavReader again(in_wav);
            return file_loudness(again);
        });

    // The loudness and true peak of the track before the gain are measured on
    // another thread, behind the pass that gives the track those values: the
    // reading itself, or the equaliser and dynamics.
    FloatTrack track(static_cast<size_t>(std::max<int64_t>(reader->frames(), 0) * channels));
    Frontier ready_for_gain;
    std::future<Figures> before_gain = measure_on_the_side(track.data(), channels, rate, false, ready_for_gain);
    double rms_before = 0.0;
    DenoiseReport denoised;
    std::optional<double> loudness_in;  // of the track as it came, once asked for
    {
        AbandonOnExit abandon_on_failure(ready_for_gain);
        // The track as real values, its RMS level measured on the way in.
        size_t filled = 0;
        double sum_before = 0.0;
        for (;;) {
            const int64_t room = static_cast<int64_t>(track.size() - filled) / channels;
            const int64_t got = reader->read(pcm.data(), std::min(room, BLOCK_FRAMES));
            if (got <= 0) break;
            const size_t n = static_cast<size_t>(got * channels);
            for (size_t i = 0; i < n; ++i) block[i] = sample_from_int16(pcm[i]);
            sum_before += sum_of_squares(block.data(), static_cast<int64_t>(n));
            // Exact: a 16-bit value over a power of two fits a float.
            float* dst = track.data() + filled;
            for (size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(block[i]);
            const size_t was = filled / channels;
            filled += n;
            if (!shaped && was / TELL_EVERY_FRAMES != filled / channels / TELL_EVERY_FRAMES)
                ready_for_gain.reach(filled / channels);
        }
        reader.reset();
        track.shrink(filled);
        rms_before = track.size() ? std::sqrt(sum_before / static_cast<double>(track.size())) : 0.0;
        if (!shaped) ready_for_gain.reach(track.size() / channels, true);
        report(progress_cb, 0.3);

        // Noise reduction first, over the whole track: the noise is learned
        // from the pauses before anything else colours or lifts it.
        if (look_at_noise) {
            const int64_t track_frames = static_cast<int64_t>(track.size()) / channels;
            const NoiseAnalysis noise = analyse_noise(track.data(), track_frames, channels, rate);
            // The floor as it will be heard: lifted (or lowered) by the gain
            // to the loudness target that follows.
            loudness_in = loudness_before.get();
            const double gain_ahead = *loudness_in > SILENCE_LUFS ? settings.target_lufs - *loudness_in : 0.0;
            const DenoiseDecision decision = decide_denoise(settings.denoise, noise, gain_ahead);
            denoised = denoise_track(track.data(), track_frames, noise, decision.strength);
            if (denoised.reason.empty()) denoised.reason = decision.reason;
        }

        // Equaliser, de-esser and compressor, in that order, over each block.
        if (shaped) {
            for (size_t start = 0; start < track.size(); start += block_len) {
                const size_t n = std::min(block_len, track.size() - start);
                const int64_t frames = static_cast<int64_t>(n) / channels;
                float* src = track.data() + start;
                for (size_t i = 0; i < n; ++i) block[i] = src[i];
                eq.process(block.data(), frames);
                if (deesser) deesser->process(block.data(), frames);
                if (compressor) compressor->process(block.data(), frames);
                for (size_t i = 0; i < n; ++i) src[i] = static_cast<float>(block[i]);
                const size_t done = (start + n) / channels;
                if (done / TELL_EVERY_FRAMES != start / channels / TELL_EVERY_FRAMES) ready_for_gain.reach(done);
            }
            ready_for_gain.reach(track.size() / channels, true);
        }
    }
    report(progress_cb, 0.5);
    report(progress_cb, 0.6);
    const Figures mid = before_gain.get();
    const double peak_mid_db = to_db(mid.true_peak);
    report(progress_cb, 0.72);

    // Gain to the target, capped where the limiter would have to take more
    // than MAX_LIMITING_DB off the peaks; then the true-peak limiter, whose
    // output already lies within the output ceiling.
    const size_t frames = track.size() / static_cast<size_t>(std::max(channels, 1));
    const double ceiling_db = std::min(settings.true_peak_ceiling_db, 0.0);
    const double ceiling = db_to_gain(ceiling_db);
    double gain_db = 0.0;
    bool limited_by_peak = false;
    const bool audible = mid.lufs > SILENCE_LUFS;
    if (audible) {
        gain_db = settings.target_lufs - mid.lufs;
        if (peak_mid_db + gain_db - ceiling_db > MAX_LIMITING_DB) {
            gain_db = ceiling_db + MAX_LIMITING_DB - peak_mid_db;
            limited_by_peak = true;
        }
    }
    // Each limiter pass is measured as it goes, on a second thread behind it:
    // the figures of its output are there soon after the pass ends.
    struct MeasuredPass {
        Frontier limited_up_to;
        std::future<Figures> figures;  // waited for before the frontier goes
    };
    auto limit_measuring = [&](double pass_gain_db, LimiterReport* report_out) {
        auto pass = std::make_unique<MeasuredPass>();
        pass->figures = measure_on_the_side(track.data(), channels, rate, true, pass->limited_up_to);
        AbandonOnExit abandon_on_failure(pass->limited_up_to);
        const LimiterReport r = limit_true_peak(track.data(), frames, channels, rate, db_to_gain(pass_gain_db),
                                                ceiling, 5.0, 80.0,
                                                [&](size_t done) { pass->limited_up_to.reach(done, done == frames); });
        if (report_out) *report_out = r;
        return pass;
    };
    LimiterReport first;
    const auto first_pass = limit_measuring(gain_db, &first);
    // Limiting takes a little loudness with the peaks; small make-up gains
    // through the limiter give it back. Otherwise the track is final, and it is
    // written while its last stretch is still being measured.
    const bool may_make_up = audible && !limited_by_peak && first.max_reduction_db > NEGLIGIBLE_LIMITING_DB;
    Figures after;
    if (may_make_up) {
        after = first_pass->figures.get();
        for (int pass = 0; pass < MAKE_UP_PASSES; ++pass) {
            const double shortfall = settings.target_lufs - after.lufs;
            if (shortfall <= MAKE_UP_TOLERANCE_LU) break;
            after = limit_measuring(shortfall, nullptr)->figures.get();
        }
    }

    // The level after, and the 16-bit track out. The figures after were taken
    // from these values before they lost their last bits to 16-bit, which moves
    // them by far less than a hundredth of a decibel.
    WavWriter writer(out_wav, rate, channels);
    double sum_after = 0.0;
    for (size_t start = 0; start < track.size(); start += block_len) {
        const size_t n = std::min(block_len, track.size() - start);
        const float* src = track.data() + start;
        for (size_t i = 0; i < n; ++i) block[i] = ceiling_clip(src[i]);
        sum_after += sum_of_squares(block.data(), static_cast<int64_t>(n));
        for (size_t i = 0; i < n; ++i) pcm[i] = sample_to_int16(block[i]);
        writer.write(pcm.data(), static_cast<int64_t>(n) / channels);
    }
    if (!may_make_up) after = first_pass->figures.get();
    const double rms_after = track.size() ? std::sqrt(sum_after / static_cast<double>(track.size())) : 0.0;
    report(progress_cb, 0.8);
    writer.close();
    report(progress_cb, 0.88);

    EqResult result;
    result.loudness_measured = audible;
    result.lufs_before = _rms_to_lufs(rms_before);
    result.lufs_after = _rms_to_lufs(rms_after);
    result.gain_db = result.lufs_after - result.lufs_before;
    if (shaped && !loudness_in) loudness_in = loudness_before.get();
    result.integrated_lufs_before = shaped ? *loudness_in : mid.lufs;
    result.integrated_lufs_after = after.lufs;
    result.true_peak_dbtp_after = to_db(after.true_peak);
    result.loudness_range_lu = after.range_lu;
    // A track whose loudness sits at its peak (a square wave, a hard-clipped
    // recording) cannot be limited up to the target at all: said as well.
    result.limited_by_peak =
        limited_by_peak || (audible && result.integrated_lufs_after < settings.target_lufs - MISSED_TARGET_LU);
    if (look_at_noise) {
        result.noise_measured = true;
        result.noise_from_pauses = denoised.from_pauses;
        result.noise_floor_before_db = denoised.floor_before_db;
        result.noise_floor_after_db = denoised.floor_after_db;
        result.denoise_strength = strength_name(denoised.strength);
        result.denoise_requested = settings.denoise;
        result.denoise_reason = denoised.reason;
        result.hum_hz = denoised.hum_hz;
        result.hum_notches = denoised.notches;
    }
    return result;
}

EqResult measure_wav(const std::filesystem::path& wav, bool with_noise_floor) {
    WavReader reader(wav);
    const int rate = reader.sample_rate();
    const int channels = reader.channels();
    std::vector<int16_t> pcm(static_cast<size_t>(BLOCK_FRAMES * channels));
    // Whole track kept for the true peak, which looks at neighbouring samples.
    std::vector<float> track;
    track.reserve(static_cast<size_t>(std::max<int64_t>(reader.frames(), 0) * channels));
    std::vector<double> block(pcm.size());
    LoudnessMeter meter(channels, rate, true);
    double sum = 0.0;
    for (;;) {
        const int64_t got = reader.read(pcm.data(), BLOCK_FRAMES);
        if (got <= 0) break;
        const size_t n = static_cast<size_t>(got * channels);
        for (size_t i = 0; i < n; ++i) {
            block[i] = sample_from_int16(pcm[i]);
            track.push_back(static_cast<float>(block[i]));
        }
        sum += sum_of_squares(block.data(), static_cast<int64_t>(n));
        meter.add(block.data(), got);
    }
    const double rms = track.empty() ? 0.0 : std::sqrt(sum / double(track.size()));
    EqResult r;
    r.lufs_before = r.lufs_after = _rms_to_lufs(rms);
    r.gain_db = 0.0;
    r.integrated_lufs_before = r.integrated_lufs_after = meter.integrated_lufs();
    r.loudness_measured = r.integrated_lufs_after > SILENCE_LUFS;
    r.true_peak_dbtp_after = to_db(true_peak_of(track.data(), track.size() / size_t(std::max(channels, 1)), channels));
    r.loudness_range_lu = meter.range_lu();
    if (with_noise_floor) {
        const NoiseAnalysis noise =
            analyse_noise(track.data(), static_cast<int64_t>(track.size()) / std::max(channels, 1), channels, rate);
        r.noise_measured = true;
        r.noise_from_pauses = noise.from_pauses;
        r.noise_floor_before_db = r.noise_floor_after_db = noise.floor_db;
        r.hum_hz = noise.hum_hz;
    }
    return r;
}

}  // namespace movelira
