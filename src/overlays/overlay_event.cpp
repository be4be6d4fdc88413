#include "overlays/overlay_event.hpp"

namespace movelira {

std::string OverlayEvent::x_expr() const {
    std::string text = "W-";
    text += std::to_string(scale_w);
    text += "-20";
    return text;
}

std::string OverlayEvent::y_expr() const { return pos == "top_right" ? "20" : "H-h-20"; }

}  // namespace movelira
