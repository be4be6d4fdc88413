// The command line as a person uses it: every flag reaches the run, every
// mistake is refused before any work, and a run never writes over what the
// person handed in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include "library/test_server.hpp"
#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "pipeline/request_fields.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The program path goes in front of the arguments first, and the optional environment goes in
// front of that, so the child is started as "env NAME=value ... program args". Entries in env must
// therefore have the form NAME=value. The variables exist for that one child alone; the
// environment of the test process is not changed, so one case cannot leak settings into the next.
ProcessOutput cli(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), MOVELIRA_CLI_PATH);
    if (!env.empty()) {
        env.insert(env.begin(), "env");
        // Both insertions work on the front of the list, so this one has to come after the program
        // path is in place; the other way round, the path would stand before "env" and the
        // variables would be passed to the program as arguments.
        args.insert(args.begin(), env.begin(), env.end());
    }
    return run_process(args);
}

// Creates the missing parent folders and replaces the file if it exists. Binary mode keeps the
// bytes as given, which the tests need when they later compare whole files. The stream is a
// temporary, so it is closed at the end of the statement and a child process started next sees the
// full content.
void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string container_of(const fs::path& file) {
    // These options make ffprobe print the bare value, without section markers or a "format_name="
    // prefix. For the MP4 family that value is a comma-separated list holding both "mov" and
    // "mp4", so callers search in it instead of comparing for equality.
    const auto r = run_process({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of",
                                "default=nw=1:nk=1", file.string()});
    // Keeps the first line. Without a line end the search gives npos and substr returns the whole
    // text, so empty output gives an empty string.
    return r.out.substr(0, r.out.find_first_of("\r\n"));
}

// One SRT caption per (start, end, text).
std::string srt(const std::vector<std::tuple<double, double, std::string>>& captions) {
    // Turns seconds into the SRT form HH:MM:SS,mmm. For example 3661.25 s becomes 3661250 ms and
    // then 01:01:01,250.
    auto stamp = [](double t) {
        // Adding 0.5 before the cast rounds to the nearest millisecond, so a value such as 1.4
        // that a double holds only approximately cannot drop to 1399. This holds for times of zero
        // or more.
        const int ms = int(t * 1000 + 0.5);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d,%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
        return std::string(buf);
    };
    std::string out;
    // Raised before use, so captions are numbered from 1. Each caption ends in an empty line, as
    // SRT needs to tell it from the next.
    int n = 0;
    for (const auto& [a, b, text] : captions)
        out += std::to_string(++n) + "\n" + stamp(a) + " --> " + stamp(b) + "\n" + text + "\n\n";
    return out;
}

// The start and end of every caption of an SRT file.
std::vector<std::pair<double, double>> srt_times(const fs::path& file) {
    std::vector<std::pair<double, double>> out;
    std::istringstream in(test::read_file(file));
    for (std::string line; std::getline(in, line);) {
        int h1, m1, s1, ms1, h2, m2, s2, ms2;
        // A line counts when all eight numbers are read, which leaves out caption numbers, text
        // and empty lines. The comma before the milliseconds is part of the pattern, so WebVTT
        // times with a dot do not match. Dividing by 1000.0 keeps the fraction: 00:00:05,600 gives
        // 5.6.
        if (std::sscanf(line.c_str(), "%d:%d:%d,%d --> %d:%d:%d,%d", &h1, &m1, &s1, &ms1, &h2, &m2, &s2, &ms2) == 8)
            out.emplace_back(h1 * 3600 + m1 * 60 + s1 + ms1 / 1000.0, h2 * 3600 + m2 * 60 + s2 + ms2 / 1000.0);
    }
    return out;
}

// GoogleTest builds a new object of this class for each test, so every test starts with its own
// folder and a fresh one-second video, and nothing written by one test is seen by another.
class Doors : public ::testing::Test {
protected:
    // Has to stay above video: members are initialised in the order they are declared, and the
    // path below is built from this folder.
    test::TempDir dir{"doors"};
    fs::path video = dir / "aula.mp4";
    // Until this has run, video is only a path; the file itself is made here, before the test
    // body.
    void SetUp() override { test::make_video(video, 1.0); }

    // Puts the fixture video first and --dry-run last, then returns the plan the program prints on
    // standard output as JSON. A failed run is reported here and gives an empty object, so its
    // output is never parsed and the caller has to check for the key it needs. EXPECT is used
    // because the ASSERT macros cannot be used in a function that returns a value.
    json dry_run(std::vector<std::string> args) {
        args.insert(args.begin(), video.string());
        args.push_back("--dry-run");
        const auto r = cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? json::parse(r.out) : json::object();
    }
};

