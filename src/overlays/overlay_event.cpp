#include "overlays/overlay_event.hpp"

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

}  // namespace movelira
