// The window's colours. Three-digit forms ("#334") are short hex colours.
#pragma once

namespace movelira {

inline constexpr const char* ACCENT = "#00c3ff";
inline constexpr const char* GREEN = "#16a34a";
inline constexpr const char* PURPLE = "#7c3aed";
inline constexpr const char* ORANGE = "#ea580c";
inline constexpr const char* BG_DARK = "#0f0f1a";
inline constexpr const char* BG_CARD = "#1a1a2e";
inline constexpr const char* BG_IN = "#16213e";

// The dark appearance's own colours, for whatever the window does not set itself.
inline constexpr const char* THEME_BLUE = "#1f6aa5";
inline constexpr const char* THEME_TEXT = "#dce4ee";
inline constexpr const char* THEME_TRACK = "#4a4d50";

// Text that tells of a fault (at least 4.5:1 on BG_DARK and BG_CARD).
inline constexpr const char* ERROR_TEXT = "#f87171";

// The summary of a run that went well.
inline constexpr const char* SUCCESS_TEXT = "#88ff88";

// The one font family of the whole window.
inline constexpr const char* UI_FONT_FAMILY = "Arial";
// The ring drawn around the control that has the keyboard focus.
inline constexpr const char* FOCUS_RING = "#ffd166";
// The download button's fill: the memes card's orange, dark enough for white text.
inline constexpr const char* DOWNLOAD_FILL = "#c2410c";
// A button that cannot be pressed now: a flat grey with dim text.
inline constexpr const char* DISABLED_FILL = "#26263a";
inline constexpr const char* DISABLED_TEXT = "#6b7080";
// Secondary text on the dark backgrounds (at least 4.5:1 on BG_DARK and BG_CARD).
inline constexpr const char* MUTED_TEXT = "#a0a6b8";

}  // namespace movelira
