// The automatic silence threshold on talks recorded in rooms: espeak-ng
// sentences at known positions with the room's sound mixed under them, cut
// with the default settings as the stage cuts them.
#include <gtest/gtest.h>

#include <cmath>

#include "silence/silence.hpp"
#include "support/fixtures.hpp"
#include "support/rooms.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;
using namespace test::rooms;

// One spoken talk with known sentence positions is built once and shared by all tests of the
// suite. Each test takes its voice, as it is or mixed with a room's sound or rescaled, and passes
// it to `cut`, which plans the cut and measures it against those positions. The tests work on
// copies, because a change to `talk_` would reach every test that runs after it.
class AutoThreshold : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cache_ = new test::TempDir("rooms");
        // The folder has to exist first, since `make_talk` is given its path.
        talk_ = new Talk(make_talk(cache_->path(), {0.6, 3.2, 1.2, 4.0, 0.8, 2.6, 3.6}, 1.5));
    }
    static void TearDownTestSuite() {
        delete talk_;
        delete cache_;
    }

    // A planned cut with its score in seconds: pause time taken out (more is better) and speech
    // time taken out (should stay near zero).
    struct Cut {
        CutPlan plan;
        double pause_removed_s = 0.0;
        double speech_lost_s = 0.0;
        int clipped = 0;
    };
    // Only valid for a sound laid out in time like `talk_`, since the sentence positions come from
    // there.
    static Cut cut(const Signal& sound, const SilenceSettings& settings = {}) {
        Cut c;
        c.plan = plan_cut(to_clip(sound), 25.0, settings);
        const Spans pauses = pauses_of(talk_->speech, int64_t(sound.size()));
        double pause = 0.0, speech = 0.0;
        // Spans are half-open ranges of samples, so dividing their length by `RATE` gives seconds.
        for (const auto& [a, b] : pauses) pause += double(b - a) / RATE;
        for (const auto& [a, b] : talk_->speech) speech += double(b - a) / RATE;
        // What was removed is the total less what the kept ranges still cover: with 16 s of pauses
        // of which 10 s are kept, 6 s were removed. Speech is scored the same way.
        c.pause_removed_s = pause - covered_seconds(pauses, c.plan.kept_ms);
        c.speech_lost_s = speech - covered_seconds(talk_->speech, c.plan.kept_ms);
        c.clipped = clipped_sentences(talk_->speech, c.plan.kept_ms, 30);
        return c;
    }
    // Naming a threshold, even one equal to the default, turns the automatic choice off; the first
    // test checks this through `threshold.automatic`.
    static SilenceSettings fixed() {
        SilenceSettings s;
        s.silence_thresh_db = FIXED_SILENCE_THRESH_DB;
        return s;
    }

    // Static because the suite's set-up and tear-down are static. The folder is also handed to
    // `room_noise`, so it has to last as long as the tests.
    static test::TempDir* cache_;
    static Talk* talk_;
};
test::TempDir* AutoThreshold::cache_ = nullptr;
Talk* AutoThreshold::talk_ = nullptr;

TEST_F(AutoThreshold, ACleanRecordingGetsExactlyTheFixedCut) {
    const Cut automatic = cut(talk_->voice), by_hand = cut(talk_->voice, fixed());
    EXPECT_EQ(automatic.plan.kept_ms, by_hand.plan.kept_ms);
    EXPECT_TRUE(automatic.plan.threshold.automatic);
    EXPECT_EQ(automatic.plan.threshold.thresh_db, FIXED_SILENCE_THRESH_DB);
    EXPECT_EQ(threshold_text(automatic.plan.threshold), "automático: -40 dBFS, pausas em silêncio digital");
    EXPECT_FALSE(by_hand.plan.threshold.automatic);
    EXPECT_EQ(threshold_text(by_hand.plan.threshold), "-40 dBFS");
    // Two cuts that removed nothing would also be equal, so this shows that the shared result is a
    // real cut.
    EXPECT_GT(by_hand.pause_removed_s, 3.0);
}

