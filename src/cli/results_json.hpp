// JSON forms of the run's records, and the printed form of a transcript, keyed by the stage keys and field names.
#pragma once
#include <nlohmann/json.hpp>

#include <ostream>

#include "pipeline/request.hpp"

namespace movelira {

// The segments as {start, end, text}; with_words adds a `words` list to every
// segment ({word, start, end, probability}, empty for a segment without word times).
nlohmann::ordered_json transcript_to_json(const Transcript& segments, bool with_words = false);
// True when some segment carries word times.
bool has_word_times(const Transcript& segments);
// Prints each segment as "[start --> end] text", and with word times one
// indented "[start --> end] word" line per word under it.
void print_transcript(std::ostream& out, const Transcript& segments, bool with_words);
// The threshold a cut was made at, and why ("text": as the summary says it).
nlohmann::ordered_json threshold_to_json(const SilenceThreshold& threshold);

nlohmann::ordered_json results_to_json(const PipelineResults& results);
// {"crf": 18, "preset": "fast", "audio_bitrate": 128}
nlohmann::ordered_json encoder_to_json(const EncoderSettings& settings);

// Every setting of the option table as the request holds it, by name.
nlohmann::ordered_json settings_to_json(const PipelineRequest& request);

}  // namespace movelira
