#include "cli/results_json.hpp"

namespace movelira {

nlohmann::ordered_json transcript_to_json(const Transcript& segments) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : segments) list.push_back({{"start", s.start}, {"end", s.end}, {"text", s.text}});
    return list;
}

nlohmann::ordered_json results_to_json(const PipelineResults& r) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (r.silence) {
        out["silence"] = {{"original_duration_s", r.silence->original_duration_s},
                          {"output_duration_s", r.silence->output_duration_s},
                          {"removed_s", r.silence->removed_s},
                          {"segments_kept", r.silence->segments_kept}};
    }
    if (r.eq) {
        out["eq"] = {{"lufs_before", r.eq->lufs_before}, {"lufs_after", r.eq->lufs_after}, {"gain_db", r.eq->gain_db}};
    }
    if (r.motion) {
        out["motion"] = {{"segments", r.motion->segments},
                         {"srt_path", r.motion->srt_path.string()},
                         {"style", r.motion->style},
                         {"segment_data", transcript_to_json(r.motion->segment_data)}};
    }
    if (r.memes) {
        out["memes"] = {{"emoji_count", r.memes->emoji_count},
                        {"meme_count", r.memes->meme_count},
                        {"total", r.memes->total}};
        if (!r.memes->warning.empty()) out["memes"]["warning"] = r.memes->warning;
    }
    return out;
}

}  // namespace movelira
