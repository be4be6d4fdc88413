// Emotion of one spoken sentence by keyword counting, and the emoji and meme
// tags that go with each emotion.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movelira {

// An ordered table from emotion label to a list of texts. The row order is the
// same in all three tables and decides ties.
using EmotionTable = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The seven emotions with their keywords (148 in all), lower-case, composed
// Unicode, multi-word keywords separated by one blank.
extern const EmotionTable EMOTION_KEYWORDS;

// Four emoji for each emotion and for "neutral".
extern const EmotionTable EMOTION_TO_EMOJI;

// Tags looked for in meme file names, for the seven emotions (no "neutral" row).
extern const EmotionTable EMOTION_TO_MEME_TAGS;

// One of "funny", "surprised", "error", "success", "confused", "excited",
// "frustrated", or "neutral" when no keyword occurs. The text is lower-cased
// by the Unicode case mapping and every keyword that occurs anywhere in it
// (inside words too) adds one to its emotion; the highest score wins, ties go
// to the earlier row.
std::string detect_emotion(std::string_view text);

// One emoji of the emotion's row, chosen uniformly at random; an unknown label
// is served from the "neutral" row.
std::string get_emoji_for_emotion(std::string_view emotion);

// The emotion's tag row in order; empty for "neutral" and unknown labels.
const std::vector<std::string>& get_meme_tags_for_emotion(std::string_view emotion);

}  // namespace movelira
