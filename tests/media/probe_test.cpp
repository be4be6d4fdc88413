// The one probe of a media file: what ffprobe states, read into the facts a
// run needs, remembered while the file is unchanged, and an error naming the
// file when it is no media.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "media/probe.hpp"
#include "media/tool_failure.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// Feeds hand-written ffprobe JSON to parse_probe_json, so no media file is needed. The stored size
// is the coded one and the display size is what a viewer sees: a quarter turn swaps the sides, a
// half turn does not.
TEST(ProbeJson, ReadsTheFirstPictureAndSoundStreams) {
    struct Case {
        const char* name;
        const char* json;
        FrameSize stored, display;
        const char* rate;
    };
    // Both spellings of a turn count: a rotation in the side data and the rotate tag. For the
    // rate, 3600/149 is about 24.16 on average, yet the base rate 30/1 is taken, while a base rate
    // of 90000/1 is refused in favour of 2997/100, which is 29.97.
    const Case cases[] = {
        {"display matrix quarter turn",
         R"({"streams":[{"codec_type":"video","width":1920,"height":1080,"avg_frame_rate":"30/1","side_data_list":[{"rotation":-90}]}]})",
         {1920, 1080}, {1080, 1920}, "30/1"},
        {"half turn keeps the size",
         R"({"streams":[{"codec_type":"video","width":1920,"height":1080,"avg_frame_rate":"25/1","side_data_list":[{"rotation":180}]}]})",
         {1920, 1080}, {1920, 1080}, "25/1"},
        {"older rotate tag",
         R"({"streams":[{"codec_type":"video","width":1280,"height":720,"r_frame_rate":"30000/1001","avg_frame_rate":"0/0","tags":{"rotate":"270"}}]})",
         {1280, 720}, {720, 1280}, "30000/1001"},
        {"cover picture passed over",
         R"({"streams":[{"codec_type":"video","width":600,"height":600,"disposition":{"attached_pic":1}},{"codec_type":"video","width":640,"height":360,"avg_frame_rate":"24000/1001"}]})",
         {640, 360}, {640, 360}, "24000/1001"},
        {"a base rate no frame has falls back to the average",
         R"({"streams":[{"codec_type":"video","width":640,"height":360,"avg_frame_rate":"2997/100","r_frame_rate":"90000/1"}]})",
         {640, 360}, {640, 360}, "2997/100"},
        {"a variable rate runs at its base rate",
         R"({"streams":[{"codec_type":"video","width":640,"height":360,"avg_frame_rate":"3600/149","r_frame_rate":"30/1"}]})",
         {640, 360}, {640, 360}, "30/1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MediaInfo info = parse_probe_json(c.json);
        EXPECT_TRUE(info.has_video);
        EXPECT_EQ(info.stored, c.stored);
        EXPECT_EQ(info.display, c.display);
        // The rate is compared as text, so 30000/1001 must stay an exact fraction and not become a
        // rounded 29.97.
        EXPECT_EQ(info.frame_rate, c.rate);
    }
    // The two raw strings join into one JSON document. Its stream and its container carry
    // different timecodes, so the result shows which one was taken.
    const MediaInfo sound = parse_probe_json(
        R"({"streams":[{"codec_type":"audio","sample_rate":"48000","channels":2,"tags":{"timecode":"01:00:00:00"}}],)"
        R"("format":{"duration":"12.500000","tags":{"timecode":"10:00:00:00"}}})");
    EXPECT_FALSE(sound.has_video);
    EXPECT_TRUE(sound.has_audio);
    EXPECT_EQ(sound.sample_rate, 48000);
    EXPECT_EQ(sound.channels, 2);
    // The duration arrives as the text "12.500000". The value 12.5 has an exact binary form, so
    // plain equality holds.
    EXPECT_EQ(sound.duration_s, 12.5);
    EXPECT_EQ(sound.start_timecode, "10:00:00:00") << "the container's timecode wins";
    EXPECT_THROW(parse_probe_json("não é json"), std::invalid_argument);
    // Turning a picture does not change its scale: upright 1080x1920 is 1.0, and 3840x2160, twice
    // full HD on each side, is 2.0.
    EXPECT_DOUBLE_EQ(FrameSize({1080, 1920}).scale(), 1.0);
    EXPECT_DOUBLE_EQ(FrameSize({3840, 2160}).scale(), 2.0);
}

TEST(Probe, ReadsARealFileOnceWhileItStaysTheSame) {
    test::TempDir dir("probe ç");
    // ffmpeg writes plain names and a rename gives this one, so only probe() has to cope with the
    // colon.
    const fs::path video = dir / "fone:vertical.mov";
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30000/1001:duration=1", "-f", "lavfi", "-i",
                  "sine=sample_rate=48000:duration=1", "-ac", "1", "-c:v", "libx264", "-preset", "ultrafast",
                  "-pix_fmt", "yuv420p", "-timecode", "10:00:00:00", "-c:a", "aac", (dir / "coded.mov").string()});
    // A phone's quarter turn, as a tag on the stream.
    test::ffmpeg({"-i", (dir / "coded.mov").string(), "-map", "0", "-c", "copy", "-metadata:s:v:0", "rotate=90",
                  (dir / "tmp.mov").string()});
    fs::rename(dir / "tmp.mov", video);
    const MediaInfo info = probe(video);
    EXPECT_TRUE(info.has_video);
    EXPECT_EQ(info.stored, (FrameSize{320, 240}));
    EXPECT_EQ(info.display, (FrameSize{240, 320}));
    EXPECT_EQ(info.frame_rate, "30000/1001");
    EXPECT_NEAR(info.fps(), 29.97, 0.01);
    EXPECT_EQ(info.pixel_format, "yuv420p");
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.start_timecode, "10:00:00:00");
    // The duration is optional, so this must stop the test before the value is read below.
    ASSERT_TRUE(info.duration_s);
    // AAC comes in frames of 1024 samples, about 21 ms at 48000 Hz, so the length need not be
    // exactly one second.
    EXPECT_NEAR(*info.duration_s, 1.0, 0.1);

    // Replaced by another file under the same name: read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=1", "-c:v", "libx264", "-preset",
                  "ultrafast", (dir / "tmp.mov").string()});
    fs::rename(dir / "tmp.mov", video);
    // The path is the same as before, so an answer of 320x240 here would be the remembered one.
    const MediaInfo again = probe(video);
    EXPECT_EQ(again.stored, (FrameSize{640, 360}));
    EXPECT_FALSE(again.has_audio);
}

TEST(Probe, AFileThatIsNoMediaIsAnErrorNamingIt) {
    test::TempDir dir("probe");
    const fs::path fake = dir / "falso.mp4";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // probe() opens the file.
    std::ofstream(fake) << "isto não é vídeo\n";
    try {
        probe(fake);
        // Reached only when probe() accepts the text file; FAIL then returns from the test.
        FAIL();
    } catch (const ToolFailure& e) {
        EXPECT_EQ(e.step, "leitura do vídeo");
        EXPECT_NE(std::string(e.what()).find("falso.mp4"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace movelira
