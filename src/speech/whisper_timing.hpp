// Word timestamps of a decoded window: the cross-attention of the alignment heads
// over the window's text tokens, normalised and median-filtered, aligned to the
// audio positions by dynamic time warping, split into words at the tokenizer's
// word boundaries, punctuation merged into its neighbour, long words and pauses
// trimmed. Works on the segments of one window of transcribe_audio().
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "speech/whisper_model.hpp"
#include "speech/whisper_net.hpp"

namespace movelira::whisper {

struct Segment;

// One word of a segment, on the recording's clock.
struct WordTime {
    std::string word;  // as decoded, with its leading space and merged punctuation
    double start = 0.0;
    double end = 0.0;
    double probability = 0.0;  // mean probability of its tokens
};

// A word before the adjustments, on the window's clock (seconds from the window start).
struct WordTiming {
    std::string word;
    std::vector<int> tokens;
    double start = 0.0;
    double end = 0.0;
    double probability = 0.0;
};

// The (decoder layer, head) pairs whose cross-attention follows the speech. The
// official model files get their known heads, recognised by their dimensions
// (large v1 and v2 share theirs: told apart by the file name, v2 otherwise);
// any other model takes every head of the layers from n_text_layer / 2 up.
std::vector<std::pair<int, int>> alignment_heads(const Model& m);

// The characters that join the following word, and the preceding one.
extern const char* const PREPEND_PUNCTUATIONS;
extern const char* const APPEND_PUNCTUATIONS;

// The input of the time warping for one window, and the token probabilities.
struct AlignmentMatrix {
    int rows = 0;  // text tokens + 1: row 0 is no-timestamps, row r is text token r - 1
    int cols = 0;  // audio positions: num_frames / 2
    std::vector<float> data;       // rows x cols, row-major
    std::vector<double> token_probs;  // one per text token
};

// One pass of the decoder (audio already set) over sot_sequence, no-timestamps,
// the text tokens and end of text; the alignment heads' scores over the first
// num_frames / 2 audio positions, softmax along them, standardised per position
// over the tokens, median-filtered (width 7) along the positions, averaged over the heads.
AlignmentMatrix alignment_matrix(const Model& m, Decoder& dec, const std::vector<int>& sot_sequence,
                                 const std::vector<int>& text_tokens, int num_frames,
                                 const std::vector<std::pair<int, int>>& heads);

// Dynamic time warping on a cost matrix (rows x cols, row-major): the path from
// (0, 0) to (rows - 1, cols - 1) as (row index, column index) pairs.
std::pair<std::vector<int>, std::vector<int>> dtw_path(const std::vector<double>& cost, int rows, int cols);

// Splits tokens (text tokens and a final end of text) into words: pieces that
// decode to whole characters, joined to the previous word unless they start with
// a space, are special or are punctuation. Languages written without spaces
// split at every whole character.
std::pair<std::vector<std::string>, std::vector<std::vector<int>>> split_to_word_tokens(
    const Model& m, const std::vector<int>& tokens, const std::string& language);

// The words of the text tokens with their times in the window (before the adjustments).
std::vector<WordTiming> find_alignment(const Model& m, Decoder& dec, const std::vector<int>& sot_sequence,
                                       const std::vector<int>& text_tokens, int num_frames,
                                       const std::string& language, const std::vector<std::pair<int, int>>& heads);

// Fills the words of one window's segments (all decoded from one seek) and moves
// their start and end to the first and last word, or the word to the segment
// when they differ by more than half a second. last_speech_end: the end of the
// speech before this window (a first word after a longer pause is shortened).
void add_word_timestamps(const Model& m, Decoder& dec, std::vector<Segment>& segments,
                         const std::vector<int>& sot_sequence, int num_frames, const std::string& language,
                         const std::vector<std::pair<int, int>>& heads, double last_speech_end);

// The end of the last word of the segments, else the end of the last segment;
// false when there is no segment.
bool speech_end(const std::vector<Segment>& segments, double& end);

// x rounded to two decimals, halves to even on the exact binary value, as the
// reference implementation rounds word times.
double round2(double x);

}  // namespace movelira::whisper
