// A render whose output stops moving is stopped with a message instead of
// holding the run (and a core) for ever; --verbose shows the command.
#include <gtest/gtest.h>

#include <fstream>

#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

TEST(Stall, ARenderThatMakesNoProgressStopsWithAMessage) {
    test::TempDir dir("stall");
    const fs::path video = dir / "aula.mp4";
    test::make_video_with_pieces(video, {{0.5, 0}, {1.5, 440}, {2.0, 0}, {1.0, 440}});
    // An ffmpeg that hangs on the render and works for everything else.
    const fs::path wrapper = dir / "ffmpeg";
    {
        std::ofstream w(wrapper);
        w << "#!/bin/sh\ncase \"$*\" in *render.mp4*) exec sleep 300;; esac\nexec '" << FFMPEG() << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    const fs::path out = dir / "saida.mp4";
    const auto r = run_process({"env", "MOVELIRA_FFMPEG=" + wrapper.string(), "MOVELIRA_FFPROBE=" + FFPROBE(),
                                "MOVELIRA_STALL_SECONDS=2", MOVELIRA_CLI_PATH, video.string(), "-o", out.string(),
                                "--verbose"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("não avançou por 2 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("libx264"), std::string::npos) << "the command, with --verbose: " << r.err;
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace movelira
