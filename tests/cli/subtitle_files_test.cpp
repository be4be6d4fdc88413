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
#include "media/process.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

ProcessOutput cli(std::vector<std::string> args) {
    args.insert(args.begin(), MOVELIRA_CLI_PATH);
    return run_process(args);
}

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

}  // namespace
}  // namespace movelira
