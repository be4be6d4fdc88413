// One planned overlay: what to lay over the video, when and where.
#pragma once
#include <filesystem>
#include <string>

namespace movelira {

struct OverlayEvent {
    std::filesystem::path media_path;  // still picture, GIF or video clip
    double start_s = 0.0;              // window start on the video's timeline, seconds
    double end_s = 0.0;                // window end, seconds
    std::string pos = "bottom_right";  // "bottom_right" or "top_right"
    int scale_w = 300;                 // width the media is scaled to; height keeps the aspect ratio
    bool is_emoji = false;             // a rendered emoji picture
    bool is_temp = false;              // the media file is deleted once the compositing is over

    // Overlay filter position texts; W/H are the video's size, h the scaled media's height.
    std::string x_expr() const;  // "W-{scale_w}-20": right edge 20 px from the video's right edge
    std::string y_expr() const;  // "20" at the top, "H-h-20" at the bottom
};

}  // namespace movelira
