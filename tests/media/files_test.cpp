// Working folders, output claims and copies that never write through a link.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "media/files.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(RunFolder, IsFreshPrivateAndGoesWithEverythingInIt) {
    test::TempDir dir;
    write(dir / "alvo", "intacto");
    fs::path first, second;
    {
        RunFolder a(dir.path()), b(dir.path());
        first = a.path();
        second = b.path();
        EXPECT_NE(first, second);
        EXPECT_EQ(first.parent_path(), dir.path());
        EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
        fs::create_symlink(dir / "alvo", first / "link");
        write(first / "stage.mp4", "x");
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(test::read_file(dir / "alvo"), "intacto") << "removing a link never removes its target";
}

TEST(RunFolder, AFolderNoRunHoldsIsRemovedByTheNextOneAndAHeldOneIsKept) {
    test::TempDir dir;
    const RunFolder held(dir.path());
    const fs::path held_path = held.path();
    {
        // A run killed outright: its folder stays, its lock is free.
        const pid_t child = ::fork();
        if (child == 0) {
            RunFolder orphan(dir.path());
            write(orphan.path() / "stage.mp4", "x");
            ::_exit(0);  // no destructor runs, as with kill -9
        }
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    // A folder without a lock, made by an older version long ago.
    fs::create_directory(dir / ".movelira-Old123");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(dir / ".movelira-Old123", old_time);
    // One just made by a run that has not locked it yet, and folders of other names.
    fs::create_directory(dir / ".movelira-New123");
    fs::create_directory(dir / ".movelira-mine");
    fs::create_directory(dir / "movelira-Abc123");
    // A killed run's claim on its output, a held one and the person's own file.
    write(dir / "morto.mp4.lock", "999999\n");
    const OutputLock living(dir / "vivo.mp4");
    write(dir / "notas.mp4.lock", "minhas notas");
    int leftovers = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        leftovers += e.path().filename().string().starts_with(".movelira-") ? 1 : 0;
    EXPECT_EQ(leftovers, 5);
    {
        const RunFolder next(dir.path());
        EXPECT_TRUE(fs::exists(held_path)) << "a folder a living run holds was taken";
        EXPECT_FALSE(fs::exists(dir / ".movelira-Old123"));
        EXPECT_TRUE(fs::exists(dir / ".movelira-New123"));
        EXPECT_TRUE(fs::exists(dir / ".movelira-mine"));
        EXPECT_TRUE(fs::exists(dir / "movelira-Abc123"));
        EXPECT_FALSE(fs::exists(dir / "morto.mp4.lock"));
        EXPECT_TRUE(fs::exists(dir / "vivo.mp4.lock"));
        EXPECT_TRUE(fs::exists(dir / "notas.mp4.lock"));
        int run_folders = 0;
        for (const auto& e : fs::directory_iterator(dir.path()))
            run_folders += e.path().filename().string().size() == 16 &&
                           e.path().filename().string().starts_with(".movelira-") ? 1 : 0;
        EXPECT_EQ(run_folders, 3) << "the killed run's folder is left";  // held, next, New123
    }
}

TEST(WriteFileReplacing, ALinkAtTheTargetIsReplacedAndItsTargetKept) {
    test::TempDir dir;
    write(dir / "alvo", "intacto");
    fs::create_symlink(dir / "alvo", dir / "saida.srt");
    write_file_replacing(dir / "saida.srt", "1\n00:00:00,000 --> 00:00:01,000\noi\n");
    EXPECT_FALSE(fs::is_symlink(dir / "saida.srt"));
    EXPECT_EQ(test::read_file(dir / "saida.srt"), "1\n00:00:00,000 --> 00:00:01,000\noi\n");
    EXPECT_EQ(test::read_file(dir / "alvo"), "intacto");
    // A target name near the limit still gets its hidden name beside it.
    const fs::path long_name = dir / (std::string(250, 'n') + ".srt");
    write_file_replacing(long_name, "x");
    EXPECT_EQ(test::read_file(long_name), "x");
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename().string().find(".part-") == std::string::npos;
    EXPECT_EQ(entries, 3);
}

TEST(OutputLock, SecondClaimNamesTheHolderAndTheClaimEndsWithItsHolder) {
    test::TempDir dir;
    const fs::path out = dir / "saida.mp4";
    {
        OutputLock held(out);
        EXPECT_EQ(test::read_file(dir / "saida.mp4.lock"), std::to_string(::getpid()) + "\n");
        try {
            OutputLock again(dir / "." / "saida.mp4");  // another spelling of the same file
            FAIL();
        } catch (const OutputBusyError& e) {
            EXPECT_NE(std::string(e.what()).find("processo " + std::to_string(::getpid())), std::string::npos);
        }
        // A claim held by another process is refused as well.
        const pid_t child = ::fork();
        if (child == 0) {
            try {
                OutputLock other(out);
            } catch (const OutputBusyError&) {
                ::_exit(7);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 7);
    }
    EXPECT_FALSE(fs::exists(dir / "saida.mp4.lock"));
    OutputLock later(out);
}

TEST(OutputLock, PlantedLinkAtTheLockNameIsNeverFollowed) {
    test::TempDir dir;
    write(dir / "alvo", "intacto");
    fs::create_symlink(dir / "alvo", dir / "saida.mp4.lock");
    EXPECT_THROW(OutputLock(dir / "saida.mp4"), std::system_error);
    EXPECT_EQ(test::read_file(dir / "alvo"), "intacto");
}

TEST(Files, CopyOverALinkReplacesTheLinkAndLeavesNoHiddenFile) {
    test::TempDir dir;
    write(dir / "alvo", "intacto");
    write(dir / "novo", "conteúdo");
    fs::create_symlink(dir / "alvo", dir / "saida.mp4");
    copy_file_with_times(dir / "novo", dir / "saida.mp4");
    EXPECT_FALSE(fs::is_symlink(dir / "saida.mp4"));
    EXPECT_EQ(test::read_file(dir / "saida.mp4"), "conteúdo");
    EXPECT_EQ(test::read_file(dir / "alvo"), "intacto");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3u);
}

TEST(Files, PlainFileArgumentsAreNeverProtocols) {
    EXPECT_EQ(plain_file_argument("memes:fav/a.png"), "./memes:fav/a.png");
    EXPECT_EQ(plain_file_argument("/abs/concat:x.mp4"), "/abs/concat:x.mp4");
    EXPECT_EQ(plain_file_argument("a.png"), "./a.png");
}

// A small tmpfs, where this process may mount one (root in CI); the test is
// skipped elsewhere.
class SmallVolume : public ::testing::Test {
protected:
    test::TempDir dir{"volume"};
    fs::path mount_point = dir / "vol";
    bool mounted = false;
    void SetUp() override {
        fs::create_directories(mount_point);
        mounted = ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") == 0;
        if (!mounted) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    }
    void TearDown() override {
        if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
    }
};

TEST_F(SmallVolume, FullDiskSaysSoNamesTheFolderAndKeepsTheOldFile) {
    write(mount_point / "saida.mp4", "versão anterior");
    write(dir / "grande.bin", std::string(1 << 20, 'x'));
    try {
        move_file(dir / "grande.bin", mount_point / "saida.mp4");
        FAIL();
    } catch (const DiskFullError& e) {
        EXPECT_EQ(e.folder, mount_point);
        EXPECT_NE(std::string(e.what()).find("Disco cheio"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(mount_point.string()), std::string::npos);
    }
    EXPECT_EQ(test::read_file(mount_point / "saida.mp4"), "versão anterior");
    EXPECT_TRUE(fs::exists(dir / "grande.bin")) << "a failed move keeps its source";
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(mount_point)) ++entries;
    EXPECT_EQ(entries, 1u) << "no partial copy left";
}

}  // namespace
}  // namespace movelira
