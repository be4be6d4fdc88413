#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>

#include "media/ffmpeg.hpp"
#include "pipeline/pipeline.hpp"
#include "silence/silence.hpp"
#include "support/fixtures.hpp"
#include "support/progress_checks.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// A 44.1 kHz stereo clip: `tone_ms` ranges hold a loud sine, the rest is zero.
AudioClip clip_with_tones(int64_t length_ms, const std::vector<std::pair<int64_t, int64_t>>& tone_ms,
                          double amplitude = 16000.0) {
    AudioClip clip;
    clip.samples.assign(static_cast<size_t>(length_ms * 441 / 10) * 2, 0);
    for (const auto& [a, b] : tone_ms) {
        for (int64_t f = clip.frame_at_ms(a); f < clip.frame_at_ms(b); ++f) {
            const auto v = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 440.0 * f / 44100.0));
            clip.samples[f * 2] = clip.samples[f * 2 + 1] = v;
        }
    }
    return clip;
}

TEST(SpeechRanges, WorkedExampleOfTheTimeline) {
    // The detector sees tone at [1000,2000), [2100,3000), [7000,8000) of 10 s.
    const AudioClip clip = clip_with_tones(10000, {{1000, 2000}, {2100, 3000}, {7000, 8000}});
    EXPECT_EQ(detect_nonsilent(clip, 100, -40.0),
              (std::vector<SpeechRange>{{1000, 2000}, {2100, 3000}, {7000, 8000}}));

    const auto ranges = get_nonsilent_ranges(clip, -40, 100, 150, 0.0);
    EXPECT_EQ(ranges, (std::vector<SpeechRange>{{850, 3150}, {6850, 8150}}));

    const auto timeline = build_timeline(ranges, 2000);
    const std::vector<TimelineSlice> expected = {
        {0, 850, false}, {850, 3150, true}, {4850, 6850, false}, {6850, 8150, true}};
    EXPECT_EQ(timeline, expected);
    int64_t total = 0;
    for (const auto& s : timeline) total += s.end_ms - s.start_ms;
    EXPECT_EQ(total, 6450);
}

TEST(SpeechRanges, MarginsThatTouchMergeAndStopAtTheEdges) {
    // Widened: [0,1150] and [1150,2150] touch; the second stops at the 2100 ms end.
    const AudioClip clip = clip_with_tones(2100, {{0, 1000}, {1300, 2100}});
    EXPECT_EQ(get_nonsilent_ranges(clip, -40, 200, 150, 0.0), (std::vector<SpeechRange>{{0, 2100}}));
}

TEST(SpeechRanges, DetectorEdgeCases) {
    EXPECT_TRUE(detect_nonsilent(clip_with_tones(3000, {}), 500, -40).empty()) << "silent throughout";
    EXPECT_EQ(detect_nonsilent(clip_with_tones(300, {}), 500, -40), (std::vector<SpeechRange>{{0, 300}}))
        << "shorter than the minimum silence: one range";
    // 1003 ms: the last window starts at 503, off the 5 ms grid; its silence
    // reaches the very end.
    EXPECT_EQ(detect_nonsilent(clip_with_tones(1003, {{0, 400}}), 500, -40),
              (std::vector<SpeechRange>{{0, 400}}));
    // A tone whose RMS (about -33 dBFS) is below the threshold counts as silence.
    EXPECT_TRUE(detect_nonsilent(clip_with_tones(2000, {{0, 2000}}, 1000.0), 500, -20).empty());
}

