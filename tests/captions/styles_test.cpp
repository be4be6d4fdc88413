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
    // Addresses are compared, not contents: the result must be a reference into STYLES itself, so
    // a returned copy would fail here.
    EXPECT_EQ(&find_style("Nada disso"), &STYLES[0].second);
    EXPECT_EQ(&find_style("Neon Pop"), &STYLES[3].second);
}

TEST(Styles, OnlyKeywordImpactHasAnOutline) {
    for (const auto& [name, style] : STYLES) {
        // Both outline fields are optional and must be set or unset together. The values read
        // through * further down rely on "Keyword Impact" having them.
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
    // A set drops repeats, so a word listed twice would bring the count below 82.
    std::set<std::string_view> distinct(PT_STOPWORDS.begin(), PT_STOPWORDS.end());
    EXPECT_EQ(distinct.size(), 82u);
    EXPECT_TRUE(distinct.count("então") && distinct.count("nós") && distinct.count("vocês"));
}

TEST(WordSegments, SharesTheSegmentEvenly) {
    // Four words share one second, 0.25 s each. The double space must not yield an empty word that
    // would take a share, and the segment of spaces gives no words at all.
    const auto words = _word_segments({{1.0, 2.0, "isso é  muito bom!"}, {3.0, 4.0, "   "}, {5.0, 5.5, "Fim"}});
    // The arrays below hold five entries, so a longer result must stop the test here before it is
    // indexed.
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
    // The words' own end times are not what counts: "bem" is given until 1.6 but lasts to 3.1, and
    // "devagar" runs on from 3.8 to 4.0. The blank entry at 1.6 is skipped, so it neither becomes
    // a word nor cuts "bem" short.
    slow.words = {{"fala", 1.0, 1.3}, {"bem", 1.3, 1.6}, {" ", 1.6, 1.7}, {"devagar", 3.1, 3.8}};
    // With no word times this segment falls back to even shares, 5.0 to 5.5 and 5.5 to 6.0. The
    // choice is made for each segment, not for the whole transcript.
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

struct KeywordCase {
    const char* name;
    Transcript segments;
    // Each expected entry is one caption: its text in capitals, with the time it is shown, which
    // can differ from the segment's own.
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

// A segment needs two words that are not stopwords and have at least three characters; "pé" has
// three bytes but two characters, so it doesn't count. Case and punctuation are ignored when
// looking up stopwords, yet punctuation stays in the caption. The next caption must start 5 s or
// more after the last one ends: from 2, a start at 6.9 is refused and 7.0 accepted. Display time
// is kept between 1.5 and 2.5 s, so 1 to 1.8 becomes 1 to 2.5, and 1 to 11 becomes 1 to 3.5.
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
