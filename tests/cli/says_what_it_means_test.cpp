// Through the real program: what the command line says is Portuguese, true,
// and in the form asked for; odd names never break it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "library/test_server.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "cli_run.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

using test::cli;

// Runs the program through `env`, so the models folder is set for that child process alone and
// later tests don't inherit it. The prefix goes in front of the arguments: `env`, the variable,
// the program, then what the caller gave.
ProcessOutput cli_with_models(const fs::path& models, std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "MOVELIRA_MODELS_DIR=" + models.string(), MOVELIRA_CLI_PATH});
    return run_process(args);
}

// Binary mode writes the bytes as given. The stream is a temporary that closes at the end of the
// statement, so the file is complete when a program is started on it.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Every line of a stream parses as a JSON object.
::testing::AssertionResult only_json_lines(const std::string& text) {
    // An empty text passes, as it has no line to refuse, so callers also look for an expected key
    // or event. A blank line fails.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions off, bad input comes back as a discarded value and the offending line
        // can be shown. A bare number or string is valid JSON but still refused, since a line must
        // be an object.
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return ::testing::AssertionFailure() << "not JSON: " << line;
    }
    return ::testing::AssertionSuccess();
}

// GoogleTest builds a new fixture for each test, so every test has its own folder and a fresh
// one-second video. The model and the speech are prepared only when a test asks for them, and a
// second call finds them in place.
class SaysWhatItMeans : public ::testing::Test {
protected:
    void SetUp() override { test::make_video(video, 1.0); }
    // The random-weight fixture model stands in for "base".
    fs::path fixture_models() {
        fs::create_directories(dir / "models");
        if (!fs::exists(dir / "models" / "ggml-base.bin"))
            fs::copy_file(test::data_dir() / "whisper-reference" / "ggml-random-small.bin",
                          dir / "models" / "ggml-base.bin");
        return dir / "models";
    }
    fs::path speech() {
        const fs::path media = dir / "fala.wav";
        // The source is raw samples with no header, so format, rate and channels must stand before
        // `-i`. The `-t` after it keeps the first two seconds, which keeps the transcriptions
        // short.
        if (!fs::exists(media))
            test::ffmpeg({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                          (test::data_dir() / "whisper-reference" / "speech.s16le").string(), "-t", "2",
                          media.string()});
        return media;
    }
    // Must stay above `video`: members are initialised in the order of declaration, and the path
    // is built from this folder.
    test::TempDir dir{"says"};
    fs::path video = dir / "v.mp4";
};

TEST_F(SaysWhatItMeans, HelpIsPortugueseAndTheEncoderHasItsOwnGroup) {
    for (const auto& args : {std::vector<std::string>{"--help"}, {"transcribe", "--help"},
                                                 {"download", "--help"}}) {
        const auto r = cli(args);
        ASSERT_EQ(r.status, 0);
        // Headings and type names of an untranslated help. The spaces around TEXT, INT and FLOAT
        // keep them from matching inside longer words.
        for (const char* english : {"Options:", "Subcommands:", "Positionals:", "[OPTIONS]", " TEXT ", " INT ",
                                    " FLOAT ", "REQUIRED", "Usage:"})
            EXPECT_EQ(r.out.find(english), std::string::npos) << english;
    }
    const std::string help = cli({"--help"}).out;
    const auto group = help.find("Vídeo de saída:");
    ASSERT_NE(group, std::string::npos) << help;
    for (const char* flag : {"--crf", "--preset", "--audio-bitrate"}) {
        // The two spaces before and the one after pick the flag's own entry, not a mention of it
        // inside another text.
        const auto at = help.find(std::string("  ") + flag + " ");
        EXPECT_GT(at, group) << flag << " stands outside the output video's group";
    }
}

