// Through the real program: a run removes only what it can prove it made,
// checks every place it will write before the work, and refuses settings,
// inputs and model files it cannot use by name, leaving them as they were.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// movelira-cli with extra environment entries, from inside `folder` when one is given.
ProcessOutput cli(std::vector<std::string> args, const std::vector<std::string>& env = {},
                  const fs::path& folder = {}) {
    std::vector<std::string> argv = {"env"};
    if (!folder.empty()) argv.insert(argv.end(), {"-C", folder.string()});
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(MOVELIRA_CLI_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.time_limit = std::chrono::seconds(120);  // a run that hangs on a pipe fails the test, not the suite
    return run_process(argv, options);
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A path in double quotes, as the messages name it.
std::string in_quotes(const fs::path& path) {
    std::string q = "\"";
    q.append(path.string()).append("\"");
    return q;
}

// What a run killed outright leaves in `folder`: its working folder and its
// claim on `output`, held by no process.
fs::path leave_killed_run(const fs::path& folder, const fs::path& output) {
    const fs::path note = folder / ".killed";
    const pid_t child = ::fork();
    if (child == 0) {
        new OutputLock(output);
        const auto* work = new RunFolder(folder);
        write(work->path() / "render.mp4", "meio vídeo");
        write(note, work->path().string());
        ::_exit(0);  // no destructor runs, as with kill -9
    }
    ::waitpid(child, nullptr, 0);
    const fs::path work = test::read_file(note);
    fs::remove(note);
    return work;
}

class LeftAlone : public ::testing::Test {
protected:
    void SetUp() override { test::make_video(video, 1.0); }

    // A downloader stand-in that fails at once, on a PATH of its own: enough
    // for `download --to` to make (and sweep) its working folder.
    std::vector<std::string> failing_downloader() {
        const fs::path bin = dir / "bin";
        fs::create_directories(bin);
        write(bin / "yt-dlp", "#!/bin/sh\necho 'ERROR: sem rede' >&2\nexit 1\n");
        fs::permissions(bin / "yt-dlp", fs::perms::owner_all);
        return {"PATH=" + bin.string() + ":/usr/bin:/bin"};
    }

    test::TempDir dir{"left_alone"};
    fs::path video = dir / "aula.mp4";
};

// One table for both doors that sweep a folder (a run into it, a download
// into it): the person's look-alikes are kept byte for byte, whatever their
// name, lock or age; a working folder and a claim a killed run left are removed.
TEST_F(LeftAlone, TheSweepRemovesOnlyWhatAKilledRunOfOursLeft) {
    struct Door {
        const char* name;
        std::function<ProcessOutput(const fs::path& folder)> run;
        int status;
    };
    const Door doors[] = {
        {"run", [&](const fs::path& f) { return cli({video.string(), "-o", (f / "saida.mp4").string(), "--no-silence", "--no-eq"}); }, 0},
        {"download --to",
         [&](const fs::path& f) { return cli({"download", "https://youtube.com/watch?v=x", "--to", f.string()}, failing_downloader()); },
         1},
    };
    for (const auto& door : doors) {
        SCOPED_TRACE(door.name);
        const fs::path folder = dir / (std::string("pasta-") + (door.status == 0 ? "run" : "download"));
        fs::create_directories(folder / ".movelira-backup");
        write(folder / ".movelira-backup" / "notas.txt", "minhas notas");
        fs::last_write_time(folder / ".movelira-backup", fs::file_time_type::clock::now() - std::chrono::hours(2));
        fs::create_directories(folder / ".movelira-Fotos1");
        write(folder / ".movelira-Fotos1" / ".lock", "");
        write(folder / ".movelira-Fotos1" / "foto.jpg", "jpeg");
        fs::create_directories(folder / ".movelira-Old123");
        fs::create_directories(dir / "alvo" / ".movelira-Alvo12");
        write(dir / "alvo" / "guardado.txt", "guardado");
        fs::create_directory_symlink(dir / "alvo", folder / ".movelira-Link01");
        write(folder / "notas.mp4.lock", "12345\n");
        write(folder / "outro.mov.lock", "qualquer texto");
        const auto theirs = test::tree_contents(folder);
        const fs::path killed = leave_killed_run(folder, folder / "morto.mp4");
        ASSERT_TRUE(fs::exists(folder / "morto.mp4.lock"));

        const auto r = door.run(folder);
        EXPECT_EQ(r.status, door.status) << r.err;
        EXPECT_FALSE(fs::exists(killed)) << "the killed run's folder is left";
        EXPECT_FALSE(fs::exists(folder / "morto.mp4.lock")) << "the killed run's claim is left";
        auto after = test::tree_contents(folder);
        after.erase("saida.mp4");
        EXPECT_EQ(after, theirs) << "something of the person's was touched";
        EXPECT_EQ(test::read_file(dir / "alvo" / "guardado.txt"), "guardado");
    }
}

// A file at the output's lock name that this program did not write (notes,
// digits, nothing, a folder) is never overwritten or deleted: the run is refused
// naming it, before any work.
TEST_F(LeftAlone, ALockFileThatIsNotOursIsRefusedAndKept) {
    const fs::path out = dir / "saida.mp4";
    const fs::path lock = dir / "saida.mp4.lock";
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"notes", [&] { write(lock, "minhas notas\n"); }},
        {"digits", [&] { write(lock, "4242\n"); }},
        {"empty", [&] { write(lock, ""); }},
        {"folder", [&] { fs::create_directories(lock / "dentro"); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        fs::remove_all(lock);
        make();
        const auto before = test::tree_contents(dir.path());
        const auto r = cli({video.string(), "-o", out.string()});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(in_quotes(lock) + " já existe e não foi criado pelo Movelira"), std::string::npos)
            << r.err;
        EXPECT_EQ(test::tree_contents(dir.path()), before);
    }
}

// The places a run writes: a folder or a pipe where a subtitle file goes gives
// way to the next free name (which the plan names too); where the video or a
// timeline goes, it is refused before any work, naming the path.
TEST_F(LeftAlone, EveryPlaceARunWritesIsCheckedBeforeTheWork) {
    const fs::path transcript = dir / "falas.srt";
    write(transcript, "1\n00:00:00,100 --> 00:00:00,900\nolá\n\n");
    const std::vector<std::string> captions = {"--no-silence", "--no-eq", "--motion", "--transcript", transcript.string()};

    fs::create_directories(dir / "legendas" / "out.srt");
    ASSERT_EQ(::mkfifo((dir / "legendas" / "out.vtt").c_str(), 0600), 0);
    fs::create_directories(dir / "legendas" / "out.ass");
    const fs::path out = dir / "legendas" / "out.mp4";
    auto args = captions;
    args.insert(args.begin(), {video.string(), "-o", out.string()});
    auto plan_args = args;
    plan_args.push_back("--dry-run");
    const auto plan = cli(plan_args);
    ASSERT_EQ(plan.status, 0) << plan.err;
    const auto files = nlohmann::json::parse(plan.out)["files"];
    EXPECT_EQ(files["subtitles"], (dir / "legendas" / "out_1.srt").string());
    EXPECT_EQ(files["webvtt"], (dir / "legendas" / "out_1.vtt").string());
    const auto r = cli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Legendas: " + (dir / "legendas" / "out_1.srt").string()), std::string::npos) << r.out;
    EXPECT_NE(test::read_file(dir / "legendas" / "out_1.srt").find("olá"), std::string::npos);
    EXPECT_NE(test::read_file(dir / "legendas" / "out_1.vtt").find("WEBVTT"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(dir / "legendas" / "out.srt"));
    EXPECT_TRUE(fs::is_empty(dir / "legendas" / "out.srt"));
    EXPECT_TRUE(fs::is_fifo(dir / "legendas" / "out.vtt"));
    args.insert(args.end(), {"--subtitle-format", "ass", "-o", (dir / "legendas" / "out.mkv").string()});
    args.erase(args.begin() + 1, args.begin() + 3);  // the first -o
    const auto styled = cli(args);
    ASSERT_EQ(styled.status, 0) << styled.err;
    EXPECT_TRUE(fs::exists(dir / "legendas" / "out_1.ass"));
    EXPECT_TRUE(fs::is_empty(dir / "legendas" / "out.ass"));

    struct Refused {
        const char* what;
        std::string blocked;  // the path made a folder or a pipe
        bool fifo;
        std::vector<std::string> flags;
    };
    const Refused refused[] = {
        {"a folder at the timeline", "t1.fcpxml", false, {"--export-timeline", "fcpxml"}},
        {"a folder at an EDL's second part", "t2_2.edl", false, {"--export-timeline", "edl"}},
        {"a pipe at the timeline", "t3.mlt", true, {"--export-timeline", "mlt", "--export-only"}},
        {"a pipe at the video", "t4.mp4", true, {}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const fs::path blocked = dir / c.blocked;
        if (c.fifo) ASSERT_EQ(::mkfifo(blocked.c_str(), 0600), 0);
        else fs::create_directories(blocked);
        const fs::path output = dir / (c.blocked.substr(0, 2) + ".mp4");
        std::vector<std::string> a = {video.string(), "-o", output.string()};
        a.insert(a.end(), c.flags.begin(), c.flags.end());
        const auto refusal = cli(a);
        EXPECT_EQ(refusal.status, 2) << refusal.err;
        EXPECT_NE(refusal.err.find(in_quotes(blocked) + " é "), std::string::npos) << refusal.err;
        if (!c.fifo) {
            EXPECT_TRUE(fs::is_empty(blocked));
        }
        if (c.blocked != "t4.mp4") {
            EXPECT_FALSE(fs::exists(output));
        }
    }
}

// A pipe or a device as the input is named for what it is, by a run and by
// the transcription, and never read.
TEST_F(LeftAlone, AnInputThatIsNoRegularFileIsRefusedSayingSo) {
    const fs::path fifo = dir / "entrada.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& input : {fifo.string(), std::string("/dev/zero")}) {
        SCOPED_TRACE(input);
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {input, "-o", (dir / "saida.mp4").string()}, {"transcribe", input}}) {
            const auto r = cli(args);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find(in_quotes(input) + " não é um arquivo comum"), std::string::npos) << r.err;
        }
    }
}

