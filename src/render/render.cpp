#include "render/render.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "captions/title_card.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "media/run_context.hpp"
#include "render/overlay_graph.hpp"
#include "render/stall_watch.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

std::string ms_seconds(int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
    return buf;
}

// The sum of `terms` as an FFmpeg expression, grouped as a balanced tree:
// the expression reader refuses a flat sum of about a hundred terms, and a
// long talk has hundreds of cuts.
std::string balanced_sum(const std::vector<std::string>& terms, size_t from, size_t to) {
    if (to - from == 1) return terms[from];
    const size_t middle = from + (to - from) / 2;
    // Plain appends: GCC 12 warns falsely (-Wrestrict) on chained additions here.
    std::string sum = "(";
    sum.append(balanced_sum(terms, from, middle)).append(")+(").append(balanced_sum(terms, middle, to)).append(")");
    return sum;
}

// The cut as two filters over the one picture stream: `select` keeps the
// frames inside the kept ranges, `setpts` moves each back by the time cut
// before it. A frame of the input at T lands at T minus the cuts before it,
// exactly where the sound cut at the same milliseconds puts that moment, and
// every frame passes two filters however many ranges there are. The bounds
// sit half a millisecond early: a cut point is the frame's time rounded down
// to the millisecond, so the frame it stands for is in, the one before it out.
std::string cut_filters(const std::vector<std::pair<int64_t, int64_t>>& kept_ms) {
    auto bound = [](int64_t ms) { return ms_seconds(ms) + "-0.0005"; };
    std::vector<std::string> keep, removed = {ms_seconds(kept_ms.front().first)};
    for (size_t i = 0; i < kept_ms.size(); ++i) {
        keep.push_back("gte(t," + bound(kept_ms[i].first) + ")*lt(t," + bound(kept_ms[i].second) + ")");
        if (i + 1 < kept_ms.size()) {
            const int64_t gap = kept_ms[i + 1].first - kept_ms[i].second;
            if (gap > 0) removed.push_back("clip(T-" + ms_seconds(kept_ms[i].second) + ",0," + ms_seconds(gap) + ")");
        }
    }
    return "select='" + balanced_sum(keep, 0, keep.size()) + "',setpts='(T-(" +
           balanced_sum(removed, 0, removed.size()) + "))/TB'";
}

// A path as a quoted option value of a filter in the graph: escaped for the
// option string (\ ' :), then for the graph's own quoting.
std::string quoted_path(const fs::path& path) {
    std::string t;
    for (char c : fs::absolute(path).string()) {
        if (c == '\\' || c == '\'' || c == ':') t += '\\';
        t += c;
    }
    std::string q = "'";
    for (char c : t) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The captions: one libass filter for the whole script, whatever its length.
std::string caption_filter(const RenderPlan& plan) {
    std::string f = "ass=filename=" + quoted_path(plan.caption_script);
    if (!plan.caption_fonts.empty()) f += ":fontsdir=" + quoted_path(plan.caption_fonts);
    return f;
}

void add(std::vector<std::string>& args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more.begin(), more.end());
}

}  // namespace

bool RenderPlan::changes_picture() const {
    return !kept_ms.empty() || !title_card.empty() || !caption_script.empty() ||
           std::any_of(overlays.begin(), overlays.end(),
                       [](const OverlayEvent& ev) { return _is_image(ev) || _is_gif(ev) || _is_video_file(ev); });
}

bool RenderPlan::changes_sound() const { return !audio.empty() || !kept_ms.empty() || !title_card.empty(); }

std::optional<double> planned_duration(const RenderPlan& plan, const MediaInfo& input) {
    const double card = plan.title_card.empty() ? 0.0 : kTitleCardSeconds;
    if (!plan.kept_ms.empty()) {
        int64_t kept = 0;
        for (const auto& [start, end] : plan.kept_ms) kept += end - start;
        return card + kept / 1000.0;
    }
    if (input.duration_s) return card + *input.duration_s;
    return std::nullopt;
}

