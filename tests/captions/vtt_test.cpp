// WebVTT: written with word timestamps, read back, and told apart from SubRip.
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "captions/ass_script.hpp"
#include "captions/srt.hpp"
#include "captions/utf8.hpp"
#include "captions/vtt.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

Transcript spoken() {
    Transcript t = {{0.0, 1.12, "Olá, pessoal"}, {1.5, 62.25, "A & B <tag> --> fim"}, {63.0, 63.0, ""}};
    t[0].words = {{"Olá,", 0.0, 0.66, 0.9}, {"pessoal", 0.66, 1.12, 0.8}};
    return t;
}

TEST(Vtt, WritesHeaderCuesWordTimestampsAndEscapes) {
    EXPECT_EQ(segments_to_vtt(spoken()),
              "WEBVTT\n"
              "\n1\n00:00:00.000 --> 00:00:01.120\nOlá, <00:00:00.660>pessoal\n"
              "\n2\n00:00:01.500 --> 00:01:02.250\nA &amp; B &lt;tag&gt; -&gt; fim\n");
    EXPECT_EQ(_fmt_vtt_time(2.34), "00:00:02.340");  // rounded, not truncated
    EXPECT_EQ(_fmt_vtt_time(3723.0005), "01:02:03.001");
    EXPECT_EQ(_fmt_vtt_time(-1.0), "00:00:00.000");
}

TEST(Vtt, TimestampsOnlyInsideTheCueAndAscending) {
    // A first word at the cue start, a word that starts no later than the one
    // before, and one at the cue end get no timestamp: players refuse them.
    TranscriptSegment s{1.0, 2.0, "a b c d"};
    s.words = {{"a", 1.0, 1.2}, {"b", 1.5, 1.6}, {"c", 1.5, 1.7}, {"d", 2.0, 2.0}};
    EXPECT_EQ(segments_to_vtt({s}), "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\na <00:00:01.500>b c d\n");
}

TEST(Vtt, LongCuesWrapAtSixtyColumns) {
    TranscriptSegment plain{0.0, 4.0, std::string(40, 'a') + " " + std::string(40, 'b')};
    TranscriptSegment timed{4.0, 8.0, plain.text};
    timed.words = {{std::string(40, 'a'), 4.0, 6.0}, {std::string(40, 'b'), 6.0, 8.0}};
    EXPECT_EQ(segments_to_vtt({plain, timed}),
              "WEBVTT\n\n1\n00:00:00.000 --> 00:00:04.000\n" + std::string(40, 'a') + "\n" + std::string(40, 'b') +
                  "\n\n2\n00:00:04.000 --> 00:00:08.000\n" + std::string(40, 'a') + "\n<00:00:06.000>" +
                  std::string(40, 'b') + "\n");
}

TEST(Vtt, WrittenAndReadBackKeepsTimesTextsAndWords) {
    const Transcript t = subtitle_cues(spoken(), std::nullopt);  // what a file holds
    const Transcript back = parse_vtt(segments_to_vtt(t));
    ASSERT_EQ(back.size(), t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(back[i].start, t[i].start, 5e-4);
        EXPECT_NEAR(back[i].end, t[i].end, 5e-4);
        EXPECT_EQ(back[i].text, t[i].text);
        ASSERT_EQ(back[i].words.size(), t[i].words.size());
        for (size_t k = 0; k < t[i].words.size(); ++k) {
            EXPECT_EQ(back[i].words[k].word, t[i].words[k].word);
            EXPECT_NEAR(back[i].words[k].start, t[i].words[k].start, 5e-4);
        }
    }
    // Each word runs until the next timestamp; the last one to the cue's end.
    EXPECT_NEAR(back[0].words[0].end, 0.66, 5e-4);
    EXPECT_NEAR(back[0].words[1].end, 1.12, 5e-4);
}

TEST(Vtt, ReadsWhatOtherToolsWrite) {
    const std::string text =
        "\xEF\xBB\xBFWEBVTT - legendas\r\nKind: captions\r\n\r\n"
        "NOTE feito à mão\r\nnada disto é legenda\r\n\r\n"
        "STYLE\r\n::cue { color: yellow }\r\n\r\n"
        "intro\r\n00:01.000 --> 00:02.500 align:start position:10%\r\n<v Ana>Bom <b>dia</b></v>\r\nsegunda&nbsp;linha\r\n\r\n"
        "00:00:03.000 --> 00:00:05.000\r\num dois <00:00:04.000>três quatro\r\n";
    const Transcript t = parse_vtt(text);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_DOUBLE_EQ(t[0].start, 1.0);
    EXPECT_DOUBLE_EQ(t[0].end, 2.5);
    EXPECT_EQ(t[0].text, "Bom <b>dia</b> segunda\u00a0linha");
    EXPECT_TRUE(t[0].words.empty());
    EXPECT_EQ(t[1].text, "um dois três quatro");
    // Words between two timestamps share that stretch evenly.
    ASSERT_EQ(t[1].words.size(), 4u);
    const double starts[] = {3.0, 3.5, 4.0, 4.5}, ends[] = {3.5, 4.0, 4.5, 5.0};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_DOUBLE_EQ(t[1].words[k].start, starts[k]) << k;
        EXPECT_DOUBLE_EQ(t[1].words[k].end, ends[k]) << k;
    }
}

