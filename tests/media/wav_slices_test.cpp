// The sound of a cut: the kept parts written one after the other, joined by a
// short crossfade wherever the recording was cut, so no join clicks.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "media/wav_clip.hpp"
#include "support/fixtures.hpp"
#include "support/rooms.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;
using Parts = std::vector<std::pair<int64_t, int64_t>>;

// A mono sound as the 16-bit stereo clip the silence stage reads.
AudioClip clip_of(const test::rooms::Signal& s) { return test::rooms::to_clip(s, 2); }

// The left channel of a WAV file as values in [-1, 1).
std::vector<double> left_of(const fs::path& wav) {
    const AudioClip c = read_wav(wav);
    std::vector<double> v;
    for (size_t i = 0; i < c.samples.size(); i += size_t(c.channels)) v.push_back(c.samples[i] / 32768.0);
    return v;
}

// The parts joined as they are, without a crossfade: what a cut sounded like before.
std::vector<double> butted(const AudioClip& c, const Parts& parts) {
    std::vector<double> v;
    for (const auto& [a, b] : parts)
        for (int64_t f = c.frame_at_ms(a); f < c.frame_at_ms(b); ++f) v.push_back(c.samples[size_t(f * c.channels)] / 32768.0);
    return v;
}

// The largest step between neighbouring samples in [from, to).
double largest_step(const std::vector<double>& v, int64_t from, int64_t to) {
    double m = 0.0;
    for (int64_t i = std::max<int64_t>(from, 1); i < to; ++i) m = std::max(m, std::abs(v[size_t(i)] - v[size_t(i - 1)]));
    return m;
}

TEST(WavSlices, PartsThatFollowOnAreWrittenAsTheyAreAndEveryPartKeepsItsLength) {
    const test::TempDir dir("slices");
    test::rooms::Signal s(44100 * 3);
    for (size_t i = 0; i < s.size(); ++i) s[i] = float(0.3 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 44100.0));
    const AudioClip c = clip_of(s);
    // [0, 500) and [500, 1000) follow on: no join to fade. [1700, 2300) is cut in.
    const Parts parts = {{0, 500}, {500, 1000}, {1700, 2300}};
    const fs::path out = dir / "corte.wav";
    EXPECT_EQ(write_wav_slices(out, c, parts), 44100 * 16 / 10);
    const std::vector<double> got = left_of(out), plain = butted(c, parts);
    ASSERT_EQ(got.size(), plain.size());
    const int64_t join = 44100, half_fade = 44100 * JOIN_FADE_MS / 2000;
    for (int64_t i = 0; i < int64_t(got.size()); ++i)
        if (std::abs(i - join) >= half_fade) {
            ASSERT_EQ(got[size_t(i)], plain[size_t(i)]) << "frame " << i;
        }
}

TEST(WavSlices, ACutOverNoiseOrAMusicBedMakesNoClick) {
    const test::TempDir dir("slices_rooms");
    const int64_t frames = 44100 * 8;
    for (auto room : {test::rooms::Room::pink, test::rooms::Room::music}) {
        test::rooms::Signal s = test::rooms::room_noise(room, frames, dir.path());
        test::rooms::scale_db(s, -30.0 - test::rooms::level_db(s));
        const AudioClip c = clip_of(s);
        // Four cuts at moments unrelated to the sound's own cycles.
        const Parts parts = {{0, 1013}, {1777, 2901}, {3333, 4499}, {5237, 6011}, {7003, 7999}};
        const fs::path out = dir / "corte.wav";
        write_wav_slices(out, c, parts);
        const std::vector<double> got = left_of(out), plain = butted(c, parts);
        const auto highs = test::rooms::highs_of(got), plain_highs = test::rooms::highs_of(plain);
        int64_t join = 0, clicks_before = 0;
        for (size_t p = 0; p + 1 < parts.size(); ++p) {
            join += c.frame_at_ms(parts[p].second) - c.frame_at_ms(parts[p].first);
            EXPECT_LE(test::rooms::rise_at_db(highs, join), 6.0) << test::rooms::room_name(room) << ", join " << p;
            clicks_before += test::rooms::rise_at_db(plain_highs, join) > 6.0;
            // No step at the join larger than the steps of the sound around it.
            const double around = std::max(largest_step(got, join - 8820, join - 441), largest_step(got, join + 441, join + 8820));
            EXPECT_LE(largest_step(got, join - 441, join + 441), around) << test::rooms::room_name(room) << ", join " << p;
        }
        if (room == test::rooms::Room::music) {
            EXPECT_GE(clicks_before, 2) << "butted, the music bed clicks";
        }
    }
}

}  // namespace
}  // namespace movelira
