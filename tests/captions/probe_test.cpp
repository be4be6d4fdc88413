// Reading the frame size from ffmpeg's stream description.
#include <gtest/gtest.h>

#include "captions/probe.hpp"
#include "helpers.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {

// One sample of ffmpeg's stream text with the size expected from it. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct ProbeCase {
    const char* name;
    std::string output;
    int width;
    int height;
};

class ParseFrameSize : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ParseFrameSize, Reads) {
    const FrameSize size = parse_frame_size(GetParam().output);
    EXPECT_EQ(size.width, GetParam().width);
    EXPECT_EQ(size.height, GetParam().height);
}

// Lines that come before the streams in real output. They hold no video stream, so they must not
// influence the size.
const char kHeader[] =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'in.mp4':\n"
    "  Duration: 00:00:02.00, start: 0.000000, bitrate: 84 kb/s\n";

// 1920x1080 is the result when no size is recognised. A size counts only on a video line and with
// a bracketed note after it: "1280x720 [SAR" is read, while "1280x720," and "854x480, SAR" fall
// back to the default. With several matches the last wins, so 600x600 replaces 1280x720. Codec
// tags such as 0x30323449 look like a size but must not be taken for one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFrameSize,
    ::testing::Values(
        ProbeCase{"nothing", "", 1920, 1080},
        ProbeCase{"bracketed_aspect_note",
                  std::string(kHeader) +
                      "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), "
                      "1280x720 [SAR 1:1 DAR 16:9], 2000 kb/s, 30 fps, 30 tbr, 15360 tbn (default)\n"
                      "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, stereo, fltp\n",
                  1280, 720},
        ProbeCase{"bare_size_is_passed_over",
                  "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 1280x720, 25 fps, 25 tbr\n", 1920, 1080},
        ProbeCase{"later_video_line_wins",
                  "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 1280x720 [SAR 1:1 DAR 16:9], 25 fps\n"
                  "  Stream #0:1: Audio: aac (LC), 48000 Hz, stereo, fltp, 128 kb/s\n"
                  "  Stream #0:2: Video: mjpeg (Baseline), yuvj420p(pc, bt470bg/unknown/unknown), "
                  "600x600 [SAR 1:1 DAR 1:1], 90k tbr, 90k tbn (attached pic)\n",
                  600, 600},
        ProbeCase{"hex_codec_tag_changes_nothing",
                  "  Stream #0:0: Video: rawvideo (I420 / 0x30323449), yuv420p\n", 1920, 1080},
        ProbeCase{"hex_tag_then_size",
                  "  Stream #0:0: Video: mpeg4 (Simple Profile) (mp4v / 0x7634706D), yuv420p, "
                  "640x360 [SAR 1:1 DAR 16:9], 400 kb/s\n",
                  640, 360},
        ProbeCase{"crlf_lines",
                  "  Stream #0:0: Video: vp9 (Profile 0), yuv420p(tv), 854x480, SAR 1:1 DAR 427:240, 30 fps\r\n",
                  1920, 1080},
        ProbeCase{"audio_line_ignored", "  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 16000 Hz, 2x2\n",
                  1920, 1080}),
    [](const auto& info) { return std::string(info.param.name); });

// Stream text paired with whether the video is expected to qualify for joining by stream copy.
struct JoinCase {
    const char* name;
    std::string output;
    bool copy;
};

class JoinsByStreamCopy : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinsByStreamCopy, Decides) { EXPECT_EQ(joins_by_stream_copy(GetParam().output), GetParam().copy); }

// Only h264 with yuv420p or yuvj420p qualifies. The pixel format must match as a whole word, since
// yuv420p10le begins with yuv420p yet is refused. A cover picture listed first does not hide an
// h264 stream after it, and without a video stream the answer is no.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinsByStreamCopy,
    ::testing::Values(
        JoinCase{"h264_yuv420p",
                 "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 1280x720\n", true},
        JoinCase{"h264_full_range", "  Stream #0:0: Video: h264 (Main), yuvj420p(pc, bt709), 640x360\n", true},
        JoinCase{"h264_plain_list", "  Stream #0:0: Video: h264, yuv420p, 640x360\n", true},
        JoinCase{"h264_ten_bit", "  Stream #0:0: Video: h264 (High 10), yuv420p10le(progressive), 640x360\n", false},
        JoinCase{"h264_444", "  Stream #0:0: Video: h264 (High 4:4:4 Predictive), yuv444p(progressive), 640x360\n", false},
        JoinCase{"vp9", "  Stream #0:0: Video: vp9 (Profile 0), yuv420p(tv, progressive), 640x360, SAR 1:1 DAR 16:9\n", false},
        JoinCase{"mpeg4", "  Stream #0:0: Video: mpeg4 (Simple Profile) (mp4v / 0x7634706D), yuv420p, 640x360\n", false},
        JoinCase{"cover_picture_first",
                 "  Stream #0:0: Video: mjpeg (Baseline), yuvj420p(pc), 600x600 (attached pic)\n"
                 "  Stream #0:1: Video: h264 (High), yuv420p(progressive), 640x360\n",
                 true},
        JoinCase{"no_video", "  Stream #0:0: Audio: aac (LC), 44100 Hz, stereo\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The cases above use fixed text; this one checks that the installed ffmpeg still describes a
// stream in the form the parser reads.
TEST(ProbeFrameSize, ReadsARealVideo) {
    const test::TempDir dir("probe");
    const auto video = dir / "in.mp4";
    test::make_flat_video(video, 0.5, 320, 240);
    const FrameSize size = probe_frame_size(video);
    EXPECT_EQ(size.width, 320);
    EXPECT_EQ(size.height, 240);
}

// The file is never created, so ffmpeg has no stream to describe. The probe must return the
// default size and not throw.
TEST(ProbeFrameSize, AnUnreadableFileLeavesTheDefault) {
    const test::TempDir dir("probe");
    const FrameSize size = probe_frame_size(dir / "nao_existe.mp4");
    EXPECT_EQ(size.width, 1920);
    EXPECT_EQ(size.height, 1080);
}

}  // namespace
}  // namespace movelira
