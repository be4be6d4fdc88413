// The subtitle files a run writes beside the video, through the real
// movelira-cli: the same cues in SubRip, WebVTT and the styled script, and
// the summary counting what each file holds.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "captions/srt.hpp"
#include "captions/vtt.hpp"
#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "cli_run.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

using test::cli;

void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// One cue of a file: its times in hundredths (the styled script's precision)
// and its words.
struct Cue {
    long long start_cs, end_cs;
    std::string words;
    bool operator==(const Cue&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Cue& c) {
    return out << c.start_cs << "-" << c.end_cs << " \"" << c.words << "\"";
}

std::string words_of(const std::string& text) {
    std::istringstream in(text);
    std::string out, w;
    while (in >> w) out += (out.empty() ? "" : " ") + w;
    return out;
}

long long cs(double seconds) { return (long long)std::floor(seconds * 100.0 + 1e-6); }

std::vector<Cue> cues_of(const Transcript& t) {
    std::vector<Cue> out;
    for (const auto& s : t) out.push_back({cs(s.start), cs(s.end), words_of(s.text)});
    return out;
}

// The captions of a styled script: its text lines (the box is layer 0), one
// caption per time, its lines joined. Tags and the positioning are left out.
std::vector<Cue> cues_of_script(const std::string& script) {
    static const std::regex dialogue(R"(^Dialogue: 1,(\d+):(\d\d):(\d\d)\.(\d\d),(\d+):(\d\d):(\d\d)\.(\d\d),[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,(.*)$)");
    static const std::regex tags(R"(\{[^}]*\})");
    std::vector<Cue> out;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, dialogue)) continue;
        auto at = [&](int i) {
            return ((std::stoll(m[i]) * 60 + std::stoll(m[i + 1])) * 60 + std::stoll(m[i + 2])) * 100 +
                   std::stoll(m[i + 3]);
        };
        const Cue c{at(1), at(5), words_of(std::regex_replace(m[9].str(), tags, ""))};
        if (!out.empty() && out.back().start_cs == c.start_cs && out.back().end_cs == c.end_cs)
            out.back().words += " " + c.words;
        else
            out.push_back(c);
    }
    return out;
}

int summary_count(const std::string& out) {
    static const std::regex count(R"(\((\d+) legendas em )");
    std::smatch m;
    return std::regex_search(out, m, count) ? std::stoi(m[1]) : -1;
}

class SubtitleFiles : public ::testing::Test {
protected:
    test::TempDir dir{"subtitle_files"};
    fs::path video = dir / "aula.mp4";
};

TEST_F(SubtitleFiles, AllThreeHoldTheSameClippedOrderedCuesAndTheSummaryCountsThem) {
    // A 4-second video; cues out of order, one overlapping the next, one that
    // runs past the end and one that starts after it.
    test::make_video(video, 4.0, 320, 240);
    write(dir / "t.srt",
          "3\n00:00:03,500 --> 00:00:05,000\nno fim\n\n"
          "1\n00:00:01,000 --> 00:00:02,200\nprimeira fala\n\n"
          "2\n00:00:02,000 --> 00:00:03,000\nsegunda fala\n\n"
          "4\n00:00:06,000 --> 00:00:07,000\ndepois do fim\n");
    const std::vector<Cue> expected = {{100, 200, "primeira fala"}, {200, 300, "segunda fala"}, {350, 400, "no fim"}};
    for (const std::string format : {"srt", "vtt", "ass"}) {
        SCOPED_TRACE(format);
        const fs::path out = dir / ("saida_" + format + ".mp4");
        const auto r = cli({video.string(), "-o", out.string(), "--no-silence", "--no-eq", "--motion", "--transcript",
                            (dir / "t.srt").string(), "--subtitle-format", format});
        ASSERT_EQ(r.status, 0) << r.err;
        const fs::path file = fs::path(out).replace_extension("." + format);
        ASSERT_TRUE(fs::exists(file));
        const std::string text = test::read_file(file);
        const std::vector<Cue> cues = format == "ass" ? cues_of_script(text)
                                      : format == "vtt" ? cues_of(parse_vtt(text))
                                                        : cues_of(parse_srt(text));
        EXPECT_EQ(cues, expected);
        EXPECT_EQ(summary_count(r.out), int(cues.size())) << r.out;
    }
}