TEST_F(SaysWhatItMeans, UsageErrorsArePortugueseAndNameTheOptionAndValue) {
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::string v = video.string();
    // Each case is a command line and a part of the message it must give: a repeated option,
    // missing values, numbers out of range or of the wrong kind, and paths that can't be used.
    // `/proc` takes no new files, even from root, so those cases hold whoever runs the tests.
    const Case cases[] = {
        {{v, "-o", "a.mp4", "-o", "b.mp4"}, "--output aceita um valor só"},
        {{"transcribe"}, "Falta MEDIA"},
        {{"download", "http://127.0.0.1/x.png", "--to"}, "Falta o valor de --to"},
        {{"download", "http://127.0.0.1/x.png", "--to", "d", "--max-size-mb", "0"}, "o valor 0 está fora do intervalo"},
        {{v, "--min-silence-ms", "1.5"}, "número inteiro"},
        {{v, "--crf", "18.0"}, "número inteiro"},
        {{v, "--min-silence-ms", "2"}, "--min-silence-ms"},
        {{v, "-o", "/proc/x.mp4"}, "Não é possível gravar na pasta \"/proc\""},
        {{v, "--motion", "--whisper-model", "/nao/existe.bin"}, "não existe"},
        {{v, "--dry-run", "-o", "/proc/x.mp4"}, "Não é possível gravar"},
    };
    // Status 2 marks a usage error. The English fragments are looked for in every message, so a
    // half-translated one fails even when its Portuguese part is right.
    for (const auto& c : cases) {
        const auto r = cli(c.args);
        EXPECT_EQ(r.status, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        for (const char* english : {"required", "Expected", "not in range", "Could not", "missing", "Value "})
            EXPECT_EQ(r.err.find(english), std::string::npos) << english << " in " << r.err;
    }
}

TEST_F(SaysWhatItMeans, DownloadErrorsNameTheStatusAndTheServerInPortuguese) {
    const auto folder = dir / "memes";
    // The server answers, but has no such file. A failed download ends with 1, not with the 2 of a
    // usage error, and its message is read from standard output.
    const auto missing = cli({"download", test::loopback_server().url("/nao/existe.png"), "--to", folder.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("erro HTTP 404"), std::string::npos) << missing.out;
    EXPECT_NE(missing.out.find("127.0.0.1"), std::string::npos) << missing.out;
    // Port 1 of the loopback address normally has no listener, so the connection is refused at
    // once and no outside network is needed.
    const auto refused = cli({"download", "http://127.0.0.1:1/a.png", "--to", folder.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("Não foi possível conectar ao servidor \"127.0.0.1\""), std::string::npos) << refused.out;
    for (const auto* r : {&missing, &refused})
        for (const char* english : {"HTTP response code", "Couldn't", "Failed to connect"})
            EXPECT_EQ(r->out.find(english), std::string::npos) << r->out;
}

TEST_F(SaysWhatItMeans, ADryRunEndsWithTheStatusTheRunWouldHave) {
    // Sound without speech: the run finds nothing to keep (1).
    const fs::path silent = dir / "mudo.mp4";
    test::make_video_with_pieces(silent, {{1.5, 0}});
    const auto real = cli({silent.string(), "-o", (dir / "a.mp4").string()});
    const auto dry = cli({silent.string(), "-o", (dir / "b.mp4").string(), "--dry-run"});
    EXPECT_EQ(real.status, 1) << real.err;
    // Compared with the real run's status and not with a number of its own, which ties the two
    // together.
    EXPECT_EQ(dry.status, real.status) << dry.err;
    // A damaged model (2), in a run, its dry run and transcribe.
    const fs::path damaged = dir / "estragado.bin";
    // The file opens with the ggml magic as it lies on disk in little-endian order, so it looks
    // like a model at first. The bytes after it make every 32-bit field 0x01010101, or 16843009,
    // which no real header would hold.
    write(damaged, std::string("lmgg") + std::string(64, '\x01'));
    const auto run = cli({video.string(), "--motion", "--whisper-model", damaged.string(), "-o",
                          (dir / "c.mp4").string()});
    const auto plan = cli({video.string(), "--motion", "--whisper-model", damaged.string(), "--dry-run"});
    const auto heard = cli({"transcribe", speech().string(), "--model", damaged.string()});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(plan.status, 2) << plan.err;
    EXPECT_EQ(heard.status, 2) << heard.err;
}

TEST_F(SaysWhatItMeans, LocaleTagsMeanTheirLanguageAndTranscribeReportsJsonProgress) {
    const fs::path models = fixture_models();
    // A region after a hyphen, capitals alone, and a region after an underscore.
    for (const char* tag : {"pt-BR", "PT", "pt_BR"}) {
        const auto r = cli_with_models(models, {"transcribe", speech().string(), "--language", tag, "--json",
                                                "--progress", "json", "--no-fallback"});
        ASSERT_EQ(r.status, 0) << tag << ": " << r.err;
        // The result goes to standard output and the progress to standard error; mixed together,
        // neither would parse.
        EXPECT_TRUE(nlohmann::json::parse(r.out).is_array());
        EXPECT_TRUE(only_json_lines(r.err));
        EXPECT_NE(r.err.find("\"fraction\""), std::string::npos) << r.err;
    }
    // An unknown language is refused with the tag as it was typed.
    const auto unknown = cli_with_models(models, {"transcribe", speech().string(), "--language", "xx-YY"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("xx-YY"), std::string::npos) << unknown.err;
}

TEST_F(SaysWhatItMeans, WithJsonProgressStandardErrorCarriesOnlyJsonLines) {
    // A batch: one input fails, one is done; headers, warnings and errors are events.
    fs::create_directories(dir / "pasta");
    // The folder is empty and the video is given twice. The slash at the end of the output names a
    // folder, which a batch needs for its several files.
    const auto r = cli({(dir / "pasta").string(), video.string(), video.string(), "-o", (dir / "out").string() + "/",
                        "--no-silence", "--progress", "json", "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(only_json_lines(r.err)) << r.err;
    // The match is on the raw text, so it also fixes the compact form, with no space after the
    // colon.
    for (const char* event : {"\"event\":\"file\"", "\"event\":\"warning\"", "\"event\":\"error\""})
        EXPECT_NE(r.err.find(event), std::string::npos) << event << "\n" << r.err;
    // Three inputs leave two entries in the result.
    EXPECT_EQ(nlohmann::json::parse(r.out).size(), 2u);
    // The timeline alone: the analysis reports its progress too.
    const auto timeline = cli({video.string(), "--export-timeline", "edl", "--export-only", "--progress", "json",
                               "--json", "-o", (dir / "t.mp4").string()});
    ASSERT_EQ(timeline.status, 0) << timeline.err;
    EXPECT_TRUE(only_json_lines(timeline.err)) << timeline.err;
    EXPECT_NE(timeline.err.find("\"fraction\""), std::string::npos) << timeline.err;
}

TEST_F(SaysWhatItMeans, JsonTellsTheCutOfATimelineAndACopyIsACopy) {
    const fs::path talk = dir / "fala.mp4";
    test::make_video_with_pieces(talk, {{1.0, 440}, {3.0, 0}, {1.0, 660}});
    const auto timeline = cli({talk.string(), "--export-timeline", "mlt", "--export-only", "--json"});
    ASSERT_EQ(timeline.status, 0) << timeline.err;
    const auto j = nlohmann::json::parse(timeline.out);
    ASSERT_TRUE(j.contains("silence")) << j;
    // The pieces last 1, 3 and 1 s, five in all, and the silent one in the middle gives the single
    // cut. The tolerance on the original length leaves room for the padding of the encoded sound.
    EXPECT_EQ(j["silence"]["cuts"], 1);
    EXPECT_NEAR(j["silence"]["original_duration_s"].get<double>(), 5.0, 0.1);
    EXPECT_LT(j["silence"]["output_duration_s"].get<double>(), 4.5);
    EXPECT_TRUE(fs::exists(j["timeline"].get<std::string>()));

    // With the silence cut and the equaliser both off, nothing changes in the picture or the
    // sound, so the streams are copied. A copy has no quality setting: a CRF in the JSON, or in
    // the summary of the second run below, would describe an encode that never took place.
    const auto copy = cli({video.string(), "--no-silence", "--no-eq", "--json", "-o", (dir / "copia.mp4").string()});
    ASSERT_EQ(copy.status, 0) << copy.err;
    const auto c = nlohmann::json::parse(copy.out);
    EXPECT_EQ(c["encoder"]["copied"], true) << c;
    EXPECT_FALSE(c["encoder"].contains("crf")) << c;
    const auto plain = cli({video.string(), "--no-silence", "--no-eq", "-o", (dir / "copia2.mp4").string()});
    EXPECT_EQ(plain.out.find("CRF"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("sem nova codificação"), std::string::npos) << plain.out;
}

TEST_F(SaysWhatItMeans, NamesThatAreNotUtf8OrHoldControlsNeverBreakJsonOrTheTerminal) {
    // The bytes 0xFF and 0xFE never occur in UTF-8, so this name can't go into JSON unchanged.
    const fs::path bad = dir / "ruim\xff\xfe.mp4";
    // Valid UTF-8, but printed raw it would clear the terminal: ESC followed by `[2J` erases the
    // screen.
    const fs::path esc = dir / "tela\x1b[2J.mp4";
    fs::copy_file(video, bad);
    fs::copy_file(video, esc);
    struct Case {
        std::vector<std::string> args;
        bool names_it;  // the JSON carries the name
    };
    const Case cases[] = {
        {{bad.string(), "--json", "--no-silence"}, false},
        {{bad.string(), "--dry-run"}, true},
        {{video.string(), "-o", (dir / "o\xff").string() + "/", "--json", "--no-silence"}, false},
        {{bad.string(), video.string(), "-o", (dir / "lote\xff").string() + "/", "--json", "--no-silence"}, true},
    };
    for (const auto& c : cases) {
        const auto r = cli(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Parsed without exceptions, so a broken output is shown in full and the remaining cases
        // still run.
        const auto j = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << r.out;
        if (c.names_it) {
            EXPECT_NE(r.out.find("\xef\xbf\xbd"), std::string::npos) << "bad bytes come out as U+FFFD";
        }
    }
    const auto shown = cli({esc.string(), "--no-silence", "--no-eq"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
    // The escape byte comes out as four visible characters, a backslash and `x1b`, with the rest
    // of the name unchanged.
    EXPECT_NE(shown.out.find("\\x1b[2J"), std::string::npos) << shown.out;
}

TEST_F(SaysWhatItMeans, ATooLongNameIsSaidSoAndExportOnlyMakesItsFolder) {
    // 246 letters and the extension make 250 bytes, within the usual limit of 255 for a file name,
    // so the input itself can be created. With no `-o` the program forms the output name, and
    // anything more than five bytes longer no longer fits.
    const fs::path long_name = dir / (std::string(246, 'a') + ".mp4");
    fs::copy_file(video, long_name);
    const auto r = cli({long_name.string(), "--no-silence"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("longo demais"), std::string::npos) << r.err;

    // Neither of the two folders exists yet, so the run has to make both. The timeline takes the
    // output's name with its own extension.
    const fs::path folder = dir / "nova" / "pasta";
    const auto t = cli({video.string(), "--export-timeline", "fcpxml", "--export-only", "-o",
                        (folder / "v.mp4").string()});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_TRUE(fs::exists(folder / "v.fcpxml")) << t.out;
}

// A failed render with --verbose shows a command that can be typed again: the
// graph travels in it, since its file went with the run's folder.
TEST_F(SaysWhatItMeans, VerboseShowsTheGraphOfAFailedCommand) {
    const fs::path wrapper = dir / "ffmpeg-falho";
    // The script fails only when the graph is handed over as a file, in either spelling of that
    // option, and otherwise becomes the real ffmpeg. Other calls therefore work, and the run gets
    // as far as the render before it fails.
    write(wrapper, "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in -/filter_complex|-filter_complex_script) exit 1;; esac; done\n"
                   "exec ffmpeg \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    const auto r = run_process({"env", "MOVELIRA_FFMPEG=" + wrapper.string(), "MOVELIRA_FFPROBE=ffprobe",
                                MOVELIRA_CLI_PATH, video.string(), "--no-eq", "--verbose", "-o",
                                (dir / "f.mp4").string()});
    EXPECT_EQ(r.status, 1) << r.err;
    const auto at = r.err.find("Comando: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // From the label to the end of its line. Should the line be the last, with no newline, the
    // length becomes huge and `substr` stops at the end of the text.
    const std::string command = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_EQ(command.find("-/filter_complex"), std::string::npos) << command;
    EXPECT_EQ(command.find("-filter_complex_script"), std::string::npos) << command;
    // The quote right after the option shows that the graph itself follows, quoted for a shell;
    // its brackets and semicolons would otherwise be read as shell syntax.
    EXPECT_NE(command.find("-filter_complex '"), std::string::npos) << command;
}

}  // namespace
}  // namespace movelira