TEST(Vtt, MalformedFilesNameTheLine) {
    struct Case {
        std::string text, message;
    };
    const Case cases[] = {
        {"1\n00:00:01,000 --> 00:00:02,000\nSRT\n", "linha 1"},
        {"WEBVTTX\n\n00:01.000 --> 00:02.000\nx\n", "WEBVTT"},
        {"WEBVTT\n\n00:01.000 --> 00:02\nx\n", "linha 3"},
        {"WEBVTT\n\nid\nsem horários\n", "linha 4"},
        {"WEBVTT\n\n00:00:05.000 --> 00:00:04.000\nx\n", "fim da legenda"},
    };
    for (const auto& c : cases) {
        try {
            parse_vtt(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(parse_vtt("WEBVTT").empty());
}

TEST(Vtt, ReadSubtitlesTellsTheFormatsApart) {
    const test::TempDir dir("vtt");
    auto write = [&](const char* name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    };
    const auto vtt = read_subtitles(write("a.txt", "WEBVTT\n\n00:01.000 --> 00:02.000\n<00:01.500>x\n"));
    ASSERT_EQ(vtt.size(), 1u);
    EXPECT_EQ(vtt[0].words.size(), 1u);
    const auto srt = read_subtitles(write("b.srt", "1\n00:00:01,000 --> 00:00:02,000\nolá\n"));
    ASSERT_EQ(srt.size(), 1u);
    EXPECT_EQ(srt[0].text, "olá");
    EXPECT_THROW(read_subtitles(write("c.VTT", "1\n00:00:01,000 --> 00:00:02,000\nolá\n")), std::runtime_error);
    EXPECT_THROW(read_subtitles(dir / "nao_existe.vtt"), std::runtime_error);
}

TEST(Vtt, PathBesideTheSubtitleFile) {
    EXPECT_EQ(vtt_path_for("/a/step3_motion.mp4"), fs::path("/a/step3_motion.vtt"));
    EXPECT_EQ(vtt_path_for("/a/saida"), fs::path("/a/saida.vtt"));
    EXPECT_EQ(vtt_path_for("/a/saida.vtt"), fs::path("/a/saida.vtt.vtt"));
}

}  // namespace
}  // namespace movelira

namespace movelira {
namespace {

// The cues the subtitle files get from a transcript.
TEST(SubtitleCues, NoEmptyNoneTooLateInOrderAndNotOverlapping) {
    const Transcript raw = {
        {3.0, 5.0, "terceira"},
        {1.0, 2.5, "primeira"},
        {2.0, 4.0, "segunda, sobre a terceira"},
        {16.48, 16.48, "sem duração"},
        {6.0, 7.0, "   "},
        {15.0, 43.0, "passa do fim"},
        {40.0, 43.0, "toda depois do fim"},
        {8.0, 9.0, "de A --> para B"},
    };
    const Transcript cues = subtitle_cues(raw, 16.5);
    const std::vector<std::tuple<double, double, std::string>> expected = {
        {1.0, 2.0, "primeira"}, {2.0, 3.0, "segunda, sobre a terceira"}, {3.0, 5.0, "terceira"},
        {8.0, 9.0, "de A -> para B"}, {15.0, 16.5, "passa do fim"}};
    ASSERT_EQ(cues.size(), expected.size());
    for (size_t i = 0; i < cues.size(); ++i) {
        EXPECT_DOUBLE_EQ(cues[i].start, std::get<0>(expected[i])) << i;
        EXPECT_DOUBLE_EQ(cues[i].end, std::get<1>(expected[i])) << i;
        EXPECT_EQ(cues[i].text, std::get<2>(expected[i])) << i;
    }
    // Without a known length nothing is clipped.
    EXPECT_EQ(subtitle_cues(raw, std::nullopt).size(), 6u);
    // Times are whole milliseconds, the same in both files.
    const Transcript odd = subtitle_cues({{1.4, 2.0004999, "a"}}, std::nullopt);
    EXPECT_EQ(segments_to_srt(odd), "1\n00:00:01,400 --> 00:00:02,000\na\n");
    EXPECT_EQ(segments_to_vtt(odd), "WEBVTT\n\n1\n00:00:01.400 --> 00:00:02.000\na\n");
}

// The recogniser's words can stray over a segment's edge; a cue whose words do
// not spell its text is written with its text, as in the SubRip file.
TEST(SubtitleCues, WordsOfANeighbourNeverReplaceTheText) {
    Transcript t = {{0.0, 1.0, "bom dia"}, {1.0, 2.0, "a todos"}};
    t[0].words = {{"bom", 0.0, 0.4}, {"dia", 0.4, 0.8}, {"a", 0.8, 1.0}};
    t[1].words = {{"todos", 1.0, 2.0}};
    const Transcript cues = subtitle_cues(t, 2.0);
    EXPECT_TRUE(cues[0].words.empty());
    EXPECT_EQ(segments_to_vtt(cues),
              "WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.000\nbom dia\n\n2\n00:00:01.000 --> 00:00:02.000\na todos\n");
    EXPECT_EQ(segments_to_vtt(t), segments_to_vtt(cues));  // the writer holds to it too
    // Words that spell the text keep their times.
    t[0].words.pop_back();
    EXPECT_NE(segments_to_vtt(subtitle_cues(t, 2.0)).find("\nbom <00:00:00.400>dia\n"), std::string::npos);
}

TEST(Vtt, SubRipStyleTagsStayTagsOtherMarkupIsEscaped) {
    const Transcript t = {{0.0, 1.0, "<i>itálico</i> <B>forte</B> <u>sub</u> <font color=\"#ff0000\">cor</font> a<b"}};
    EXPECT_EQ(segments_to_vtt(t),
              "WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.000\n<i>itálico</i> <b>forte</b> <u>sub</u>\n<c.red>cor</c> a&lt;b\n");
    // A colour WebVTT has no class for is left out; the text stays.
    EXPECT_EQ(segments_to_vtt({{0.0, 1.0, "<font color=\"#123456\">cor</font> fim"}}),
              "WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.000\ncor fim\n");
}

TEST(Vtt, MarkupIsUnderstoodAndReferencesAreCharacters) {
    struct Case {
        const char* payload;
        const char* text;  // as the transcript holds it: SubRip formatting, literal '<' kept from being a tag
    };
    const Case cases[] = {
        {"&lt;i&gt;lit&lt;/i&gt; &amp; 1 &lt; 2 &gt; 0", "<\u2060i>lit<\u2060/i> & 1 < 2 > 0"},
        {"&#233;, &#xE9;, &#xe9; &#60;b&#62;", "é, é, é <\u2060b>"},
        {"a&nbsp;b &lrm;c&rlm; &quot;d&quot; &apos;e&apos; &amp;lt;", "a\u00a0b \u200ec\u200f \"d\" 'e' &lt;"},
        {"<i.x>um</i> <b>dois</b> <u>três</u>", "<i>um</i> <b>dois</b> <u>três</u>"},
        {"<c.yellow.bg_black>amarelo</c> <c.loud>alto</c> <c>nada</c>",
         "<font color=\"#ffff00\">amarelo</font> alto nada"},
        {"<v Ana>Oi</v> <v.first Bruno>tudo</v> <lang en>fine</lang>", "Oi tudo fine"},
        {"<ruby>漢字<rt>かんじ</rt></ruby>です", "漢字(かんじ)です"},
        {"<c.red>sem fim", "<font color=\"#ff0000\">sem fim</font>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const Transcript t = parse_vtt(std::string("WEBVTT\n\n00:01.000 --> 00:02.000\n") + c.payload + "\n");
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].text, c.text);
        // Written as WebVTT and read back, the text is the same.
        EXPECT_EQ(parse_vtt(segments_to_vtt(t))[0].text, t[0].text);
        // No tag of WebVTT's own ever reaches a SubRip file, and a '<' that
        // was text stays text there.
        const std::string srt = segments_to_srt(t);
        for (const char* vtt_only : {"<v", "<c", "<ruby", "<rt", "<lang", "<0"})
            EXPECT_EQ(srt.find(vtt_only), std::string::npos) << srt;
        EXPECT_EQ(strip_subrip_tags(parse_srt(srt)[0].text), strip_subrip_tags(t[0].text));
    }
    // The literal tags are drawn as they read, never as formatting.
    const RichText drawn = parse_subrip_tags("<\u2060i>lit<\u2060/i>");
    EXPECT_EQ(to_utf8(drawn.text), "<i>lit</i>");
    for (const auto& f : drawn.format) EXPECT_FALSE(f.italic);
    EXPECT_EQ(segments_to_vtt({{0.0, 1.0, "<\u2060i>lit<\u2060/i>"}}),
              "WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.000\n&lt;i&gt;lit&lt;/i&gt;\n");
    // Timestamps among the tags still time the words.
    const Transcript timed =
        parse_vtt("WEBVTT\n\n00:00.000 --> 00:02.000\n<v Ana><i>um</i> <00:00:01.000><c.red>dois</c></v>\n");
    ASSERT_EQ(timed[0].words.size(), 2u);
    EXPECT_DOUBLE_EQ(timed[0].words[1].start, 1.0);
    EXPECT_EQ(timed[0].text, "<i>um</i> <font color=\"#ff0000\">dois</font>");
}

}  // namespace
}  // namespace movelira
