#include "overlays/compositing.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "library/scan.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/run_context.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

// Joins pieces of text (plain appends keep GCC 12's -Wrestrict false positive
// on chained string additions away).
std::string cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (auto piece : pieces) out.append(piece);
    return out;
}

// The input options of an overlay's media: read only as the kind its
// extension names, only as a local file.
std::vector<std::string> media_input(const OverlayEvent& ev) {
    auto args = media_input_args(ev.media_path);
    if (args.empty() && ev.is_emoji) {
        // Our own emoji pictures are PNG whatever their name.
        args = {"-protocol_whitelist", "file", "-f", "png_pipe", "-i", plain_file_argument(ev.media_path)};
    }
    if (args.empty()) throw std::invalid_argument("overlay media without a media extension: " + ev.media_path.string());
    return args;
}

std::string extension_of(const OverlayEvent& ev) {
    return ascii_lower(file_extension(ev.media_path.filename().string()));
}

// The encoding every pass ends with: H.264 picture, every audio stream of the
// input copied (mandatory: an input without audio makes the pass fail).
void add_output(std::vector<std::string>& args, const fs::path& video_out) {
    args.insert(args.end(), {"-map", "0:a"});
    for (auto& a : video_encoder_args()) args.push_back(std::move(a));
    args.insert(args.end(), {"-c:a", "copy", plain_file_argument(video_out)});
}

// The media chain (labelled `media`) and overlay of a GIF or a clip read as
// input `input`, laid over the stream `base` and labelled `out`. The media's timestamps start at
// the window's start, so it plays from its first frame there; it is read for
// at most a second past the window. Its end (or its absence before the window)
// passes the picture under it through unchanged, and only that picture's frames
// drive the output, so the composed picture keeps its length.
std::string moving_media_graph(const OverlayEvent& ev, int input, const std::string& base, const std::string& out,
                               const std::string& media) {
    const std::string start = _seconds_text(ev.start_s);
    const std::string end = _seconds_text(ev.end_s);
    const std::string read_for = _seconds_text(std::max(0.0, ev.end_s - ev.start_s) + 1.0);
    return cat({"[", std::to_string(input), ":v]scale=", std::to_string(ev.scale_w), ":-1,trim=duration=", read_for,
                ",settb=AVTB,setpts=PTS-STARTPTS+", start, "/TB[", media, "];[", base, "][", media, "]overlay=",
                ev.x_expr(), ":", ev.y_expr(), ":eof_action=pass:enable='between(t,", start, ",", end, ")'[", out,
                "]"});
}

// A still picture read as input `input`, scaled (labelled `picture`) and laid
// over `base` while its window lasts, labelled `out`.
std::string picture_graph(const OverlayEvent& ev, int input, const std::string& base, const std::string& out,
                          const std::string& picture) {
    return cat({"[", std::to_string(input), ":v]scale=", std::to_string(ev.scale_w), ":-1[", picture, "];[", base,
                "][", picture, "]overlay=", ev.x_expr(), ":", ev.y_expr(), ":enable='between(t,",
                _seconds_text(ev.start_s), ",", _seconds_text(ev.end_s), ")'[", out, "]"});
}

// The input options of a GIF: "-ignore_loop 0" follows the GIF's own loop
// count (an endless GIF is an endless input); "-stream_loop -1" restarts a GIF
// that plays a limited number of times, so it loops while its window lasts.
std::vector<std::string> gif_input(const OverlayEvent& ev) {
    std::vector<std::string> args = {"-stream_loop", "-1", "-ignore_loop", "0"};
    const auto input = media_input(ev);
    args.insert(args.end(), input.begin(), input.end());
    return args;
}

// Removes the recorded intermediates and the plan's temporary media when the
// compositing ends, however it ends.
struct Cleanup {
    std::vector<fs::path> intermediates;
    const std::vector<OverlayEvent>& events;
    ~Cleanup() {
        for (const auto& file : intermediates) remove_quietly(file);
        for (const auto& ev : events)
            if (ev.is_temp) remove_quietly(ev.media_path);
    }
};

}  // namespace

OverlayPlan::~OverlayPlan() {
    for (const auto& ev : events)
        if (ev.is_temp) remove_quietly(ev.media_path);
}

bool _is_image(const OverlayEvent& ev) {
    const std::string ext = extension_of(ev);
    return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp" || ev.is_emoji;
}

bool _is_gif(const OverlayEvent& ev) { return extension_of(ev) == ".gif"; }

bool _is_video_file(const OverlayEvent& ev) {
    const std::string ext = extension_of(ev);
    return ext == ".mp4" || ext == ".mov" || ext == ".webm" || ext == ".avi";
}

std::string _seconds_text(double seconds) {
    // to_chars ignores the process locale (a Qt application sets it from the
    // environment, and a decimal comma would break the filter graph).
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 3);
    return std::string(buffer, r.ptr);
}

std::vector<std::string> _image_batch_command(const fs::path& video_in, const fs::path& video_out,
                                              const std::vector<OverlayEvent>& events) {
    std::vector<std::string> args = {FFMPEG(), "-y", "-i", plain_file_argument(video_in)};
    for (const auto& ev : events) {
        const auto input = media_input(ev);
        args.insert(args.end(), input.begin(), input.end());
    }
    std::string graph;
    for (size_t i = 0; i < events.size(); ++i) {
        const std::string prev = i == 0 ? std::string("0:v") : cat({"v", std::to_string(i - 1)});
        if (i) graph += ';';
        graph += picture_graph(events[i], static_cast<int>(i + 1), prev, cat({"v", std::to_string(i)}),
                               cat({"img", std::to_string(i)}));
    }
    args.insert(args.end(), {"-filter_complex", graph, "-map", cat({"[v", std::to_string(events.size() - 1), "]"})});
    add_output(args, video_out);
    return args;
}

