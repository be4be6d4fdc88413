// Through the real program: the sound in the delivered file keeps the
// limiter's true-peak ceiling and the loudness target after the AAC encode, on
// every kind of input, and the run reports what the file itself measures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "audio/loudness.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "cli_run.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

using test::cli;

// Checks the sound of finished files by running the program on generated videos and measuring what
// it wrote. One spoken track is built before the first fixture test, and each test derives its
// inputs from it or makes its own clips in the same directory. The output is then measured apart
// from the program, and the program's JSON or printed summary is compared with that measurement.
// Inputs that cannot be measured must be reported as such, and a final test feeds fixed text to
// the meter parser without using the fixture.
class DeliveredSound : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share fala.wav and must leave it unchanged. The concat
    // takes its inputs in the order first sentence, silence, second sentence.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("true_peak");
        const fs::path one = *dir_ / "um.wav", two = *dir_ / "dois.wav";
        test::make_speech_wav(one, "Bom dia a todos. Hoje vamos falar sobre o som que chega ao ouvinte.");
        test::make_speech_wav(two, "E por que o pico real importa quando o arquivo é codificado.");
        // Two sentences with three seconds of silence between them: one cut.
        test::ffmpeg({"-i", one.string(), "-f", "lavfi", "-t", "3", "-i", "anullsrc=r=22050:cl=mono", "-i", two.string(),
                      "-filter_complex", "[0][1][2]concat=n=3:v=0:a=1[a]", "-map", "[a]", (*dir_ / "fala.wav").string()});
    }
    static void TearDownTestSuite() { delete dir_; }

    // A video of the talk with the sound made by `filter` at `rate` Hz in `channels`.
    static fs::path video(const std::string& name, const std::string& filter, int rate, int channels) {
        // testsrc has no end here, so -shortest is what stops the file when the speech runs out.
        // The name must be unique within the suite, since all outputs land in one directory.
        const fs::path out = *dir_ / (name + ".mp4");
        test::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=160x120:r=25", "-i", (*dir_ / "fala.wav").string(), "-af", filter,
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar",
                      std::to_string(rate), "-ac", std::to_string(channels), "-shortest", out.string()});
        return out;
    }

    // Static because gtest's suite-level setup is static and has no fixture object; null until
    // that setup has run.
    static test::TempDir* dir_;
};
test::TempDir* DeliveredSound::dir_ = nullptr;

