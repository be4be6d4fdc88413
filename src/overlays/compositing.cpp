#include "overlays/compositing.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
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

// A still picture from the stream labelled `source`, scaled (labelled
// `picture`) and laid over `base` while its window lasts, labelled `out`.
std::string picture_graph(const OverlayEvent& ev, const std::string& source, const std::string& base,
                          const std::string& out, const std::string& picture) {
    return cat({"[", source, "]scale=", std::to_string(ev.scale_w), ":-1[", picture, "];[", base,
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

// The whole of a (small) file; empty when it cannot be read.
std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return in ? bytes.str() : std::string();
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
        graph += picture_graph(events[i], cat({std::to_string(i + 1), ":v"}), prev, cat({"v", std::to_string(i)}),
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
    // Still pictures with the same bytes (an emoji drawn for many sentences, a
    // meme shown often) are read once and split, so a long talk's hundreds of
    // overlays open only as many files as there are different pictures.
    std::vector<const OverlayEvent*> pictures, moving;
    for (const auto& ev : events)
        if (_is_image(ev)) pictures.push_back(&ev);
    for (const auto& ev : events)
        if (_is_gif(ev)) moving.push_back(&ev);
    for (const auto& ev : events)
        if (_is_video_file(ev)) moving.push_back(&ev);

    std::vector<std::string> contents;             // one per distinct picture
    std::vector<const OverlayEvent*> first_of;     // the event that reads it
    std::vector<size_t> picture_source;            // per picture event: its distinct picture
    for (const OverlayEvent* ev : pictures) {
        std::string bytes;
        std::error_code ec;
        if (fs::file_size(ev->media_path, ec) <= (16u << 20) && !ec) bytes = file_bytes(ev->media_path);
        size_t found = contents.size();
        for (size_t j = 0; j < contents.size() && !bytes.empty(); ++j)
            if (contents[j] == bytes) found = j;
        if (found == contents.size()) {
            contents.push_back(bytes.empty() ? cat({"\n", ev->media_path.string()}) : bytes);
            first_of.push_back(ev);
        }
        picture_source.push_back(found);
    }

    OverlayGraph g;
    std::vector<std::string> graph;
    std::vector<std::vector<std::string>> labels(first_of.size());
    for (size_t j = 0; j < first_of.size(); ++j) {
        const auto args = media_input(*first_of[j]);
        g.inputs.insert(g.inputs.end(), args.begin(), args.end());
        const std::string stream = cat({std::to_string(first_input + static_cast<int>(j)), ":v"});
        const auto uses = std::count(picture_source.begin(), picture_source.end(), j);
        if (uses == 1) {
            labels[j].push_back(stream);
            continue;
        }
        std::string split = cat({"[", stream, "]split=", std::to_string(uses)});
        for (long u = 0; u < uses; ++u) {
            labels[j].push_back(cat({"p", std::to_string(j), "_", std::to_string(u)}));
            split += cat({"[", labels[j].back(), "]"});
        }
        graph.push_back(split);
    }
    const int moving_first = first_input + static_cast<int>(first_of.size());
    for (const OverlayEvent* ev : moving) {
        const auto args = _is_gif(*ev) ? gif_input(*ev) : media_input(*ev);
        g.inputs.insert(g.inputs.end(), args.begin(), args.end());
    }

    const size_t total = pictures.size() + moving.size();
    std::string base = in;
    std::vector<size_t> next_use(first_of.size(), 0);
    for (size_t i = 0; i < total; ++i) {
        const std::string next = i + 1 == total ? out : cat({"ov", std::to_string(i)});
        const std::string media = cat({"m", std::to_string(i)});
        if (i < pictures.size()) {
            const size_t j = picture_source[i];
            graph.push_back(picture_graph(*pictures[i], labels[j][next_use[j]++], base, next, media));
        } else {
            const size_t k = i - pictures.size();
            graph.push_back(moving_media_graph(*moving[k], moving_first + static_cast<int>(k), base, next, media));
        }
        base = next;
    }
    for (size_t i = 0; i < graph.size(); ++i) {
        if (i) g.graph += ';';
        g.graph += graph[i];
    }
    g.count = static_cast<int>(total);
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
