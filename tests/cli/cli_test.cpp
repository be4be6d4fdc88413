#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/process.hpp"
#include "library/test_server.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

ProcessOutput cli(std::vector<std::string> args) {
    args.insert(args.begin(), MOVELIRA_CLI_PATH);
    return run_process(args);
}

class Cli : public ::testing::Test {
protected:
    test::TempDir dir{"cli"};
};

TEST_F(Cli, HelpListsEveryRequestFlag) {
    const auto r = cli({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* flag : {"--silence", "--no-silence", "--eq", "--no-eq", "--motion", "--memes",
                             "--silence-thresh-db", "--min-silence-ms", "--padding-ms", "--max-silence-ms",
                             "--boost-db", "--eq-preset", "--target-lufs", "--compress", "--no-compress",
                             "--compress-threshold-db", "--compress-ratio", "--compress-attack-ms",
                             "--compress-release-ms", "--deesser", "--style", "--whisper-model", "--title",
                             "--subtitle", "--kinetic", "--keywords-only", "--meme-folder", "--no-emojis",
                             "--no-meme-overlays", "--min-meme-gap-s", "--meme-whisper-model", "--transcript",
                             "--json"})
        EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
}

TEST_F(Cli, BadUsageAndBadValuesExitWithTwo) {
    const auto video = dir / "v.mp4";
    test::make_video(video, 0.5);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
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
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".movelira-")) << "working folder left: " << e.path();
    EXPECT_FALSE(fs::exists(dir / "v_processado.mp4"));
}

TEST_F(Cli, SilenceRunPrintsJsonAndSummaryWithTheDefaultOutputName) {
    const auto video = dir / "minha aula.mov";
    test::make_video_with_pieces(video, {{0.5, 0}, {1.0, 440}, {3.0, 0}, {1.0, 440}});
    const auto r = cli({video.string(), "--no-eq", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto json = nlohmann::json::parse(r.out);
    ASSERT_TRUE(json.contains("silence"));
    EXPECT_FALSE(json.contains("eq"));
    EXPECT_EQ(json["silence"]["segments_kept"], 2);
    EXPECT_GT(json["silence"]["removed_s"].get<double>(), 0.5);
    EXPECT_TRUE(fs::exists(dir / "minha aula_processado.mp4"));
    EXPECT_NE(r.err.find("✅  Concluído!  →  minha aula_processado.mp4"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("🔇 Removido:"), std::string::npos) << r.err;
}

TEST_F(Cli, BrazilianLocaleKeepsTheDecimalPointInFilterGraphs) {
    // The people this is made for run it under pt_BR, whose decimal comma must
    // never reach an ffmpeg filter graph ("trim=start=0,8500" would split the graph).
    const auto video = dir / "aula.mp4";
    test::make_video_with_pieces(video, {{0.6, 0}, {1.0, 440}, {2.5, 0}, {1.0, 440}});
    const auto out = dir / "saida.mp4";
    std::vector<std::string> args = {"env", "LC_ALL=pt_BR.UTF-8", MOVELIRA_CLI_PATH, video.string(), "-o",
                                     out.string(), "--json"};
    const auto r = run_process(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(out));
    EXPECT_NE(r.err.find("dBFS"), std::string::npos) << r.err;
}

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
    fs::copy_file(test::data_dir() / "whisper-reference" / "ggml-random-small.bin", dir / "models" / "ggml-base.bin");
    const auto media = dir / "fala.wav";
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
        EXPECT_LE(s["start"].get<double>(), s["end"].get<double>());
    }

    const auto unknown = run_process({"env", env_models, MOVELIRA_CLI_PATH, "transcribe", media.string(),
                                      "--model", "gigante"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("gigante"), std::string::npos) << unknown.err;
}

TEST_F(Cli, DownloadPrintsOneLinePerUrlAndTheCount) {
    auto& server = test::loopback_server();
    const auto folder = dir / "Memes";
    const auto r = cli({"download", server.url("/bytes/20000/gato.png"), server.url("/status/404/x.gif"),
                        server.url("/bytes/10/gato.png"), "--to", folder.string()});
    EXPECT_EQ(r.status, 1) << "a failed URL makes the exit status 1";
    EXPECT_NE(r.out.find("✔ " + (folder / "gato.png").string() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("✔ " + (folder / "gato_1.png").string() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("❌ " + server.url("/status/404/x.gif") + ": "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("404"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("✔ 2 baixado(s)  ❌ 1 erro(s)\n")) << r.out;
    EXPECT_EQ(fs::file_size(folder / "gato.png"), 20000u);
}

}  // namespace
}  // namespace movelira
