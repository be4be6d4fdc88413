// The waveform of the cut preview and the track its prediction works on:
// read whole or in parts, drawn while read, the same samples as the silence
// stage reads, and stopped with the run.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <numeric>

#include "media/wav_clip.hpp"
#include "media/ffmpeg.hpp"
#include "media/run_context.hpp"
#include "media/tool_failure.hpp"
#include "support/fixtures.hpp"
#include "timeline/cut_preview.hpp"
#include "timeline/waveform.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

class Waveform : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new test::TempDir("waveform");
        video = new fs::path(*dir / "v.mp4");
        // 70 s (long enough to be read in parts): a mono tone at a quarter of
        // full scale from 20 s to 50 s, silence around it.
        test::ffmpeg({"-f", "lavfi", "-i", "aevalsrc='0.25*sin(2*PI*440*t)*between(t,20,50)':s=44100:d=70", "-f",
                      "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=70", "-map", "1:v", "-map", "0:a", "-c:v",
                      "libx264", "-preset", "ultrafast", "-c:a", "aac", video->string()});
    }
    static void TearDownTestSuite() {
        delete video;
        delete dir;
    }

    // One envelope of 70 one-second columns against the tone, at the level
    // of the silence stage's two-channel track (a mono sound is spread over
    // both channels 3 dB down), whichever decoder read the column. Columns
    // not read yet (NaN) are skipped.
    static void expect_tone_shape(const Envelope& env, const std::string& what) {
        ASSERT_EQ(env.size(), 70u) << what;
        for (int s = 0; s < 70; ++s) {
            if (std::isnan(env.high[size_t(s)])) continue;
            const double peak = std::max(-env.low[size_t(s)], env.high[size_t(s)]);
            if (s >= 21 && s < 49) {
                EXPECT_NEAR(peak, 0.25 * std::sqrt(0.5), 0.02) << "second " << s << ", " << what;
            } else if (s < 19 || s >= 51) {
                EXPECT_LT(peak, 0.01) << "second " << s << ", " << what;
            }
        }
    }

    static test::TempDir* dir;
    static fs::path* video;
};
test::TempDir* Waveform::dir = nullptr;
fs::path* Waveform::video = nullptr;

TEST_F(Waveform, EnvelopeFollowsTheSoundWhetherReadWholeOrInParts) {
    for (int parts : {1, 2, 3}) {
        const Envelope env = read_envelope(*video, 70, parts);
        EXPECT_NEAR(env.duration_s, 70.0, 0.1);
        expect_tone_shape(env, std::to_string(parts) + " parts");
        for (size_t s = 0; s < env.size(); ++s) ASSERT_FALSE(std::isnan(env.high[s])) << "second " << s;
    }
    // Read while it is read: what is known of it is already right, the rest is blank.
    std::vector<Envelope> partials;
    const Envelope whole = read_envelope(*video, 70, 2, [&](const Envelope& e) { partials.push_back(e); }, 1);
    for (const auto& e : partials) expect_tone_shape(e, "partial");
    EXPECT_EQ(whole.size(), 70u);
    EXPECT_THROW(read_envelope(*dir / "nao_existe.mp4", 10), ToolFailure);
}

TEST_F(Waveform, PreviewReadsTheStagesTrackAndTheWholeWaveformBeforeItsEnd) {
    // The silence stage's own way: extracted to a WAV file and read back.
    const fs::path wav = *dir / "stage.wav";
    extract_audio(*video, wav);
    const AudioClip stage = read_wav(wav);

    struct Call {
        Envelope envelope;
        bool complete;
    };
    std::vector<Call> calls;
    const AudioClip track = read_preview_sound(*video, 70, [&](const Envelope& e, bool c) { calls.push_back({e, c}); }, 1);
    EXPECT_EQ(track.sample_rate, stage.sample_rate);
    EXPECT_EQ(track.channels, stage.channels);
    ASSERT_EQ(track.samples.size(), stage.samples.size());
    EXPECT_TRUE(track.samples == stage.samples) << "the prediction must see the samples the stage sees";
    EXPECT_TRUE(extract_clip(*video).samples == stage.samples);

    ASSERT_FALSE(calls.empty());
    const auto complete = std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.complete; });
    EXPECT_EQ(complete, 1) << "the whole waveform is handed over once";
    EXPECT_TRUE(calls.back().complete) << "nothing partial after the whole";
    for (const Call& c : calls) expect_tone_shape(c.envelope, c.complete ? "whole" : "partial");
    for (size_t s = 0; s < 70; ++s) EXPECT_FALSE(std::isnan(calls.back().envelope.high[s])) << "second " << s;

    // A short video is read by one decoder; the result is the same kind.
    const fs::path short_video = *dir / "curto.mp4";
    test::make_video(short_video, 3.0);
    calls.clear();
    const AudioClip short_track =
        read_preview_sound(short_video, 30, [&](const Envelope& e, bool c) { calls.push_back({e, c}); });
    EXPECT_TRUE(short_track.samples == extract_clip(short_video).samples);
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().complete);
    EXPECT_EQ(calls.back().envelope.size(), 30u);

    const fs::path mute = *dir / "mudo.mp4";
    test::make_video(mute, 1.0, 160, 120, false);
    EXPECT_THROW(read_preview_sound(mute, 30, {}), ToolFailure);
}

