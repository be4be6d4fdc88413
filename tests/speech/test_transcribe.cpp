// `transcribe` end to end: a generated video, the fixture model in a temporary
// models folder, the real ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "media/files.hpp"
#include "media/text.hpp"
#include "media/tool_failure.hpp"
#include "speech/model_store.hpp"
#include "speech/transcribe.hpp"
#include "speech/whisper_decode.hpp"
#include "support/fixtures.hpp"
#include "support/progress_checks.hpp"

namespace movelira {
namespace {

namespace fs = std::filesystem;


// Runs transcribe_with on generated or unusable input and checks the transcript, the progress
// values, the exception type and the files left behind. The fixture class gives each test its own
// models folder, where the reference model is stored as ggml-base.bin, so "base" is found there
// and other names are not. Exact comparison with the engine is possible because the test video
// stores the reference samples losslessly. The failure tests use the progress values to show how
// far a run got before it threw.
fs::path ref_dir() { return test::data_dir() / "whisper-reference"; }

// The error_code overload yields an empty range when the folder cannot be opened, so the result is
// then an empty list.
std::vector<fs::path> whisper_temp_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
        const std::string n = e.path().filename().string();
        // "_whisper.wav" is 12 characters; the size test comes first because n.size() - 12 would
        // wrap around for a shorter name.
        if (n.size() >= 12 && n.compare(n.size() - 12, 12, "_whisper.wav") == 0) out.push_back(e.path());
    }
    // Directory order is unspecified, so two snapshots compare equal with == only once sorted.
    std::sort(out.begin(), out.end());
    return out;
}

class Transcribe : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "models");
        fs::copy_file(ref_dir() / "ggml-random-small.bin", dir.path() / "models" / "ggml-base.bin");
    }
    // Must stay declared before `models`, whose initialiser calls dir.path(); members are built in
    // declaration order.
    test::TempDir dir{"transcribe"};
    test::EnvVar models{"MOVELIRA_MODELS_DIR", (dir.path() / "models").string()};
    test::EnvVar url{"MOVELIRA_MODEL_URL", "http://127.0.0.1:1"};  // nothing may be downloaded
};

TEST_F(Transcribe, SpeechVideoGivesTheEngineSegments) {
    // A video whose lossless sound is the first 12 s of the shared speech recording.
    const fs::path video = dir / "speech.mkv";
    // Raw samples carry no header, so their format, rate and channel count must come before their
    // -i. The sound is therefore input 0 and the generated picture input 1, which the two -map
    // options reflect.
    test::ffmpeg({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i", (ref_dir() / "speech.s16le").string(), "-f",
                  "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=12", "-map", "1:v", "-map", "0:a", "-c:v",
                  "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le", "-t", "12", video.string()});
    // Taken before the call, so files that already lay in the shared temporary folder do not count
    // against it.
    const auto before = whisper_temp_files();
    std::vector<double> reports;
    const Transcript got = transcribe_with(video, "base", [&](double f) { reports.push_back(f); }, {});
    // The milestones, with live reports of the decoding and of each window between them.
    EXPECT_TRUE(test::reports_hold_in_order(reports, {0.05, 0.2, 0.8, 1.0}));
    EXPECT_EQ(whisper_temp_files(), before);

    // The same samples straight into the engine give the same segments.
    std::ifstream in(ref_dir() / "speech.s16le", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 12 s at 16000 Hz is 192000 samples, the same length that -t 12 gave the video.
    std::vector<float> samples(12 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        // Dividing by 32768 is exact in float: 16384 becomes 0.5 and -32768 becomes -1.0.
        samples[i] = static_cast<float>(v) / 32768.0f;
    }
    const whisper::Model model = whisper::load_model(dir.path() / "models" / "ggml-base.bin");
    const auto want = whisper::transcribe_audio(model, samples.data(), samples.size());
    // The non-empty check keeps the loop from passing without comparing anything, and the size
    // check keeps its indexing inside both lists.
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.size(), want.segments.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, want.segments[i].start);
        EXPECT_EQ(got[i].end, want.segments[i].end);
        EXPECT_EQ(got[i].text, whisper::strip_text(want.segments[i].text));
        EXPECT_EQ(got[i].text, trim(got[i].text));
        if (i) {
            EXPECT_GE(got[i].start, got[i - 1].start);
        }
        EXPECT_LE(got[i].start, got[i].end);
    }
}

