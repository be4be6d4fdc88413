// The 3-second title card put in front of a video.
#pragma once
#include <filesystem>
#include <string>

namespace movelira {

// Length of the card clip in front of the video, in seconds.
inline constexpr double kTitleCardSeconds = 3.0;

// Draws the card off-screen and saves it as a PNG of width x height pixels at
// 100 dpi: a near-black background with a faint vertical gradient, an accent
// bar, the title (bold, 64 pt, wrapped to the width) and the subtitle (32 pt,
// nothing when empty). Needs a QGuiApplication (any platform, "offscreen"
// included) for its fonts; throws std::runtime_error without one or when the
// image cannot be saved.
void render_title_card(const std::string& title, const std::string& subtitle,
                       const std::filesystem::path& output_img, int width = 1920, int height = 1080);

}  // namespace movelira
