/*
 * Walks the transcript once and turns sentences with a strong emotion into timed emoji and meme
 * overlays. The detected emotion picks both the emoji and the meme file, while the ends of the
 * last emoji and the last meme space out each kind separately. Sizes are scaled to the frame first
 * and then narrowed by fit_width. The spacing relies on segments in ascending start order, because
 * a start is compared only with the latest overlay's end.
 */
#include "overlays/planner.hpp"

#include <QString>

#include <algorithm>
#include <cmath>

#include "library/scan.hpp"
#include "overlays/emoji_render.hpp"
#include "overlays/random_choice.hpp"
#include "overlays/sentiment.hpp"

namespace movelira {
namespace fs = std::filesystem;

const std::set<std::string, std::less<>> STRONG_EMOTIONS = {"funny",   "surprised", "error",
                                                             "success", "excited",   "frustrated"};

const std::array<std::string, 2> POSITIONS = {"bottom_right", "top_right"};

namespace {

constexpr double kEmojiGapS = 3.0;
constexpr int kEmojiPictureSize = 100;
constexpr int kEmojiWidth = 110;
constexpr int kMemeWidth = 300;
constexpr int kMargin = 20;

// Rounds to the nearest pixel and never gives 0: 110 at a scale of 0.5 is 55.
int scaled(int px, double scale) { return std::max(1, int(std::lround(px * scale))); }

bool is_blank(const std::string& text) { return QString::fromStdString(text).trimmed().isEmpty(); }

std::string lowered(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

}  // namespace

// Tags are matched as substrings of the file name, folders left out, so "window.png" fits
// "success" through its tag "win". The candidates point into meme_files, which stays unchanged
// during the call.
std::optional<std::string> _pick_meme(const std::vector<std::string>& meme_files, std::string_view emotion) {
    // random_index needs at least one element, so the empty list has to leave here.
    if (meme_files.empty()) return std::nullopt;
    const auto& tags = get_meme_tags_for_emotion(emotion);
    std::vector<const std::string*> candidates;
    for (const auto& file : meme_files) {
        const std::string name = lowered(fs::path(file).filename().string());
        if (std::any_of(tags.begin(), tags.end(),
                        [&](const std::string& tag) { return name.find(tag) != std::string::npos; }))
            candidates.push_back(&file);
    }
    if (!candidates.empty()) return *candidates[random_index(candidates.size())];
    return meme_files[random_index(meme_files.size())];
}

std::vector<OverlayEvent> plan_overlays(const Transcript& segments, const std::vector<std::string>& meme_files,
                                        bool enable_emojis, bool enable_memes, double min_meme_gap_s,
                                        double emoji_duration_s, double meme_duration_s,
                                        const EmojiRenderer& render_emoji, const FrameSize& frame,
                                        const MediaSizer& media_size) {
    const double frame_scale = frame.scale();
    const int emoji_picture = scaled(kEmojiPictureSize, frame_scale);
    const int emoji_width = scaled(kEmojiWidth, frame_scale);
    const int meme_width = scaled(kMemeWidth, frame_scale);
    const int margin = scaled(kMargin, frame_scale);
    std::vector<OverlayEvent> events;
    double last_emoji_end = -kEmojiGapS;
    // Both clocks start one gap before zero, which reduces the first test of each kind to t0 > 0.
    double last_meme_end = -min_meme_gap_s;
    std::size_t meme_counter = 0;

    for (const auto& segment : segments) {
        const double t0 = segment.start;
        const double t1 = segment.end;
        if (is_blank(segment.text)) continue;

        const std::string emotion = detect_emotion(segment.text);
        const bool strong = STRONG_EMOTIONS.count(emotion) > 0;

        if (enable_emojis && strong && t0 - last_emoji_end > kEmojiGapS) {
            const std::string emoji = get_emoji_for_emotion(emotion);
            const auto picture = render_emoji ? render_emoji(emoji, emoji_picture)
                                              : render_emoji_png(emoji, emoji_picture);
            // Without a picture the emoji clock stays put, so the next strong sentence may try
            // again at once.
            if (picture) {
                // With a limit of 2.2 s, a sentence of 1.5 s shows its emoji for 1.5 s and one of
                // 4 s for 2.2 s.
                const double d = std::min(t1 - t0, emoji_duration_s);
                // The emoji picture is square.
                const int width = fit_width(emoji_width, {1, 1}, frame, margin);
                // The second true is is_temp: it marks the picture for deletion by the OverlayPlan
                // that takes the event.
                events.push_back(OverlayEvent{*picture, t0, t0 + d, "top_right", width, true, true, margin});
                last_emoji_end = t0 + d;
            }
        }

        if (enable_memes && !meme_files.empty() && strong && t0 - last_meme_end > min_meme_gap_s) {
            if (const auto file = _pick_meme(meme_files, emotion)) {
                // The counter moves only when a meme is placed, so skipped sentences do not
                // disturb the alternation.
                const std::string& pos = POSITIONS[meme_counter % POSITIONS.size()];
                ++meme_counter;
                const auto shown = media_size ? media_size(*file) : media_display_size(*file);
                // A size of 0x0 makes fit_width skip its height limit.
                const int width = fit_width(meme_width, shown.value_or(FrameSize{0, 0}), frame, margin);
                events.push_back(OverlayEvent{*file, t0, t0 + meme_duration_s, pos, width, false, false, margin});
                // A meme from 5 s to 8 s with a gap of 10 s holds back the next one until a
                // sentence starts after 18 s.
                last_meme_end = t0 + meme_duration_s;
            }
        }
    }
    return events;
}

std::vector<OverlayEvent> plan_overlays(const Transcript& segments, const std::vector<std::string>& meme_files,
                                        bool enable_emojis, bool enable_memes, double min_meme_gap_s,
                                        double emoji_duration_s, double meme_duration_s,
                                        const EmojiRenderer& render_emoji, double frame_scale) {
    // A scale of 0.5 gives a 540x540 square, from which the other overload works out the same
    // scale again, up to rounding.
    const int side = std::max(1, int(std::lround(1080.0 * frame_scale)));
    return plan_overlays(segments, meme_files, enable_emojis, enable_memes, min_meme_gap_s, emoji_duration_s,
                         meme_duration_s, render_emoji, FrameSize{side, side});
}

}  // namespace movelira
