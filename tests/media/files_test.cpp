// Working folders, output claims and copies that never write through a link.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "media/files.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// Opens the path as it stands, so on a link it would write to the link's target. The tests use it
// to set up files, not to check the code that replaces them.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(RunFolder, IsFreshPrivateAndGoesWithEverythingInIt) {
    test::TempDir dir;
    write(dir / "alvo", "intacto");
    // Declared outside the block so that the paths outlive the two objects and can be looked up
    // after their destructors have run.
    fs::path first, second;
    {
        // Two are alive at once in the same parent, which a fixed folder name could not allow.
        RunFolder a(dir.path()), b(dir.path());
        first = a.path();
        second = b.path();
        EXPECT_NE(first, second);
        EXPECT_EQ(first.parent_path(), dir.path());
        // Exactly read, write and enter for the owner, with nothing for group or others.
        EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_all);
        fs::create_symlink(dir / "alvo", first / "link");
        write(first / "stage.mp4", "x");
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(test::read_file(dir / "alvo"), "intacto") << "removing a link never removes its target";
}

// Fills one folder with a killed run's remains, things still held and things that only look alike,
// takes a picture of the whole tree, sweeps once and compares. What a sweep may delete has to be
// proved by the marker and the lock, not by name or age.
TEST(RunFolder, OnlyAFolderProvedOursAndHeldByNoRunIsRemoved) {
    test::TempDir dir;
    // Held by this very process during the sweep, so its folder must survive.
    const RunFolder held(dir.path());
    const fs::path held_path = held.path();
    fs::path killed;
    {
        // A run killed outright: its folder stays, its lock is free.
        const pid_t child = ::fork();
        if (child == 0) {
            RunFolder orphan(dir.path());
            write(orphan.path() / "stage.mp4", "x");
            // The child shares no memory with the parent, so the random part of the folder's name
            // comes back through a file.
            write(dir / "killed.txt", orphan.path().string());
            ::_exit(0);  // no destructor runs, as with kill -9
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        killed = test::read_file(dir / "killed.txt");
        fs::remove(dir / "killed.txt");
    }
    ASSERT_TRUE(fs::exists(killed / ".movelira-run"));
    // Look-alikes of the person's, whatever their age: no lock, a lock of
    // theirs nobody holds, our marker with a lock it does not match, a link.
    fs::create_directories(dir / "mine");
    fs::create_directory(dir / ".movelira-Old123");
    write(dir / ".movelira-Old123" / "notas.txt", "notas");
    // Two hours old and with a fitting name, yet it holds neither marker nor lock, so age must not
    // count as proof.
    fs::last_write_time(dir / ".movelira-Old123", fs::file_time_type::clock::now() - std::chrono::hours(2));
    fs::create_directory(dir / ".movelira-Fotos1");
    write(dir / ".movelira-Fotos1" / ".lock", "");
    fs::create_directory(dir / ".movelira-Copia1");
    fs::copy_file(killed / ".movelira-run", dir / ".movelira-Copia1" / ".movelira-run");
    // Well formed in every part, but the token of 32 times 'a' is not the one in the copied
    // marker, so the pair proves nothing.
    write(dir / ".movelira-Copia1" / ".lock", "movelira-lock 1\npid 1\ntoken " + std::string(32, 'a') + "\n");
    fs::create_directory_symlink(dir / "mine", dir / ".movelira-Link01");
    // Reachable through the link as well, so the sweep must neither remove the link nor work its
    // way through it.
    fs::create_directory(dir / "mine" / ".movelira-Held01");
    // Output claims: a killed run's, a held one, and the person's own files.
    {
        const pid_t child = ::fork();
        if (child == 0) {
            new OutputLock(dir / "morto.mp4");  // never released, as with kill -9
            ::_exit(0);
        }
        ::waitpid(child, nullptr, 0);
    }
    const OutputLock living(dir / "vivo.mp4");
    write(dir / "notas.mp4.lock", "minhas notas");
    write(dir / "digitos.mp4.lock", "12345\n");
    fs::create_directory(dir / "pasta.mp4.lock");
    // Taken once everything is planted and before the sweep, so that any later difference is the
    // sweep's doing.
    auto before = test::tree_contents(dir.path());

    // The result counts run folders only: the dead claim morto.mp4.lock goes too, but the number
    // stays 1.
    EXPECT_EQ(remove_stale_run_folders(dir.path()), 1);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(dir / "morto.mp4.lock"));
    // Takes out of the earlier picture what was meant to go: the killed folder with everything
    // below it, matched by the start of the path, and the dead claim. erase returns the next
    // element, so the loop moves on without touching an erased one.
    for (auto it = before.begin(); it != before.end();)
        it = it->first.starts_with(killed.filename().string()) || it->first == "morto.mp4.lock" ? before.erase(it)
                                                                                                   : std::next(it);
    EXPECT_EQ(test::tree_contents(dir.path()), before) << "only what was proved ours went";
    EXPECT_TRUE(fs::exists(held_path));
}

