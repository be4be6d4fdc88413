// The overlays of a plan as part of the render's filter graph: every still
// picture read once (and split when shown often), each GIF looping and each
// clip playing once inside its window, laid over the picture in a fixed order.
#pragma once
#include <string>
#include <vector>

#include "overlays/overlay_event.hpp"

namespace movelira {

// A time in seconds as the filter graphs write it: fixed point, three decimals.
std::string _seconds_text(double seconds);

// Every drawable event's media read as inputs first_input, first_input + 1, ...
// (`inputs` holds their options, in that order), laid over the stream labelled
// `in`: pictures, then GIFs, then clips, each group in plan order; the result is
// labelled `out`. With nothing drawable, `count` is 0 and the graph is empty.
struct OverlayGraph {
    std::vector<std::string> inputs;
    std::string graph;
    int count = 0;
};
OverlayGraph overlay_graph(const std::vector<OverlayEvent>& events, int first_input, const std::string& in,
                           const std::string& out);

}  // namespace movelira
