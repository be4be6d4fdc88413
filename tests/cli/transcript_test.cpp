// Through the real program: a transcript handed in with --transcript, and the
// subtitle files a run writes from it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "captions/srt.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "cli_run.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;

using test::cli;

void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// The same cue as SubRip and as WebVTT, with `text` as its caption line.
std::string as_srt(const std::string& text) { return "1\n00:00:00,100 --> 00:00:00,800\n" + text + "\n"; }
std::string as_vtt(const std::string& text) { return "WEBVTT\n00:00:00.100 --> 00:00:00.800\n" + text + "\n"; }

class Transcript : public ::testing::Test {
protected:
    test::TempDir dir{"transcript"};
    fs::path video = dir / "v.mp4";
    void SetUp() override { test::make_video(video, 1.0); }
    ProcessOutput run_with(const fs::path& transcript, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {video.string(), "--no-silence", "--no-eq", "--motion", "--transcript",
                                         transcript.string()};
        args.insert(args.end(), more.begin(), more.end());
        return cli(args);
    }
};

// Every hazard is refused by both readers alike, before any work: exit 2 and
// one message that names the file.
TEST_F(Transcript, EveryHazardIsRefusedUpFrontTheSameWayByBothReaders) {
    struct Hazard {
        std::string name;
        // Makes the file (as .srt or .vtt) and returns the path handed in.
        std::function<fs::path(const fs::path&, bool vtt)> make;
        std::string message;
    };
    auto text_file = [](std::string cue_line) {
        return [cue_line](const fs::path& file, bool vtt) {
            write(file, vtt ? as_vtt(cue_line) : as_srt(cue_line));
            return file;
        };
    };
    const Hazard hazards[] = {
        {"nul", text_file("an\0tes"s), "caractere de controle (U+0000) na linha 3"},
        {"esc", text_file("cor \x1b[31mvermelha"), "caractere de controle (U+001B) na linha 3"},
        {"bel", text_file("sino\x07"), "caractere de controle (U+0007) na linha 3"},
        {"del", text_file("apagar\x7f"), "caractere de controle (U+007F) na linha 3"},
        {"c1", text_file("nova\xc2\x85linha"), "caractere de controle (U+0085) na linha 3"},
        {"empty", [](const fs::path& f, bool) { write(f, ""); return f; }, "está vazio"},
        {"blank", [](const fs::path& f, bool) { write(f, "\r\n  \n"); return f; }, "está vazio"},
        {"fifo",
         [](const fs::path& f, bool) {
             EXPECT_EQ(::mkfifo(f.c_str(), 0600), 0);
             return f;
         },
         "não é um arquivo comum"},
        {"dev_zero_link",
         [](const fs::path& f, bool) {
             fs::create_symlink("/dev/zero", f);
             return f;
         },
         "não é um arquivo comum"},
        {"over_20_mb",
         [](const fs::path& f, bool vtt) {
             write(f, vtt ? as_vtt("grande") : as_srt("grande"));
             fs::resize_file(f, MAX_SRT_BYTES + 1);  // sparse: no disk used
             return f;
         },
         "grande demais (mais de 20 MB)"},
    };
    for (const auto& h : hazards) {
        std::string first_message;
        for (bool vtt : {false, true}) {
            SCOPED_TRACE(h.name + (vtt ? " vtt" : " srt"));
            const fs::path file = h.make(dir / (h.name + (vtt ? ".vtt" : ".srt")), vtt);
            const auto r = run_with(file);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find(h.message), std::string::npos) << r.err;
            std::string quoted = "\"";
            quoted.append(file.string()).append("\"");
            EXPECT_NE(r.err.find(quoted), std::string::npos) << r.err;
            // The same refusal from both: only the file's name differs.
            std::string message = r.err;
            const size_t at = message.find(file.string());
            if (at != std::string::npos) message.erase(at, file.string().size());
            if (!vtt) first_message = message;
            else EXPECT_EQ(message, first_message);
        }
    }
    // Standard input is no file either (the test hands the program the null device).
    const auto r = run_with("/dev/stdin");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("não é um arquivo comum"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "v_processado.mp4"));
}

