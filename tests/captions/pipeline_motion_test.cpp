// The motion stage inside a real pipeline run, fed a transcript read from a
// subtitle file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "captions/srt.hpp"
#include "captions/vtt.hpp"
#include "helpers.hpp"
#include "pipeline/pipeline.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// Takes a cue from a subtitle file through the pipeline and back out, checking the names and exact
// bytes of the new files.
TEST(PipelineMotion, SubtitleFileLandsBesideTheOutput) {
    test::ensure_gui_app();
    const test::TempDir dir("pipeline_motion");
    const auto input = dir / "aula.mp4";
    test::make_flat_video(input, 2.0, 160, 120);
    {
        std::ofstream srt(dir / "corrigida.srt", std::ios::binary);
        // A byte order mark and CRLF line ends go in; the files written below have neither. The
        // literal is split after the mark because a hex escape would otherwise take in the
        // following digit 1.
        srt << "\xEF\xBB\xBF" "1\r\n00:00:00,500 --> 00:00:01,500\r\nFala corrigida\r\n\r\n";
    }
    fs::create_directories(dir / "saida");
    PipelineRequest request;
    request.video_path = input;
    request.output_path = dir / "saida" / "aula_processado.mp4";
    request.do_silence = false;
    request.do_eq = false;
    request.do_motion = true;
    // The corrected file has another stem than the video, so the names checked below must come
    // from the output path.
    request.transcript = read_subtitles(dir / "corrigida.srt");

    const PipelineResults results = run_pipeline(request);
    ASSERT_TRUE(results.motion);
    EXPECT_EQ(results.motion->srt_path, dir / "saida" / "aula_processado.srt");
    EXPECT_EQ(test::read_file(results.motion->srt_path), "1\n00:00:00,500 --> 00:00:01,500\nFala corrigida\n");
    // No subtitle format is set in the request, so the default has to produce the VTT as well as
    // the SRT.
    EXPECT_EQ(results.motion->vtt_path, dir / "saida" / "aula_processado.vtt");
    EXPECT_EQ(test::read_file(results.motion->vtt_path),
              "WEBVTT\n\n1\n00:00:00.500 --> 00:00:01.500\nFala corrigida\n");
    EXPECT_TRUE(fs::exists(request.output_path));
    for (const auto& e : fs::directory_iterator(dir / "saida"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".movelira-")) << "working folder left: " << e.path();
}

}  // namespace
}  // namespace movelira
