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

#include "media/probe.hpp"
#include "overlays/overlay_event.hpp"
#include "speech/transcript_segment.hpp"

namespace movelira {

// Emotions that may cause an overlay ("confused" and "neutral" never do).
extern const std::set<std::string, std::less<>> STRONG_EMOTIONS;

// Meme positions in the order successive memes take them.
extern const std::array<std::string, 2> POSITIONS;

// Draws an emoji at a size into a temporary PNG; nothing when it cannot.
using EmojiRenderer = std::function<std::optional<std::filesystem::path>(const std::string& emoji_char, int size)>;

// How big a media file is shown; nothing when it cannot be told.
using MediaSizer = std::function<std::optional<FrameSize>(const std::filesystem::path& file)>;

// The overlays for a transcript, in segment order (within a segment the emoji
// before the meme). A strong sentence gets an emoji in the top-right corner for
// its length (at most emoji_duration_s) when it starts more than 3 s after the
// last emoji ended, and a meme file for meme_duration_s when it starts more than
// min_meme_gap_s after the last meme ended; memes alternate between the corners
// of POSITIONS. Emoji pictures are temporary files owned by the receiver.
// `render_emoji` replaces render_emoji_png when given. Widths, margins and the
// emoji picture's size are made for a 1080p frame and multiplied by the
// frame's scale (its shorter side over 1080); then every overlay is narrowed,
// where it must be, to lie inside the frame with its margins (fit_width), a
// meme by the size `media_size` tells (media_display_size when empty; a meme
// of unknown size is only held to the frame's width).
std::vector<OverlayEvent> plan_overlays(const Transcript& segments, const std::vector<std::string>& meme_files,
                                        bool enable_emojis, bool enable_memes, double min_meme_gap_s,
                                        double emoji_duration_s, double meme_duration_s,
                                        const EmojiRenderer& render_emoji, const FrameSize& frame,
                                        const MediaSizer& media_size = {});

// The same knowing only the frame's scale: the overlays are fitted inside the
// square of its shorter side (1080 * frame_scale), which lies inside every
// frame of that scale.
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
