// JSON forms of the run's records, keyed by the stage keys and field names.
#pragma once
#include <nlohmann/json.hpp>

#include "pipeline/request.hpp"

namespace movelira {

nlohmann::ordered_json transcript_to_json(const Transcript& segments);
nlohmann::ordered_json results_to_json(const PipelineResults& results);
// {"crf": 18, "preset": "fast", "audio_bitrate": 128}
nlohmann::ordered_json encoder_to_json(const EncoderSettings& settings);

// Every setting of the option table as the request holds it, by name.
nlohmann::ordered_json settings_to_json(const PipelineRequest& request);

}  // namespace movelira
