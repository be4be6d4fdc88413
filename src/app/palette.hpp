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

}  // namespace movelira