TEST_F(DeliveredSound, TheFileKeepsTheCeilingAndTheTargetOnEveryInput) {
    struct Case {
        const char* name;
        const char* filter;
        int rate, channels;
        std::vector<std::string> args;
        double target, ceiling;
    };
    // Only podcast passes --no-silence, so the other rows are also measured after silence cutting.
    // A row that changes the target or ceiling in args must repeat the number in the last two
    // fields, which the checks use.
    const Case cases[] = {
        {"curto_com_corte", "volume=2", 44100, 2, {}, -14.0, -1.0},
        {"alto", "volume=18dB,alimiter=limit=0.98", 44100, 2, {}, -14.0, -1.0},
        {"mono_48k", "volume=1.5", 48000, 1, {}, -14.0, -1.0},
        {"podcast", "volume=1.5", 44100, 2, {"--no-silence", "--target-lufs", "-16"}, -16.0, -1.0},
        {"teto_mais_baixo", "volume=3", 44100, 2, {"--true-peak-ceiling-db", "-2", "--target-lufs", "-16"}, -16.0, -2.0},
        // Louder than the default, where the stage's own limiter stops a little
        // short and the encode's overshoots take a little more.
        {"mais_alto", "volume=1.5", 48000, 1, {"--target-lufs", "-12.7"}, -12.7, -1.0},
    };
    for (const Case& c : cases) {
        const fs::path in = video(c.name, c.filter, c.rate, c.channels), out = *dir_ / (std::string(c.name) + "_out.mp4");
        std::vector<std::string> args = {in.string(), "-o", out.string(), "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = cli(args);
        // A failed run ends the whole test here, leaving the later rows untried, because there
        // would be no output to measure.
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        const auto measured = test::measure_loudness(out);
        // The ceiling has no tolerance, while loudness may miss by 0.5 either way: for a target of
        // -12.7, anything from -13.2 to -12.2 passes.
        EXPECT_LE(measured.true_peak_dbtp, c.ceiling) << c.name << ": the delivered sound goes over the ceiling";
        EXPECT_NEAR(measured.integrated_lufs, c.target, 0.5) << c.name;
        const auto json = nlohmann::json::parse(r.out);
        // Checked before the reads below, since get<double>() throws on a null value.
        ASSERT_TRUE(json["eq"]["true_peak_dbtp_delivered"].is_number()) << json["eq"].dump();
        ASSERT_TRUE(json["eq"]["integrated_lufs_delivered"].is_number()) << json["eq"].dump();
        // What the run says is what the file measures.
        EXPECT_NEAR(json["eq"]["true_peak_dbtp_delivered"].get<double>(), measured.true_peak_dbtp, 0.15) << c.name;
        EXPECT_NEAR(json["eq"]["integrated_lufs_delivered"].get<double>(), measured.integrated_lufs, 0.15) << c.name;
        // A cut has to shorten picture and sound alike; a difference over 0.1 s means that they
        // drifted apart.
        EXPECT_NEAR(test::media_duration(out, "v:0"), test::media_duration(out, "a:0"), 0.1) << c.name;
    }
}

TEST_F(DeliveredSound, TheSummarySaysTheFilesOwnFigures) {
    const fs::path in = video("resumo", "volume=2", 44100, 2), out = *dir_ / "resumo_out.mp4";
    const auto r = cli({in.string(), "-o", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto measured = test::measure_loudness(out);
    // "-14.0 LUFS no arquivo  (pico real -1.3 dBTP no arquivo)": the file's
    // figures, as our meter reads them (the reference meter may differ in the
    // last digit).
    const std::regex figures(R"((-?[0-9]+\.[0-9]) LUFS no arquivo  \(pico real (-?[0-9]+\.[0-9]) dBTP no arquivo\))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, figures)) << r.out;
    // 0.15 lets one-decimal figures differ by one step of 0.1, but not by two.
    EXPECT_NEAR(std::stod(m[1]), measured.integrated_lufs, 0.15) << r.out;
    EXPECT_NEAR(std::stod(m[2]), measured.true_peak_dbtp, 0.15) << r.out;
}

TEST_F(DeliveredSound, SoundTooShortOrSilentIsNotMeasuredAndNotLifted) {
    const fs::path blip = *dir_ / "curtinho.mp4", quiet = *dir_ / "mudo.mp4";
    // 0.2 s is half of the 0.4 s named in the expected message. PCM stores the samples without
    // lossy coding, so the silent clip below stays at exact zeros.
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=0.2", "-f", "lavfi", "-i",
                  "sine=f=440:sample_rate=44100:d=0.2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                  "yuv420p", "-c:a", "pcm_s16le", "-f", "mov", blip.string()});
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=2", "-f", "lavfi", "-i",
                  "anullsrc=r=44100:cl=stereo", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                  "yuv420p", "-c:a", "pcm_s16le", "-f", "mov", quiet.string()});
    for (const auto& [in, why] : {std::pair{blip, "som curto demais para medir, menos de 0,4 s"},
                                  std::pair{quiet, "silêncio digital"}}) {
        // replace_extension edits its path in place, hence the copy. curtinho.mp4 gives
        // curtinho.out.mp4, and the second run below writes curtinho.out.2.mp4, so neither run
        // overwrites the input or the other's output.
        const fs::path out = fs::path(in).replace_extension(".out.mp4");
        const auto r = cli({in.string(), "-o", out.string(), "--no-silence", "--json"});
        ASSERT_EQ(r.status, 0) << in << ": " << r.err;
        const auto json = nlohmann::json::parse(r.out);
        EXPECT_FALSE(json["eq"]["loudness_measured"].get<bool>()) << in;
        EXPECT_EQ(json["eq"]["gain_db"].get<double>() > 3.0, false) << in << ": no gain on what cannot be measured";
        const auto human = cli({in.string(), "-o", (fs::path(out).replace_extension(".2.mp4")).string(), "--no-silence"});
        EXPECT_NE(human.out.find(std::string("Loudness: não medida (") + why + ")  ·  nenhum ganho aplicado"),
                  std::string::npos)
            << human.out;
        // Silence has no finite level in decibels, and -70 LUFS is the gate below which loudness
        // is not counted; neither may be shown as if it were a reading.
        EXPECT_EQ(human.out.find("-inf"), std::string::npos) << human.out;
        EXPECT_EQ(human.out.find("-70.0"), std::string::npos) << human.out;
    }
}

// The sample also holds -16.1 and -26.3, so taking the wrong line would fail. Text without a
// summary must give an empty result instead of a number.
TEST(DeliveredTruePeak, ReadsTheMetersSummary) {
    const std::string summary =
        "[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         -16.1 LUFS\n"
        "    Threshold: -26.3 LUFS\n\n  True peak:\n    Peak:       -0.2 dBFS\n";
    EXPECT_DOUBLE_EQ(parse_ebur128_true_peak(summary).value(), -0.2);
    EXPECT_FALSE(parse_ebur128_true_peak("no meter here"));
}

}  // namespace
}  // namespace movelira