std::vector<std::string> _gif_command(const fs::path& video_in, const fs::path& video_out, const OverlayEvent& ev) {
    std::vector<std::string> args = {FFMPEG(), "-y", "-i", plain_file_argument(video_in)};
    const auto input = gif_input(ev);
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-filter_complex", moving_media_graph(ev, 1, "0:v", "vout", "gif"), "-map", "[vout]"});
    add_output(args, video_out);
    return args;
}

std::vector<std::string> _video_pip_command(const fs::path& video_in, const fs::path& video_out,
                                            const OverlayEvent& ev) {
    std::vector<std::string> args = {FFMPEG(), "-y", "-i", plain_file_argument(video_in)};
    const auto input = media_input(ev);
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-filter_complex", moving_media_graph(ev, 1, "0:v", "vout", "pip"), "-map", "[vout]"});
    add_output(args, video_out);
    return args;
}

OverlayGraph overlay_graph(const std::vector<OverlayEvent>& events, int first_input, const std::string& in,
                           const std::string& out) {
    std::vector<const OverlayEvent*> layered;
    for (const auto& ev : events)
        if (_is_image(ev)) layered.push_back(&ev);
    for (const auto& ev : events)
        if (_is_gif(ev)) layered.push_back(&ev);
    for (const auto& ev : events)
        if (_is_video_file(ev)) layered.push_back(&ev);

    OverlayGraph g;
    std::string base = in;
    for (size_t i = 0; i < layered.size(); ++i) {
        const OverlayEvent& ev = *layered[i];
        const int input = first_input + static_cast<int>(i);
        const auto args = _is_gif(ev) ? gif_input(ev) : media_input(ev);
        g.inputs.insert(g.inputs.end(), args.begin(), args.end());
        const std::string next = i + 1 == layered.size() ? out : cat({"ov", std::to_string(i)});
        if (i) g.graph += ';';
        const std::string media = cat({"m", std::to_string(input)});
        g.graph += _is_image(ev) ? picture_graph(ev, input, base, next, media)
                                 : moving_media_graph(ev, input, base, next, media);
        base = next;
    }
    g.count = static_cast<int>(layered.size());
    return g;
}

void _apply_image_batch(const fs::path& video_in, const fs::path& video_out, const std::vector<OverlayEvent>& events,
                        const ProgressCallback& progress) {
    if (events.empty()) throw std::invalid_argument("the image pass needs at least one picture");
    _run(_image_batch_command(video_in, video_out, events), {"inserção de emojis e imagens", progress, std::nullopt});
}

void _apply_gif(const fs::path& video_in, const fs::path& video_out, const OverlayEvent& ev,
                const ProgressCallback& progress) {
    _run(_gif_command(video_in, video_out, ev), {"inserção de GIF", progress, std::nullopt});
}

void _apply_video_pip(const fs::path& video_in, const fs::path& video_out, const OverlayEvent& ev,
                      const ProgressCallback& progress) {
    _run(_video_pip_command(video_in, video_out, ev), {"inserção de vídeo", progress, std::nullopt});
}

void apply_all_overlays(const fs::path& video_path, const fs::path& output_path,
                        const std::vector<OverlayEvent>& events, const ProgressCallback& progress_cb) {
    if (events.empty()) {
        copy_file_with_times(video_path, output_path);
        return;
    }

    std::vector<OverlayEvent> images, gifs, clips;
    for (const auto& ev : events) {
        if (_is_image(ev)) images.push_back(ev);
        if (_is_gif(ev)) gifs.push_back(ev);
        if (_is_video_file(ev)) clips.push_back(ev);
    }
    const size_t pass_count = (images.empty() ? 0 : 1) + gifs.size() + clips.size();

    Cleanup cleanup{{}, events};
    if (pass_count == 0) {
        // Nothing drawable: the output is the input as it was.
        copy_file_with_times(video_path, output_path);
        return;
    }

    fs::path current = video_path;
    size_t passes_done = 0;
    auto pass = [&](auto&& run_one) {
        const fs::path next = temp_name("_ovl.mp4");
        cleanup.intermediates.push_back(next);
        const double share = 1.0 / static_cast<double>(pass_count);
        run_one(current, next, scaled_progress(progress_cb, static_cast<double>(passes_done) * share, share));
        current = next;
        ++passes_done;
        report(progress_cb, static_cast<double>(passes_done) / static_cast<double>(pass_count));
    };

    using P = const ProgressCallback&;
    if (!images.empty())
        pass([&](const fs::path& in, const fs::path& out, P p) { _apply_image_batch(in, out, images, p); });
    for (const auto& ev : gifs) pass([&](const fs::path& in, const fs::path& out, P p) { _apply_gif(in, out, ev, p); });
    for (const auto& ev : clips)
        pass([&](const fs::path& in, const fs::path& out, P p) { _apply_video_pip(in, out, ev, p); });

    move_file(current, output_path);
    cleanup.intermediates.pop_back();
}

}  // namespace movelira