TEST_F(Transcribe, FfmpegFailureRaisesToolFailureAndLeavesNothing) {
    const fs::path not_media = dir / "notes.mp4";
    std::ofstream(not_media) << "this is not a video";
    const auto before = whisper_temp_files();
    std::vector<double> reports;
    try {
        transcribe_with(not_media, "base", [&](double f) { reports.push_back(f); }, {});
        // Reached only if nothing was thrown; FAIL returns from the test.
        FAIL() << "no error";
    } catch (const ToolFailure& e) {
        EXPECT_NE(e.status, 0);
        // The command as it ran: with machine-readable progress, since someone listens.
        ASSERT_EQ(e.command.size(), 14u);
        EXPECT_EQ(std::vector<std::string>(e.command.begin() + 1, e.command.begin() + 4),
                  (std::vector<std::string>{"-progress", "pipe:1", "-nostats"}));
        EXPECT_EQ(e.command[4], "-y");
        EXPECT_EQ(e.command[5], "-i");
        EXPECT_EQ(e.command[6], not_media.string());
        // Elements 7 to 12 are the output options; the last element, 13, is the output path
        // checked below.
        EXPECT_EQ(std::vector<std::string>(e.command.begin() + 7, e.command.end() - 1),
                  (std::vector<std::string>{"-ac", "1", "-ar", "16000", "-f", "s16le"}));
        EXPECT_EQ(e.step, "decodificação do áudio para a transcrição");
        EXPECT_TRUE(e.command.back().ends_with("_whisper.wav"));
        // The output must be gone even though ffmpeg failed.
        EXPECT_FALSE(fs::exists(e.command.back()));
    }
    // 0.05 and 0.2 come before the decoding; the failure stops the run before 0.8 and 1.0.
    EXPECT_EQ(reports, (std::vector<double>{0.05, 0.2}));
    EXPECT_EQ(whisper_temp_files(), before);
}

TEST_F(Transcribe, VideoWithoutSoundIsAToolFailure) {
    const fs::path video = dir / "mute.mp4";
    test::make_video(video, 1.0, 64, 48, /*with_audio=*/false);
    EXPECT_THROW(transcribe_with(video, "base", {}, {}), ToolFailure);
}

// The video does not exist, so a ModelStoreError with 0.05 as the only report shows that the model
// name is rejected before the video is opened.
TEST_F(Transcribe, UnknownModelFailsBeforeFfmpeg) {
    std::vector<double> reports;
    EXPECT_THROW(transcribe_with(dir / "whatever.mp4", "gigantic", [&](double f) { reports.push_back(f); }, {}),
                 ModelStoreError);
    EXPECT_EQ(reports, std::vector<double>{0.05});
}

TEST_F(Transcribe, MissingModelThatCannotBeDownloaded) {
    std::vector<double> reports;
    try {
        transcribe_with(dir / "whatever.mp4", "small", [&](double f) { reports.push_back(f); }, {});
        FAIL() << "no error";
    } catch (const ModelStoreError& e) {
        EXPECT_NE(std::string(e.what()).find("ggml-small.bin"), std::string::npos);
    }
    // An assertion, because front() and back() need at least one element.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), 0.05);
    EXPECT_LT(reports.back(), 0.2);
}

TEST_F(Transcribe, SilenceAndShortSound) {
    // 3 s of silence then a tone, at 44.1 kHz stereo: mixed down and resampled.
    const fs::path video = dir / "quiet.mp4";
    test::make_video_with_pieces(video, {{3.0, 0.0}, {1.0, 440.0}}, 64, 48);
    const Transcript got = transcribe_with(video, "base", {}, {});
    // No segment count is required: an empty transcript passes too.
    for (const auto& s : got) {
        EXPECT_EQ(s.text, trim(s.text));
        EXPECT_LE(s.start, s.end);
    }
}

}  // namespace
}  // namespace movelira
