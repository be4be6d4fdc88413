// One transcribed stretch of speech.
#pragma once
#include <string>
#include <vector>

namespace movelira {

// One spoken word and when it is said.
struct TranscriptWord {
    std::string word;          // trimmed, punctuation included
    double start = 0.0;        // seconds, same clock as its segment
    double end = 0.0;          // seconds
    double probability = 1.0;  // the recogniser's confidence; 1 for times read from a file
};

struct TranscriptSegment {
    double start = 0.0;  // seconds from the start of the transcribed media
    double end = 0.0;    // seconds
    std::string text;    // trimmed, may be empty
    std::vector<TranscriptWord> words = {};  // empty when the transcript has no word times
};

using Transcript = std::vector<TranscriptSegment>;

// The transcript with every time (segments and words) moved by offset_s seconds.
inline Transcript shifted_transcript(Transcript segments, double offset_s) {
    for (auto& s : segments) {
        s.start += offset_s;
        s.end += offset_s;
        for (auto& w : s.words) {
            w.start += offset_s;
            w.end += offset_s;
        }
    }
    return segments;
}

}  // namespace movelira
