// The silence cut through the real command line, on talks recorded in rooms:
// espeak-ng sentences at known positions with a room's sound under them, made
// into videos and cut with the default settings.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "support/rooms.hpp"
#include "cli_run.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace test::rooms;

using test::cli;

// The suite shares one temporary folder and one talk, made once before the first test. Tests must
// leave `talk_` as it is and work on copies, and each video needs its own name because they all
// land in the same folder.
class RoomsCut : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("rooms_cli");
        // The folder has to exist first: the talk keeps its cache inside it.
        talk_ = new Talk(make_talk(dir_->path() / "cache", {0.5, 3.0, 1.0, 3.5, 0.7}, 1.0));
    }
    static void TearDownTestSuite() {
        delete talk_;
        delete dir_;
    }

    // A video whose sound is `sound`, a small test picture at 25 frames per second.
    static fs::path video(const std::string& name, const Signal& sound) {
        const fs::path wav = *dir_ / (name + ".wav"), out = *dir_ / (name + ".mkv");
        write_wav(wav, sound);
        // The test picture has no end of its own, so `-shortest` lets the sound set the length.
        // PCM keeps the samples lossless; a lossy codec would shift the quiet levels that these
        // tests set with care.
        test::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-i", wav.string(), "-shortest", "-c:v",
                      "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", out.string()});
        return out;
    }

    // The dry run's cut of a video: kept stretches in seconds and the threshold.
    static json dry_cut(const fs::path& video, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {video.string(), "--dry-run", "--no-eq"};
        args.insert(args.end(), more.begin(), more.end());
        const auto r = cli(args);
        // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns
        // a value. After a failed run the parse below may throw, which also fails the test.
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out).at("cut");
    }

    static std::vector<std::pair<int64_t, int64_t>> kept_ms(const json& cut) {
        std::vector<std::pair<int64_t, int64_t>> kept;
        // Each stretch is a pair of start and end. Rounding, not truncating, keeps a value such as
        // 2.3456 s at 2346 ms.
        for (const auto& k : cut.at("kept"))
            kept.emplace_back(std::llround(k[0].get<double>() * 1000), std::llround(k[1].get<double>() * 1000));
        return kept;
    }

    static test::TempDir* dir_;
    static Talk* talk_;
};
test::TempDir* RoomsCut::dir_ = nullptr;
Talk* RoomsCut::talk_ = nullptr;

