// Overlay planning: from a transcript to a timed list of emoji and meme overlays.
#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "overlays/overlay_event.hpp"
#include "speech/transcript_segment.hpp"

namespace movelira {

// Emotions that may cause an overlay ("confused" and "neutral" never do).
extern const std::set<std::string, std::less<>> STRONG_EMOTIONS;

// Meme positions in the order successive memes take them.
extern const std::array<std::string, 2> POSITIONS;

// Draws an emoji at a size into a temporary PNG; nothing when it cannot.
using EmojiRenderer = std::function<std::optional<std::filesystem::path>(const std::string& emoji_char, int size)>;

// The overlays for a transcript, in segment order (within a segment the emoji
// before the meme). A strong sentence gets an emoji in the top-right corner for
// its length (at most emoji_duration_s) when it starts more than 3 s after the
// last emoji ended, and a meme file for meme_duration_s when it starts more than
// min_meme_gap_s after the last meme ended; memes alternate between the corners
// of POSITIONS. Emoji pictures are temporary files owned by the receiver.
// `render_emoji` replaces render_emoji_png when given. Widths, margins and the
// emoji picture's size are made for a 1080p frame and multiplied by
// `frame_scale` (the frame's shorter side over 1080).
std::vector<OverlayEvent> plan_overlays(const Transcript& segments, const std::vector<std::string>& meme_files,
                                        bool enable_emojis = true, bool enable_memes = true,
                                        double min_meme_gap_s = 10.0, double emoji_duration_s = 2.2,
                                        double meme_duration_s = 3.0, const EmojiRenderer& render_emoji = {},
                                        double frame_scale = 1.0);

// A meme file for the emotion: uniformly among the files whose lower-cased file
// name holds one of the emotion's tags, or among all files when none does;
// nothing for an empty list.
std::optional<std::string> _pick_meme(const std::vector<std::string>& meme_files, std::string_view emotion);

}  // namespace movelira
