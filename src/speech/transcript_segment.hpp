// One transcribed stretch of speech.
#pragma once
#include <string>
#include <vector>

namespace movelira {

struct TranscriptSegment {
    double start = 0.0;  // seconds from the start of the transcribed media
    double end = 0.0;    // seconds
    std::string text;    // trimmed, may be empty
};

using Transcript = std::vector<TranscriptSegment>;

}  // namespace movelira
