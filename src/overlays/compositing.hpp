// Overlay compositing: burns a plan of overlays into a video with ffmpeg.
// All still pictures and emojis go in together in one pass; each GIF and each
// clip then gets a pass of its own, drawn over what the earlier passes made.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "media/progress.hpp"
#include "overlays/overlay_event.hpp"

namespace movelira {

// Media classes by the extension of media_path (lower-cased).
bool _is_image(const OverlayEvent& ev);       // .jpg .jpeg .png .webp, or an emoji picture
bool _is_gif(const OverlayEvent& ev);         // .gif
bool _is_video_file(const OverlayEvent& ev);  // .mp4 .mov .webm .avi

// A time in seconds as the filter graphs write it: fixed point, three decimals.
std::string _seconds_text(double seconds);

// Lays the plan over video_path and writes output_path (H.264, audio copied).
// An empty plan, or one with nothing drawable, copies the input. Reports
// k / n after the k-th of n passes. Intermediate files and the media of events
// marked is_temp are deleted however the call ends. Raises ToolFailure when a
// pass fails (an input without audio fails every pass) and the file system's
// error when the copy or the final move fails.
void apply_all_overlays(const std::filesystem::path& video_path, const std::filesystem::path& output_path,
                        const std::vector<OverlayEvent>& events, const ProgressCallback& progress_cb = {});

// The image pass: every picture event of the list in one ffmpeg run.
void _apply_image_batch(const std::filesystem::path& video_in, const std::filesystem::path& video_out,
                        const std::vector<OverlayEvent>& events, const ProgressCallback& progress = {});

// The GIF pass for one event. The GIF starts at the window's start, loops while
// the window lasts and shows only inside it; the video keeps its full length.
void _apply_gif(const std::filesystem::path& video_in, const std::filesystem::path& video_out, const OverlayEvent& ev,
                const ProgressCallback& progress = {});

// The clip pass for one event: the clip plays once from the window's start and
// shows only inside the window; the video keeps its full length.
void _apply_video_pip(const std::filesystem::path& video_in, const std::filesystem::path& video_out,
                      const OverlayEvent& ev, const ProgressCallback& progress = {});

// The ffmpeg argument lists the three passes run (each pass reports its own
// fraction through `progress` while it runs).
std::vector<std::string> _image_batch_command(const std::filesystem::path& video_in,
                                              const std::filesystem::path& video_out,
                                              const std::vector<OverlayEvent>& events);
std::vector<std::string> _gif_command(const std::filesystem::path& video_in, const std::filesystem::path& video_out,
                                      const OverlayEvent& ev);
std::vector<std::string> _video_pip_command(const std::filesystem::path& video_in,
                                            const std::filesystem::path& video_out, const OverlayEvent& ev);

// The overlays of a plan as part of a larger filter graph: every drawable
// event's media read as inputs first_input, first_input + 1, ... (`inputs` holds
// their options, in that order), laid over the stream labelled `in` in the
// passes' order (pictures, then GIFs, then clips, each group in plan order),
// the result labelled `out`. With nothing drawable, `count` is 0 and the graph
// is empty.
struct OverlayGraph {
    std::vector<std::string> inputs;
    std::string graph;
    int count = 0;
};
OverlayGraph overlay_graph(const std::vector<OverlayEvent>& events, int first_input, const std::string& in,
                           const std::string& out);

// A plan's overlays and the temporary media they own (emoji pictures, marked
// is_temp), deleted when the holder goes.
struct OverlayPlan {
    std::vector<OverlayEvent> events;
    OverlayPlan() = default;
    OverlayPlan(const OverlayPlan&) = delete;
    OverlayPlan& operator=(const OverlayPlan&) = delete;
    ~OverlayPlan();
};

}  // namespace movelira
