// The captions as they were drawn before libass took over: one drawtext
// filter per caption. Kept only to render reference frames, so the new
// drawing can be compared with the old look for every style and frame.
#pragma once
#include <string>
#include <string_view>

#include "captions/styles.hpp"

namespace movelira::test {

// The drawtext filter that drew `text` (already fitted: lines joined with
// '\n') in `style` at `fontsize`, shown from `start` to `end` seconds.
std::string drawtext_reference(const FrameStyle& style, std::string_view text, int fontsize, double start = 0.0,
                               double end = 100.0);

}  // namespace movelira::test
