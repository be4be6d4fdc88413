#include "render/overlay_graph.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "library/scan.hpp"
#include "media/files.hpp"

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

}  // namespace

std::string _seconds_text(double seconds) {
    // to_chars ignores the process locale (a Qt application sets it from the
    // environment, and a decimal comma would break the filter graph).
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed, 3);
    return std::string(buffer, r.ptr);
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

}  // namespace movelira
