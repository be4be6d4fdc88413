// The 3-second title card put in front of a video.
#pragma once
#include <filesystem>
#include <string>

#include "captions/probe.hpp"
#include "media/files.hpp"
#include "media/progress.hpp"

namespace movelira {

// Length of the card clip in front of the video, in seconds.
inline constexpr double kTitleCardSeconds = 3.0;

// Draws the card off-screen and saves it as a PNG of width x height pixels at
// 100 dpi: a near-black background with a faint vertical gradient, an accent
// bar, the title (bold, 64 pt, wrapped to the width) and the subtitle (32 pt,
// nothing when empty). Needs a QGuiApplication (any platform, "offscreen"
// included) for its fonts; throws std::runtime_error without one or when the
// image cannot be saved.
void render_title_card(const std::string& title, const std::string& subtitle,
                       const std::filesystem::path& output_img, int width = 1920, int height = 1080);

// The concat demuxer's list for joining `first` and `second`: two "file" lines,
// each path single-quoted with its apostrophes written as '\''.
std::string concat_list_text(const std::filesystem::path& first, const std::filesystem::path& second);

// The temporary files of the card branch, removed when the holder goes.
struct TitleCardFiles {
    TempFile image{"_title_card.png"};
    TempFile clip{"_title.mp4"};
    TempFile joined{"_with_title.mp4"};
    TempFile concat_list{"_concat.txt"};
};

// Draws the card at `size`, lays it over the first 3 seconds of `input` (its
// sound copied) and writes that clip followed by the whole of `input` to
// files.joined. With `stream_copy_join` the two are joined by the concat
// demuxer without re-encoding, which needs the input's picture to be what the
// clip's encoder makes (see joins_by_stream_copy); otherwise they are joined
// by the concat filter and encoded again (H.264, AAC).
// Reports through `progress` while its passes run.
void make_title_video(const std::filesystem::path& input, FrameSize size, const std::string& title,
                      const std::string& subtitle, const TitleCardFiles& files, bool stream_copy_join = true,
                      const ProgressCallback& progress = {});

}  // namespace movelira