// Every setting the program reads from the environment, through each door:
// a value it cannot use is refused by the variable's name before any work.
TEST_F(LeftAlone, SettingsFromTheEnvironmentAreRefusedByName) {
    fs::create_directories(dir / "pasta");
    write(dir / "sem-permissao", "#!/bin/sh\n");
    fs::permissions(dir / "sem-permissao", fs::perms::owner_read | fs::perms::owner_write);
    write(dir / "arquivo", "x");
    const std::vector<std::string> run = {video.string(), "-o", (dir / "saida.mp4").string()};
    const std::vector<std::string> transcribe = {"transcribe", video.string()};
    const std::vector<std::string> download = {"download", "https://exemplo.invalid/x.png", "--to", (dir / "baixados").string()};
    struct Case {
        std::string variable, value;
        const std::vector<std::string>* door;
    };
    const Case cases[] = {
        {"MOVELIRA_STALL_SECONDS", "abc", &run},
        {"MOVELIRA_STALL_SECONDS", "-5", &run},
        {"MOVELIRA_STALL_SECONDS", "0", &run},
        {"MOVELIRA_STALL_SECONDS", "10000000000", &run},
        {"MOVELIRA_STALL_SECONDS", "1.5", &run},
        {"MOVELIRA_THREADS", "0", &transcribe},
        {"MOVELIRA_THREADS", "muitos", &run},
        {"MOVELIRA_FFMPEG", (dir / "pasta").string(), &run},
        {"MOVELIRA_FFMPEG", (dir / "sem-permissao").string(), &transcribe},
        {"MOVELIRA_FFMPEG", (dir / "nao-existe").string(), &run},
        {"MOVELIRA_FFPROBE", (dir / "pasta").string(), &run},
        {"MOVELIRA_FFPROBE", "nenhum-programa-assim", &download},
        {"MOVELIRA_MODELS_DIR", (dir / "arquivo").string(), &transcribe},
        {"MOVELIRA_MODEL_URL", "ftp://exemplo.com/modelos", &run},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable + "=" + c.value);
        const auto r = cli(*c.door, {c.variable + "=" + c.value});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("A variável de ambiente " + c.variable + " vale \"" + c.value + "\""), std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir / "saida.mp4"));
        EXPECT_FALSE(fs::exists(dir / "baixados"));
    }
}

