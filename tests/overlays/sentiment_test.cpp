#include "overlays/sentiment.hpp"

#include <gtest/gtest.h>

#include <set>

namespace movelira {
namespace {

struct DetectionCase {
    const char* text;
    const char* emotion;
};

class Detection : public ::testing::TestWithParam<DetectionCase> {};

TEST_P(Detection, GivesTheExpectedLabel) {
    EXPECT_EQ(detect_emotion(GetParam().text), GetParam().emotion) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, Detection,
    ::testing::Values(DetectionCase{"Nossa, não acredito que funcionou!", "surprised"},
                      DetectionCase{"bora", "success"},                      // tie with excited: earlier row
                      DetectionCase{"Como assim?", "confused"},              // 1 against 2
                      DetectionCase{"what the hell", "surprised"},           // tie with confused
                      DetectionCase{"KKKKK", "funny"},
                      DetectionCase{"o debug travou de novo", "error"},
                      DetectionCase{"que raiva, não funcionou de novo", "frustrated"},
                      DetectionCase{"", "neutral"}));

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, Detection,
    ::testing::Values(DetectionCase{"   ", "neutral"}, DetectionCase{"?!... ,;", "neutral"},
                      DetectionCase{"NÃO ENTENDO", "confused"},                 // accented capitals
                      DetectionCase{"INACREDITÁVEL", "surprised"},
                      DetectionCase{"ÓTIMO", "success"},
                      DetectionCase{"É SÉRIO", "surprised"},                    // capital É lower-cases to é
                      DetectionCase{"na\u0303o entendo", "neutral"},            // decomposed ã: no match
                      DetectionCase{"s\u00e9rio", "surprised"},                 // composed é matches
                      DetectionCase{"se\u0301rio", "neutral"},                  // decomposed é does not
                      DetectionCase{"hmm", "confused"},
                      DetectionCase{"erro erro erro", "error"},
                      DetectionCase{"cerveja", "excited"},                      // "veja" inside a word
                      DetectionCase{"folha", "excited"},                        // "olha"
                      DetectionCase{"porque", "surprised"},                     // "que"
                      DetectionCase{"adeus", "success"},                        // "deu"
                      DetectionCase{"LET'S GO", "excited"},
                      DetectionCase{"let\u2019s go", "neutral"},                // typographic apostrophe
                      DetectionCase{"de  novo", "excited"},                     // two blanks: only "novo"
                      DetectionCase{"ferro no bonfire", "error"}));             // erro 1 ties fire 1

// Counting: a keyword counts once, wherever it occurs; overlapping keywords count apart.
TEST(Detection, EveryKeywordCountsOnceAndOverlapsCountApart) {
    // "erro erro erro" (1) loses to two different error-free success words.
    EXPECT_EQ(detect_emotion("erro erro erro, deu certo"), "success");  // error 1, success 2
    // "kkkkk" holds three funny keywords and beats two surprised ones.
    EXPECT_EQ(detect_emotion("kkkkk nossa caramba"), "funny");
    // "não deu certo" scores 2 for success: no negation handling.
    EXPECT_EQ(detect_emotion("não deu certo"), "success");
}

TEST(Tables, HaveTheSizesAndOrder) {
    const std::vector<std::string> order = {"funny",   "surprised", "error",     "success",
                                            "confused", "excited",  "frustrated"};
    const std::vector<size_t> counts = {21, 22, 21, 25, 19, 24, 16};
    ASSERT_EQ(EMOTION_KEYWORDS.size(), 7u);
    size_t total = 0;
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(EMOTION_KEYWORDS[i].first, order[i]);
        EXPECT_EQ(EMOTION_KEYWORDS[i].second.size(), counts[i]) << order[i];
        EXPECT_EQ(EMOTION_TO_MEME_TAGS[i].first, order[i]);
        EXPECT_EQ(EMOTION_TO_EMOJI[i].first, order[i]);
        total += EMOTION_KEYWORDS[i].second.size();
    }
    EXPECT_EQ(total, 148u);
    EXPECT_EQ(EMOTION_TO_EMOJI.size(), 8u);
    EXPECT_EQ(EMOTION_TO_EMOJI.back().first, "neutral");
    for (const auto& [label, row] : EMOTION_TO_EMOJI) EXPECT_EQ(row.size(), 4u) << label;
    // Composed form: the "ã" of "não" is the single code point U+00E3.
    EXPECT_EQ(EMOTION_KEYWORDS[4].second[0], "n\u00e3o entendo");
}

TEST(Emoji, NeutralAndUnknownLabelsUseTheNeutralRow) {
    const std::set<std::string> neutral = {"\U0001F4AC", "\u25B6\uFE0F", "\U0001F4FA", "\U0001F3AC"};
    for (const char* label : {"neutral", "", "anything", "FUNNY"})
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(neutral.count(get_emoji_for_emotion(label))) << label;
}

TEST(Emoji, ChoosesEveryEntryOfTheRow) {
    const std::set<std::string> funny = {"\U0001F602", "\U0001F923", "\U0001F604", "\U0001F606"};
    std::set<std::string> seen;
    for (int i = 0; i < 400; ++i) {
        const auto e = get_emoji_for_emotion("funny");
        EXPECT_TRUE(funny.count(e));
        seen.insert(e);
    }
    EXPECT_EQ(seen, funny);  // 4 * (3/4)^400 of failing: never
}

TEST(MemeTags, RowsInOrderAndEmptyFallback) {
    EXPECT_TRUE(get_meme_tags_for_emotion("neutral").empty());
    EXPECT_TRUE(get_meme_tags_for_emotion("whatever").empty());
    EXPECT_EQ(get_meme_tags_for_emotion("frustrated"),
              (std::vector<std::string>{"angry", "frustrated", "rage", "no", "argh"}));
    EXPECT_EQ(get_meme_tags_for_emotion("excited"),
              (std::vector<std::string>{"excited", "hype", "fire", "goat", "lets_go"}));
}

}  // namespace
}  // namespace movelira
