// The title card takes the video's own timing, read by the one probe of the
// run: constant rates, NTSC rates and a phone's variable rate all render at
// full speed with the card in front, and a probe that cannot run is an error
// naming the file and the tool, never a guess.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

struct Timing {
    const char* name;
    std::vector<std::string> picture;  // options that make the picture's timing
    const char* rate;                  // the rate the output keeps
};

// The video's first stream as ffprobe states it.
nlohmann::json first_stream(const fs::path& file) {
    const auto r = run_process({FFPROBE(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=avg_frame_rate,r_frame_rate,nb_frames:format=duration", "-of", "json",
                                file.string()});
    return nlohmann::json::parse(r.out);
}

TEST(CardTiming, TheCardTakesTheVideosOwnTiming) {
    const std::vector<Timing> cases = {
        {"25 fps", {"-r", "25"}, "25/1"},
        {"29.97 fps", {"-r", "30000/1001"}, "30000/1001"},
        // Every fifth frame dropped from a 30 fps picture: a variable rate.
        {"variable", {"-vf", "select='not(eq(mod(n\\,5)\\,0))'", "-fps_mode", "vfr"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("card_timing");
        const fs::path video = dir / "aula.mp4";
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=5", "-f", "lavfi",
                                         "-i",
                                         "sine=f=300:sample_rate=44100:duration=5,volume='if(between(t,0.5,2)+between(t,"
                                         "3.5,4.5),0.5,0)':eval=frame"};
        args.insert(args.end(), c.picture.begin(), c.picture.end());
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                 "-shortest", video.string()});
        test::ffmpeg(args);
        std::ofstream(dir / "aula.srt") << "1\n00:00:00,600 --> 00:00:01,900\nOlá\n";
        const fs::path out = dir / "saida.mp4";
        const auto r = run_process({MOVELIRA_CLI_PATH, video.string(), "-o", out.string(), "--motion", "--transcript",
                                    (dir / "aula.srt").string(), "--title", "Aula", "--no-eq", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const double cut_s = nlohmann::json::parse(r.out)["silence"]["output_duration_s"];
        const auto in = first_stream(video), made = first_stream(out);
        EXPECT_NEAR(test::media_duration(out, "v:0"), 3.0 + cut_s, 0.15);
        EXPECT_NEAR(test::media_duration(out, "a:0"), 3.0 + cut_s, 0.15);
        if (c.rate) {
            EXPECT_EQ(made["streams"][0]["avg_frame_rate"], c.rate) << made.dump();
        } else {
            // The card's frames come at the rate FFmpeg runs the picture at.
            EXPECT_EQ(made["streams"][0]["r_frame_rate"], in["streams"][0]["r_frame_rate"]) << made.dump();
        }
    }
}

TEST(CardTiming, AProbeThatCannotRunIsAnErrorNamingTheFileAndTheTool) {
    test::TempDir dir("card_probe");
    const fs::path video = dir / "aula.mp4";
    test::make_video(video, 2.0);
    const fs::path out = dir / "saida.mp4";
    // A program file the system cannot start (its interpreter is missing).
    std::ofstream(dir / "sem-ffprobe") << "#!/nonexistent/interpreter\n";
    fs::permissions(dir / "sem-ffprobe", fs::perms::owner_all);
    const auto r = run_process({"env", "MOVELIRA_FFPROBE=" + (dir / "sem-ffprobe").string(), MOVELIRA_CLI_PATH,
                                video.string(), "-o", out.string()});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("aula.mp4"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ffprobe"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace movelira
