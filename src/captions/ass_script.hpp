// The captions of a run as one subtitle script (Advanced SubStation Alpha),
// drawn by libass with one filter for the whole talk: every caption in its
// style, sized and placed for the displayed frame, with its entrance and exit.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "captions/styles.hpp"
#include "captions/subrip_tags.hpp"
#include "speech/transcript_segment.hpp"

namespace movelira {

// What the pieces of text on screen are.
enum class CaptionMode {
    Sentence,   // one caption per transcript segment, wrapped into lines
    Words,      // one word at a time (kinetic)
    Keywords,   // a few upper-cased content words of selected segments
    Highlight,  // the sentence stays; each word lights up in the accent colour as it is spoken
};

// Keywords when `keywords_only`, else highlight, else words when `kinetic`, else sentences.
CaptionMode caption_mode(bool keywords_only, bool kinetic, bool highlight);

// `text` as literal script text: braces and backslashes that would start an
// override or an escape are shown as typed, line breaks and other control
// characters become spaces.
std::string ass_literal(std::u32string_view text);

// The script and the font files it draws with.
struct CaptionScript {
    std::string text;
    std::vector<std::filesystem::path> font_files;
    int events = 0;    // dialogue lines (0: nothing is drawn)
    int captions = 0;  // captions shown, each one or more dialogue lines
};

// The captions of `timeline` (on the output's timeline) in `style` and `mode`,
// for its frame.
CaptionScript build_caption_script(const Transcript& timeline, const FrameStyle& style, CaptionMode mode);

}  // namespace movelira