// Every setting of the option table has its flag, and the value given on the
// command line is the value the run receives.
TEST_F(Doors, EveryFlagReachesTheRun) {
    // A dry run loads the model it names: a real (random-weight) model file.
    const fs::path model_file = dir / "meu-modelo.bin";
    // The model is copied into the test's own folder, so that the case below can check that a path
    // given to --whisper-model arrives unchanged, not just a model name.
    fs::copy_file(test::data_dir() / "whisper-reference" / "ggml-random-small.bin", model_file);
    fs::create_directories(dir / "Memes");
    const fs::path transcript = dir / "legendas.srt";
    // The byte 0x81 on its own is not valid UTF-8, so this file needs the encoding named in its
    // case. The "e" after it is written as \x65 because a hex escape takes in every hex digit that
    // follows; a plain "e" would be read as part of the escape.
    std::ofstream(transcript, std::ios::binary) << "1\n00:00:00,100 --> 00:00:00,800\ng\x81\x65ro\n";
    // Since expected is JSON, one table can hold booleans, numbers and strings. The library
    // compares whole and floating numbers by value, so -23 and -23.0 are equal.
    struct Case {
        std::vector<std::string> args;
        const char* setting;
        json expected;
    };
    // A setting may have several rows: a model is given by name and by path, and a title turns the
    // card on unless --no-title-card follows. One flag may also set two settings, as --title does,
    // with a row for each.
    const Case cases[] = {
        {{"--no-silence"}, "do_silence", false},
        {{"--no-eq"}, "do_eq", false},
        {{"--motion"}, "do_motion", true},
        {{"--memes"}, "do_memes", true},
        {{"--silence-thresh-db", "-55"}, "silence_thresh_db", -55},
        {{"--min-silence-ms", "750"}, "min_silence_ms", 750},
        {{"--padding-ms", "0"}, "padding_ms", 0},
        {{"--max-silence-ms", "900"}, "max_silence_ms", 900},
        {{"--boost-db", "7.5"}, "boost_db", 7.5},
        {{"--eq-preset", "podcast"}, "eq_preset", "podcast"},
        {{"--target-lufs", "-23"}, "target_lufs", -23.0},
        {{"--no-compress"}, "compress", false},
        {{"--compress-threshold-db", "-30"}, "compress_threshold_db", -30.0},
        {{"--compress-ratio", "2.5"}, "compress_ratio", 2.5},
        {{"--compress-attack-ms", "5"}, "compress_attack_ms", 5.0},
        {{"--compress-release-ms", "250"}, "compress_release_ms", 250.0},
        {{"--deesser"}, "deesser", true},
        {{"--denoise", "strong"}, "denoise", "strong"},
        {{"--style", "Neon Pop"}, "style_name", "Neon Pop"},
        {{"--whisper-model", "small"}, "whisper_model", "small"},
        {{"--whisper-model", model_file.string()}, "whisper_model", model_file.string()},
        {{"--title", "Aula 1"}, "add_title_card", true},
        {{"--title", "Aula 1", "--no-title-card"}, "add_title_card", false},
        {{"--title", "Aula 1"}, "title_text", "Aula 1"},
        {{"--subtitle", "por Ana"}, "subtitle_text", "por Ana"},
        {{"--prompt", "Movelira, LUFS"}, "whisper_prompt", "Movelira, LUFS"},
        {{"--translate"}, "translate", true},
        {{"--kinetic"}, "kinetic", true},
        {{"--keywords-only"}, "keywords_only", true},
        {{"--destaque"}, "destaque", true},
        {{"--meme-folder", (dir / "Memes").string()}, "meme_folder", (dir / "Memes").string()},
        {{"--no-emojis"}, "enable_emojis", false},
        {{"--no-meme-overlays"}, "enable_memes", false},
        {{"--min-meme-gap-s", "4.5"}, "min_meme_gap_s", 4.5},
        {{"--meme-whisper-model", "tiny"}, "meme_whisper_model", "tiny"},
        {{"--subtitle-format", "vtt"}, "subtitle_format", "vtt"},
        {{"--motion", "--transcript", transcript.string(), "--transcript-encoding", "cp850"}, "transcript_encoding", "cp850"},
        {{"--export-timeline", "edl"}, "export_timeline", "edl"},
        {{"--export-timeline", "mlt", "--export-only"}, "export_only", true},
        {{"--true-peak-ceiling-db", "-2.5"}, "true_peak_ceiling_db", -2.5},
        {{"--loudness-only"}, "loudness_only", true},
        {{"--crf", "23"}, "crf", 23},
        {{"--preset", "veryfast"}, "preset", "veryfast"},
        {{"--audio-bitrate", "192"}, "audio_bitrate", 192},
    };
    std::set<std::string> covered;
    for (const auto& c : cases) {
        // A setting of the captions or memes card needs its stage on.
        std::vector<std::string> args = c.args;
        // The card comes from the same option table the program uses, so a setting that moves to
        // another card gets the right stage here without a change to the rows above.
        const std::string card = request_field(c.setting).card;
        // The switch do_motion is left out because its own row already passes --motion.
        // keywords_only is named by hand, so it gets --motion whatever its card is. The
        // std::string wrappers make these comparisons look at the text; two const char pointers
        // would be compared by address.
        if ((card == "motion" || c.setting == std::string("keywords_only")) && c.setting != std::string("do_motion"))
            args.push_back("--motion");
        if (card == "memes" && c.setting != std::string("do_memes")) args.push_back("--memes");
        const json plan = dry_run(args);
        // The plan is const, and reading a missing key from a const JSON object is undefined, so
        // the test must stop here when dry_run came back with an empty object.
        ASSERT_TRUE(plan.contains("settings")) << c.args[0];
        EXPECT_EQ(plan["settings"][c.setting], c.expected) << c.args[0];
        covered.insert(c.setting);
    }
    // The check in the other direction: each field of the option table must have had a row above.
    // A setting added to the table without a row here makes this test fail and is named in the
    // message.
    for (const auto& field : request_fields()) EXPECT_TRUE(covered.count(field.name)) << "no case for " << field.name;

    // The defaults the run gets when nothing is said: memes put emojis and
    // folder memes in (the switches are on unless switched off).
    const json plain = dry_run({"--memes"});
    EXPECT_EQ(plain["settings"]["enable_emojis"], true);
    EXPECT_EQ(plain["settings"]["enable_memes"], true);
    // JSON arrays compare in order, so this fixes the sequence of the stages as well as their set.
    // It also shows that silence and eq run without being asked for.
    EXPECT_EQ(plain["stages"], json::array({"silence", "eq", "memes"}));
    // The models the run needs, with the download each would take.
    const json models = dry_run({"--motion", "--whisper-model", "large-v3-turbo-q5_0"})["models"];
    // The size is checked with ASSERT because the lines below read element 0, which must exist.
    // Exactly one entry also means that turning on the captions asks for a single model.
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0]["name"], "large-v3-turbo-q5_0");
    EXPECT_EQ(models[0]["download_mib"], 547);
}