// A line holding "-->" starts a new cue even without a blank line before it,
// in both kinds, with or without a cue number.
TEST_F(Transcript, CuesWithoutBlankLinesStayApart) {
    const std::pair<const char*, std::string> files[] = {
        {"juntas.srt", "1\n00:00:00,100 --> 00:00:00,400\nprimeira\n2\n00:00:00,500 --> 00:00:00,900\nsegunda\n"},
        {"juntas.vtt", "WEBVTT\n\n00:00:00.100 --> 00:00:00.400\nprimeira\n00:00:00.500 --> 00:00:00.900\nsegunda\n"},
        {"numeradas.vtt", "WEBVTT\n1\n00:00:00.100 --> 00:00:00.400\nprimeira\n2\n00:00:00.500 --> 00:00:00.900\nsegunda"},
    };
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        write(dir / name, text);
        const auto r = run_with(dir / name, {"--json", "-o", (dir / (std::string(name) + ".mp4")).string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto json = nlohmann::json::parse(r.out);
        const auto& segments = json["motion"]["segment_data"];
        ASSERT_EQ(segments.size(), 2u) << segments.dump();
        EXPECT_EQ(segments[0]["text"], "primeira");
        EXPECT_EQ(segments[1]["text"], "segunda");
        EXPECT_NEAR(segments[1]["start"].get<double>(), 0.5, 1e-9);
    }
    // A line with "-->" that is no time line is a malformed cue, named by its line.
    write(dir / "seta.vtt", "WEBVTT\n\n00:00:00.100 --> 00:00:00.400\nde A --> para B\n");
    const auto r = run_with(dir / "seta.vtt");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("linha 4"), std::string::npos) << r.err;
}

// The subtitle files a run writes hold the same cues: none empty, none past
// the end of the video, in order, not overlapping, on whole milliseconds, with
// SubRip's italic, bold and underline tags kept as tags in the WebVTT file.
TEST_F(Transcript, SubtitleFilesHoldTheSameCleanCues) {
    const fs::path in = dir / "bruta.srt";
    write(in,
          "1\n00:00:00,600 --> 00:00:01,000\nsegunda\n\n"
          "2\n00:00:00,100 --> 00:00:00,500\n<i>primeira</i> e <b>forte</b>\n\n"
          "3\n00:00:00,300 --> 00:00:00,300\nsem duração\n\n"
          "4\n00:00:00,900 --> 00:00:01,400\nsobreposta\n\n"
          "5\n00:00:00,950 --> 00:00:43,000\npassa do fim\n\n"
          "6\n00:00:20,000 --> 00:00:43,000\ntoda depois do fim\n\n"
          "7\n00:00:00,000 --> 00:00:00,100\n \n");
    const fs::path out = dir / "saida.mp4";
    const auto r = run_with(in, {"-o", out.string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(dir / "saida.srt"),
              "1\n00:00:00,100 --> 00:00:00,500\n<i>primeira</i> e <b>forte</b>\n\n"
              "2\n00:00:00,600 --> 00:00:00,900\nsegunda\n\n"
              "3\n00:00:00,900 --> 00:00:00,950\nsobreposta\n\n"
              "4\n00:00:00,950 --> 00:00:01,000\npassa do fim\n");
    EXPECT_EQ(test::read_file(dir / "saida.vtt"),
              "WEBVTT\n\n1\n00:00:00.100 --> 00:00:00.500\n<i>primeira</i> e <b>forte</b>\n\n"
              "2\n00:00:00.600 --> 00:00:00.900\nsegunda\n\n"
              "3\n00:00:00.900 --> 00:00:00.950\nsobreposta\n\n"
              "4\n00:00:00.950 --> 00:00:01.000\npassa do fim\n");
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_EQ(json["motion"]["cues"], 4);
    EXPECT_NE(r.err.find("7 segmentos  (4 legendas em SRT: saida.srt, VTT: saida.vtt)"), std::string::npos) << r.err;

    // Times come out as they went in: 1,400 stays 1,400 in both files.
    write(in, "1\n00:00:00,200 --> 00:00:01,400\nquatrocentos\n");
    const fs::path longer = dir / "longo.mp4";
    test::make_video(longer, 2.0);
    video = longer;
    ASSERT_EQ(run_with(in, {"-o", out.string()}).status, 0);
    EXPECT_EQ(test::read_file(dir / "saida.srt"), "1\n00:00:00,200 --> 00:00:01,400\nquatrocentos\n");
    EXPECT_EQ(test::read_file(dir / "saida.vtt"), "WEBVTT\n\n1\n00:00:00.200 --> 00:00:01.400\nquatrocentos\n");
}

}  // namespace
}  // namespace movelira
