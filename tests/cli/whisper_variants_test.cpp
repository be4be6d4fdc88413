// The model files people download through `movelira-cli transcribe`: every
// fixture of tests/data/whisper-variants gives exactly its known segments, and
// an English-only model refuses another language and translation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "cli_run.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

using test::cli;

fs::path variants() { return test::data_dir() / "whisper-variants"; }

fs::path model_in(const std::string& variant) {
    for (const auto& e : fs::directory_iterator(variants() / variant))
        if (e.path().extension() == ".bin") return e.path();
    return {};
}

class WhisperVariantsCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("whisper_variants_cli");
        // The fixtures' 38 s of speech, as a WAV with an accented name.
        speech_ = new fs::path(dir_->path() / "fala é.wav");
        test::ffmpeg({"-f", "s16le", "-ar", "16000", "-ac", "1", "-i",
                      (test::data_dir() / "whisper-reference" / "speech.s16le").string(), speech_->string()});
    }
    static void TearDownTestSuite() {
        delete speech_;
        delete dir_;
    }
    static test::TempDir* dir_;
    static fs::path* speech_;
};
test::TempDir* WhisperVariantsCli::dir_ = nullptr;
fs::path* WhisperVariantsCli::speech_ = nullptr;

TEST_F(WhisperVariantsCli, EveryFixtureGivesItsSegmentsExactly) {
    for (const std::string v : {"q8_0", "q5_0", "q5_1", "q4_0", "v3/q5_0", "en"}) {
        SCOPED_TRACE(v);
        const auto r = cli({"transcribe", speech_->string(), "--model", model_in(v).string(), "--no-fallback", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const json got = json::parse(r.out);
        const json want = json::parse(test::read_file(variants() / v / "expected.json"))["transcribe"]["segments"];
        ASSERT_EQ(got.size(), want.size()) << r.out;
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            // Times are whole multiples of 0.02 s: printed and read back, they are the same doubles.
            EXPECT_NEAR(got[i]["start"].get<double>(), want[i]["start"].get<double>(), 1e-9);
            EXPECT_NEAR(got[i]["end"].get<double>(), want[i]["end"].get<double>(), 1e-9);
            const std::string text = want[i]["text"].get<std::string>();
            EXPECT_EQ(got[i]["text"].get<std::string>(), text.substr(text.find_first_not_of(' ')));
        }
    }
}

TEST_F(WhisperVariantsCli, EnglishOnlyModelRefusesAnotherLanguage) {
    const std::string model = model_in("en").string();
    const auto pt = cli({"transcribe", speech_->string(), "--model", model, "--language", "pt", "--no-fallback"});
    EXPECT_EQ(pt.status, 2) << "a setting the model cannot meet is the person's to change";
    EXPECT_NE(pt.err.find("só para inglês"), std::string::npos) << pt.err;
    EXPECT_NE(pt.err.find("\"pt\""), std::string::npos) << pt.err;
    EXPECT_EQ(pt.out, "");

    // English said outright is what the model does anyway.
    const auto en = cli({"transcribe", speech_->string(), "--model", model, "--language", "en", "--no-fallback", "--json"});
    const auto automatic = cli({"transcribe", speech_->string(), "--model", model, "--no-fallback", "--json"});
    ASSERT_EQ(en.status, 0) << en.err;
    EXPECT_EQ(en.out, automatic.out);
}

}  // namespace
}  // namespace movelira

namespace movelira {
namespace {

// --prompt and --translate reach the decoder: the same speech and model give
// another text with them; an English-only model refuses to translate.
TEST_F(WhisperVariantsCli, PromptAndTranslateChangeTheDecoding) {
    const std::string model = (test::data_dir() / "whisper-reference" / "ggml-random-small.bin").string();
    const std::vector<std::string> base = {"transcribe", speech_->string(), "--model", model, "--language", "pt",
                                           "--no-fallback", "--json"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return cli(args);
    };
    const auto plain = with({});
    const auto prompted = with({"--prompt", "Movelira, LUFS e Quelmo"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(prompted.status, 0) << prompted.err;
    EXPECT_NE(prompted.out, plain.out);
    // The task token moves this model's decoding (not every random model's).
    const std::string v3 = model_in("v3/q5_0").string();
    const auto v3_plain = cli({"transcribe", speech_->string(), "--model", v3, "--no-fallback", "--json"});
    const auto translated = cli({"transcribe", speech_->string(), "--model", v3, "--no-fallback", "--json", "--translate"});
    ASSERT_EQ(translated.status, 0) << translated.err;
    EXPECT_NE(translated.out, v3_plain.out);
    EXPECT_EQ(with({"--prompt", "   "}).out, plain.out);  // an empty prompt is no prompt

    const auto en = cli({"transcribe", speech_->string(), "--model", model_in("en").string(), "--translate"});
    EXPECT_EQ(en.status, 2);
    EXPECT_NE(en.err.find("não traduz"), std::string::npos) << en.err;
}

}  // namespace
}  // namespace movelira

namespace movelira {
namespace {

// The processing command hands --prompt to the captions' transcription (with
// --translate, which travels in the same settings): the subtitle file changes.
TEST_F(WhisperVariantsCli, ProcessingRunTakesThePrompt) {
    const fs::path video = dir_->path() / "aula com fala.mp4";
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=10", "-i", speech_->string(), "-t", "5",
                  "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", video.string()});
    const std::string ref = (test::data_dir() / "whisper-reference" / "ggml-random-small.bin").string();
    auto srt_of = [&](const std::string& name, std::vector<std::string> extra) {
        const fs::path out = dir_->path() / (name + ".mp4");
        std::vector<std::string> args = {video.string(), "--no-silence", "--no-eq", "--motion", "--whisper-model",
                                         ref, "--subtitle-format", "srt", "--preset", "ultrafast", "-o", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
        fs::path srt = out;
        return test::read_file(srt.replace_extension(".srt"));
    };
    const std::string plain = srt_of("simples", {});
    ASSERT_FALSE(plain.empty());
    EXPECT_NE(srt_of("contexto", {"--prompt", "Movelira, LUFS e Quelmo", "--translate"}), plain);

    // English captions from an English-only model are refused before any stage runs.
    const fs::path out = dir_->path() / "ingles.mp4";
    const auto en = cli({video.string(), "--no-eq", "--motion", "--whisper-model", model_in("en").string(),
                         "--translate", "-o", out.string()});
    EXPECT_EQ(en.status, 2) << en.err;
    EXPECT_NE(en.err.find("não traduz"), std::string::npos) << en.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir_->path() / "ingles.srt"));
}

}  // namespace
}  // namespace movelira