// The frame at 1 s of a run that burns `transcript` into the fixture's video,
// as raw RGB; the run's standard output in `said`.
std::string burned_frame(const fs::path& video, const fs::path& transcript, const fs::path& out,
                         const std::vector<std::string>& more, std::string& said) {
    std::vector<std::string> args = {video.string(), "-o", out.string(), "--no-silence", "--no-eq", "--motion",
                                     "--transcript", transcript.string(), "--subtitle-format", "srt"};
    args.insert(args.end(), more.begin(), more.end());
    const auto r = cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    said = r.out;
    const auto f = run_process({FFMPEG(), "-hide_banner", "-loglevel", "error", "-ss", "1", "-i", out.string(),
                                "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    return f.out;
}

// Share of pixels that differ strongly between two grey frames.
double differing(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 1.0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += std::abs(int(static_cast<unsigned char>(a[i])) - int(static_cast<unsigned char>(b[i]))) > 60;
    return double(n) / double(a.size());
}

TEST_F(SubtitleFiles, FilesInWindowsAndLatinEncodingsBurnTheirAccents) {
    test::make_video(video, 2.0, 480, 270);
    const std::string cue = "1\n00:00:00,200 --> 00:00:01,800\n";
    const std::string utf8_text = "Olá, você está aí? Coração ºª ¿¡ “citação”";
    // The same line as UTF-8, Windows-1252 (its curly quotes at 0x93 and
    // 0x94) and ISO-8859-1 (no curly quotes: plain ones).
    write(dir / "utf8.srt", cue + utf8_text + "\n");
    write(dir / "win.srt", cue + "Ol\xE1, voc\xEA est\xE1 a\xED? Cora\xE7\xE3o \xBA\xAA \xBF\xA1 \x93\x63ita\xE7\xE3o\x94\n");
    write(dir / "latin_utf8.srt", cue + "Olá, você está aí? Coração ºª ¿¡ \"citação\"\n");
    write(dir / "latin.srt", cue + "Ol\xE1, voc\xEA est\xE1 a\xED? Cora\xE7\xE3o \xBA\xAA \xBF\xA1 \"cita\xE7\xE3o\"\n");
    std::string said;
    const std::string reference = burned_frame(video, dir / "utf8.srt", dir / "a.mp4", {}, said);
    EXPECT_EQ(said.find("lidas como"), std::string::npos) << said;
    const std::string latin_reference = burned_frame(video, dir / "latin_utf8.srt", dir / "b.mp4", {}, said);

    // Not UTF-8: read as Windows-1252, and said so.
    const std::string windows = burned_frame(video, dir / "win.srt", dir / "c.mp4", {}, said);
    EXPECT_NE(said.find("Legendas de win.srt lidas como Windows-1252 (o arquivo não está em UTF-8)."), std::string::npos)
        << said;
    EXPECT_LT(differing(windows, reference), 0.001);
    EXPECT_NE(test::read_file(dir / "c.srt").find(utf8_text), std::string::npos);
    // ISO-8859-1 as it is named, and as Windows-1252 reads it too.
    const std::string latin = burned_frame(video, dir / "latin.srt", dir / "d.mp4",
                                           {"--transcript-encoding", "iso-8859-1"}, said);
    EXPECT_NE(said.find("lidas como iso-8859-1."), std::string::npos) << said;
    EXPECT_LT(differing(latin, latin_reference), 0.001);
    EXPECT_EQ(test::read_file(dir / "d.srt").find("\xEF\xBF\xBD"), std::string::npos) << "no replacement character";
    EXPECT_LT(differing(burned_frame(video, dir / "latin.srt", dir / "e.mp4", {}, said), latin_reference), 0.001);
    // The caption is there at all: the frames differ from the plain video's.
    const auto plain = run_process({FFMPEG(), "-hide_banner", "-loglevel", "error", "-ss", "1", "-i", video.string(),
                                    "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    EXPECT_GT(differing(reference, plain.out), 0.002);
}

TEST_F(SubtitleFiles, WhatDoesNotDecodeIsRefusedNamingTheLine) {
    test::make_video(video, 1.0, 160, 120);
    const std::string head = "1\n00:00:00,100 --> 00:00:00,800\n";
    // The old DOS code page: its ü is 0x81, which Windows-1252 does not have.
    write(dir / "dos.srt", head + "g\x81\x65ro\n");
    // A video handed in by mistake.
    test::make_video(dir / "video.mp4", 0.2, 32, 32);
    fs::copy_file(dir / "video.mp4", dir / "video.srt");
    write(dir / "ok.srt", head + "certo\n");
    write(dir / "lost.srt", head + "perdi\xEF\xBF\xBD" "do\n");
    struct Case {
        std::string file;
        std::vector<std::string> more;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {"dos.srt", {}, 2, "não está em UTF-8 nem em Windows-1252 (linha 3)"},
        {"dos.srt", {"--transcript-encoding", "cp850"}, 0, "lidas como cp850."},
        {"dos.srt", {"--transcript-encoding", "utf-8"}, 2, "não está em utf-8: a linha 3"},
        {"video.srt", {}, 2, "linha"},
        {"ok.srt", {"--transcript-encoding", "klingon-1"}, 2, "--transcript-encoding"},
        {"lost.srt", {}, 0, "já traz caracteres perdidos (\xEF\xBF\xBD) a partir da linha 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + (c.more.empty() ? "" : " " + c.more.back()));
        std::vector<std::string> args = {video.string(), "-o", (dir / "saida.mp4").string(), "--no-silence",
                                         "--no-eq", "--motion", "--transcript", (dir / c.file).string()};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const auto r = cli(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
        if (c.status != 0) {
            EXPECT_FALSE(fs::exists(dir / "saida.mp4"));
        }
        fs::remove(dir / "saida.mp4");
    }
    // The encoding goes with a transcript only.
    const auto alone = cli({video.string(), "--motion", "--transcript-encoding", "cp850"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("--transcript-encoding só vale com --transcript"), std::string::npos) << alone.err;
    const auto help = cli({"--help"});
    EXPECT_NE(help.out.find("--transcript-encoding"), std::string::npos);
}

TEST_F(SubtitleFiles, TranscriptionSettingsWithCaptionsFromAFileAreRefused) {
    test::make_video(video, 1.0, 160, 120);
    write(dir / "t.srt", "1\n00:00:00,100 --> 00:00:00,800\nolá\n");
    const std::vector<std::string> base = {video.string(), "-o", (dir / "saida.mp4").string(), "--no-silence",
                                           "--no-eq", "--motion", "--transcript", (dir / "t.srt").string()};
    struct Case {
        std::vector<std::string> more;
        std::string said;
    };
    const Case cases[] = {
        {{"--translate"}, "--translate não vale com legendas de um arquivo (--transcript): nada é transcrito."},
        {{"--prompt", "Movelira"}, "--prompt não vale"},
        {{"--whisper-model", "tiny"}, "--whisper-model não vale"},
        {{"--translate", "--prompt", "X", "--whisper-model", "tiny.en"}, "--whisper-model, --prompt, --translate não valem"},
        {{"--memes", "--meme-whisper-model", "tiny"}, "--meme-whisper-model não vale"},
        {{"--translate", "--dry-run"}, "--translate não vale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.more.front());
        std::vector<std::string> args = base;
        args.insert(args.end(), c.more.begin(), c.more.end());
        const auto r = cli(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "saida.mp4"));
    }
    // Switched off, they are fine: nothing was asked of the transcription.
    std::vector<std::string> args = base;
    args.push_back("--no-translate");
    EXPECT_EQ(cli(args).status, 0);
}

}  // namespace
}  // namespace movelira
