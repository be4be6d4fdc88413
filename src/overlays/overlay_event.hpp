// One planned overlay: what to lay over the video, when and where, and the
// kind of media it shows. The overlays room decides these; the render draws them.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "media/probe.hpp"

namespace movelira {

struct OverlayEvent {
    std::filesystem::path media_path;  // still picture, GIF or video clip
    double start_s = 0.0;              // window start on the video's timeline, seconds
    double end_s = 0.0;                // window end, seconds
    std::string pos = "bottom_right";  // "bottom_right" or "top_right"
    int scale_w = 300;                 // width the media is scaled to; height keeps the aspect ratio
    bool is_emoji = false;             // a rendered emoji picture
    bool is_temp = false;              // the media file is deleted once the compositing is over
    int margin = 20;                   // distance from the video's edges in pixels (20 on a 1080p frame)

    // Overlay filter position texts; W/H are the video's size, h the scaled media's height.
    std::string x_expr() const;  // "W-{scale_w}-{margin}": right edge `margin` px from the video's right edge
    std::string y_expr() const;  // "{margin}" at the top, "H-h-{margin}" at the bottom
};

// The width, at most `width`, at which media shown at `media` size, scaled with
// its aspect kept, lies inside `frame` with `margin` pixels free on every side:
// a tall picture on a wide frame is held by its height. At least 1.
int fit_width(int width, const FrameSize& media, const FrameSize& frame, int margin);

// Media classes by the extension of media_path (lower-cased).
bool _is_image(const OverlayEvent& ev);       // .jpg .jpeg .png .webp, or an emoji picture
bool _is_gif(const OverlayEvent& ev);         // .gif
bool _is_video_file(const OverlayEvent& ev);  // .mp4 .mov .webm .avi

// A plan's overlays and the temporary media they own (emoji pictures, marked
// is_temp), deleted when the holder goes.
struct OverlayPlan {
    std::vector<OverlayEvent> events;
    OverlayPlan() = default;
    OverlayPlan(const OverlayPlan&) = delete;
    OverlayPlan& operator=(const OverlayPlan&) = delete;
    ~OverlayPlan();
};

}  // namespace movelira
