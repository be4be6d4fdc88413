// Through the real program: a run reads only the files the person named and
// writes only the files it announces, whatever those names look like and
// whatever is planted where it writes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "cli_run.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

using test::cli;

// movelira-cli run from inside `folder`, so names reach it exactly as typed.
ProcessOutput cli_in(const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "-C", folder.string(), MOVELIRA_CLI_PATH});
    return run_process(args);
}

void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

class NamedFiles : public ::testing::Test {
protected:
    test::TempDir dir{"named"};
};

// Every file a run writes, found in the plan the dry run prints; a link
// planted at each beforehand is replaced by the file, and what it pointed at
// is left as it was.
TEST_F(NamedFiles, ALinkAtAnyFileARunWritesIsReplacedNeverFollowed) {
    const fs::path video = dir / "a.mp4";
    test::make_video(video, 1.5);
    const fs::path transcript = dir / "falas.srt";
    write(transcript, "1\n00:00:00,200 --> 00:00:01,200\nolá mundo\n\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> files;  // keys of the plan's "files"
    };
    const Case cases[] = {
        {"vídeo, SRT, VTT e FCPXML", {"--no-silence", "--no-eq", "--motion", "--transcript", transcript.string(),
                                      "--export-timeline", "fcpxml"},
         {"output", "subtitles", "webvtt", "timeline"}},
        {"MLT", {"--export-timeline", "mlt", "--export-only"}, {"timeline"}},
        {"EDL", {"--export-timeline", "edl", "--export-only"}, {"timeline"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out_dir = dir / (std::string("out_") + c.files.back() + std::to_string(c.files.size()));
        fs::create_directories(out_dir);
        std::vector<std::string> args = {video.string(), "-o", (out_dir / "a_final.mp4").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());

        std::vector<std::string> plan_args = args;
        plan_args.push_back("--dry-run");
        const auto plan = cli(plan_args);
        ASSERT_EQ(plan.status, 0) << plan.err;
        const auto files = nlohmann::json::parse(plan.out)["files"];

        std::vector<std::pair<fs::path, fs::path>> planted;  // link, victim
        for (const auto& key : c.files) {
            ASSERT_TRUE(files.contains(key)) << key << " " << plan.out;
            const fs::path target = files[key].get<std::string>();
            const fs::path victim = dir / ("victim_" + key + ".txt");
            write(victim, "não mexa: " + key);
            fs::create_symlink(victim, target);
            planted.emplace_back(target, victim);
        }
        const auto r = cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& [target, victim] : planted) {
            EXPECT_FALSE(fs::is_symlink(target)) << target;
            EXPECT_TRUE(fs::is_regular_file(target)) << target;
            EXPECT_GT(fs::file_size(target), 0u) << target;
            EXPECT_EQ(test::read_file(victim), "não mexa: " + victim.stem().string().substr(7)) << victim;
        }
        // Nothing half-written is left beside them.
        for (const auto& e : fs::directory_iterator(out_dir))
            EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }
}

TEST_F(NamedFiles, TranscribeSrtThroughALinkReplacesTheLink) {
    // The random-weight fixture model stands in for "base": its words are noise,
    // but the file it writes is real.
    fs::create_directories(dir / "models");
    fs::copy_file(test::data_dir() / "whisper-reference" / "ggml-random-small.bin", dir / "models" / "ggml-base.bin");
    const fs::path media = dir / "fala.wav";
    test::ffmpeg({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                  (test::data_dir() / "whisper-reference" / "speech.s16le").string(), "-t", "2", media.string()});
    const fs::path victim = dir / "victim.txt";
    write(victim, "intacto");
    const fs::path link = dir / "t.srt";
    fs::create_symlink(victim, link);
    const auto r = run_process({"env", "MOVELIRA_MODELS_DIR=" + (dir / "models").string(), MOVELIRA_CLI_PATH,
                                "transcribe", media.string(), "--srt", link.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_TRUE(test::read_file(link).starts_with("1\n")) << test::read_file(link);
    EXPECT_EQ(test::read_file(victim), "intacto");
}

// A name that looks like a protocol, a list or an option is only ever a name:
// the run works on that very file (its own length, 1.5 s) and never on the
// file or files the name would point at as a protocol (4 s and more).
TEST_F(NamedFiles, NamesThatLookLikeProtocolsOrOptionsAreJustFiles) {
    test::make_video(dir / "x.mp4", 4.0);
    for (const char* name : {"a", "b"}) {
        test::make_video(dir / "decoy.mp4", 4.0);
        fs::rename(dir / "decoy.mp4", dir / name);
    }
    test::make_video(dir / "p1.mp4", 4.0);
    for (const std::string name : {"file:x.mp4", "concat:a|b", "aula:p1.mp4", "-x.mp4"}) {
        SCOPED_TRACE(name);
        // The very file, made under a plain name and then given the odd one.
        test::make_video(dir / "plain.mp4", 1.5, 160, 120, true);
        fs::rename(dir / "plain.mp4", dir / name);
        // Planned, with the cut preview read from it.
        const auto plan = cli_in(dir.path(), {"--dry-run", "--json", "-o", "saida.mp4", "--", name});
        ASSERT_EQ(plan.status, 0) << plan.err;
        const auto cut = nlohmann::json::parse(plan.out)["cut"];
        ASSERT_TRUE(cut.contains("input_s")) << plan.out;
        EXPECT_NEAR(cut["input_s"].get<double>(), 1.5, 0.1);
        // Run: sound extracted, processed and encoded with the picture.
        const auto r = cli_in(dir.path(), {"--no-silence", "--export-timeline", "edl", "-o", "saida.mp4", "--", name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NEAR(test::media_duration(dir / "saida.mp4", "v:0"), 1.5, 0.1);
        EXPECT_NEAR(test::media_duration(dir / "saida.mp4", "a:0"), 1.5, 0.15);
        fs::remove(dir / "saida.mp4");
        fs::remove(dir / name);
    }
}

}  // namespace
}  // namespace movelira
