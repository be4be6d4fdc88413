/*
 * Runs the built command-line program as a child process and checks what its user sees: the exit
 * status, the text on each stream and the files on disk. A test makes its input in the fixture's
 * folder, then starts the program through cli(), or through run_process with "env" in front when
 * the child needs its own variables. With --json, stdout is parsed whole as JSON and the readable
 * report is looked for on stderr; without it the report is read from stdout. Status 2 stands for
 * refused arguments and 1 for work that failed. A run's status is asserted before its stdout is
 * parsed, since the parser throws on text that is not JSON.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "media/process.hpp"
#include "library/test_server.hpp"
#include "support/fixtures.hpp"
#include "cli_run.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

using test::cli;

// GoogleTest builds a new fixture object for each test, so dir is constructed anew every time. The
// tests rely on this when they reuse fixed names such as aula.mp4 and saida.mp4.
class Cli : public ::testing::Test {
protected:
    test::TempDir dir{"cli"};
};

// The list is kept by hand: a flag added to the program is checked here once its name is added
// too. Help asked for by the user counts as a success, so it is read from stdout with status 0.
TEST_F(Cli, HelpListsEveryRequestFlag) {
    const auto r = cli({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* flag : {"--silence", "--no-silence", "--eq", "--no-eq", "--motion", "--memes",
                             "--silence-thresh-db", "--min-silence-ms", "--padding-ms", "--max-silence-ms",
                             "--boost-db", "--eq-preset", "--target-lufs", "--compress", "--no-compress",
                             "--compress-threshold-db", "--compress-ratio", "--compress-attack-ms",
                             "--compress-release-ms", "--deesser", "--true-peak-ceiling-db",
                             "--loudness-only", "--style", "--whisper-model", "--title",
                             "--subtitle", "--kinetic", "--keywords-only", "--meme-folder", "--no-emojis",
                             "--no-meme-overlays", "--min-meme-gap-s", "--meme-whisper-model", "--transcript",
                             "--json", "--subtitle-format", "--destaque"})
        EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
}

// The input video is real, so the cases that pass it with a bad option fail because of that option
// and not for want of a file.
TEST_F(Cli, BadUsageAndBadValuesExitWithTwo) {
    const auto video = dir / "v.mp4";
    test::make_video(video, 0.5);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The first three cases hold numbers that can be read but are out of range; their messages
    // must name the setting with underscores, as in max_silence_ms, not the flag with hyphens.
    // "dez" is no number at all, and the last two cases fail on the input path itself.
    const Case cases[] = {
        {{video.string(), "--max-silence-ms", "0"}, "max_silence_ms"},
        {{video.string(), "--compress-ratio", "-1"}, "compress_ratio"},
        {{video.string(), "--compress-attack-ms", "0"}, "compress_attack_ms"},
        {{video.string(), "--min-silence-ms", "dez"}, ""},
        {{video.string(), "--unknown-flag"}, ""},
        {{(dir / "nao_existe.mp4").string()}, "Arquivo não encontrado"},
        {{}, "Informe o vídeo"},
    };
    for (const auto& c : cases) {
        const auto r = cli(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The cases share one folder, so a single look after the loop covers them all. It reads the
    // top level of dir, where the input lies.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".movelira-")) << "working folder left: " << e.path();
    // No case gives -o, so a run that had wrongly started would have written to this default name.
    EXPECT_FALSE(fs::exists(dir / "v_processado.mp4"));
}

// The name holds a space and ends in .mov: the argument must arrive in one piece, and the default
// output keeps the stem, adds _processado and changes the extension to .mp4.
TEST_F(Cli, SilenceRunPrintsJsonAndSummaryWithTheDefaultOutputName) {
    const auto video = dir / "minha aula.mov";
    test::make_video_with_pieces(video, {{0.5, 0}, {1.0, 440}, {3.0, 0}, {1.0, 440}});
    const auto r = cli({video.string(), "--no-eq", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    // The parsed object is const, and nlohmann's const operator[] must not be given a missing key,
    // so the key is asserted before it is read.
    ASSERT_TRUE(json.contains("silence"));
    EXPECT_FALSE(json.contains("eq"));
    EXPECT_EQ(json["silence"]["segments_kept"], 2);
    // The long pause runs from 1.5 to 4.5 s. With 150 ms margins and pauses kept up to 2 s, the
    // part from 1.65 to 2.35 s goes, about 0.7 s, which leaves some room above the limit of 0.5.
    EXPECT_GT(json["silence"]["removed_s"].get<double>(), 0.5);
    EXPECT_TRUE(fs::exists(dir / "minha aula_processado.mp4"));
    EXPECT_NE(r.err.find("✅  Concluído!  →  minha aula_processado.mp4"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("🔇 Removido:"), std::string::npos) << r.err;
}

TEST_F(Cli, BrazilianLocaleKeepsTheDecimalPointInFilterGraphs) {
    // The people this is made for run it under pt_BR, whose decimal comma must
    // never reach an ffmpeg filter graph ("trim=start=0,8500" would split the graph).
    const auto video = dir / "aula.mp4";
    // The lengths make the cut fall on fractions of a second: the pause runs from 1.6 to 4.1 s, so
    // with the margins and the 2 s limit about 1.75 to 1.95 s is removed. Whole seconds would
    // print no decimal sign and prove nothing about the locale.
    test::make_video_with_pieces(video, {{0.6, 0}, {1.0, 440}, {2.5, 0}, {1.0, 440}});
    const auto out = dir / "saida.mp4";
    // env sets the locale for the child alone, and LC_ALL overrides LANG and the other LC_
    // variables. Neither --no-silence nor --no-eq is given, so the cut and the sound stage both
    // run under it.
    std::vector<std::string> args = {"env", "LC_ALL=pt_BR.UTF-8", MOVELIRA_CLI_PATH, video.string(), "-o",
                                     out.string(), "--json"};
    const auto r = run_process(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(out));
    EXPECT_NE(r.err.find("dBFS"), std::string::npos) << r.err;
}

TEST_F(Cli, LoudnessFlagsReachTheirTargetOrOnlyMeasure) {
    const auto video = dir / "musica.mp4";
    // The sound is a quiet 220 Hz tone with louder 440 Hz bursts. The gate opens while a 1.5 Hz
    // sine is above 0.9, about 96 ms in each 667 ms, so the peaks stand well above the average and
    // loudness and true peak are tested as separate figures.
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=gray:s=64x48:r=10:d=6", "-f", "lavfi", "-i",
                  "aevalsrc='0.05*sin(2*PI*220*t)+0.3*sin(2*PI*440*t)*gt(sin(2*PI*1.5*t),0.9)':s=44100:c=stereo:d=6",
                  "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", video.string()});

    // Levelled to -16 LUFS under a -3 dBTP ceiling.
    const auto out = dir / "nivelado.mp4";
    const auto r = cli({video.string(), "-o", out.string(), "--no-silence", "--target-lufs", "-16",
                        "--true-peak-ceiling-db", "-3", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto eq = nlohmann::json::parse(r.out)["eq"];
    // False means the gain was not held back by the ceiling, so the full -16 LUFS can be demanded
    // on the next line.
    EXPECT_FALSE(eq["limited_by_peak"].get<bool>());
    EXPECT_NEAR(eq["integrated_lufs_after"].get<double>(), -16.0, 0.3);
    EXPECT_LE(eq["true_peak_dbtp_after"].get<double>(), -2.95);
    for (const char* key : {"integrated_lufs_before", "loudness_range_lu", "lufs_before", "lufs_after", "gain_db"})
        EXPECT_TRUE(eq.contains(key)) << key;
    // The program's own figures are checked against a separate measurement of the written file.
    // The second check has wider tolerances: 0.5 instead of 0.3 on loudness, and 0.5 dB instead of
    // 0.05 dB over the -3 dBTP ceiling.
    const auto measured = test::measure_loudness(out);
    EXPECT_NEAR(measured.integrated_lufs, -16.0, 0.5);
    EXPECT_LE(measured.true_peak_dbtp, -2.5);
    EXPECT_NE(r.err.find(" LUFS no arquivo  (pico real "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" dBFS  ("), std::string::npos) << r.err;

    // Only measured: the figures of the file, the file unchanged.
    const auto same = dir / "medido.mp4";
    // --no-silence is needed as well: the output can equal the input byte for byte only if no
    // other stage re-encodes it.
    const auto m = cli({video.string(), "-o", same.string(), "--no-silence", "--loudness-only", "--json"});
    ASSERT_EQ(m.status, 0) << m.err;
    const auto figures = nlohmann::json::parse(m.out)["eq"];
    EXPECT_TRUE(figures["measured_only"].get<bool>());
    // Nothing is applied in this mode, so the figure called "after" has to match the loudness of
    // the input itself.
    EXPECT_NEAR(figures["integrated_lufs_after"].get<double>(), test::measure_loudness(video).integrated_lufs, 0.5);
    EXPECT_EQ(test::read_file(same), test::read_file(video));
    EXPECT_NE(m.err.find("📏 Loudness: "), std::string::npos) << m.err;
    EXPECT_NE(m.err.find("(nada alterado)"), std::string::npos) << m.err;
}

TEST_F(Cli, OverlaySwitchesTurnOffOnlyWhatTheyName) {
    const auto video = dir / "v.mp4";
    test::make_video(video, 3.0);
    const auto srt = dir / "fala.srt";
    // One cue and one picture in the folder give at most a small, known result: one emoji and one
    // meme when nothing is switched off. Reading the words from a file keeps the counts free of
    // any speech model.
    std::ofstream(srt) << "1\n00:00:01,000 --> 00:00:02,000\nkkkk hahaha que piada\n";
    fs::create_directories(dir / "Memes");
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=40x30", "-frames:v", "1", (dir / "Memes" / "lol.png").string()});
    struct Case {
        std::vector<std::string> flags;
        int emojis, memes;
    };
    // The case without flags is the baseline; in the other two, one count falls to 0 and the other
    // must stay at 1.
    const Case cases[] = {{{}, 1, 1}, {{"--no-emojis"}, 0, 1}, {{"--no-meme-overlays"}, 1, 0}};
    for (const auto& c : cases) {
        // Each round writes to the same o.mp4, so the second and third also show that an existing
        // output is accepted.
        std::vector<std::string> args = {video.string(), "-o", (dir / "o.mp4").string(), "--no-silence", "--no-eq",
                                         "--memes", "--meme-folder", (dir / "Memes").string(), "--transcript",
                                         srt.string(), "--json"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto r = cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto memes = nlohmann::json::parse(r.out)["memes"];
        EXPECT_EQ(memes["emoji_count"], c.emojis) << r.out;
        EXPECT_EQ(memes["meme_count"], c.memes) << r.out;
    }
}

// The arguments are valid and the file is readable, but it holds 1.5 s of silence and nothing to
// keep. That is a failure of the work, hence status 1 and not 2, and no output may appear.
TEST_F(Cli, ProcessingFailureExitsWithOneAndTheMessage) {
    const auto video = dir / "silencio.mp4";
    test::make_video_with_pieces(video, {{1.5, 0}});
    const auto out = dir / "out.mp4";
    const auto r = cli({video.string(), "-o", out.string(), "--no-eq"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Nenhum segmento com fala detectado."), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Cli, TranscribePrintsSegmentsWritesTheSubtitleFileAndJson) {
    // The random-weight fixture model stands in for "base": its words are noise,
    // but segments, times and files are real.
    fs::create_directories(dir / "models");
    // The copy must be named ggml-base.bin, the name "base" has in the folder given by
    // MOVELIRA_MODELS_DIR; the runs below that pass no --model use it.
    fs::copy_file(test::data_dir() / "whisper-reference" / "ggml-random-small.bin", dir / "models" / "ggml-base.bin");
    const auto media = dir / "fala.wav";
    // Raw samples carry no header, so format, rate and channel count must be stated before -i.
    // Four seconds keep the run short and every time under a minute, which the "[00:00:" checks
    // depend on.
    test::ffmpeg({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                  (test::data_dir() / "whisper-reference" / "speech.s16le").string(), "-t", "4", media.string()});
    const std::string env_models = "MOVELIRA_MODELS_DIR=" + (dir / "models").string();

    const auto srt = dir / "fala.srt";
    const auto text = run_process({"env", env_models, MOVELIRA_CLI_PATH, "transcribe", media.string(), "--srt",
                                   srt.string()});
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_FALSE(text.out.empty());
    EXPECT_TRUE(text.out.starts_with("[00:00:")) << text.out;
    EXPECT_NE(text.out.find(" --> 00:00:"), std::string::npos) << text.out;
    EXPECT_TRUE(test::read_file(srt).starts_with("1\n00:00:")) << test::read_file(srt);

    const auto json = run_process({"env", env_models, MOVELIRA_CLI_PATH, "transcribe", media.string(), "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto segments = nlohmann::json::parse(json.out);
    ASSERT_TRUE(segments.is_array());
    ASSERT_FALSE(segments.empty());
    for (const auto& s : segments) {
        EXPECT_TRUE(s.contains("start") && s.contains("end") && s.contains("text")) << s;
        EXPECT_FALSE(s.contains("words")) << "word times only with --words";
        // Equal times are accepted, as a segment may be of zero length.
        EXPECT_LE(s["start"].get<double>(), s["end"].get<double>());
    }

    // The name is refused as a bad argument, with status 2, and the message repeats it so that the
    // user can see which value was wrong.
    const auto unknown = run_process({"env", env_models, MOVELIRA_CLI_PATH, "transcribe", media.string(),
                                      "--model", "gigante"});
    EXPECT_EQ(unknown.status, 2) << "an unknown model is refused before any work";
    EXPECT_NE(unknown.err.find("gigante"), std::string::npos) << unknown.err;
}

TEST_F(Cli, TranscribeWithWordsPrintsAndWritesWordTimes) {
    // The word-timing fixture model stands in for "base".
    fs::create_directories(dir / "models");
    fs::copy_file(test::data_dir() / "whisper-words" / "ggml-random-small.bin", dir / "models" / "ggml-base.bin");
    const auto media = dir / "fala.wav";
    test::ffmpeg({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                  (test::data_dir() / "whisper-words" / "speech.s16le").string(), "-t", "8", media.string()});
    const std::string env_models = "MOVELIRA_MODELS_DIR=" + (dir / "models").string();

    const auto srt = dir / "fala.srt";
    const auto json = run_process({"env", env_models, MOVELIRA_CLI_PATH, "transcribe", media.string(), "--words",
                                   "--json", "--srt", srt.string()});
    ASSERT_EQ(json.status, 0) << json.err;
    const auto segments = nlohmann::json::parse(json.out);
    ASSERT_TRUE(segments.is_array());
    ASSERT_FALSE(segments.empty());
    std::size_t words = 0;
    // It is declared outside both loops and not reset for a new segment, so word starts must not
    // go back anywhere in the transcript. The first word is held to a start of at least 0.
    double last_start = 0.0;
    for (const auto& s : segments) {
        ASSERT_TRUE(s.contains("words") && s["words"].is_array()) << s;
        for (const auto& w : s["words"]) {
            ASSERT_TRUE(w.contains("word") && w.contains("start") && w.contains("end") && w.contains("probability")) << w;
            EXPECT_LE(w["start"].get<double>(), w["end"].get<double>()) << w;
            // The comparison is with the start of the previous word, not its end, so neighbouring
            // words may touch or overlap.
            EXPECT_GE(w["start"].get<double>(), last_start) << w;
            EXPECT_GE(w["probability"].get<double>(), 0.0);
            EXPECT_LE(w["probability"].get<double>(), 1.0);
            const std::string word = w["word"].get<std::string>();
            // Words must come trimmed, with no space at either end, and none may be empty. The
            // emptiness test comes first because front() and back() need at least one character.
            EXPECT_TRUE(!word.empty() && word.front() != ' ' && word.back() != ' ') << w;
            last_start = w["start"].get<double>();
            ++words;
        }
    }
    EXPECT_GT(words, 5u);
    // The subtitle file stays one cue per segment.
    const std::string srt_text = test::read_file(srt);
    EXPECT_TRUE(srt_text.starts_with("1\n00:00:0")) << srt_text;
    // The last cue number must equal the number of segments: with 3 segments, a line "3" before a
    // time is required and a line "4" is ruled out. Cue 1 opens the file with no newline before
    // it, so this search needs a clip that gives at least two segments.
    EXPECT_NE(srt_text.find("\n" + std::to_string(segments.size()) + "\n00:"), std::string::npos) << srt_text;
    EXPECT_EQ(srt_text.find("\n" + std::to_string(segments.size() + 1) + "\n00:"), std::string::npos) << srt_text;

    const auto text = run_process({"env", env_models, MOVELIRA_CLI_PATH, "transcribe", media.string(), "--words"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(text.out.starts_with("[00:00:")) << text.out;
    // In the text form the words follow their segment, one to a line, indented by four spaces.
    EXPECT_NE(text.out.find("\n    [00:00:"), std::string::npos) << text.out;
}

TEST_F(Cli, VttTranscriptDrivesTheCaptionsAndTheSubtitleFormat) {
    const auto video = dir / "aula.mp4";
    test::make_video(video, 2.0);
    const auto vtt = dir / "corrigida.vtt";
    {
        // Binary mode writes the line ends as given, and the inner block closes the file, so its
        // text is on disk before the program reads it.
        std::ofstream out(vtt, std::ios::binary);
        out << "WEBVTT\n\n00:00.200 --> 00:01.800\nbom <00:00:01.000>dia\n";
    }
    const auto output = dir / "saida.mp4";
    const auto r = cli({video.string(), "-o", output.string(), "--no-silence", "--no-eq", "--motion", "--kinetic",
                        "--transcript", vtt.string(), "--subtitle-format", "vtt", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(output));
    EXPECT_FALSE(fs::exists(dir / "saida.srt"));
    ASSERT_TRUE(fs::exists(dir / "saida.vtt"));
    // The cue is written anew, not copied: it gains a number, and its times gain the hours field,
    // 00:00.200 becoming 00:00:00.200. The time tag inside the text survives.
    EXPECT_EQ(test::read_file(dir / "saida.vtt"), "WEBVTT\n\n1\n00:00:00.200 --> 00:00:01.800\nbom <00:00:01.000>dia\n");
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["motion"]["vtt_path"].get<std::string>(), (dir / "saida.vtt").string());
    const auto& words = json["motion"]["segment_data"][0]["words"];
    // The inline tag splits the cue into two words, the second starting at 1.0 s. The size is
    // asserted first because indexing a const JSON array past its end is undefined.
    ASSERT_EQ(words.size(), 2u);
    EXPECT_DOUBLE_EQ(words[1]["start"].get<double>(), 1.0);
    EXPECT_NE(r.err.find("VTT: saida.vtt"), std::string::npos) << r.err;

    const auto bad = cli({video.string(), "-o", (dir / "x.mp4").string(), "--motion", "--subtitle-format", "sub"});
    EXPECT_EQ(bad.status, 2) << bad.err;
    EXPECT_FALSE(fs::exists(dir / "x.mp4"));
}

TEST_F(Cli, SuccessOutputNamesEveryFileWrittenAndAReadTranscript) {
    const auto video = dir / "aula.mp4";
    test::make_video(video, 2.0);
    const auto srt = dir / "corrigida.srt";
    {
        std::ofstream out(srt, std::ios::binary);
        out << "1\n00:00:00,200 --> 00:00:01,800\nbom dia\n";
    }
    // Both subtitle files by default: each named, and the transcript read, not transcribed.
    const auto output = dir / "saida.mp4";
    const auto r = cli({video.string(), "-o", output.string(), "--no-silence", "--no-eq", "--motion", "--transcript",
                        srt.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The report gives file names without folders, while the "Salvo:" and "Legendas:" lines below
    // give full paths, ready to be opened or copied.
    EXPECT_NE(r.out.find("  ✨ Transcrição lida de corrigida.srt: 1 segmentos  (1 legendas em SRT: saida.srt, VTT: saida.vtt)\n"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("transcritos"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Salvo: " + output.string() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Legendas: " + (dir / "saida.srt").string() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Legendas: " + (dir / "saida.vtt").string() + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / "saida.vtt"));

    // Only WebVTT: no empty "Legendas:" line for a SubRip file never written.
    const auto vtt_only = cli({video.string(), "-o", (dir / "so_vtt.mp4").string(), "--no-silence", "--no-eq",
                               "--motion", "--transcript", srt.string(), "--subtitle-format", "vtt"});
    ASSERT_EQ(vtt_only.status, 0) << vtt_only.err;
    EXPECT_NE(vtt_only.out.find("Legendas: " + (dir / "so_vtt.vtt").string() + "\n"), std::string::npos)
        << vtt_only.out;
    EXPECT_EQ(vtt_only.out.find("Legendas: \n"), std::string::npos) << vtt_only.out;
    // The newline in the search matters: the report also names the transcript it read,
    // corrigida.srt, but with a colon after it, so only a line ending in a SubRip path would
    // match.
    EXPECT_EQ(vtt_only.out.find(".srt\n"), std::string::npos) << vtt_only.out;

    // Only the timeline: said so, with where it went, and nothing about encoding.
    const auto only = cli({video.string(), "-o", (dir / "corte.mp4").string(), "--export-timeline", "mlt",
                           "--export-only"});
    ASSERT_EQ(only.status, 0) << only.err;
    // The whole of stdout is compared, so any extra line would fail. The -o name serves only to
    // place the timeline: corte.mp4 becomes corte.mlt.
    EXPECT_EQ(only.out, "✅  Timeline salva  →  corte.mlt\nSalvo: " + (dir / "corte.mlt").string() + "\n");
}

TEST_F(Cli, DownloadPrintsOneLinePerUrlAndTheCount) {
    auto& server = test::loopback_server();
    const auto folder = dir / "Memes";
    // The failing URL stands between two good ones, so the third result shows that an error does
    // not stop the rest. The good ones end in the same file name, and the folder does not exist
    // beforehand.
    const auto r = cli({"download", server.url("/bytes/20000/gato.png"), server.url("/status/404/x.gif"),
                        server.url("/bytes/10/gato.png"), "--to", folder.string()});
    EXPECT_EQ(r.status, 1) << "a failed URL makes the exit status 1";
    EXPECT_NE(r.out.find("✔ " + (folder / "gato.png").string() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("✔ " + (folder / "gato_1.png").string() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("❌ " + server.url("/status/404/x.gif") + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("404"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("✔ 2 baixado(s)  ❌ 1 erro(s)\n")) << r.out;
    // The second gato.png is 10 bytes long; a size of 20000 proves that it went to gato_1.png and
    // did not overwrite the first.
    EXPECT_EQ(fs::file_size(folder / "gato.png"), 20000u);
}

TEST_F(Cli, ExportTimelineBesideTheOutputWithAndWithoutTheRender) {
    const auto video = dir / "aula.mp4";
    // The last second is silent, unlike in the earlier silence test, so the cut has a tail to
    // remove as well as a pause to shorten.
    test::make_video_with_pieces(video, {{0.5, 0}, {1.0, 440}, {3.0, 0}, {1.0, 440}, {1.0, 0}});

    // Only the timeline: no video, beside the default output name.
    const auto only = cli({video.string(), "--export-timeline", "fcpxml", "--export-only", "--json"});
    ASSERT_EQ(only.status, 0) << only.err;
    const auto fcpxml = dir / "aula_processado.fcpxml";
    EXPECT_EQ(nlohmann::json::parse(only.out)["timeline"], fcpxml.string());
    EXPECT_NE(test::read_file(fcpxml).find("<fcpxml version=\"1.9\">"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "aula_processado.mp4"));
    EXPECT_FALSE(fs::exists(dir / "_pipeline_tmp"));

    // With the render: the same cut as the silence stage made, in frames of 25 fps.
    const auto out = dir / "final.mp4";
    const auto run = cli({video.string(), "-o", out.string(), "--no-eq", "--export-timeline", "edl", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto json = nlohmann::json::parse(run.out);
    EXPECT_EQ(json["timeline"], (dir / "final.edl").string());
    // The two cuts are 1.65 to 2.35 s in the pause and 5.65 to 6.5 s at the end.
    EXPECT_EQ(json["silence"]["cuts"], 2) << "the shortened pause and the tail";
    EXPECT_TRUE(fs::exists(out));
    EXPECT_NE(run.err.find("🎞 Timeline: final.edl"), std::string::npos) << run.err;
    const std::string edl = test::read_file(dir / "final.edl");
    // Kept (150 ms margins, pauses kept up to 2 s): [0, 1650) and [2350, 5650) ms,
    // frames [0, 41) and [59, 141); the record side follows on from 01:00:00:00.
    EXPECT_NE(edl.find("001  AX       AA/V  C        00:00:00:00 00:00:01:16 01:00:00:00 01:00:01:16"),
              std::string::npos) << edl;
    EXPECT_NE(edl.find("002  AX       AA/V  C        00:00:02:09 00:00:05:16 01:00:01:16 01:00:04:23"),
              std::string::npos) << edl;

    // Leaving out the format and giving an unknown one are both refused with the list of formats
    // that can be chosen.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{video.string(), "--export-only"},
                                                std::vector<std::string>{video.string(), "--export-timeline", "avi"}}) {
        const auto r = cli(bad);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("fcpxml, mlt, edl"), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace movelira
