// The meme folder scan checks files in parallel, many to an ffmpeg run, and
// remembers its verdicts between runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "library/scan.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

TEST(MemeScan, APictureOverTheSizeBoundIsSkippedSayingSo) {
    test::TempDir dir("scan_big");
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=8000x5000", "-frames:v", "1", (dir / "enorme.png").string()});
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", (dir / "normal.png").string()});
    EXPECT_EQ(unusable_media_reason(dir / "enorme.png"), "imagem maior que 8K");
    const MediaScan scan = scan_media_folder(dir.path().string());
    EXPECT_EQ(scan.files, std::vector<std::string>{(dir / "normal.png").string()});
    EXPECT_NE(scan.warning.find("\"enorme.png\" (imagem maior que 8K)"), std::string::npos) << scan.warning;
}

// Many files, good and bad mixed in the same ffmpeg runs: each bad one is
// named on its own; a second scan gives the same answer from the cache; a
// file that changes is read again.
TEST(MemeScan, VerdictsAreRememberedByPathSizeAndTime) {
    test::TempDir dir("scan_cache");
    const test::EnvVar cache_home("XDG_CACHE_HOME", (dir / "cache").string());
    const fs::path folder = dir / "Memes";
    fs::create_directories(folder);
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48", "-frames:v", "1", (dir / "ok.png").string()});
    std::vector<std::string> good, bad;
    for (int i = 0; i < 40; ++i) {
        std::string name = "m";
        name += std::to_string(100 + i);
        if (i % 10 == 3) {
            // The PNG signature and nothing a decoder can use.
            std::ofstream(folder / (name + ".png"), std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "lixo";
            bad.push_back(name + ".png");
        } else {
            fs::copy_file(dir / "ok.png", folder / (name + ".png"));
            good.push_back((folder / (name + ".png")).string());
        }
    }
    // A name that is no UTF-8 and holds a tab and a line break.
    const std::string odd = std::string("odd\xff\t\n.png");
    fs::copy_file(dir / "ok.png", folder / odd);
    good.push_back((folder / odd).string());  // sorts last

    const MediaScan first = scan_media_folder(folder.string());
    EXPECT_EQ(first.files, good);
    EXPECT_EQ(first.skipped, bad);
    for (const auto& name : bad)
        EXPECT_NE(first.warning.find("\"" + name + "\" (o FFmpeg não consegue ler o arquivo como mídia)"),
                  std::string::npos)
            << first.warning;
    ASSERT_EQ(meme_scan_cache_path(), dir / "cache" / "movelira" / "meme_scan.txt");
    ASSERT_TRUE(fs::exists(meme_scan_cache_path()));

    // The remembered verdict is used: a file spoiled behind the scan's back,
    // with its size and time kept, still counts as it did.
    const fs::path spoiled = folder / "m100.png";
    const auto when = fs::last_write_time(spoiled);
    const auto size = fs::file_size(spoiled);
    std::ofstream(spoiled, std::ios::binary) << std::string(size, 'x');
    fs::last_write_time(spoiled, when);
    const MediaScan second = scan_media_folder(folder.string());
    EXPECT_EQ(second.files, first.files);
    EXPECT_EQ(second.skipped, first.skipped);

    // Once its time moves, it is read again and refused.
    fs::last_write_time(spoiled, when + std::chrono::seconds(5));
    const MediaScan third = scan_media_folder(folder.string());
    EXPECT_EQ(third.skipped.size(), bad.size() + 1);
    EXPECT_NE(third.warning.find("\"m100.png\""), std::string::npos) << third.warning;

    // A damaged cache is only a slower scan.
    std::ofstream(meme_scan_cache_path(), std::ios::binary) << "movelira-meme-scan 1\tx\nlixo\n\t\t\n";
    EXPECT_EQ(scan_media_folder(folder.string()).skipped.size(), bad.size() + 1);
}

}  // namespace
}  // namespace movelira