TEST(SpeechRanges, BoostFindsQuietSpeechAndSaturates) {
    // A sine of amplitude 150 has an RMS of about -47.8 dBFS: silent at -40 dBFS
    // until it is boosted by 15 dB.
    const AudioClip quiet = clip_with_tones(3000, {{1000, 2000}}, 150.0);
    EXPECT_TRUE(get_nonsilent_ranges(quiet, -40, 500, 0, 0.0).empty());
    // Windows that overlap the tone only a little still count as silent.
    const auto found = get_nonsilent_ranges(quiet, -40, 500, 0, 15.0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_GE(found[0].start_ms, 1000);
    EXPECT_LE(found[0].start_ms, 1200);
    EXPECT_GE(found[0].end_ms, 1800);
    EXPECT_LE(found[0].end_ms, 2000);
    // A huge boost saturates instead of wrapping around: still one range.
    const AudioClip loud = clip_with_tones(3000, {{1000, 2000}}, 30000.0);
    EXPECT_EQ(get_nonsilent_ranges(loud, -40, 500, 0, 60.0), (std::vector<SpeechRange>{{1000, 2000}}));
}

TEST(Timeline, GapsAreKeptUpToTheMaximum) {
    struct Case {
        std::vector<SpeechRange> ranges;
        int max_silence_ms;
        std::vector<TimelineSlice> expected;
    };
    const Case cases[] = {
        {{{0, 500}}, 2000, {{0, 500, true}}},                                            // speech from 0
        {{{0, 500}, {1500, 2000}}, 1000, {{0, 500, true}, {500, 1500, false}, {1500, 2000, true}}},  // equal
        {{{0, 500}, {1500, 2000}}, 400, {{0, 500, true}, {1100, 1500, false}, {1500, 2000, true}}},
        {{{300, 500}}, 2000, {{0, 300, false}, {300, 500, true}}},  // leading pause kept whole
        {{}, 2000, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(build_timeline(c.ranges, c.max_silence_ms), c.expected);
}

TEST(Cut, CutPointsMoveToFrameBoundaries) {
    const std::vector<TimelineSlice> timeline = {
        {0, 850, false}, {850, 3150, true}, {4850, 6850, false}, {6850, 8150, true}};
    using Cuts = std::vector<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(frame_aligned_cuts(timeline, 25.0, 10000), (Cuts{{0, 840}, {840, 3160}, {4840, 6840}, {6840, 8160}}));
    // 29.97 fps: frame 25 starts at 834.17 ms, so its cut is 834 (at or before the frame).
    EXPECT_EQ(frame_aligned_cuts({{0, 850, true}}, 29.97, 10000), (Cuts{{0, 834}}));
    // A slice shorter than half a frame disappears; the end never passes the clip.
    EXPECT_EQ(frame_aligned_cuts({{1000, 1010, false}, {1010, 1999, true}}, 25.0, 1990), (Cuts{{1000, 1990}}));
    // Unknown rate: the timeline as it is.
    EXPECT_EQ(frame_aligned_cuts(timeline, 0.0, 10000), (Cuts{{0, 850}, {850, 3150}, {4850, 6850}, {6850, 8150}}));
}

// The silence stage alone in a real run: its decision, the cut sound and the
// one render that cuts the picture at the same milliseconds.
class SilenceStage : public ::testing::Test {
protected:
    SilenceResult cut(const fs::path& input, const fs::path& output, const SilenceSettings& settings = {},
                      const ProgressCallback& progress = {}) {
        PipelineRequest r = test::stage_request(input, output);
        static_cast<SilenceSettings&>(r) = settings;
        r.do_silence = true;
        r.progress_cb = progress;
        return *run_pipeline(r).silence;
    }
    test::TempDir dir{"silence"};
};

TEST_F(SilenceStage, CutsPausesKeepsSyncAndReportsInOrder) {
    // 1 s silence, 2 s tone, 4 s silence, 1.5 s tone, 1.5 s silence (10 s).
    const auto input = dir / "aula com espaço, ção e d'água.mp4";
    test::make_video_with_pieces(input, {{1.0, 0}, {2.0, 440}, {4.0, 0}, {1.5, 660}, {1.5, 0}}, 160, 120, 25);
    const auto output = dir / "saída.mp4";
    std::vector<double> reports;
    const auto result = cut(input, output, {}, [&](double p) { reports.push_back(p); });

    // The run's bar never goes back and ends full.
    EXPECT_TRUE(test::reports_hold_in_order(reports, {1.0}));
    EXPECT_EQ(result.segments_kept, 2);
    EXPECT_NEAR(result.original_duration_s, 10.0, 0.05);
    // Speech 0.85..3.15 and 6.85..8.65 with padding; 1 s lead-in (kept whole: 0.85 s)
    // and 2 s of the 3.7 s pause: 0.85 + 2.3 + 2.0 + 1.8.
    EXPECT_NEAR(result.output_duration_s, 6.95, 0.03);
    EXPECT_DOUBLE_EQ(result.removed_s, (std::round(result.original_duration_s * 1000) -
                                        std::round(result.output_duration_s * 1000)) / 1000.0);

    const double container = test::media_duration(output);
    const double video = test::media_duration(output, "v:0");
    const double audio = test::media_duration(output, "a:0");
    EXPECT_NEAR(container, result.output_duration_s, 0.05);
    EXPECT_NEAR(video, audio, 1.0 / 25 + 1e-3) << "picture and sound end together";
    EXPECT_TRUE(test::movelira_temp_files().empty());
}

TEST_F(SilenceStage, ManyCutsStayInSync) {
    // Forty short words and pauses whose edges fall between frames: every slice
    // of picture must last as long as its slice of sound, or the errors add up.
    std::vector<test::AudioPiece> pieces;
    for (int i = 0; i < 20; ++i) {
        pieces.push_back({0.313 + 0.011 * i, 660});
        pieces.push_back({0.257 + 0.007 * i, 0});
    }
    const auto input = dir / "palavras.mp4";
    test::make_video_with_pieces(input, pieces, 160, 120, 25);
    const auto output = dir / "out.mp4";
    SilenceSettings settings;
    settings.min_silence_ms = 100;
    settings.max_silence_ms = 100;
    settings.padding_ms = 13;
    const auto result = cut(input, output, settings);
    EXPECT_EQ(result.segments_kept, 20);
    const double video = test::media_duration(output, "v:0");
    const double audio = test::media_duration(output, "a:0");
    EXPECT_NEAR(video, audio, 1.0 / 25 + 1e-3);
    EXPECT_NEAR(audio, result.output_duration_s, 0.03);
}

TEST_F(SilenceStage, SilentVideoStopsWithTheNoSpeechErrorAndLeavesNothing) {
    const auto input = dir / "silencio.mp4";
    test::make_video_with_pieces(input, {{2.0, 0}});
    try {
        cut(input, dir / "out.mp4");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Nenhum segmento com fala detectado. Ajuste o limiar ou o boost de detecção."),
                  std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
    EXPECT_TRUE(test::movelira_temp_files().empty());
}

TEST_F(SilenceStage, VideoWithoutAudioFailsTheRunNamingTheStep) {
    const auto input = dir / "mudo.mp4";
    test::make_video(input, 1.0, 160, 120, false);
    EXPECT_THROW(cut(input, dir / "out.mp4"), StageFailure);
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
    EXPECT_TRUE(test::movelira_temp_files().empty());
}

TEST_F(SilenceStage, SpeechThroughoutKeepsEverything) {
    const auto input = dir / "fala.mp4";
    test::make_video(input, 2.0);
    const auto result = cut(input, dir / "out.mp4");
    EXPECT_EQ(result.segments_kept, 1);
    EXPECT_EQ(result.removed_s, 0.0);
    EXPECT_NEAR(test::media_duration(dir / "out.mp4"), 2.0, 0.05);
}

}  // namespace
}  // namespace movelira