TEST_F(Waveform, ReadingStopsWithTheRun) {
    CancelToken stop;
    stop.cancel();
    RunContext context;
    context.cancel = &stop;
    const RunScope scope(context);
    EXPECT_THROW(read_preview_sound(*video, 70, {}), Cancelled);
    EXPECT_THROW(read_envelope(*video, 70, 2), Cancelled);
}

// The envelope of a whole track at once (channels averaged): what the builder
// must give however the pieces come.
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

TEST(EnvelopeBuilder, PiecesPlacedByTimeFromSeveralStreams) {
    // 7 s at 1000 Hz in 70 columns: a ramp, handed in as a stereo stream for
    // the first part (each frame twice) and a mono stream at twice the rate
    // for the rest, out of order and in odd pieces.
    constexpr int kRate = 1000;
    std::vector<int16_t> mono(7 * kRate);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<int16_t>(int(i % 1500) * 20 - 15000);
    const Envelope expected = envelope_of(mono.data(), int64_t(mono.size()), 1, 70, 7.0);

    EnvelopeBuilder builder(7.0, 70);
    const size_t split = 3333;
    std::vector<int16_t> doubled;  // the rest at 2000 Hz: each sample twice
    for (size_t i = split; i < mono.size(); ++i) doubled.insert(doubled.end(), {mono[i], mono[i]});
    for (size_t at = 0; at < doubled.size(); at += 777)
        builder.add(int64_t(2 * split + at), doubled.data() + at, std::min<size_t>(777, doubled.size() - at), 2 * kRate);
    EXPECT_TRUE(std::isnan(builder.snapshot().high[0])) << "not reached yet";
    std::vector<int16_t> stereo;
    for (size_t i = 0; i < split; ++i) stereo.insert(stereo.end(), {mono[i], mono[i]});
    for (size_t at = 0; at < split; at += 101)
        builder.add_frames(int64_t(at), stereo.data() + 2 * at, std::min<size_t>(101, split - at), 2, kRate);
    const Envelope built = builder.snapshot(true);
    EXPECT_EQ(built.low, expected.low);
    EXPECT_EQ(built.high, expected.high);

    // Never reached: blank while reading, silence once finished.
    EnvelopeBuilder empty(7.0, 5);
    EXPECT_TRUE(std::isnan(empty.snapshot().low[2]));
    EXPECT_EQ(empty.snapshot(true).high, std::vector<float>(5, 0.0f));

    // Without a known length the pieces follow one another and are spread at the end.
    EnvelopeBuilder unplaced(0.0, 70);
    for (size_t at = 0; at < mono.size(); at += 1000) unplaced.add(0, mono.data() + at, 1000, kRate);
    const Envelope spread = unplaced.snapshot(true);
    EXPECT_DOUBLE_EQ(spread.duration_s, 7.0);
    ASSERT_EQ(spread.size(), 70u);
    EXPECT_FLOAT_EQ(spread.high[69], expected.high[69]);
}

TEST(EnvelopeBuilder, SeekTimesKeepTheirDecimalPointUnderADecimalCommaLocale) {
    // The window runs under the person's locale; pt_BR writes 0,5.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    if (!std::setlocale(LC_NUMERIC, "pt_BR.UTF-8")) GTEST_SKIP() << "no pt_BR locale here";
    const std::string text = seconds_arg(3600.025);
    std::setlocale(LC_NUMERIC, before.c_str());
    EXPECT_EQ(text, "3600.025000");
}

TEST(FrameAssembler, WholeFramesWhereverThePipeSplitsTheBytes) {
    std::vector<int16_t> frames(3 * 40);
    std::iota(frames.begin(), frames.end(), int16_t(-60));
    const auto* bytes = reinterpret_cast<const char*>(frames.data());
    const size_t total = frames.size() * 2;
    for (size_t piece : {size_t(1), size_t(5), size_t(6), size_t(7), size_t(239)}) {
        FrameAssembler assembler(3);
        std::vector<int16_t> out;
        for (size_t at = 0; at < total; at += piece) {
            assembler.feed(bytes + at, std::min(piece, total - at), [&](const int16_t* s, size_t count) {
                out.insert(out.end(), s, s + count * 3);
            });
        }
        EXPECT_EQ(out, frames) << "pieces of " << piece << " bytes";
    }
}

}  // namespace
}  // namespace movelira
