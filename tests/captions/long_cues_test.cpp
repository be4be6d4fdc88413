// Long cues: a caption script that grows with the words, never with words
// times lines, and a cue too long for the frame shown in timed pieces at a
// readable size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>

#include "captions/ass_script.hpp"
#include "captions/fonts.hpp"
#include "captions/utf8.hpp"
#include "helpers.hpp"

namespace movelira {
namespace {

const char* kWords[] = {"hoje",  "vamos", "organizar", "a",      "rotina", "de",      "estudos", "com",
                        "calma", "foco",  "energia",   "tempo,", "ideias", "simples", "para",    "todo",
                        "mundo.", "aprender", "melhor", "aula",  "você",   "pode",    "começar", "agora."};

// Two cues of `words` words each, spoken at 2.5 words a second.
Transcript two_long_cues(int words) {
    Transcript cues;
    for (int c = 0; c < 2; ++c) {
        std::string text;
        for (int i = 0; i < words; ++i) text += std::string(i ? " " : "") + kWords[(c * 3 + i * 7) % 24];
        const double start = c * words / 2.5;
        cues.push_back({start, start + words / 2.5, text});
    }
    return cues;
}

struct Event {
    double start, end;
    std::string text;
};

double seconds(const std::string& t) {
    int h = 0, m = 0, s = 0, cs = 0;
    std::sscanf(t.c_str(), "%d:%d:%d.%d", &h, &m, &s, &cs);
    return h * 3600.0 + m * 60.0 + s + cs / 100.0;
}

// The text lines (layer 1) of a script.
std::vector<Event> text_events(const std::string& script) {
    static const std::regex dialogue(R"(^Dialogue: 1,([^,]*),([^,]*),Caption,,0,0,0,,(.*)$)");
    std::vector<Event> out;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, dialogue)) out.push_back({seconds(m[1]), seconds(m[2]), m[3]});
    }
    return out;
}

TEST(LongCues, ScriptSizeGrowsWithTheWordsInHighlightAndWordModes) {
    test::ensure_gui_app();
    const FrameStyle style = frame_style(find_style("Legendas Clássicas"), {1280, 720});
    struct Row {
        CaptionMode mode;
        const char* name;
        double most_bytes_per_word;
    };
    // Highlight: the words and their switch times, the lines once per piece.
    // Word by word: each word is a caption of its own, with its box.
    const Row rows[] = {{CaptionMode::Highlight, "destaque", 100.0}, {CaptionMode::Words, "palavras", 260.0}};
    for (const Row& row : rows) {
        std::vector<double> per_word;
        for (int words : {300, 1200, 2400}) {
            SCOPED_TRACE(std::string(row.name) + " " + std::to_string(words));
            const CaptionScript script = build_caption_script(two_long_cues(words), style, row.mode);
            const double bytes = double(script.text.size()) / (2.0 * words);
            per_word.push_back(bytes);
            EXPECT_LT(bytes, row.most_bytes_per_word);
            EXPECT_LE(script.events, 2 * 2 * words + 4) << "events grow with the words too";
        }
        // Linear: the bytes a word costs do not grow with the cue.
        EXPECT_LT(per_word.back(), per_word.front() * 1.1) << row.name;
    }
    // The case of the report: two cues of 2,400 words highlighted in under 1 MB.
    EXPECT_LT(build_caption_script(two_long_cues(2400), style, CaptionMode::Highlight).text.size(), 1000000u);
}

TEST(LongCues, ACueTooLongForTheFrameIsShownInTimedPiecesAtAReadableSize) {
    test::ensure_gui_app();
    std::string text;
    for (int i = 0; text.size() < 5000; ++i)
        text += std::string(text.empty() ? "" : " ") + kWords[(i * 7) % 24] + (i % 13 == 12 ? "." : "");
    const double start = 10.0, end = 70.0;
    for (const FrameSize frame : {FrameSize{1280, 720}, FrameSize{1080, 1920}, FrameSize{320, 240}}) {
        SCOPED_TRACE(std::to_string(frame.width) + "x" + std::to_string(frame.height));
        const FrameStyle style = frame_style(find_style("Títulos Dramáticos"), frame);
        ASSERT_FALSE(fit_caption(style, text, style.fontsize, true).fits);
        const CaptionScript script = build_caption_script({{start, end, text}}, style, CaptionMode::Sentence);
        EXPECT_GT(script.captions, 5);
        // The style's own size throughout: no size tag on any line.
        EXPECT_FALSE(std::regex_search(script.text, std::regex(R"(\\fs[0-9])")));
        // Pieces one after the other over the cue's time, each at most four
        // lines, shown for their share of the letters.
        const std::vector<Event> events = text_events(script.text);
        ASSERT_FALSE(events.empty());
        EXPECT_NEAR(events.front().start, start, 0.011);
        EXPECT_NEAR(events.back().end, end, 0.011);
        std::string shown;
        double previous_start = start;
        int lines = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_GE(events[i].start, previous_start);
            if (events[i].start > previous_start || i == 0) lines = 0;
            EXPECT_LE(++lines, 4);
            previous_start = events[i].start;
            const std::string body = events[i].text.substr(events[i].text.find('}') + 1);
            shown += (shown.empty() ? "" : " ") + body;
        }
        EXPECT_EQ(split_words(shown), split_words(text)) << "every word shown once, in order";
    }
    // The pieces end at sentences where they can.
    const FrameStyle style = frame_style(find_style("Legendas Clássicas"), {1280, 720});
    const std::u32string points = to_code_points(text);
    const auto pieces = split_to_fit(style, points, style.fontsize);
    ASSERT_GT(pieces.size(), 5u);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(points[pieces[i].second - 1], U'.') << i;
}

TEST(LongCues, HighlightedPiecesKeepTheirWordsTimes) {
    test::ensure_gui_app();
    const FrameStyle style = frame_style(find_style("Legendas Clássicas"), {640, 360});
    // 600 words, each with its time: the piece of a word starts with its first word.
    TranscriptSegment cue{0.0, 300.0, ""};
    for (int i = 0; i < 600; ++i) {
        const std::string w = kWords[(i * 5) % 24];
        cue.text += (i ? " " : "") + w;
        cue.words.push_back({w, i * 0.5, i * 0.5 + 0.4});
    }
    const CaptionScript script = build_caption_script({cue}, style, CaptionMode::Highlight);
    const std::vector<Event> events = text_events(script.text);
    ASSERT_GT(script.captions, 3);
    for (const Event& e : events) {
        // Every piece starts on a word's half second, where its first word is said.
        EXPECT_NEAR(std::fmod(e.start * 2.0, 1.0), 0.0, 0.021) << e.start;
    }
    // The lines light their words at their own times: a switch time on a
    // line is never before its event starts.
    static const std::regex switch_at(R"(\\t\((\d+),)");
    for (const Event& e : events)
        for (auto it = std::sregex_iterator(e.text.begin(), e.text.end(), switch_at); it != std::sregex_iterator(); ++it)
            EXPECT_LE(std::stod((*it)[1]) / 1000.0, e.end - e.start + 0.011);
}

}  // namespace
}  // namespace movelira
