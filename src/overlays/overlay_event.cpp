#include "overlays/overlay_event.hpp"

#include <algorithm>
#include <cmath>

namespace movelira {

std::string OverlayEvent::x_expr() const {
    std::string text = "W-";
    text += std::to_string(scale_w);
    text += "-";
    text += std::to_string(margin);
    return text;
}

std::string OverlayEvent::y_expr() const {
    return pos == "top_right" ? std::to_string(margin) : "H-h-" + std::to_string(margin);
}

int fit_width(int width, const FrameSize& media, const FrameSize& frame, int margin) {
    int fitted = std::min(width, frame.width - 2 * margin);
    if (media.width > 0 && media.height > 0) {
        // The height ffmpeg gives for this width, width * h / w, stays within
        // the room; floor keeps it from rounding up past it.
        const double room = frame.height - 2.0 * margin;
        const int by_height = int(std::floor(room * media.width / media.height));
        fitted = std::min(fitted, by_height);
    }
    return std::max(1, fitted);
}

}  // namespace movelira
