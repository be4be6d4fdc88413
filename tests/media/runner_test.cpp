/*
 * Runs small shell commands and real ffmpeg jobs through _run and checks what comes back: the
 * output on success, a ToolFailure on a non-zero status and a system error when the program cannot
 * be started. The rewriting of input names is checked on argument lists alone, without running
 * them. The text and file helpers are tested directly, on byte strings and on files in temporary
 * directories. The tests need no order among themselves, but one of them changes the working
 * directory of the whole process and has to put it back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "media/wav_clip.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/text.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// ffmpeg takes "name:" at the start of an input for a protocol and a leading dash for an option. A
// "./" in front makes either a plain file name.
TEST(Runner, InputNamesOfFfmpegAndFfprobeAreAlwaysLocalFiles) {
    const std::string ff = FFMPEG(), probe = FFPROBE();
    struct Case {
        std::vector<std::string> given, sent;
    };
    // Names that already begin with "/", "./" or "../" need nothing. The lavfi format belongs only
    // to the input after it, so "a:b" behind the generated sine is a file again and gets its
    // prefix.
    const Case cases[] = {
        {{ff, "-y", "-i", "file:x.mp4", "out.wav"}, {ff, "-y", "-i", "./file:x.mp4", "out.wav"}},
        {{ff, "-i", "concat:a|b", "-i", "aula:p1.mp4"}, {ff, "-i", "./concat:a|b", "-i", "./aula:p1.mp4"}},
        {{ff, "-i", "-x.mp4"}, {ff, "-i", "./-x.mp4"}},
        {{ff, "-i", "/abs/file:x.mp4", "-i", "./y.mp4", "-i", "../z.mp4"},
         {ff, "-i", "/abs/file:x.mp4", "-i", "./y.mp4", "-i", "../z.mp4"}},
        // Generated sources and standard input stay what they are.
        {{ff, "-f", "lavfi", "-i", "sine=f=440:d=1", "-i", "a:b"}, {ff, "-f", "lavfi", "-i", "sine=f=440:d=1", "-i", "./a:b"}},
        {{ff, "-i", "-"}, {ff, "-i", "-"}},
        {{probe, "-v", "error", "-i", "aula:p1.mp4"}, {probe, "-v", "error", "-i", "./aula:p1.mp4"}},
        // Any other program is left alone.
        {{"sh", "-i", "file:x"}, {"sh", "-i", "file:x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(local_file_arguments(c.given), c.sent);
    // ffprobe's positional input, when it names a file here.
    test::TempDir dir;
    const fs::path odd = dir / "aula:p1.mp4";
    std::ofstream(odd) << "x";
    const fs::path cwd = fs::current_path();
    // A bare argument of ffprobe is changed only when it names an existing file, so the file is
    // made and its directory entered first.
    fs::current_path(dir.path());
    EXPECT_EQ(local_file_arguments({probe, "-of", "json", "aula:p1.mp4"}),
              (std::vector<std::string>{probe, "-of", "json", "./aula:p1.mp4"}));
    EXPECT_EQ(local_file_arguments({probe, "-of", "json"}), (std::vector<std::string>{probe, "-of", "json"}));
    // Has to come before the temporary directory is removed, and later tests need the old
    // directory too. The checks above do not return on failure, so this line is reached.
    fs::current_path(cwd);
}

TEST(Runner, SuccessWithErrorOutputIsNoFailure) {
    const auto out = _run({"sh", "-c", "echo out; echo banner >&2"});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "out\n");
    EXPECT_EQ(out.err, "banner\n");
}

TEST(Runner, NonZeroStatusRaisesToolFailureWithEverything) {
    // The shell's printf writes byte 1 to the output and the bytes FF and FE to the error stream;
    // neither of those two can occur in UTF-8.
    const std::vector<std::string> cmd = {"sh", "-c", "printf 'raw\\001'; printf 'bad \\377\\376 end' >&2; exit 3"};
    try {
        _run(cmd);
        FAIL() << "expected ToolFailure";
    } catch (const ToolFailure& e) {
        EXPECT_EQ(e.status, 3);
        EXPECT_EQ(e.command, cmd);
        EXPECT_EQ(e.stdout_bytes, std::string("raw\x01"));
        // The output above is kept byte for byte, but the error text is made valid UTF-8: each bad
        // byte becomes U+FFFD, EF BF BD in bytes.
        EXPECT_EQ(e.stderr_text, "bad \xEF\xBF\xBD\xEF\xBF\xBD end");
        const std::string what = e.what();
        EXPECT_NE(what.find("exit status 3"), std::string::npos) << what;
        EXPECT_NE(what.find("sh -c"), std::string::npos) << what;
        EXPECT_EQ(what.find(e.stderr_text), std::string::npos) << "error output is not part of the message";
    }
}

TEST(Runner, FailureWithoutErrorOutputHasEmptyText) {
    try {
        _run({"false"});
        FAIL();
    } catch (const ToolFailure& e) {
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.stderr_text, "");
    }
}

TEST(Runner, MissingProgramRaisesTheSystemError) {
    // No process ran, so there is no exit status to report, and the error is of another type than
    // ToolFailure.
    EXPECT_THROW(_run({"/nonexistent/ffmpeg", "-version"}), std::system_error);
}

TEST(Runner, StandardInputIsTheNullDevice) {
    // A tool that reads its input must see end-of-file at once, never a terminal.
    const auto out = _run({"cat"});
    EXPECT_EQ(out.out, "");
}

TEST(Runner, FilterGraphFileOptionMatchesTheFfmpegVersion) {
    const auto args = filter_graph_file_args("/tmp/graph.txt");
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], "/tmp/graph.txt");
    // From version 7 on, ffmpeg reads an option's value from a file when a slash precedes the
    // option's name.
    EXPECT_EQ(args[0], ffmpeg_major_version() >= 7 ? "-/filter_complex" : "-filter_complex_script");
    EXPECT_GT(ffmpeg_major_version(), 0);
}

TEST(Text, Utf8Replacement) {
    struct Case {
        std::string in, out;
    };
    const std::string R = "\xEF\xBF\xBD";
    // The number of replacements follows how far a sequence is valid. E2 9C is a proper beginning
    // and is replaced once as a whole. C0 can never start a character, and A0 may not follow ED,
    // so those bytes are replaced one by one.
    const Case cases[] = {
        {"plain", "plain"},
        {"ação ✔ 😂", "ação ✔ 😂"},
        {"\xff", R},
        {"a\xC3", "a" + R},                  // truncated two-byte form
        {"\xE2\x9C", R},                     // truncated three-byte form, replaced once
        {"\xC0\xAF", R + R},                 // overlong
        {"\xED\xA0\x80", R + R + R},         // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R}, // past U+10FFFF
        {"x\x80y", "x" + R + "y"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_with_replacement(c.in), c.out) << c.in;
    EXPECT_EQ(trim("  \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \n "), "");
}

TEST(TempFiles, UniqueNamesWithRoleSuffixAndRemovalOnScopeExit) {
    fs::path kept;
    {
        // Both have the same suffix and neither exists yet, so the names must differ without help
        // from the disk.
        TempFile a("_sil.wav"), b("_sil.wav");
        EXPECT_NE(a.path(), b.path());
        EXPECT_EQ(a.path().parent_path(), fs::temp_directory_path());
        EXPECT_TRUE(a.str().ends_with("_sil.wav"));
        EXPECT_FALSE(fs::exists(a.path())) << "taking a name does not create the file";
        std::ofstream(a.path()) << "x";
        // The path is copied because the object, and the file with it, is gone after the block.
        kept = a.path();
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(Files, CopyKeepsTimesAndMoveReplaces) {
    test::TempDir dir;
    const auto src = dir / "a.bin", copy = dir / "b.bin", moved = dir / "c.bin";
    std::ofstream(src) << "payload";
    // Two days old, so a copy stamped with the current time could not pass for the original.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(src, old_time);
    copy_file_with_times(src, copy);
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(src));
    // The target already exists with other content, which the move has to replace.
    std::ofstream(moved) << "old";
    move_file(copy, moved);
    EXPECT_FALSE(fs::exists(copy));
    std::ifstream in(moved);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "payload");
}

TEST(MediaCommands, ExtractWithAwkwardPaths) {
    test::TempDir dir("média");
    const auto video = dir / "aula d'água ção.mp4";
    test::make_video(video, 1.0);
    const auto wav = dir / "áudio extraído.wav";
    extract_audio(video, wav);
    const AudioClip clip = read_wav(wav);
    EXPECT_EQ(clip.sample_rate, 44100);
    EXPECT_EQ(clip.channels, 2);
    // Audio is coded in whole frames, so the length may miss one second slightly.
    EXPECT_NEAR(clip.length_ms(), 1000, 30);
}

TEST(MediaCommands, VideoWithoutAudioFailsExtraction) {
    test::TempDir dir;
    const auto video = dir / "mudo.mp4";
    test::make_video(video, 1.0, 160, 120, /*with_audio=*/false);
    // ffmpeg finds no sound to write, and its failure must reach the caller instead of an empty
    // WAV.
    EXPECT_THROW(extract_audio(video, dir / "x.wav"), ToolFailure);
}

}  // namespace
}  // namespace movelira
