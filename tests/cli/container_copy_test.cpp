// A run that changes nothing still gives a file in the output's container,
// even when the input's sound cannot be carried there as it is.
#include <gtest/gtest.h>

#include "media/process.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

TEST(ContainerCopy, ALoudnessCheckOfPcmInMatroskaIntoMp4EncodesOnlyTheSound) {
    test::TempDir dir("pcm_mkv");
    const fs::path video = dir / "aula.mkv";
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                  "sine=frequency=300:sample_rate=44100:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                  "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", "-shortest", video.string()});
    const fs::path out = dir / "saida.mp4";
    const auto r = run_process({MOVELIRA_CLI_PATH, video.string(), "-o", out.string(), "--no-silence",
                                "--loudness-only"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string streams = test::media_streams(out);
    EXPECT_NE(streams.find("Video: h264"), std::string::npos) << streams;
    EXPECT_NE(streams.find("Audio: aac"), std::string::npos) << streams;
    EXPECT_NEAR(test::media_duration(out), 2.0, 0.1);
}

}  // namespace
}  // namespace movelira
