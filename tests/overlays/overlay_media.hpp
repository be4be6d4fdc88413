// Small overlay media made with ffmpeg for the compositing tests, and a way to
// read back the colour of a spot of a video at a moment.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace movelira::test {

// A black 320x240 video with a sine tone (or silent, without an audio stream).
void make_black_video(const std::filesystem::path& out, double seconds, bool with_audio = true);

// A 64x64 picture of one colour (any ffmpeg colour name).
void make_picture(const std::filesystem::path& out, const std::string& colour);

// A 64x64 GIF at 10 fps showing `first` then `second` for half a second each.
// `loops_forever` marks it to repeat endlessly; otherwise it plays once.
void make_gif(const std::filesystem::path& out, const std::string& first, const std::string& second,
              bool loops_forever);

// A 64x64 H.264 clip without sound: `first` for one second, then `second` for one.
void make_clip(const std::filesystem::path& out, const std::string& first, const std::string& second);

// Names of the palette colours nearest to the pixels of a 25 fps video in the
// column x at the rows ys, at each of the times (one decoding run for all):
// result[i][j] is the colour at times[i], row ys[j]. The names are "black",
// "red", "green", "blue", "yellow", "cyan", "magenta", "orange", or "?" when
// no palette colour is near.
std::vector<std::vector<std::string>> colours_at(const std::filesystem::path& video, const std::vector<double>& times,
                                                 int x, const std::vector<int>& ys);

}  // namespace movelira::test