// The dry run predicts the cut exactly as the run makes it.
TEST_F(Doors, DryRunPredictsTheCutTheRunMakes) {
    const auto talk = dir / "pausas.mp4";
    // Each piece is a length in seconds and a tone in Hz, with 0 for silence. That puts tones at
    // 0.5-1.5 s and 4.5-5.5 s of a 6 s video, with a 3 s pause between them.
    test::make_video_with_pieces(talk, {{0.5, 0}, {1.0, 440}, {3.0, 0}, {1.0, 440}, {0.5, 0}});
    const auto plan = cli({talk.string(), "--no-eq", "--dry-run"});
    ASSERT_EQ(plan.status, 0) << plan.err;
    const json cut = json::parse(plan.out)["cut"];
    // Has to take the same flags as the dry run above, apart from where the result goes; any other
    // difference could change the cut and make the comparison meaningless.
    const auto run = cli({talk.string(), "--no-eq", "--json", "-o", (dir / "cortado.mp4").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const json silence = json::parse(run.out)["silence"];
    // The two lengths may differ only by the last few bits of a double, so a prediction that is
    // merely close, say by one frame, fails.
    EXPECT_DOUBLE_EQ(cut["output_s"].get<double>(), silence["output_duration_s"].get<double>());
    EXPECT_EQ(cut["cuts"], silence["cuts"]);
    EXPECT_EQ(cut["segments_kept"], silence["segments_kept"]);
}

// The dry run names the files the run would write, and only those.
TEST_F(Doors, DryRunListsTheFilesTheRunWrites) {
    // The companion files take the output's folder and name with their own extension, so their
    // expected paths are all built from stem.
    const std::string out = (dir / "fim.mp4").string(), stem = (dir / "fim").string();
    struct Case {
        std::vector<std::string> args;
        json files;
    };
    // The library reads a list of pairs that each begin with a string as an object, so every row's
    // second part is a map from kind of file to path. Objects are compared whole: an extra file in
    // the plan fails just as a missing one does. The last row has no "output" entry because
    // --export-only delivers the timeline without a video.
    const Case cases[] = {
        {{}, {{"output", out}}},
        {{"--motion"}, {{"output", out}, {"subtitles", stem + ".srt"}, {"webvtt", stem + ".vtt"}}},
        {{"--motion", "--subtitle-format", "vtt"}, {{"output", out}, {"webvtt", stem + ".vtt"}}},
        {{"--motion", "--subtitle-format", "ass"}, {{"output", out}, {"styled_subtitles", stem + ".ass"}}},
        {{"--motion", "--subtitle-format", "srt", "--export-timeline", "edl"},
         {{"output", out}, {"subtitles", stem + ".srt"}, {"timeline", stem + ".edl"}}},
        {{"--motion", "--export-timeline", "fcpxml", "--export-only"}, {{"timeline", stem + ".fcpxml"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The same -o is added to every row, so that rows differ only in the flags under test.
        args.insert(args.end(), {"-o", out});
        EXPECT_EQ(dry_run(args)["files"], c.files) << c.args.size();
    }
}

TEST_F(Doors, HelpShowsEveryDefaultAndChoiceAndTheVersion) {
    const auto help = cli({"--help"});
    ASSERT_EQ(help.status, 0);
    // The texts are matched byte for byte, including the decimal comma in sizes such as "1,5 GB".
    // Several end right after the size or an open bracket, so what follows may be reworded. EXPECT
    // lets one run report all the missing texts, each by name.
    for (const char* text : {"--silence/--no-silence", "--eq/--no-eq", "--memes/--no-memes", "--emojis/--no-emojis",
                             "padrão: auto; aceito: auto ou de -100 a 0", "padrão: 500 ms", "padrão: -14 LUFS", "voice, podcast, music, flat",
                             "Legendas Clássicas, Títulos Dramáticos", "tiny (75 MB", "tiny-q5_1 (31 MB", "base.en (",
                             "large-v3-turbo (1,5 GB", "large-v3-turbo-q5_0 (547 MB", "large-v3-turbo-q8_0 (834 MB",
                             "large (2,9 GB",
                             "ligado por padrão", "--dry-run", "--version", "--transcript", ".mp4, .mov ou .mkv"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    const auto version = cli({"--version"});
    EXPECT_EQ(version.status, 0);
    // Only the program name is fixed here, so a new version number does not need a change to this
    // test.
    EXPECT_TRUE(version.out.starts_with("movelira-cli ")) << version.out;
}

// Mistakes are refused with exit status 2 before anything is touched, and the
// message says what is accepted.
TEST_F(Doors, MistakesAreRefusedBeforeAnyWork) {
    // Read before the first case, to be compared with the file after the last one.
    const std::string original = test::read_file(video);
    // Two more names for the input's own data. Neither can be found out by comparing path strings,
    // and a hard link does not even resolve to the other name, so the program has to recognise the
    // file itself.
    fs::create_symlink(video, dir / "atalho.mp4");
    fs::create_hard_link(video, dir / "copia_dura.mp4");
    const fs::path empty_models = dir / "sem_modelos";
    fs::create_directories(empty_models);
    auto& server = test::loopback_server();
    // With an empty models folder and a download address that leads to the test server's 404 path,
    // the model can be neither found nor fetched, and the case does not depend on the network or
    // on models installed on the machine.
    const std::vector<std::string> no_models = {"MOVELIRA_MODELS_DIR=" + empty_models.string(),
                                                "MOVELIRA_MODEL_URL=" + server.url("/status/404")};
    const fs::path damaged_models = dir / "modelos_ruins";
    // The file has the name of a real model but 4096 bytes of filler, so a check that merely looks
    // for the file would let it through.
    write(damaged_models / "ggml-base.bin", std::string(4096, 'x'));
    struct Case {
        std::vector<std::string> args;
        std::string message;
        // Empty unless a row sets it, in which case cli starts the program with those variables
        // added.
        std::vector<std::string> env = {};
    };
    // Where a value belongs to a stage that is off by default, the row turns the stage on, so that
    // the refusal is about the value. The rows for a setting without its stage do the opposite on
    // purpose. --compress-ratio 0 tests a limit that is itself not allowed, and --padding-ms 1.5 a
    // fraction where a whole number is needed.
    const Case cases[] = {
        {{"-o", video.string()}, "próprio vídeo de entrada"},
        {{"-o", (dir.path() / "." / "aula.mp4").string()}, "próprio vídeo de entrada"},
        {{"-o", (dir / "atalho.mp4").string()}, "próprio vídeo de entrada"},
        {{"-o", (dir / "copia_dura.mp4").string()}, "próprio vídeo de entrada"},
        {{"-o", (dir / "saida.avi").string()}, ".mp4, .mov ou .mkv"},
        {{"--motion", "--style", "Inexistente"}, "Neon Pop"},
        {{"--eq-preset", "alto"}, "voice, podcast, music, flat"},
        {{"--whisper-model", "gigante", "--motion"}, "large-v3-turbo-q5_0, large-v3-turbo-q8_0, large"},
        {{"--target-lufs", "3"}, "de -70 a 0"},
        {{"--compress-ratio", "0"}, "maior que 0"},
        {{"--memes", "--min-meme-gap-s", "-1"}, "de 0 a 3600"},
        {{"--style", "Neon Pop"}, "--style só vale com a etapa Motion Graphics (--motion) ligada"},
        {{"--no-silence", "--padding-ms", "100"}, "--padding-ms só vale com a etapa Remover silêncio"},
        {{"--no-emojis"}, "Memes & Emojis (--memes)"},
        {{"--progress", "xml"}, "bar, json"},
        {{"--bogus"}, "Argumento não reconhecido: --bogus"},
        {{"--padding-ms", "1.5"}, "--padding-ms"},
        {{"--crf", "60"}, "de 0 a 51"},
        {{"--preset", "turbo"}, "ultrafast"},
        {{"--memes", "--meme-folder", (dir / "nao_existe").string()}, "Pasta de memes não encontrada"},
        {{"--motion"}, "ggml-base.bin", no_models},
        {{"--memes"}, "ggml-base.bin", no_models},
        {{"--motion"}, (damaged_models / "ggml-base.bin").string(), {"MOVELIRA_MODELS_DIR=" + damaged_models.string()}},
    };
    for (const auto& c : cases) {
        // The input comes first and the row's flags after it. No default -o is added, so rows
        // without one would write to aula_processado.mp4, the name looked for at the end.
        std::vector<std::string> args = {video.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = cli(args, c.env);
        // Status 2 stands for a refusal; a run that starts and then fails ends with 1, as the
        // tests of tool failures and batches show. The message is looked for on standard error.
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
    }
    // Checked once after all the cases, since any one of them would leave a trace: a changed
    // input, a finished output or a working folder. The rows that name the link files as output
    // are covered too, as those names lead to the same data.
    EXPECT_EQ(test::read_file(video), original);
    EXPECT_FALSE(fs::exists(dir / "aula_processado.mp4"));
    EXPECT_FALSE(fs::exists(dir / "_pipeline_tmp"));
}

// What the input is, is checked before any work too: a file FFmpeg cannot read,
// a video without sound for stages that need it, a transcript that is not there.
TEST_F(Doors, InputsThatCannotWorkAreRefusedUpFront) {
    const auto broken = dir / "quebrado.mp4";
    write(broken, std::string(3000, '\x01'));
    const auto mute = dir / "mudo.mp4";
    // The last argument leaves out the sound track; the two before it are the frame size.
    test::make_video(mute, 1.0, 160, 120, false);
    const auto subtitles = dir / "legendas.srt";
    // The caption lies within the one-second video, so the transcript itself gives no reason for a
    // refusal.
    write(subtitles, srt({{0.1, 0.8, "oi"}}));
    struct Case {
        // Holds the input too, unlike the rows of the test above, because here the input is what
        // differs.
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // The mute video is refused with the default stages, with captions alone, and even with
    // captions that have a transcript: text handed in does not take the place of sound. The first
    // row shows that a dry run refuses an unreadable file as well.
    const Case cases[] = {
        {{broken.string(), "--dry-run"}, 2, "O FFmpeg não consegue ler o vídeo"},
        {{mute.string()}, 2, "não tem som"},
        {{mute.string(), "--no-silence", "--no-eq", "--motion"}, 2, "não tem som"},
        {{video.string(), "--transcript", (dir / "sumiu.srt").string(), "--motion"}, 2, "não encontrado"},
        {{video.string(), "--transcript", subtitles.string()}, 2, "--transcript só vale com"},
        {{mute.string(), "--no-silence", "--no-eq", "--motion", "--transcript", subtitles.string()}, 2,
         "não tem som"},
    };
    for (const auto& c : cases) {
        const auto r = cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        // Both streams are searched, so the check does not depend on which of them carries the
        // message.
        EXPECT_NE((r.err + r.out).find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
    }
}

// A failing tool is reported in Portuguese with the step, the person's file and
// the tool's own reason; --verbose and --json keep the whole command.
TEST_F(Doors, ToolFailureNamesTheStepTheFileAndTheReason) {
    // An ffmpeg that fails the audio extraction the way a damaged file makes it fail.
    const auto wrapper = dir / "ffmpeg";
    // The loop remembers the previous argument, so that "in" ends up as the argument after the
    // last -i. If pcm_s16le appears anywhere in the command, the script prints two error lines,
    // the second with that input path, and exits with 1. Every other call is handed to the real
    // ffmpeg with its arguments unchanged, so the run gets as far as the audio step.
    write(wrapper, "#!/bin/sh\nfor a; do [ \"$prev\" = -i ] && in=\"$a\"; prev=\"$a\"; done\n"
                   "case \"$*\" in *pcm_s16le*)\n"
                   "  echo \"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5581a2c0] stream 1, offset 0x30: partial file\" >&2\n"
                   "  echo \"$in: Invalid data found when processing input\" >&2; exit 1;;\nesac\nexec ffmpeg \"$@\"\n");
    // A newly written file has no execute permission, and the program could not start the script
    // without it.
    fs::permissions(wrapper, fs::perms::owner_all);
    // The space and the accents check that the name survives the command, the message and the
    // JSON.
    const fs::path input = dir / "gravação final.mp4";
    fs::copy_file(video, input);
    // ffmpeg is replaced while ffprobe stays the one this test process uses, so the input still
    // passes the checks made before any work and the failure comes from the step itself.
    const auto r = cli({input.string(), "-o", (dir / "out.mp4").string(), "--verbose", "--json"},
                       {"MOVELIRA_FFMPEG=" + wrapper.string(), "MOVELIRA_FFPROBE=" + FFPROBE()});
    // Not 2: the command was accepted and work had begun when the tool failed.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("A etapa \"Corte de silêncios\" falhou ao processar \"" + input.string() + "\""),
              std::string::npos)
        << r.err;
    // The tool's two error lines are joined into one reason, and the full path in the second is
    // shown as the person's file name.
    EXPECT_NE(r.err.find("partial file — gravação final.mp4: Invalid data found when processing input"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("non-zero exit status"), std::string::npos) << r.err;
    // The message is what stands before the command. The command may name temporary files, so the
    // check for "movelira_" is limited to this first part.
    const std::string message = r.err.substr(0, r.err.find("\nComando: "));
    EXPECT_EQ(message.find("movelira_"), std::string::npos) << "no temporary copy in the message: " << message;
    EXPECT_NE(r.err.find("Comando: "), std::string::npos) << r.err;
    // With --json the failure is also described on standard output, so a calling program can read
    // the step, the command and the tool's own text without parsing the message.
    const json error = json::parse(r.out)["error"];
    EXPECT_EQ(error["step"], "Corte de silêncios");
    EXPECT_FALSE(error["command"].empty());
    EXPECT_NE(error["stderr"].get<std::string>().find("Invalid data"), std::string::npos);
    // A failed run leaves nothing under the output name that could be taken for a finished video.
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
}

TEST_F(Doors, TheContainerFollowsTheOutputsExtension) {
    // The format is looked for as part of ffprobe's answer, because for .mov and .mp4 that answer
    // is a list of names.
    const struct {
        const char* name;
        const char* format;
    } cases[] = {{"saida.mkv", "matroska"}, {"saida.mov", "mov"}, {"saida.mp4", "mp4"}};
    for (const auto& c : cases) {
        const auto out = dir / c.name;
        const auto r = cli({video.string(), "-o", out.string(), "--no-silence"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(container_of(out).find(c.format), std::string::npos) << c.name << ": " << container_of(out);
    }
    // A folder takes the usual name inside it.
    fs::create_directories(dir / "prontos");
    // The folder already exists, so it is recognised without a slash at the end of the path.
    const auto r = cli({video.string(), "-o", (dir / "prontos").string(), "--no-silence"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "prontos" / "aula_processado.mp4"));
}

// The "correct the subtitles and run again" loop: the file handed in is read,
// never written, and its times are on the input's timeline even when silences
// are cut.
TEST_F(Doors, AHandedInTranscriptIsNeverWrittenAndFollowsTheCut) {
    const auto talk = dir / "fala.mp4";
    // Tone 0.5-1.5 s, a 4 s pause, tone 5.5-6.5 s.
    test::make_video_with_pieces(talk, {{0.5, 0}, {1.0, 440}, {4.0, 0}, {1.0, 440}, {0.5, 0}});
    const auto out_dir = dir / "entregas.mp4";  // a folder whose name looks like a video
    // Inside the folder, so that fala.srt and fala.vtt beside it are the names the run would
    // choose for its own subtitles.
    const auto output = out_dir / "fala.mp4";
    const auto transcript = out_dir / "fala.srt";  // the name the output's own subtitles would take
    // The middle caption, 3.0-4.0 s, lies wholly inside the pause from 1.5 to 5.5 s. The other two
    // lie inside the tones with 0.1 s to spare on each side.
    const std::string text = srt({{0.6, 1.4, "primeira fala"}, {3.0, 4.0, "no meio da pausa"}, {5.6, 6.4, "segunda fala"}});
    // This also creates the folder whose name ends in .mp4, so it exists before the program looks
    // at the output path.
    write(transcript, text);

    const auto r = cli({talk.string(), "-o", output.string(), "--no-eq", "--motion", "--transcript",
                        transcript.string(), "--max-silence-ms", "300", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole content is compared, so a rewrite with the same captions in another layout would
    // be noticed too.
    EXPECT_EQ(test::read_file(transcript), text) << "the file handed in was written";
    const json results = json::parse(r.out);
    const fs::path written = results["motion"]["srt_path"].get<std::string>();
    // The plain name is taken by the file handed in, so the run puts _1 before the extension of
    // its own file.
    EXPECT_EQ(written, out_dir / "fala_1.srt");
    // The person is told about the changed name, since they would look for fala.srt and find their
    // own text there.
    EXPECT_NE(r.err.find("fala_1.srt"), std::string::npos) << r.err;
    ASSERT_TRUE(fs::exists(written));

    // The caption inside the pause is gone; the others moved with the cut.
    const auto times = srt_times(written);
    ASSERT_EQ(times.size(), 2u) << test::read_file(written);
    const double removed = results["silence"]["removed_s"];
    EXPECT_GT(removed, 3.0);
    // The captions move but are not stretched: 1.4 - 0.6 and 6.4 - 5.6 are both 0.8 s. The
    // tolerance leaves room for times rounded to milliseconds.
    EXPECT_NEAR(times[0].second - times[0].first, 0.8, 0.01);
    EXPECT_NEAR(times[1].second - times[1].first, 0.8, 0.01);
    // The caption started at 5.6 s and more than 3 s were removed, so it must now start before 2.6
    // s. A caption left on the input's timeline would fail here.
    EXPECT_LT(times[1].first, 5.6 - 3.0);
    // The last caption may not run past the end of the shortened video, apart from rounding.
    EXPECT_LE(times[1].second, results["silence"]["output_duration_s"].get<double>() + 0.01);

    // Running again into the same output leaves the handed-in file alone again.
    const auto again = cli({talk.string(), "-o", output.string(), "--no-eq", "--motion", "--transcript",
                            transcript.string(), "--title", "Aula", "--json"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(test::read_file(transcript), text);

    // The same with a WebVTT file handed in under the name the output's own would take.
    const auto web = out_dir / "fala.vtt";
    const std::string web_text = "WEBVTT\n\n00:00:00.600 --> 00:00:01.400\nprimeira fala\n\n"
                                 "00:00:05.600 --> 00:00:06.400\nsegunda fala\n";
    // Replaces any file that the runs above left under this name, so the comparison below starts
    // from known text.
    write(web, web_text);
    const auto from_vtt = cli({talk.string(), "-o", output.string(), "--no-eq", "--motion", "--transcript",
                               web.string(), "--max-silence-ms", "300", "--json"});
    ASSERT_EQ(from_vtt.status, 0) << from_vtt.err;
    EXPECT_EQ(test::read_file(web), web_text) << "the WebVTT file handed in was written";
    const fs::path web_written = json::parse(from_vtt.out)["motion"]["vtt_path"].get<std::string>();
    EXPECT_EQ(web_written, out_dir / "fala_1.vtt");
    EXPECT_TRUE(fs::exists(web_written));
}

// Memes on: emojis and folder memes are both put in unless switched off.
TEST_F(Doors, MemesPutEmojisAndFolderMemesInByDefault) {
    const auto talk = dir / "piada.mp4";
    // Four seconds leave time for the caption, which ends at 1.5 s, and what is put in with it.
    test::make_video(talk, 4.0, 320, 240);
    const auto memes = dir / "Memes";
    fs::create_directories(memes);
    // A single red frame is enough for a folder meme.
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", (memes / "funny.png").string()});
    const auto transcript = dir / "piada.srt";
    // The sentence has a joke and laughter in it, so that there is something for both emojis and
    // memes to react to.
    write(transcript, srt({{0.2, 1.5, "que piada engraçada kkkk"}}));
    struct Case {
        std::vector<std::string> extra;
        // Whether each kind is expected in the result at all, not how many.
        bool emojis, memes;
    };
    // Each switch takes out its own kind and leaves the other in, which a single shared switch
    // would fail.
    const Case cases[] = {{{}, true, true}, {{"--no-emojis"}, false, true}, {{"--no-meme-overlays"}, true, false}};
    for (const auto& c : cases) {
        std::vector<std::string> args = {talk.string(), "-o", (dir / "out.mp4").string(), "--no-silence", "--no-eq",
                                         "--memes", "--meme-folder", memes.string(), "--transcript",
                                         transcript.string(), "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const json m = json::parse(r.out)["memes"];
        // The comparison with 0 comes first and its result is compared with the flag, so a count
        // that should be zero is checked as strictly as one that should not.
        EXPECT_EQ(m["emoji_count"].get<int>() > 0, c.emojis) << m;
        EXPECT_EQ(m["meme_count"].get<int>() > 0, c.memes) << m;
    }
}

// Several inputs go one after the other into one folder; a broken one does not
// stop the others, and the table and the JSON array say how each went.
TEST_F(Doors, BatchesGoOnAfterAFailedInput) {
    const auto second = dir / "aula.mov";  // same name as the first: outputs must not collide
    test::make_video(second, 1.0);
    const auto broken = dir / "quebrado.mp4";
    write(broken, std::string(5000, '\x01'));
    const auto folder = dir / "prontos";
    // The folder does not exist yet, and the slash at the end says that a folder is meant. The
    // broken input stands in the middle, so the third result proves that the batch went on.
    const auto r = cli({video.string(), broken.string(), second.string(), "-o", folder.string() + "/", "--no-silence",
                        "--json"});
    // One failed input is enough for status 1, although the other two were delivered.
    EXPECT_EQ(r.status, 1) << r.err;
    // Several inputs give an array with one entry per input, in the order of the command line, the
    // failed one included.
    const json runs = json::parse(r.out);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0]["status"], "ok");
    EXPECT_EQ(runs[1]["status"], "erro");
    EXPECT_NE(runs[1]["error"]["message"].get<std::string>().find("não consegue ler"), std::string::npos);
    EXPECT_EQ(runs[2]["status"], "ok");
    EXPECT_TRUE(runs[0].contains("eq"));
    // Both inputs are called "aula" and go to the same folder, so without different names the
    // third run would replace the result of the first.
    EXPECT_NE(runs[0]["output"], runs[2]["output"]);
    EXPECT_TRUE(fs::exists(runs[0]["output"].get<std::string>()));
    EXPECT_TRUE(fs::exists(runs[2]["output"].get<std::string>()));
    // The progress headings and the summary go to standard error, which leaves standard output as
    // pure JSON for the parse above.
    EXPECT_NE(r.err.find("── [2/3] "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("✔ 2 concluído(s)  ❌ 1 com erro"), std::string::npos) << r.err;

    // With two inputs and no -o there is no folder to put them in, so the command is refused with
    // 2 and the message shows the form to use.
    const auto no_folder = cli({video.string(), second.string()});
    EXPECT_EQ(no_folder.status, 2);
    EXPECT_NE(no_folder.err.find("-o PASTA/"), std::string::npos) << no_folder.err;
}

TEST_F(Doors, TranscribeTakesALanguageAModelFileAndRepeatsWithoutFallback) {
    const auto model = dir / "modelos" / "aleatorio.bin";
    fs::create_directories(model.parent_path());
    // The weights are random, so the words that come out mean nothing; the test looks at the shape
    // of the output and whether it repeats.
    fs::copy_file(test::data_dir() / "whisper-reference" / "ggml-random-small.bin", model);
    const auto media = dir / "fala.wav";
    // Raw samples have no header, so format, rate and channels must be given before -i. After the
    // input, -t 3 limits what is written to three seconds, which keeps the two runs short.
    test::ffmpeg({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                  (test::data_dir() / "whisper-reference" / "speech.s16le").string(), "-t", "3", media.string()});
    const std::vector<std::string> args = {"transcribe", media.string(), "--model", model.string(),
                                           "--language", "pt", "--no-fallback", "--json"};
    const auto first = cli(args);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto second = cli(args);
    ASSERT_EQ(second.status, 0) << second.err;
    // The complete output is compared as text, so any difference in words, times or layout between
    // the two runs fails.
    EXPECT_EQ(first.out, second.out);
    EXPECT_TRUE(json::parse(first.out).is_array());

    const auto unknown = cli({"transcribe", media.string(), "--model", model.string(), "--language", "xx"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("auto"), std::string::npos) << unknown.err;
    // The space and the comma make this match an entry in the list of languages, not two letters
    // inside a word.
    EXPECT_NE(unknown.err.find(" pt,"), std::string::npos) << unknown.err;
}

}  // namespace
}  // namespace movelira