TEST_F(RoomsCut, ANoisyTalkIsCutWithTheDefaultsAndSaysTheThresholdItChose) {
    const int64_t frames = int64_t(talk_->voice.size());
    const fs::path noisy = video("fan", mix(talk_->voice, talk_->speech, room_noise(Room::fan, frames, *dir_ / "cache"), 20.0));

    // Before: the plan says what it would cut, at which threshold and why.
    const json cut = dry_cut(noisy);
    EXPECT_TRUE(cut.at("threshold").at("automatic").get<bool>());
    EXPECT_EQ(cut.at("threshold").at("basis"), "room");
    // Kept for later: the real run's JSON and its printed summary are both held to this same text.
    const std::string text = cut.at("threshold").at("text");
    EXPECT_TRUE(text.starts_with("automático: ") && text.find(", ruído ") != std::string::npos) << text;
    EXPECT_EQ(clipped_sentences(talk_->speech, kept_ms(cut), 30), 0);

    // The run: the same cut, said the same way in the summary and the JSON.
    const fs::path out = *dir_ / "fan_out.mp4";
    const auto r = cli({noisy.string(), "-o", out.string(), "--no-eq", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json silence = json::parse(r.out).at("silence");
    EXPECT_GT(silence.at("removed_s").get<double>(), 1.5) << "the long pauses are shortened";
    // Equal to within a few units in the last place, so the plan and the run must arrive at the
    // same length, not just a similar one.
    EXPECT_DOUBLE_EQ(silence.at("output_duration_s").get<double>(), cut.at("output_s").get<double>());
    EXPECT_EQ(silence.at("threshold").at("text"), cut.at("threshold").at("text"));
    // A second run without `--json`, to a file of its own, because the printed summary is a
    // different output from the JSON.
    const auto human = cli({noisy.string(), "-o", (*dir_ / "fan_out2.mp4").string(), "--no-eq"});
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_NE(human.out.find("limiar " + text), std::string::npos) << human.out;

    // The fixed threshold cuts nothing there: it lies under the fan.
    const json fixed = dry_cut(noisy, {"--silence-thresh-db", "-40"});
    EXPECT_FALSE(fixed.at("threshold").at("automatic").get<bool>());
    EXPECT_EQ(fixed.at("cuts"), 0);
}

TEST_F(RoomsCut, ACleanRecordingGetsTodaysCutAndAQuietSpeakerLosesNoWord) {
    const fs::path clean = video("clean", talk_->voice);
    // The same recording with no option, with -40 and, below, with the word auto. Only the kept
    // stretches are compared, not the thresholds; the count of cuts then rules out three results
    // that agree by cutting nothing.
    const json automatic = dry_cut(clean), given = dry_cut(clean, {"--silence-thresh-db", "-40"});
    const json by_word = dry_cut(clean, {"--silence-thresh-db", "auto"});
    EXPECT_EQ(automatic.at("kept"), given.at("kept"));
    EXPECT_EQ(automatic.at("kept"), by_word.at("kept"));
    EXPECT_GT(automatic.at("cuts").get<int>(), 0);

    Signal quiet = talk_->voice;
    // The gain is the target minus the measured level: speech at -20 dB would get -25 dB to reach
    // -45. That is under the fixed -40 used above, so a fixed threshold there would endanger the
    // words.
    scale_db(quiet, -45.0 - level_db(talk_->voice, talk_->speech));
    const int64_t frames = int64_t(quiet.size());
    Signal hiss = room_noise(Room::pink, frames, *dir_ / "cache", 3);
    // Brought to -70 dB in the same way, 25 dB beneath the speech.
    scale_db(hiss, -70.0 - level_db(hiss));
    // The hiss was asked for with `frames` samples, the length of `quiet`, so one index serves
    // both.
    for (size_t i = 0; i < quiet.size(); ++i) quiet[i] += hiss[i];
    const json q = dry_cut(video("quiet", quiet));
    EXPECT_EQ(clipped_sentences(talk_->speech, kept_ms(q), 30), 0);
    EXPECT_GT(q.at("cuts").get<int>(), 0);
}

TEST_F(RoomsCut, JoinsOverAMusicBedDoNotClick) {
    const int64_t frames = int64_t(talk_->voice.size());
    const fs::path bed =
        video("music", mix(talk_->voice, talk_->speech, room_noise(Room::music, frames, *dir_ / "cache"), 20.0));
    const json cut = dry_cut(bed);
    // Fatal, because with fewer stretches the loop at the end could pass without having looked at
    // a join.
    ASSERT_GT(cut.at("cuts").get<int>(), 1) << cut.dump();
    const fs::path out = *dir_ / "music_out.mkv";
    const auto r = cli({bed.string(), "-o", out.string(), "--no-eq"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The delivered sound, decoded; each join where the kept stretches meet.
    const fs::path wav = *dir_ / "music_out.wav";
    // One channel at `RATE`, so that a time in seconds multiplied by `RATE` is an index into the
    // samples.
    test::ffmpeg({"-i", out.string(), "-map", "0:a:0", "-ac", "1", "-ar", std::to_string(RATE), "-c:a", "pcm_s16le",
                  wav.string()});
    const AudioClip heard = read_wav(wav);
    std::vector<double> sound;
    for (int16_t v : heard.samples) sound.push_back(v / 32768.0);
    const auto highs = highs_of(sound);
    double at_s = 0.0;
    const auto& kept = cut.at("kept");
    for (size_t k = 0; k + 1 < kept.size(); ++k) {
        // A join's place in the output is the sum of the stretches before it. Kept stretches 0-2,
        // 4-7 and 9-10 s meet at 2 s and 5 s; the last one has no join after it, hence the `k +
        // 1`.
        at_s += kept[k][1].get<double>() - kept[k][0].get<double>();
        EXPECT_LE(rise_at_db(highs, std::llround(at_s * RATE)), 6.0) << "join at " << at_s << " s";
    }
}

TEST_F(RoomsCut, TheThresholdTakesAutoOrANumberAndNothingElse) {
    const fs::path clean = *dir_ / "clean.mkv";
    // The test for clean recordings writes the same file. Making it here only when absent lets
    // this test run alone or in any order.
    if (!fs::exists(clean)) video("clean", talk_->voice);
    // A near miss of the word, a fraction, a number above the range and an empty value.
    for (const char* bad : {"automatico", "-40.5", "10", ""}) {
        const auto r = cli({clean.string(), "--silence-thresh-db", bad, "--dry-run"});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--silence-thresh-db"), std::string::npos) << r.err;
    }
    const auto help = cli({"--help"});
    EXPECT_NE(help.out.find("padrão: auto; aceito: auto ou de -100 a 0"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace movelira
