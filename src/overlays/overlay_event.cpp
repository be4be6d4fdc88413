/*
 * Places one overlay in the frame and tells what kind of media it is. The position texts assume a
 * width already passed through fit_width, and the class tests look at the extension alone, not at
 * the file's content.
 */
#include "overlays/overlay_event.hpp"

#include <algorithm>
#include <cmath>

#include "library/scan.hpp"
#include "media/files.hpp"

namespace movelira {

std::string OverlayEvent::x_expr() const {
    std::string text = "W-";
    text += std::to_string(scale_w);
    text += "-";
    text += std::to_string(margin);
    return text;
}

std::string OverlayEvent::y_expr() const {
    // A pos other than "top_right" lands at the bottom.
    return pos == "top_right" ? std::to_string(margin) : "H-h-" + std::to_string(margin);
}

int fit_width(int width, const FrameSize& media, const FrameSize& frame, int margin) {
    int fitted = std::min(width, frame.width - 2 * margin);
    if (media.width > 0 && media.height > 0) {
        // The height ffmpeg gives for this width, width * h / w, stays within
        // the room; floor keeps it from rounding up past it.
        const double room = frame.height - 2.0 * margin;
        const int by_height = int(std::floor(room * media.width / media.height));
        // Media of 200x1000 in a 1920x1080 frame with margin 20 has 1040 px of room, so a width of
        // 300 drops to 208.
        fitted = std::min(fitted, by_height);
    }
    return std::max(1, fitted);
}

namespace {

std::string extension_of(const OverlayEvent& ev) {
    return ascii_lower(file_extension(ev.media_path.filename().string()));
}

}  // namespace

bool _is_image(const OverlayEvent& ev) {
    const std::string ext = extension_of(ev);
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp" || ev.is_emoji;
}

bool _is_gif(const OverlayEvent& ev) { return extension_of(ev) == ".gif"; }

bool _is_video_file(const OverlayEvent& ev) {
    const std::string ext = extension_of(ev);
    return ext == ".mp4" || ext == ".mov" || ext == ".webm" || ext == ".avi";
}

// Copies of these events name the same files, so the holder must outlive a render that reads them.
OverlayPlan::~OverlayPlan() {
    for (const auto& ev : events)
        if (ev.is_temp) remove_quietly(ev.media_path);
}

}  // namespace movelira
