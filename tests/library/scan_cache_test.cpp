// The meme folder scan checks files in parallel, many to an ffmpeg run, and
// remembers its verdicts between runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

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

// The cache file with the reason of the line of `name` set to `reason`.
void set_cached_reason(const std::string& name, const std::string& reason) {
    std::istringstream in(test::read_file(meme_scan_cache_path()));
    std::string out;
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        if (line.ends_with("/" + name)) {
            // device, inode, size, times, reason, path
            size_t at = 0;
            for (int field = 0; field < 5; ++field) at = line.find('\t', at) + 1;
            const size_t end = line.find('\t', at);
            line = line.substr(0, at) + reason + line.substr(end);
            found = true;
        }
        out += line + "\n";
    }
    ASSERT_TRUE(found) << name;
    std::ofstream(meme_scan_cache_path(), std::ios::binary | std::ios::trunc) << out;
}

// Many files, good and bad mixed in the same ffmpeg runs: each bad one is
// named on its own; a second scan gives the same answer from the cache; a
// file that changes in any way is read again, and a remembered "usable" is
// never taken for a file that does not even start like its kind.
TEST(MemeScan, AVerdictIsRememberedOnlyForTheSameFile) {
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

    // The remembered verdict is used while the file stays as it was.
    set_cached_reason("m101.png", "lembrado");
    const MediaScan second = scan_media_folder(folder.string());
    EXPECT_NE(second.warning.find("\"m101.png\" (lembrado)"), std::string::npos) << second.warning;

    // A file overwritten with other bytes of the same size, its modification
    // time put back, is read again and refused.
    const fs::path spoiled = folder / "m100.png";
    const auto when = fs::last_write_time(spoiled);
    const auto size = fs::file_size(spoiled);
    std::ofstream(spoiled, std::ios::binary | std::ios::in) << std::string(size, 'x');
    fs::last_write_time(spoiled, when);
    const MediaScan third = scan_media_folder(folder.string());
    EXPECT_NE(third.warning.find("\"m100.png\" (o conteúdo não é do tipo que a extensão indica)"), std::string::npos)
        << third.warning;
    // So is one replaced by another file of the same size and time (a new inode).
    const fs::path swapped = folder / "m102.png";
    std::ofstream(dir / "swap.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8)
                                                      << std::string(fs::file_size(swapped) - 8, 'z');
    fs::last_write_time(dir / "swap.png", fs::last_write_time(swapped));
    fs::rename(dir / "swap.png", swapped);
    const MediaScan fourth = scan_media_folder(folder.string());
    EXPECT_NE(fourth.warning.find("\"m102.png\" (o FFmpeg não consegue ler o arquivo como mídia)"),
              std::string::npos)
        << fourth.warning;

    // A "usable" written into the cache for a text file named as a picture
    // vouches for nothing.
    const fs::path text = folder / "texto.png";
    std::ofstream(text) << "só texto, nenhuma imagem";
    struct stat st {};
    ASSERT_EQ(::stat(text.c_str(), &st), 0);
    auto ns = [](const timespec& t) { return std::to_string(t.tv_sec * 1000000000LL + t.tv_nsec); };
    std::ofstream(meme_scan_cache_path(), std::ios::binary | std::ios::app)
        << st.st_dev << '\t' << st.st_ino << '\t' << st.st_size << '\t' << ns(st.st_mtim) << '\t' << ns(st.st_ctim)
        << "\t\t" << text.string() << '\n';
    const MediaScan planted = scan_media_folder(folder.string());
    EXPECT_EQ(std::count(planted.files.begin(), planted.files.end(), (folder / "texto.png").string()), 0);
    EXPECT_NE(planted.warning.find("\"texto.png\""), std::string::npos) << planted.warning;

    // A damaged cache is only a slower scan.
    std::ofstream(meme_scan_cache_path(), std::ios::binary) << "movelira-meme-scan 2\tx\nlixo\n\t\t\n";
    EXPECT_EQ(scan_media_folder(folder.string()).skipped.size(), bad.size() + 3);
}

}  // namespace
}  // namespace movelira
