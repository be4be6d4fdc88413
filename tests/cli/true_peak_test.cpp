// Through the real program: the sound in the delivered file keeps the
// limiter's true-peak ceiling after the AAC encode, and the run says what the
// file measures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audio/loudness.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

ProcessOutput cli(std::vector<std::string> args) {
    args.insert(args.begin(), MOVELIRA_CLI_PATH);
    return run_process(args);
}

TEST(DeliveredTruePeak, SpokenTalkAtMinus16LufsStaysUnderTheCeilingInTheFile) {
    const test::TempDir dir("true_peak");
    const fs::path speech = dir / "fala.wav", video = dir / "palestra.mp4";
    test::make_speech_wav(speech, "Bom dia a todos. Hoje vamos falar sobre o som que chega ao ouvinte, "
                                  "e por que o pico real importa quando o arquivo é codificado.");
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=160x120:r=25", "-i", speech.string(), "-c:v", "libx264", "-preset",
                  "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", "44100", "-ac", "2", "-shortest",
                  video.string()});
    const fs::path out = dir / "palestra_processado.mp4";
    const auto r = cli({video.string(), "-o", out.string(), "--no-silence", "--target-lufs", "-16", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto measured = test::measure_loudness(out);
    EXPECT_NEAR(measured.integrated_lufs, -16.0, 1.0);
    EXPECT_LE(measured.true_peak_dbtp, -1.0 + 0.05) << "the delivered sound overshoots the ceiling";
    const auto json = nlohmann::json::parse(r.out);
    ASSERT_TRUE(json["eq"]["true_peak_dbtp_delivered"].is_number()) << json["eq"].dump();
    EXPECT_NEAR(json["eq"]["true_peak_dbtp_delivered"].get<double>(), measured.true_peak_dbtp, 0.05);
    EXPECT_NE(r.err.find(" dBTP, no arquivo "), std::string::npos) << r.err;
    // The sound's second encode keeps the picture and the sound together.
    EXPECT_NEAR(test::media_duration(out, "v:0"), test::media_duration(out, "a:0"), 0.1);
    EXPECT_NE(test::media_streams(out).find("Video: h264"), std::string::npos);
}

TEST(DeliveredTruePeak, ReadsTheMetersSummary) {
    const std::string summary =
        "[Parsed_ebur128_0 @ 0x1] Summary:\n\n  Integrated loudness:\n    I:         -16.1 LUFS\n"
        "    Threshold: -26.3 LUFS\n\n  True peak:\n    Peak:       -0.2 dBFS\n";
    EXPECT_DOUBLE_EQ(parse_ebur128_true_peak(summary).value(), -0.2);
    EXPECT_FALSE(parse_ebur128_true_peak("no meter here"));
}

}  // namespace
}  // namespace movelira
