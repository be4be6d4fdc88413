// The one encode of a run. Every stage decides what it wants (the kept
// ranges, the processed sound, the caption filters and title card, the
// overlays) and hands it here; the render builds one FFmpeg filter graph from
// those decisions and encodes the picture once and the sound once.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/probe.hpp"
#include "media/progress.hpp"
#include "overlays/overlay_event.hpp"
#include "render/sound_delivery.hpp"

namespace movelira {

struct RenderPlan {
    // The user's video: its picture, and its sound when `audio` is empty.
    std::filesystem::path input;
    // The ranges of the input kept, [start, end) ms in order; empty: all of it.
    std::vector<std::pair<int64_t, int64_t>> kept_ms;
    // The output's sound as a WAV file, already cut to kept_ms and processed;
    // empty: the input's own sound (only when nothing is cut).
    std::filesystem::path audio;
    // What the encoded sound holds when the sound is encoded: the loudness
    // target and the true-peak ceiling of the audio stage, measured on the
    // sound as the output carries it.
    SoundTargets sound_targets;
    // A picture of the frame's size shown for kTitleCardSeconds before the
    // video, over the first seconds of the sound; empty: no card.
    std::filesystem::path title_card;
    // The captions as one subtitle script on the output's timeline, drawn by
    // libass with the font files of `caption_fonts`; empty: no captions.
    std::filesystem::path caption_script;
    std::filesystem::path caption_fonts;
    // Overlays on the output's timeline; undrawable events are left out.
    std::vector<OverlayEvent> overlays;

    // Whether the picture has to be encoded at all (else it is copied).
    bool changes_picture() const;
    // Whether the sound has to be encoded at all (else it is copied).
    bool changes_sound() const;
};

// The length of the output in seconds: the kept ranges (or the input's
// length) and the card; nothing when it cannot be told.
std::optional<double> planned_duration(const RenderPlan& plan, const MediaInfo& input);

// The full ffmpeg argument list of the render. The filter graph is written to
// `graph_file` (it can be long: one overlay per picture shown). When the sound
// changes it comes encoded already, from `encoded_sound` (see deliver_sound),
// and is copied as it is.
std::vector<std::string> render_command(const RenderPlan& plan, const std::filesystem::path& output,
                                        const MediaInfo& input, const std::filesystem::path& graph_file,
                                        const std::filesystem::path& encoded_sound = {});

struct RenderResult {
    // The sound as the output carries it, with its measured figures, when the
    // render encoded it.
    std::optional<DeliveredSound> sound;
};

// Runs the render into `output`, a fresh file whose extension names the
// container, with live progress over the output's length: the sound first,
// encoded alone and held to its targets (when it changes), then the picture,
// with that sound copied in. Raises ToolFailure (step "gravação do vídeo" or
// "gravação do som") when ffmpeg fails and Cancelled when the run is
// cancelled; nothing is left at `output` then.
RenderResult render(const RenderPlan& plan, const std::filesystem::path& output, const ProgressCallback& progress = {});

// The extension of the container a render into `output` writes: ".mov" or
// ".mkv" when the output's name asks for that container, else ".mp4".
std::string container_extension(const std::filesystem::path& output);

// The suffix of a working file that will be moved to `output`.
inline std::string render_suffix(const std::filesystem::path& output) { return "_render" + container_extension(output); }

}  // namespace movelira
