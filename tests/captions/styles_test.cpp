// Caption styles, escaping, caption filters and the three caption modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "captions/styles.hpp"

namespace movelira {
namespace {

TEST(Styles, NamesInMenuOrder) {
    EXPECT_EQ(get_style_names(), (std::vector<std::string>{"Legendas Clássicas", "Títulos Dramáticos", "Estilo Podcast",
                                                           "Neon Pop", "Minimalista", "Keyword Impact"}));
}

TEST(Styles, UnknownNameFallsBackToTheFirstStyle) {
    EXPECT_EQ(&find_style("Nada disso"), &STYLES[0].second);
    EXPECT_EQ(&find_style("Neon Pop"), &STYLES[3].second);
}

TEST(Styles, OnlyKeywordImpactHasAnOutline) {
    for (const auto& [name, style] : STYLES) {
        EXPECT_EQ(style.borderw.has_value(), name == "Keyword Impact") << name;
        EXPECT_EQ(style.bordercolor.has_value(), name == "Keyword Impact") << name;
    }
    const auto& impact = find_style("Keyword Impact");
    EXPECT_EQ(impact.font, "Impact");
    EXPECT_EQ(impact.fontsize, 96);
    EXPECT_EQ(*impact.bordercolor, "black");
    EXPECT_EQ(*impact.borderw, 6);
    const auto& podcast = find_style("Estilo Podcast");
    EXPECT_EQ(podcast.boxcolor, "0x1a1a2e@0.85");
    EXPECT_EQ(podcast.boxborderw, 16);
    EXPECT_EQ(podcast.y_expr, "h-th-60");
}

TEST(Stopwords, EightyTwoDistinctLowerCaseWords) {
    std::set<std::string_view> distinct(PT_STOPWORDS.begin(), PT_STOPWORDS.end());
    EXPECT_EQ(distinct.size(), 82u);
    EXPECT_TRUE(distinct.count("então") && distinct.count("nós") && distinct.count("vocês"));
}

struct EscapeCase {
    const char* name;
    std::string in;
    std::string out;
};

class Escape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, WritesEachReading) { EXPECT_EQ(escape(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Escape,
    ::testing::Values(EscapeCase{"backslash", "\\", "\\\\\\\\"}, EscapeCase{"percent", "%", "\\\\%"},
                      EscapeCase{"colon", ":", "\\:"}, EscapeCase{"apostrophe", "'", "\\'\\''"},
                      EscapeCase{"all_four", "a\\b'c:d%e", "a\\\\\\\\b\\'\\''c\\:d\\\\%e"},
                      EscapeCase{"others_unchanged", "x, y; [z] = w\nÁ", "x, y; [z] = w\nÁ"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildFt, ClassicCaption) {
    EXPECT_EQ(_build_ft(find_style("Legendas Clássicas"), "T", 1.5, 3.25),
              "drawtext=font='Arial':text='T':fontsize=32:fontcolor=white:x=(w-tw)/2:y=h-th-40:box=1:"
              "boxcolor=black@0.5:boxborderw=8:shadowx=2:shadowy=2:enable='between(t,1.500,3.250)'");
}

TEST(BuildFt, KeywordImpactHasTheBorderPartAndNoBox) {
    EXPECT_EQ(_build_ft(find_style("Keyword Impact"), "T", 0.0, 2.0005, 8),
              "drawtext=font='Impact':text='T':fontsize=104:fontcolor=white:x=(w-tw)/2:y=(h-th)/2:"
              "bordercolor=black:borderw=6:shadowx=5:shadowy=5:enable='between(t,0.000,2.001)'");
}

TEST(BuildFt, MinimalistaHasNeitherBoxNorBorder) {
    EXPECT_EQ(_build_ft(find_style("Minimalista"), "T", 10.0, 12.0),
              "drawtext=font='Arial':text='T':fontsize=28:fontcolor=white@0.95:x=(w-tw)/2:y=h-th-30:"
              "shadowx=2:shadowy=2:enable='between(t,10.000,12.000)'");
}

TEST(WordSegments, SharesTheSegmentEvenly) {
    const auto words = _word_segments({{1.0, 2.0, "isso é  muito bom!"}, {3.0, 4.0, "   "}, {5.0, 5.5, "Fim"}});
    ASSERT_EQ(words.size(), 5u);
    const double starts[] = {1.0, 1.25, 1.5, 1.75, 5.0};
    const double ends[] = {1.25, 1.5, 1.75, 2.0, 5.5};
    const char* texts[] = {"isso", "é", "muito", "bom!", "Fim"};
    for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_DOUBLE_EQ(words[i].start, starts[i]);
        EXPECT_DOUBLE_EQ(words[i].end, ends[i]);
        EXPECT_EQ(words[i].text, texts[i]);
    }
}

TEST(WordSegments, FollowTheWordTimesWhenTheTranscriptHasThem) {
    // A speaker who slows down: the even share would put "devagar" at 2.5 s.
    TranscriptSegment slow{1.0, 4.0, "fala bem devagar"};
    slow.words = {{"fala", 1.0, 1.3}, {"bem", 1.3, 1.6}, {" ", 1.6, 1.7}, {"devagar", 3.1, 3.8}};
    TranscriptSegment even{5.0, 6.0, "sem tempos"};
    const auto words = _word_segments({slow, even});
    ASSERT_EQ(words.size(), 5u);
    // Each word stays until the next starts; the last until the segment's end.
    const double starts[] = {1.0, 1.3, 3.1, 5.0, 5.5}, ends[] = {1.3, 3.1, 4.0, 5.5, 6.0};
    const char* texts[] = {"fala", "bem", "devagar", "sem", "tempos"};
    for (size_t i = 0; i < words.size(); ++i) {
        EXPECT_DOUBLE_EQ(words[i].start, starts[i]) << i;
        EXPECT_DOUBLE_EQ(words[i].end, ends[i]) << i;
        EXPECT_EQ(words[i].text, texts[i]);
    }
}

TEST(CaptionChain, WordByWordRaisesTheSizeByEight) {
    const auto chain = build_caption_chain({{1.0, 2.0, "um dois três quatro"}}, find_style("Legendas Clássicas"),
                                           false, true);
    EXPECT_EQ(chain,
              "drawtext=font='Arial':text='um':fontsize=40:fontcolor=white:x=(w-tw)/2:y=h-th-40:box=1:"
              "boxcolor=black@0.5:boxborderw=8:shadowx=2:shadowy=2:enable='between(t,1.000,1.250)',"
              "drawtext=font='Arial':text='dois':fontsize=40:fontcolor=white:x=(w-tw)/2:y=h-th-40:box=1:"
              "boxcolor=black@0.5:boxborderw=8:shadowx=2:shadowy=2:enable='between(t,1.250,1.500)',"
              "drawtext=font='Arial':text='três':fontsize=40:fontcolor=white:x=(w-tw)/2:y=h-th-40:box=1:"
              "boxcolor=black@0.5:boxborderw=8:shadowx=2:shadowy=2:enable='between(t,1.500,1.750)',"
              "drawtext=font='Arial':text='quatro':fontsize=40:fontcolor=white:x=(w-tw)/2:y=h-th-40:box=1:"
              "boxcolor=black@0.5:boxborderw=8:shadowx=2:shadowy=2:enable='between(t,1.750,2.000)'");
}

TEST(CaptionChain, SentenceOfSeventyCharactersHoldsOneLineBreak) {
    const std::string text = "esta frase tem setenta caracteres certinhos pra quebrar em duas linhas";
    ASSERT_EQ(text.size(), 70u);
    const auto chain = build_caption_chain({{0.0, 2.0, text}}, find_style("Minimalista"), false, false);
    EXPECT_EQ(chain,
              "drawtext=font='Arial':text='esta frase tem setenta caracteres certinhos pra quebrar\nem duas "
              "linhas':fontsize=28:fontcolor=white@0.95:x=(w-tw)/2:y=h-th-30:shadowx=2:shadowy=2:"
              "enable='between(t,0.000,2.000)'");
}

TEST(CaptionChain, SentenceEscapesAndKeepsEmptyTexts) {
    const auto chain = build_caption_chain({{0.0, 1.0, "a:b"}, {1.0, 2.0, ""}}, find_style("Minimalista"), false, false);
    EXPECT_NE(chain.find("text='a\\:b'"), std::string::npos);
    EXPECT_NE(chain.find("text='':"), std::string::npos);
    EXPECT_EQ(std::count(chain.begin(), chain.end(), ','), 5);  // two filters joined, each with "between(t,a,b)"
}

TEST(CaptionChain, NullWhenNothingIsShown) {
    const auto& style = find_style("Legendas Clássicas");
    EXPECT_EQ(build_caption_chain({{0.0, 1.0, "e o que"}}, style, true, false), "null");
    EXPECT_EQ(build_caption_chain({{0.0, 1.0, "  "}}, style, false, true), "null");
    EXPECT_EQ(build_caption_chain({}, style, false, false), "null");
}

TEST(CaptionChain, KeywordsOnlyWinsOverKinetic) {
    const auto chain = build_caption_chain({{0.0, 1.0, "grande vídeo!"}}, find_style("Keyword Impact"), true, true);
    EXPECT_EQ(chain,
              "drawtext=font='Impact':text='GRANDE VÍDEO!':fontsize=96:fontcolor=white:x=(w-tw)/2:y=(h-th)/2:"
              "bordercolor=black:borderw=6:shadowx=5:shadowy=5:enable='between(t,0.000,1.500)'");
}

struct KeywordCase {
    const char* name;
    Transcript segments;
    Transcript expected;
};

class SelectKeywords : public ::testing::TestWithParam<KeywordCase> {};

TEST_P(SelectKeywords, Picks) {
    const auto got = _select_keywords(GetParam().segments);
    const auto& want = GetParam().expected;
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_DOUBLE_EQ(got[i].start, want[i].start) << i;
        EXPECT_DOUBLE_EQ(got[i].end, want[i].end) << i;
        EXPECT_EQ(got[i].text, want[i].text) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectKeywords,
    ::testing::Values(
        KeywordCase{"only_stopwords", {{0, 2, "então é isso que eu vou fazer"}}, {}},
        KeywordCase{"one_content_word", {{0, 2, "isso é incrível"}}, {}},
        KeywordCase{"two_content_words", {{0, 2, "programa incrível"}}, {{0, 2, "PROGRAMA INCRÍVEL"}}},
        KeywordCase{"gap_of_4_9_is_too_short",
                    {{0, 2, "programa incrível"}, {6.9, 8, "segunda frase"}}, {{0, 2, "PROGRAMA INCRÍVEL"}}},
        KeywordCase{"gap_of_5_0_is_enough",
                    {{0, 2, "programa incrível"}, {7.0, 8, "segunda frase"}},
                    {{0, 2, "PROGRAMA INCRÍVEL"}, {7.0, 8.5, "SEGUNDA FRASE"}}},
        KeywordCase{"short_segment_held_1_5", {{1, 1.8, "programa incrível"}}, {{1, 2.5, "PROGRAMA INCRÍVEL"}}},
        KeywordCase{"long_segment_cut_2_5", {{1, 11, "programa incrível"}}, {{1, 3.5, "PROGRAMA INCRÍVEL"}}},
        KeywordCase{"first_five_of_seven",
                    {{0, 2, "alfa beta gama delta épsilon zeta sigma"}}, {{0, 2, "ALFA BETA GAMA DELTA ÉPSILON"}}},
        KeywordCase{"stopword_with_comma", {{0, 2, "nós, programa"}}, {}},
        KeywordCase{"two_letters_too_short", {{0, 2, "xy programa"}}, {}},
        KeywordCase{"capital_accented_stopword", {{0, 2, "Então ÉÉÉ programa"}}, {{0, 2, "ÉÉÉ PROGRAMA"}}},
        KeywordCase{"capitalised_nos_is_a_stopword", {{0, 2, "Nós programa"}}, {}},
        KeywordCase{"punctuation_kept", {{0, 2, "\"ótimo\" vídeo!"}}, {{0, 2, "\"ÓTIMO\" VÍDEO!"}}},
        KeywordCase{"three_characters_not_bytes", {{0, 2, "pé programa"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace movelira