std::vector<std::string> render_command(const RenderPlan& plan, const fs::path& output, const MediaInfo& picture,
                                        const fs::path& graph_file, const fs::path& encoded_sound) {
    if (plan.changes_sound() && encoded_sound.empty())
        throw std::invalid_argument("a render that changes the sound needs it encoded");
    std::vector<std::string> args = {FFMPEG(), "-y", "-nostdin", "-i", plain_file_argument(plan.input)};
    int next_input = 1;
    int audio_input = -1, card_input = -1;
    if (plan.changes_sound()) {
        add(args, {"-i", plain_file_argument(encoded_sound)});
        audio_input = next_input++;
    }
    if (!plan.title_card.empty()) {
        // The card as a clip of its own at the video's frame rate.
        if (picture.frame_rate.empty())
            throw std::runtime_error("Não foi possível ler a taxa de quadros de \"" + plan.input.filename().string() +
                                     "\" para o card de título.");
        add(args, {"-framerate", picture.frame_rate, "-loop", "1", "-t", ms_seconds(int64_t(kTitleCardSeconds * 1000)),
                   "-f", "image2", "-pattern_type", "none", "-i", plain_file_argument(plan.title_card)});
        card_input = next_input++;
    }

    const bool picture_changes = plan.changes_picture();
    std::vector<std::string> graph;
    std::string picture_label = "0:v";
    if (picture_changes) {
        // The picture: the card, then the kept ranges (or the whole video), joined.
        std::string joined;
        int pieces = 0;
        if (card_input >= 0) {
            graph.push_back("[" + std::to_string(card_input) + ":v]setsar=" + picture.sample_aspect +
                            ",format=" + (picture.pixel_format.empty() ? std::string("yuv420p") : picture.pixel_format) + "[card]");
            joined += "[card]";
            ++pieces;
        }
        if (!plan.kept_ms.empty()) {
            graph.push_back("[0:v]" + cut_filters(plan.kept_ms) + "[cut]");
            joined += "[cut]";
            ++pieces;
        }
        if (plan.kept_ms.empty() && card_input >= 0) {
            graph.push_back("[0:v]setpts=PTS-STARTPTS[whole]");
            joined += "[whole]";
            ++pieces;
        }
        if (pieces == 1) {
            picture_label = joined.substr(1, joined.size() - 2);
        } else if (pieces > 1) {
            graph.push_back(joined + "concat=n=" + std::to_string(pieces) + ":v=1:a=0[joined]");
            picture_label = "joined";
        }
        if (!plan.caption_script.empty()) {
            graph.push_back("[" + picture_label + "]" + caption_filter(plan) + "[captioned]");
            picture_label = "captioned";
        }
        const OverlayGraph overlays = overlay_graph(plan.overlays, next_input, picture_label, "overlaid");
        if (overlays.count > 0) {
            args.insert(args.end(), overlays.inputs.begin(), overlays.inputs.end());
            graph.push_back(overlays.graph);
            picture_label = "overlaid";
        }
    }

    if (!graph.empty()) {
        std::ofstream out(graph_file, std::ios::binary | std::ios::trunc);
        for (size_t i = 0; i < graph.size(); ++i) out << (i ? ";\n" : "") << graph[i];
        out.close();
        if (!out) throw std::runtime_error("Não foi possível gravar " + graph_file.string());
        const auto graph_args = filter_graph_file_args(graph_file);
        args.insert(args.end(), graph_args.begin(), graph_args.end());
    }

    if (picture_changes) {
        add(args, {"-map", "[" + picture_label + "]"});
        const auto video = video_encoder_args();
        args.insert(args.end(), video.begin(), video.end());
    } else {
        add(args, {"-map", "0:v:0", "-c:v", "copy"});
    }
    // The sound, encoded already (the card's seconds in it), or the input's own.
    add(args, {"-map", audio_input >= 0 ? std::to_string(audio_input) + ":a:0" : "0:a", "-c:a", "copy"});
    // A copied picture and a new sound track end together.
    if (!picture_changes) args.push_back("-shortest");
    args.push_back(plain_file_argument(output));
    return args;
}

std::string container_extension(const fs::path& output) {
    std::string ext = output.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".mov" || ext == ".mkv" ? ext : std::string(".mp4");
}

RenderResult render(const RenderPlan& plan, const fs::path& output, const ProgressCallback& progress) {
    const MediaInfo picture = probe(plan.input);
    RenderResult result;
    // A new sound is encoded first, alone, and held to its targets; the
    // picture's encode then copies it. Encoding the sound is quick beside the
    // picture's encode; without one, it is most of the work.
    const double sound_share = !plan.changes_sound() ? 0.0 : plan.changes_picture() ? 0.1 : 0.9;
    const TempFile encoded_sound("_sound.m4a");
    if (plan.changes_sound()) {
        std::optional<TempFile> extracted;
        fs::path track = plan.audio;
        if (track.empty()) {
            // A card over the input's own sound: its seconds come from it.
            extracted.emplace("_input_sound.wav");
            extract_audio(plan.input, extracted->path());
            track = extracted->path();
        }
        result.sound = deliver_sound(track, encoded_sound.path(), plan.title_card.empty() ? 0.0 : kTitleCardSeconds,
                                     plan.sound_targets, scaled_progress(progress, 0.0, sound_share));
    }
    const TempFile graph_file("_graph.txt");
    const auto command = render_command(plan, output, picture, graph_file.path(), encoded_sound.path());
    const RunContext& outer = current_run();
    try {
        // No time limit: a long encode may take hours; the watch stops one that no longer works.
        StallWatch watch(outer, output);
        const RunScope scope(watch.context());
        ToolStep step{"gravação do vídeo",
                      [&](double fraction) { report(progress, sound_share + (1.0 - sound_share) * fraction); },
                      planned_duration(plan, picture), std::chrono::milliseconds(-1)};
        step.on_progress_line = [&](const std::string& line) { watch.progress_line(line); };
        step.on_start = [&](int pid) { watch.started(pid); };
        try {
            _run(command, step);
        } catch (const Cancelled&) {
            if (!watch.stalled()) throw;
            throw ToolFailure(1, command, {}, watch.stall_reason(), "gravação do vídeo", outer.user_file.string());
        }
    } catch (...) {
        remove_quietly(output);
        throw;
    }
    report(progress, 1.0);
    return result;
}

}  // namespace movelira