// A program that says it succeeded and did nothing is not taken for FFmpeg's
// work; a relative models folder a failed download needed is not left behind.
TEST_F(LeftAlone, AToolThatDoesNothingAndARelativeModelsFolderSayWhatHappened) {
    write(dir / "ffmpeg", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
    const auto r = cli({video.string(), "-o", (dir / "saida.mp4").string()},
                       {"MOVELIRA_FFMPEG=" + (dir / "ffmpeg").string(), "MOVELIRA_FFPROBE=" + FFPROBE()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("o FFmpeg (" + (dir / "ffmpeg").string() + ") terminou sem erro, mas não gravou"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "saida.mp4"));

    fs::create_directories(dir / "aqui");
    const auto t = cli({"transcribe", video.string(), "--model", "tiny"},
                       {"MOVELIRA_MODELS_DIR=modelos", "MOVELIRA_MODEL_URL=http://127.0.0.1:1"}, dir / "aqui");
    EXPECT_EQ(t.status, 2) << t.err;
    EXPECT_NE(t.err.find((dir / "aqui" / "modelos").string()), std::string::npos) << t.err;
    EXPECT_TRUE(fs::is_empty(dir / "aqui")) << "a folder was left behind";
}

// A model file at a model's name that is no model: never called downloaded in
// the help, refused by its name, and left as it is.
TEST_F(LeftAlone, AModelFileThatIsNoModelIsRefusedByName) {
    fs::create_directories(dir / "modelos");
    write(dir / "modelos" / "ggml-tiny.bin", "x");
    const std::vector<std::string> env = {"MOVELIRA_MODELS_DIR=" + (dir / "modelos").string(),
                                          "MOVELIRA_MODEL_URL=http://127.0.0.1:1"};
    const auto help = cli({"--help"}, env);
    EXPECT_NE(help.out.find("tiny (75 MB)"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("tiny (75 MB, baixado)"), std::string::npos) << help.out;
    const auto r = cli({"transcribe", video.string(), "--model", "tiny"}, env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(in_quotes(dir / "modelos" / "ggml-tiny.bin")), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("não foi encontrado"), std::string::npos) << r.err;
    EXPECT_EQ(test::read_file(dir / "modelos" / "ggml-tiny.bin"), "x");
}

}  // namespace
}  // namespace movelira