TEST(WriteFileReplacing, ALinkAtTheTargetIsReplacedAndItsTargetKept) {
    test::TempDir dir;
    write(dir / "alvo", "intacto");
    fs::create_symlink(dir / "alvo", dir / "saida.srt");
    // Opening saida.srt for writing would follow the link and overwrite alvo. The new content has
    // to take over the name itself, which leaves alvo alone.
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
    // The three are alvo, saida.srt and the long name.
    EXPECT_EQ(entries, 3);
}

// Follows one claim through its life: refused to a second holder in the same process and in
// another one, gone with its owner, and taken over when its owner died without releasing it.
TEST(OutputLock, SecondClaimNamesTheHolderAndTheClaimEndsWithItsHolder) {
    test::TempDir dir;
    const fs::path out = dir / "saida.mp4";
    {
        OutputLock held(out);
        EXPECT_TRUE(test::read_file(dir / "saida.mp4.lock").starts_with("movelira-lock 1\npid " +
                                                                         std::to_string(::getpid()) + "\n"));
        try {
            // The refusal must not depend on how the path is written, nor on the second claim
            // coming from another process.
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
        // The child reports by exit code, since a failed expectation there would not reach the
        // parent: 7 means it was refused, 0 that it got the claim.
        EXPECT_EQ(WEXITSTATUS(status), 7);
    }
    EXPECT_FALSE(fs::exists(dir / "saida.mp4.lock"));
    {
        // A claim of ours that a killed run left is taken over.
        const pid_t child = ::fork();
        if (child == 0) {
            // Never deleted, so no destructor removes the lock file, while the end of the process
            // gives up its hold on it.
            new OutputLock(out);
            ::_exit(0);
        }
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(fs::exists(dir / "saida.mp4.lock"));
    {
        OutputLock later(out);
        // The file now names this process instead of the dead child, so the claim was really taken
        // over and not just left lying.
        EXPECT_TRUE(test::read_file(dir / "saida.mp4.lock").find("pid " + std::to_string(::getpid()) + "\n") !=
                    std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir / "saida.mp4.lock"));
}

// Whatever is at the claim's name and is not ours is refused by name and left
// exactly as it was: a file of any text (digits too), an empty one, a folder,
// a link (never followed), a pipe.
TEST(OutputLock, AnythingNotOursAtTheLockNameIsLeftAsItIs) {
    test::TempDir dir;
    write(dir / "alvo", "intacto");
    // make plants one kind of thing at the lock's path before the claim is tried.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"text", [](const fs::path& p) { write(p, "minhas notas"); }},
        {"digits", [](const fs::path& p) { write(p, "4242\n"); }},
        {"empty", [](const fs::path& p) { write(p, ""); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"link", [&](const fs::path& p) { fs::create_symlink(dir / "alvo", p); }},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case has its own output name, and what earlier cases planted stays in the folder,
        // so each comparison covers those too. The pipe also needs a claim that does not wait: a
        // plain open for reading would block until somebody wrote.
        const fs::path out = dir / (std::string(c.what) + ".mp4");
        const fs::path lock = dir / (std::string(c.what) + ".mp4.lock");
        c.make(lock);
        const auto before = test::tree_contents(dir.path());
        try {
            OutputLock claim(out);
            ADD_FAILURE() << "claimed over a file that is not ours";
        } catch (const ForeignLockError& e) {
            // The full path is in the message, so the person can find the thing that is in the
            // way.
            EXPECT_NE(std::string(e.what()).find(lock.string()), std::string::npos) << e.what();
        }
        EXPECT_EQ(test::tree_contents(dir.path()), before);
    }
}

TEST(Files, CopyOverALinkReplacesTheLinkAndLeavesNoHiddenFile) {
    test::TempDir dir;
    write(dir / "alvo", "intacto");
    write(dir / "novo", "conteúdo");
    fs::create_symlink(dir / "alvo", dir / "saida.mp4");
    // The same rule as for written text, here for a copy: the link at the target gives way and the
    // file it led to stays intact.
    copy_file_with_times(dir / "novo", dir / "saida.mp4");
    EXPECT_FALSE(fs::is_symlink(dir / "saida.mp4"));
    EXPECT_EQ(test::read_file(dir / "saida.mp4"), "conteúdo");
    EXPECT_EQ(test::read_file(dir / "alvo"), "intacto");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    // alvo, novo and saida.mp4; a fourth entry would be a temporary file left behind.
    EXPECT_EQ(entries, 3u);
}

// FFmpeg takes text before a colon as a protocol, so "memes:fav/a.png" would not be opened as a
// file. A leading "./" puts a slash before the colon. An absolute path already has one and is left
// unchanged; a name without a colon gets the prefix all the same.
TEST(Files, PlainFileArgumentsAreNeverProtocols) {
    EXPECT_EQ(plain_file_argument("memes:fav/a.png"), "./memes:fav/a.png");
    EXPECT_EQ(plain_file_argument("/abs/concat:x.mp4"), "/abs/concat:x.mp4");
    EXPECT_EQ(plain_file_argument("a.png"), "./a.png");
}

// A small tmpfs, where this process may mount one (root in CI); the test is
// skipped elsewhere.
class SmallVolume : public ::testing::Test {
protected:
    // Must stay above mount_point, which is built from it: members are initialised in the order
    // they are declared.
    test::TempDir dir{"volume"};
    fs::path mount_point = dir / "vol";
    bool mounted = false;
    void SetUp() override {
        fs::create_directories(mount_point);
        mounted = ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") == 0;
        // Skipping in SetUp keeps the test body from running, but TearDown still runs, so mounted
        // tells it whether there is anything to undo.
        if (!mounted) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    }
    void TearDown() override {
        // Runs before dir is destroyed, so the folder is no longer a mount point when it is
        // deleted. MNT_DETACH lets go of the volume even if something still has it in use.
        if (mounted) ::umount2(mount_point.c_str(), MNT_DETACH);
    }
};

TEST_F(SmallVolume, FullDiskSaysSoNamesTheFolderAndKeepsTheOldFile) {
    write(mount_point / "saida.mp4", "versão anterior");
    // 1048576 bytes against a volume of 262144, so the copy is sure to run out of space partway.
    write(dir / "grande.bin", std::string(1 << 20, 'x'));
    try {
        // Source and target are on different file systems, where a rename cannot work, so the move
        // has to copy and then remove the source. That order is what lets the source survive a
        // failure.
        move_file(dir / "grande.bin", mount_point / "saida.mp4");
        FAIL();
    } catch (const DiskFullError& e) {
        // The folder named is the one that filled up, the target's, not the one the file came
        // from.
        EXPECT_EQ(e.folder, mount_point);
        EXPECT_NE(std::string(e.what()).find("Disco cheio"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(mount_point.string()), std::string::npos);
    }
    // The old file can survive only if the new bytes go elsewhere first and take its name once
    // they are complete.
    EXPECT_EQ(test::read_file(mount_point / "saida.mp4"), "versão anterior");
    EXPECT_TRUE(fs::exists(dir / "grande.bin")) << "a failed move keeps its source";
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(mount_point)) ++entries;
    EXPECT_EQ(entries, 1u) << "no partial copy left";
}

}  // namespace
}  // namespace movelira
