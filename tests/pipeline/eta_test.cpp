#include <gtest/gtest.h>

#include "pipeline/eta.hpp"
#include "pipeline/summary.hpp"

namespace movelira {
namespace {

TEST(Eta, NothingToSayAtFirstAndNothingLeftAtTheEnd) {
    EtaEstimator eta;
    EXPECT_FALSE(eta.update(0.0, 0.0));
    EXPECT_FALSE(eta.update(0.02, 3.0));
    EXPECT_TRUE(eta.update(0.021, 3.1));
    EXPECT_EQ(eta.update(1.0, 50.0), 0.0);
    EXPECT_EQ(eta_text(65.0, std::nullopt), "⏱ 1m05s  |  calculando…");
    EXPECT_EQ(eta_text(65.0, 125.4), "⏱ 1m05s  |  restam ~2m05s");
}

TEST(Eta, ASteadyRunEndsWhenItsRateSays) {
    EtaEstimator eta;
    std::optional<double> last;
    for (int t = 1; t <= 60; ++t) last = eta.update(t / 100.0, t);
    ASSERT_TRUE(last);
    EXPECT_NEAR(*last, 40.0, 1e-6);
}

TEST(Eta, FollowsTheRateOfTheLastHalfMinuteNotTheStageShares) {
    // Half the bar in 10 s (a quick stage), then 0.1 in the next 30 s (a slow one):
    // at 0.6 after 40 s, the whole-run average would promise 27 s more; the
    // measured recent rate (0.1 per 30 s) says 120 s.
    EtaEstimator eta;
    for (int t = 1; t <= 10; ++t) eta.update(0.05 * t, t);
    std::optional<double> remaining;
    for (int t = 11; t <= 40; ++t) remaining = eta.update(0.5 + 0.1 * (t - 10) / 30.0, t);
    ASSERT_TRUE(remaining);
    EXPECT_NEAR(*remaining, 120.0, 1.0);
}

TEST(EncoderLine, NamesTheStreamsTheStagesEncode) {
    struct Case {
        bool silence, eq, motion, memes;
        std::string line;
    };
    const Case cases[] = {
        {true, true, false, false, "  🎞 Vídeo H.264 CRF 23 (preset slow)  ·  áudio AAC 96 kbit/s"},
        {false, true, false, false, "  🎞 Áudio AAC 96 kbit/s"},
        {false, false, true, true, "  🎞 Vídeo H.264 CRF 23 (preset slow)"},
        {false, false, false, false, ""},
    };
    for (const auto& c : cases) {
        PipelineRequest r;
        r.do_silence = c.silence;
        r.do_eq = c.eq;
        r.do_motion = c.motion;
        r.do_memes = c.memes;
        r.crf = 23;
        r.preset = "slow";
        r.audio_bitrate = 96;
        EXPECT_EQ(encoder_line(r), c.line);
    }
}

}  // namespace
}  // namespace movelira
