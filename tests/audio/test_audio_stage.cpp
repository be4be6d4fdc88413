/*
 * Runs the audio stage on small generated videos and judges the files it writes. One half of each
 * check comes from the returned EqResult, the other from decoding the output again, so the
 * reported figures are held against the sound really written. The fixture builds one tone video
 * for the suite and gives each test its own work directory and progress record. Failing runs are
 * checked for what they leave on disk as well as for the exception type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <algorithm>

#include "audio/audio_stage.hpp"
#include "stage_run.hpp"
#include "audio/sample_array.hpp"
#include "media/wav_clip.hpp"
#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "support/progress_checks.hpp"

namespace movelira {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// MD5 of the packets of a file's video stream, copied without decoding.
std::string video_stream_md5(const fs::path& file) {
    const auto r = run_process({FFMPEG(), "-hide_banner", "-loglevel", "error", "-i", file.string(), "-map", "0:v",
                                "-c", "copy", "-f", "md5", "-"});
    // A non-fatal check, because gtest's ASSERT macros need a function returning void; after a
    // failure the caller still gets whatever was printed.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// RMS level in dBFS of a file's audio, decoded to 16-bit.
double audio_level_db(const fs::path& video, const fs::path& scratch_wav) {
    extract_audio(video, scratch_wav);
    const AudioClip clip = read_wav(scratch_wav);
    double sum = 0;
    for (int16_t s : clip.samples) sum += (s / 32768.0) * (s / 32768.0);
    // All channels are pooled into one mean. The divisor is at least 1, so an empty clip gives an
    // RMS of 0 instead of 0/0.
    return _rms_to_lufs(std::sqrt(sum / std::max<size_t>(clip.samples.size(), 1)));
}

class AudioStage : public ::testing::Test {
protected:
    // One small video with a 440 Hz tone at 1/8 of full scale, for the whole suite.
    static void SetUpTestSuite() {
        // Held by pointer so that the directory lives from suite set-up to tear-down, not until
        // static destruction at program exit.
        dir_ = new TempDir("audio_stage");
        test::make_video(*dir_ / "tone.mp4", 3.0);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path tone() { return *dir_ / "tone.mp4"; }

    // gtest constructs a new fixture object for each test, so this directory and the reports below
    // never carry over from one test to the next.
    TempDir work_{"audio_run"};
    std::vector<double> reports_;
    ProgressCallback record_ = [this](double p) { reports_.push_back(p); };

private:
    static TempDir* dir_;
};
TempDir* AudioStage::dir_ = nullptr;

TEST_F(AudioStage, LevelsTheSoundUnderTheUntouchedPicture) {
    struct Case {
        const char* preset;
        bool compress, deesser;
        double target_lufs;
    };
    const double level_in = audio_level_db(tone(), work_ / "check.wav");
    const std::string picture_in = video_stream_md5(tone());
    for (const Case c : {Case{"voice", true, false, -14}, {"flat", false, true, -20}}) {
        SCOPED_TRACE(c.preset);
        const fs::path out = work_ / "out.mp4";
        {
            // The inner scope closes the stream, so the old text is on disk before the stage runs
            // and has to be replaced.
            std::ofstream old(out);
            old << "an older file in the way";
        }
        EqSettings s;
        s.eq_preset = c.preset;
        s.compress = c.compress;
        s.deesser = c.deesser;
        s.target_lufs = c.target_lufs;
        // Both cases run in one fixture object, so the first case's reports would otherwise be
        // counted in the second.
        reports_.clear();

        const EqResult r = test::treat_sound(tone(), out, s, record_);

        EXPECT_TRUE(test::reports_hold_in_order(reports_, {1.0}));
        // Despite its name this figure is a plain RMS level, which is why it can be compared with
        // audio_level_db.
        EXPECT_NEAR(r.lufs_before, level_in, 0.01);
        // The integrated loudness lands on the target; the RMS figures are kept.
        EXPECT_NEAR(r.integrated_lufs_after, c.target_lufs, 0.1);
        EXPECT_FALSE(r.limited_by_peak);
        // The gain is the difference of the two RMS figures, not the distance to the integrated
        // target.
        EXPECT_DOUBLE_EQ(r.gain_db, r.lufs_after - r.lufs_before);
        // The tolerance is wider than for the input because this sound has been through AAC
        // encoding and back to 16 bits.
        EXPECT_NEAR(audio_level_db(out, work_ / "check.wav"), r.lufs_after, 0.5);
        EXPECT_NEAR(test::measure_loudness(out).integrated_lufs, c.target_lufs, 0.5);

        EXPECT_EQ(video_stream_md5(out), picture_in);
        const std::string streams = test::media_streams(out);
        EXPECT_NE(streams.find("Video: h264"), std::string::npos) << streams;
        EXPECT_NE(streams.find("Audio: aac"), std::string::npos) << streams;
        EXPECT_TRUE(test::movelira_temp_files().empty());
    }
}

TEST_F(AudioStage, ASilentTrackMeasuresMinus180AndStaysSilent) {
    const fs::path in = work_ / "silent.mp4";
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-t", "2", "-i",
                  "anullsrc=channel_layout=stereo:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", in.string()});
    const EqResult r = test::treat_sound(in, work_ / "out.mp4");
    EXPECT_EQ(r.lufs_before, -180.0);
    EXPECT_EQ(r.lufs_after, -180.0);
    // Silence gets no gain, although -180 lies far below any target level.
    EXPECT_EQ(r.gain_db, 0.0);
    EXPECT_EQ(audio_level_db(work_ / "out.mp4", work_ / "check.wav"), -180.0);
    EXPECT_TRUE(test::movelira_temp_files().empty());
}

TEST_F(AudioStage, AVideoWithoutSoundFailsAndLeavesNothingBehind) {
    const fs::path in = work_ / "mute.mp4";
    test::make_video(in, 1.0, 160, 120, /*with_audio=*/false);
    const fs::path out = work_ / "out.mp4";
    EXPECT_THROW(test::treat_sound(in, out, {}, record_), StageFailure);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(test::movelira_temp_files().empty());
}

TEST_F(AudioStage, RefusesCompressorSettingsBeforeAnyWork) {
    struct Case {
        double ratio, attack_ms, release_ms;
    };
    // Each case spoils a single value and keeps the others at 4, 10 and 100: ratio zero, ratio
    // negative, attack zero, release negative.
    for (const Case c : {Case{0, 10, 100}, {-4, 10, 100}, {4, 0, 100}, {4, 10, -1}}) {
        EqSettings s;
        s.compress_ratio = c.ratio;
        s.compress_attack_ms = c.attack_ms;
        s.compress_release_ms = c.release_ms;
        EXPECT_THROW(test::treat_sound(tone(), work_ / "out.mp4", s, record_), RequestError);
    }
    // The record is not cleared between cases, so one check here covers all four refusals.
    EXPECT_TRUE(reports_.empty());
    EXPECT_FALSE(fs::exists(work_ / "out.mp4"));
    EXPECT_TRUE(test::movelira_temp_files().empty());
}

}  // namespace
}  // namespace movelira
