// Through the real program: the meme folder a run reads is checked once per
// file, and a picture past the size bound is left out saying so.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "library/scan.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

TEST(MemeFolderRun, APictureLargerThan8KIsSkippedSayingSoAndTheVerdictsAreKept) {
    const test::TempDir dir("meme_run");
    const test::EnvVar cache_home("XDG_CACHE_HOME", (dir / "cache").string());
    const fs::path talk = dir / "piada.mp4", memes = dir / "Memes", transcript = dir / "piada.srt";
    test::make_video(talk, 3.0, 320, 240);
    fs::create_directories(memes);
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", (memes / "engracado.png").string()});
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=8000x5000", "-frames:v", "1", (memes / "enorme.png").string()});
    std::ofstream(transcript) << "1\n00:00:00,200 --> 00:00:01,500\nque piada engraçada kkkk\n";
    const auto r = run_process({MOVELIRA_CLI_PATH, talk.string(), "-o", (dir / "out.mp4").string(), "--no-silence",
                                "--no-eq", "--memes", "--meme-folder", memes.string(), "--transcript",
                                transcript.string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto m = nlohmann::json::parse(r.out)["memes"];
    ASSERT_TRUE(m.contains("warning")) << m;
    const std::string warning = m["warning"];
    EXPECT_NE(warning.find("\"enorme.png\" (imagem maior que 8K)"), std::string::npos) << warning;
    EXPECT_EQ(warning.find("não consegue ler"), std::string::npos) << warning;
    EXPECT_GT(m["meme_count"].get<int>(), 0) << m;
    // The run left its verdicts for the next one.
    const std::string cache = test::read_file(dir / "cache" / "movelira" / "meme_scan.txt");
    EXPECT_NE(cache.find("engracado.png"), std::string::npos);
    EXPECT_NE(cache.find("imagem maior que 8K"), std::string::npos);
}

}  // namespace
}  // namespace movelira
