// The timestamp rules and token tables on hand-made logits.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "speech/whisper_decode.hpp"

namespace movelira::whisper {
namespace {

const SpecialTokens ST = special_tokens(51865);
const int TB = ST.timestamp_begin;

std::vector<float> flat(float v = 0.0f) { return std::vector<float>(ST.n_vocab, v); }

bool masked(const std::vector<float>& lg, int t) { return std::isinf(lg[t]) && lg[t] < 0; }

// Every token in [b, e) masked / none masked.
bool all_masked(const std::vector<float>& lg, int b, int e) {
    for (int t = b; t < e; ++t)
        if (!masked(lg, t)) return false;
    return true;
}
bool none_masked(const std::vector<float>& lg, int b, int e) {
    for (int t = b; t < e; ++t)
        if (masked(lg, t)) return false;
    return true;
}

std::vector<float> apply(std::vector<float> lg, const std::vector<int>& sampled) {
    apply_timestamp_rules(lg.data(), ST, sampled.data(), static_cast<int>(sampled.size()));
    return lg;
}

// Logits that favour text strongly, so the summed-probability rule never fires.
std::vector<float> text_heavy() {
    auto lg = flat(0.0f);
    lg[500] = 30.0f;
    return lg;
}

TEST(TimestampRules, SpecialTokenIds) {
    EXPECT_EQ(ST.eot, 50257);
    EXPECT_EQ(ST.sot, 50258);
    EXPECT_EQ(ST.translate, 50358);
    EXPECT_EQ(ST.transcribe, 50359);
    EXPECT_EQ(ST.sot_lm, 50360);
    EXPECT_EQ(ST.sot_prev, 50361);
    EXPECT_EQ(ST.no_speech, 50362);
    EXPECT_EQ(ST.no_timestamps, 50363);
    EXPECT_EQ(ST.timestamp_begin, 50364);
    const SpecialTokens v3 = special_tokens(51866);  // one more language moves the rest by one
    EXPECT_EQ(v3.n_langs, 100);
    EXPECT_EQ(v3.translate, 50359);
    EXPECT_EQ(v3.transcribe, 50360);
    EXPECT_EQ(v3.no_timestamps, 50364);
    EXPECT_EQ(v3.timestamp_begin, 50365);
    EXPECT_EQ(language_codes()[26], "da");
    EXPECT_EQ(language_codes()[99], "yue");
}

TEST(TimestampRules, FirstTokenIsAnEarlyTimestamp) {
    const auto lg = apply(text_heavy(), {});
    EXPECT_TRUE(all_masked(lg, 0, TB));  // text and end of text too
    EXPECT_TRUE(none_masked(lg, TB, TB + 51));  // 0.00 .. 1.00 s
    EXPECT_TRUE(all_masked(lg, TB + 51, ST.n_vocab));
}

TEST(TimestampRules, NoTimestampsIsNeverChosen) {
    auto lg = text_heavy();
    lg[ST.no_timestamps] = 100.0f;
    EXPECT_TRUE(masked(apply(lg, {TB + 3, 500}), ST.no_timestamps));
}

TEST(TimestampRules, AfterAFirstTimestampComesText) {
    const auto lg = apply(text_heavy(), {TB + 10});
    EXPECT_TRUE(all_masked(lg, TB, ST.n_vocab));
    EXPECT_TRUE(none_masked(lg, 0, ST.eot + 1));
}

TEST(TimestampRules, AfterTextTimestampsMoveStrictlyForward) {
    const auto lg = apply(text_heavy(), {TB + 10, 500});
    EXPECT_TRUE(all_masked(lg, TB, TB + 11));
    EXPECT_TRUE(none_masked(lg, TB + 11, ST.n_vocab));
    EXPECT_TRUE(none_masked(lg, 0, ST.eot + 1));
}

TEST(TimestampRules, TimestampAfterTextIsFollowedByTimestampOrEnd) {
    auto in = text_heavy();
    in[ST.eot] = 30.0f;  // likely enough to survive the summed-probability rule
    const auto lg = apply(in, {TB + 10, 500, TB + 20});
    EXPECT_TRUE(all_masked(lg, 0, ST.eot));     // no text
    EXPECT_FALSE(masked(lg, ST.eot));           // end of text allowed
    EXPECT_TRUE(all_masked(lg, TB, TB + 20));   // never earlier
    EXPECT_TRUE(none_masked(lg, TB + 20, ST.n_vocab));  // the same time closes the pair
}

TEST(TimestampRules, AfterAPairComesText) {
    const auto lg = apply(text_heavy(), {TB + 10, 500, TB + 20, TB + 20});
    EXPECT_TRUE(all_masked(lg, TB, ST.n_vocab));
    EXPECT_TRUE(none_masked(lg, 0, ST.eot + 1));
}

TEST(TimestampRules, SummedTimestampProbabilityWins) {
    // 1501 timestamps at logit 0 sum to 1501, above exp(5) = 148 of the best text token.
    auto lg = flat(-50.0f);
    for (int t = TB; t < ST.n_vocab; ++t) lg[t] = 0.0f;
    lg[500] = 5.0f;
    auto out = apply(lg, {TB + 10, 500});
    EXPECT_TRUE(all_masked(out, 0, TB));
    EXPECT_TRUE(none_masked(out, TB + 11, ST.n_vocab));
    // exp(10) = 22026 is above the timestamps' sum: text stays.
    lg[500] = 10.0f;
    out = apply(lg, {TB + 10, 500});
    EXPECT_FALSE(masked(out, 500));
    // Only the allowed timestamps count: with timestamps up to TB + 1400 excluded,
    // 100 remain (sum 100 < 148), so the text survives.
    lg[500] = 5.0f;
    out = apply(lg, {TB + 10, 500, TB + 1400, TB + 1400, 600});
    EXPECT_TRUE(all_masked(out, TB, TB + 1401));
    EXPECT_FALSE(masked(out, 500));
}

TEST(TimestampRules, GreedyChoiceFollowsTheRules) {
    // A hand-made sequence: the highest logit is always a forbidden token.
    auto lg = flat(0.0f);
    lg[ST.no_timestamps] = 50.0f;
    lg[TB + 200] = 40.0f;  // too late for a first timestamp
    lg[TB + 7] = 10.0f;
    lg[900] = 20.0f;
    auto out = apply(lg, {});
    int best = 0;
    for (int t = 1; t < ST.n_vocab; ++t)
        if (out[t] > out[best]) best = t;
    EXPECT_EQ(best, TB + 7);
}

TEST(TokenTables, SuppressAndBlank) {
    const auto s = suppress_tokens(ST);
    EXPECT_EQ(s.size(), 88u);
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    for (int t : {ST.transcribe, ST.translate, ST.sot, ST.sot_prev, ST.sot_lm, ST.no_speech})
        EXPECT_TRUE(std::binary_search(s.begin(), s.end(), t));
    EXPECT_FALSE(std::binary_search(s.begin(), s.end(), ST.eot));
    EXPECT_EQ(blank_tokens(ST), (std::vector<int>{220, 50257}));
    const auto s3 = suppress_tokens(special_tokens(51866));
    EXPECT_TRUE(std::binary_search(s3.begin(), s3.end(), 50363));  // no speech of large-v3
}

TEST(TokenTables, CompressionRatioAndStrip) {
    EXPECT_NEAR(compression_ratio(std::string(1000, 'a')), 1000.0 / 17.0, 1e-9);
    EXPECT_EQ(strip_text("  a b \t\n"), "a b");
    EXPECT_EQ(strip_text("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(strip_text(" \xE2\x80\x83 "), "");
}

}  // namespace
}  // namespace movelira::whisper