TEST_F(AutoThreshold, RoomsAreCutAsTheCleanTalkIsAndNoWordIsClipped) {
    // The yardstick for all rooms: the pause time the fixed threshold removes when there is no
    // noise at all.
    const double clean = cut(talk_->voice, fixed()).pause_removed_s;
    const int64_t frames = int64_t(talk_->voice.size());
    struct Case {
        Room room;
        double snr_db;
        double share;  // of the clean talk's removed pause time, at least
    };
    // Less is asked of the fan at 5 dB, the babble and the music: 0.7 or 0.8 of the clean result
    // instead of 0.9.
    const Case cases[] = {{Room::pink, 30, 0.9},  {Room::pink, 10, 0.9},  {Room::brown, 10, 0.9}, {Room::fan, 5, 0.8},
                          {Room::hum, 10, 0.9},   {Room::babble, 10, 0.7}, {Room::music, 10, 0.7}};
    for (const Case& c : cases) {
        const Signal noise = room_noise(c.room, frames, cache_->path());
        const Signal sound = mix(talk_->voice, talk_->speech, noise, c.snr_db);
        const std::string name = std::string(room_name(c.room)) + " " + std::to_string(int(c.snr_db)) + " dB";
        const Cut by_hand = cut(sound, fixed());
        // Proves that the case is a hard one: with the noise above -40 dBFS the fixed threshold
        // finds hardly any silence, so a good automatic result can't come from the default value.
        EXPECT_LT(by_hand.pause_removed_s, 0.1 * clean) << name << ": the fixed threshold sits under the room";
        const Cut automatic = cut(sound);
        EXPECT_GE(automatic.pause_removed_s, c.share * clean) << name;
        // 0.005 * 30.0 allows 0.15 s of lost speech over the whole talk.
        EXPECT_LE(automatic.speech_lost_s, 0.005 * 30.0) << name;
        EXPECT_EQ(automatic.clipped, 0) << name;
        EXPECT_EQ(automatic.plan.threshold.basis, "room") << name;
        EXPECT_GT(automatic.plan.threshold.thresh_db, FIXED_SILENCE_THRESH_DB) << name;
        // Fatal, unlike the checks around it, because the next line dereferences the optional.
        ASSERT_TRUE(automatic.plan.threshold.noise_db) << name;
        EXPECT_LT(*automatic.plan.threshold.noise_db, automatic.plan.threshold.thresh_db) << name;
    }
}

TEST_F(AutoThreshold, AQuietVoiceKeepsEveryWordAndADriftingLevelIsFollowed) {
    Signal quiet = talk_->voice;
    // Brings the speech to -45 dB, under the fixed threshold of -40: speech measured at -20 would
    // be scaled by -25 dB.
    scale_db(quiet, -45.0 - level_db(talk_->voice, talk_->speech));
    const Cut q = cut(quiet);
    EXPECT_EQ(q.clipped, 0);
    EXPECT_LT(q.speech_lost_s, 1e-6);
    EXPECT_EQ(q.plan.threshold.basis, "quiet_voice");
    EXPECT_LT(q.plan.threshold.thresh_db, FIXED_SILENCE_THRESH_DB) << "held under the quiet voice";
    EXPECT_GT(q.pause_removed_s, 0.8 * cut(talk_->voice, fixed()).pause_removed_s);

    // The talk twice, the whole recording 12 dB louder at its end than at its start.
    Talk twice = *talk_;
    // The source is `talk_->voice` and not `twice.voice`, since inserting a vector's own range
    // into itself is not allowed.
    twice.voice.insert(twice.voice.end(), talk_->voice.begin(), talk_->voice.end());
    // The second copy's sentences start one full talk later, so each span moves by the length of
    // the first copy.
    for (const auto& [a, b] : talk_->speech)
        twice.speech.emplace_back(a + int64_t(talk_->voice.size()), b + int64_t(talk_->voice.size()));
    const int64_t frames = int64_t(twice.voice.size());
    Signal drift = mix(twice.voice, twice.speech, room_noise(Room::pink, frames, cache_->path()), 15.0);
    // The gain rises linearly in dB from -6 to +6: a factor of about 0.5 at the start, 1 in the
    // middle and about 2 at the end. Voice and noise are scaled together, so the distance between
    // them stays the same.
    for (int64_t i = 0; i < frames; ++i) drift[size_t(i)] *= float(std::pow(10.0, (-6.0 + 12.0 * double(i) / double(frames)) / 20.0));
    // The score is worked out by hand from here on, because `cut` measures against the single
    // talk.
    const CutPlan d = plan_cut(to_clip(drift), 25.0, {});
    EXPECT_EQ(clipped_sentences(twice.speech, d.kept_ms, 30), 0);
    const Spans pauses = pauses_of(twice.speech, frames);
    double pause = 0.0;
    for (const auto& [a, b] : pauses) pause += double(b - a) / RATE;
    const CutPlan clean = plan_cut(to_clip(twice.voice), 25.0, fixed());
    EXPECT_GE(pause - covered_seconds(pauses, d.kept_ms), 0.9 * (pause - covered_seconds(pauses, clean.kept_ms)));
    // Half of the 12 dB drift is enough to show that one constant level was not used for the whole
    // recording.
    EXPECT_GT(d.threshold.highest_db - d.threshold.lowest_db, 6.0) << "the threshold follows the level";
}

TEST_F(AutoThreshold, NoiseAsLoudAsTheSpeechCutsNothingAndSaysWhy) {
    const int64_t frames = int64_t(talk_->voice.size());
    // At 0 dB the babble is mixed in as loud as the speech, so no level lies between the two.
    const Signal sound = mix(talk_->voice, talk_->speech, room_noise(Room::babble, frames, cache_->path()), 0.0);
    const Cut c = cut(sound);
    // The margin only absorbs rounding in the sums of seconds.
    EXPECT_LT(c.speech_lost_s, 1e-6);
    EXPECT_EQ(c.plan.threshold.basis, "no_contrast");
    EXPECT_EQ(threshold_text(c.plan.threshold), "automático: -40 dBFS, ruído e fala não se separam");
}

}  // namespace
}  // namespace movelira
