/*
 * Checks that the silence cut reaches a video editor frame for frame. A generated 29.97 fps video
 * goes once through the real silence stage, and its result is shared by the fixture's tests. They
 * turn the kept ranges into a plan, export it as FCPXML, MLT or EDL, parse the file back into
 * frame clips and compare those with the stage's own cut points. The tests outside the fixture
 * cover format names, frame rates, the rounding to frames and the validation of requests, and need
 * no video.
 */
#include <gtest/gtest.h>

#include <QString>
#include <QUrl>
#include <QXmlStreamReader>

#include <cmath>
#include <regex>
#include <sstream>

#include "pipeline/pipeline.hpp"
#include "media/process.hpp"
#include "media/tool_failure.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/request_fields.hpp"
#include "support/fixtures.hpp"
#include "timeline/cut_preview.hpp"
#include "timeline/timeline_export.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

TEST(TimelineFormat, NamesExtensionsAndPaths) {
    struct Case {
        const char* name;
        TimelineFormat format;
        const char* file;
    };
    // The upper-case MLT shows that the name is matched without regard to case. The timeline lies
    // beside the video, with only the extension changed.
    for (const Case& c : {Case{"fcpxml", TimelineFormat::fcpxml, "/v/aula_processado.fcpxml"},
                          Case{"MLT", TimelineFormat::mlt, "/v/aula_processado.mlt"},
                          Case{"edl", TimelineFormat::edl, "/v/aula_processado.edl"}}) {
        EXPECT_EQ(parse_timeline_format(c.name), c.format) << c.name;
        EXPECT_EQ(timeline_path("/v/aula_processado.mp4", c.format), fs::path(c.file));
    }
    // The last one has a trailing space: names are not trimmed before they are matched.
    for (const char* bad : {"", "xml", "fcp", "edl "}) {
        try {
            parse_timeline_format(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            // The message has to list the accepted names, so a new format also changes this text.
            EXPECT_NE(std::string(e.what()).find("fcpxml, mlt ou edl"), std::string::npos);
        }
    }
}

TEST(TimelineFormat, ExactFrameRates) {
    struct Case {
        double fps;
        FrameRate rate;
    };
    // Rounded decimals must come back as the exact fraction: 29.97 becomes 30000/1001, not
    // 2997/100, which would drift over a long video. 12.5 shows that a rate needn't be whole or
    // NTSC, and zero or a negative rate falls back to 25/1.
    for (const Case& c : {Case{25, {25, 1}}, Case{29.97, {30000, 1001}}, Case{23.98, {24000, 1001}},
                          Case{59.94, {60000, 1001}}, Case{60, {60, 1}}, Case{12.5, {25, 2}}, Case{0, {25, 1}},
                          Case{-3, {25, 1}}})
        EXPECT_EQ(exact_frame_rate(c.fps), c.rate) << c.fps;
}

TEST(TimelineFormat, ClipsMergeWhatRunsOnAndDropWhatIsShorterThanAFrame) {
    TimelineSource s;
    s.fps = 25;
    s.length_ms = 10000;
    // [0,840) and [840,3160) run on; [5000,5010) is under half a frame; the last stands alone.
    s.kept_ms = {{0, 840}, {840, 3160}, {5000, 5010}, {6840, 8160}};
    // At 25 fps a frame lasts 40 ms, so 3160 / 40 gives 79, 6840 / 40 gives 171 and 8160 / 40
    // gives 204. The 10 ms range has both ends nearest to frame 125, which leaves it empty.
    EXPECT_EQ(timeline_clips(s), (std::vector<TimelineClip>{{0, 79}, {171, 204}}));
}

// A 29.97 fps video whose sound is tone/silence pieces.
void make_ntsc_video(const fs::path& out, const std::vector<test::AudioPiece>& pieces) {
    std::vector<std::string> args;
    std::ostringstream graph;
    double total = 0;
    // Each piece becomes one ffmpeg input, added in order, so the index i is also the input number
    // that the filter graph refers to.
    for (size_t i = 0; i < pieces.size(); ++i) {
        total += pieces[i].seconds;
        const std::string d = std::to_string(pieces[i].seconds);
        // A tone of 0 Hz stands for silence, which needs its own source.
        if (pieces[i].tone_hz > 0)
            args.insert(args.end(), {"-f", "lavfi", "-i",
                                     "sine=frequency=" + std::to_string(pieces[i].tone_hz) +
                                         ":sample_rate=44100:duration=" + d});
        else
            args.insert(args.end(), {"-f", "lavfi", "-t", d, "-i", "anullsrc=channel_layout=mono:sample_rate=44100"});
        graph << "[" << i << ":a]";
    }
    graph << "concat=n=" << pieces.size() << ":v=0:a=1,aformat=channel_layouts=stereo[a]";
    // The picture is the input after the sound pieces, so its number is pieces.size(): nine pieces
    // are inputs 0 to 8 and the video is 9:v. It lasts the sum of the pieces, to match the sound.
    args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30000/1001:duration=" + std::to_string(total),
                             "-filter_complex", graph.str(), "-map", std::to_string(pieces.size()) + ":v", "-map",
                             "[a]", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                             out.string()});
    test::ffmpeg(args);
}

// "N/Ds" or "0s" as a whole number of frames of 1001/30000 s.
int64_t ntsc_frames(const QString& time) {
    // Zero is written without a denominator, so the pattern below would refuse it.
    if (time == "0s") return 0;
    // The denominator must be 30000 as written; a reduced fraction such as 1001/1000s for 30
    // frames is refused.
    static const std::regex re(R"((\d+)/30000s)");
    std::smatch m;
    const std::string t = time.toStdString();
    EXPECT_TRUE(std::regex_match(t, m, re)) << t;
    // A failed EXPECT doesn't stop the function, so this keeps stoll from an empty match. No real
    // time gives -1.
    if (m.empty()) return -1;
    const int64_t n = std::stoll(m[1].str());
    // 2002/30000s is 2 frames; a remainder would mean a cut between two frames.
    EXPECT_EQ(n % 1001, 0) << t << " is not a whole frame";
    return n / 1001;
}

int64_t timecode_frames(const std::string& tc, int base) {
    int h, m, s, f;
    EXPECT_EQ(std::sscanf(tc.c_str(), "%d:%d:%d:%d", &h, &m, &s, &f), 4) << tc;
    // Counts non-drop timecode, where no numbers are skipped: at base 30, 01:00:00:00 is 108000
    // and 00:00:02:15 is 75. The base is the whole number of frames counted per second, 30 for
    // 29.97 fps.
    return ((int64_t(h) * 60 + m) * 60 + s) * base + f;
}

// The video and the stage's result are static because googletest makes a new fixture object for
// each test, and encoding and cutting again each time would be slow. Tests must leave them
// unchanged.
class TimelineExport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new test::TempDir("timeline");
        // The space and the ç are deliberate: the FCPXML test needs them to survive a file URL,
        // and the EDL test expects the ç as a plain c.
        video = new fs::path(*dir / "aula ç.mp4");
        // Speech pieces with pauses of 0.2 s (kept, under the minimum silence),
        // 3 s (shortened to 2 s) and 1.1 s (kept whole).
        make_ntsc_video(*video, {{0.7, 0}, {1.5, 440}, {0.2, 0}, {1.0, 550}, {3.0, 0}, {1.2, 660}, {1.1, 0},
                                 {0.9, 440}, {1.3, 0}});
        cut = new fs::path(*dir / "cut.mp4");
        PipelineRequest r = test::stage_request(*video, *cut);
        r.do_silence = true;
        // The result is copied out, since the pipeline's results are a temporary that ends with
        // this statement.
        result = new SilenceResult(*run_pipeline(r).silence);
    }
    static void TearDownTestSuite() {
        delete result;
        delete cut;
        delete video;
        delete dir;
    }

    // The stage's kept ranges with those that run on joined, in ms.
    static std::vector<std::pair<int64_t, int64_t>> joined_kept() {
        std::vector<std::pair<int64_t, int64_t>> out;
        for (const auto& r : result->kept_ms) {
            // Ranges join only when one ends on the very millisecond the next starts: {0, 700} and
            // {700, 900} become {0, 900}. This relies on the stage giving them in time order. The
            // exported clips are merged in the same way, so the counts can be compared.
            if (!out.empty() && out.back().second == r.first) out.back().second = r.second;
            else out.push_back(r);
        }
        return out;
    }

    // Checks clips in frames against the stage's cut points: each frame
    // boundary falls on the cut's millisecond (the cut rounds to whole ms).
    static void expect_clips_on_cut_points(const std::vector<TimelineClip>& clips) {
        const auto kept = joined_kept();
        // Stops here on a different count, before kept[i] could run past its end. It leaves this
        // helper only, so the calling test goes on.
        ASSERT_EQ(clips.size(), kept.size());
        // One frame lasts about 33.37 ms, so the 1 ms tolerance below allows for rounding but a
        // clip off by a single frame fails.
        const double frame_ms = 1001.0 / 30.0;
        for (size_t i = 0; i < clips.size(); ++i) {
            EXPECT_NEAR(clips[i].in_frame * frame_ms, kept[i].first, 1.0) << "clip " << i;
            EXPECT_NEAR(clips[i].out_frame * frame_ms, kept[i].second, 1.0) << "clip " << i;
        }
    }

    static fs::path write(TimelineFormat format) {
        // The plan is built from the finished stage's figures rather than computed anew, so the
        // format tests check the writing alone. The .mp4 path only gives the timeline its name and
        // folder; no such video is made.
        CutPlan plan;
        plan.length_ms = std::llround(result->original_duration_s * 1000);
        plan.fps = result->frame_rate;
        plan.kept_ms = result->kept_ms;
        return export_cut_timeline(*video, *dir / "aula_processado.mp4", format, plan);
    }

    static test::TempDir* dir;
    // The source video, which the timelines must point to.
    static fs::path* video;
    // The video the stage rendered, kept to compare with an editor's render.
    static fs::path* cut;
    static SilenceResult* result;
};
test::TempDir* TimelineExport::dir = nullptr;
fs::path* TimelineExport::video = nullptr;
fs::path* TimelineExport::cut = nullptr;
SilenceResult* TimelineExport::result = nullptr;

TEST_F(TimelineExport, PlanAndPredictionEqualTheStagesRealCut) {
    ASSERT_NEAR(result->frame_rate, 30000.0 / 1001.0, 1e-9);
    // The 0.2 s pause doesn't separate speech, so the four tones count as three segments. Two of
    // those touch, because the 1.1 s pause between them is kept whole, which leaves two joined
    // ranges.
    EXPECT_EQ(result->segments_kept, 3);
    EXPECT_EQ(result->cuts, 2) << "the shortened pause and the tail (the 0.7 s lead-in is kept whole)";
    EXPECT_EQ(joined_kept().size(), 2u) << "the 0.2 s and 1.1 s pauses are kept whole";

    // Default settings here must mean the same as the stage's defaults in the request, or the
    // ranges would differ.
    const CutPlan plan = plan_video_cut(*video, SilenceSettings{});
    EXPECT_EQ(plan.kept_ms, result->kept_ms);
    const CutPrediction p = predict_cut(*video, SilenceSettings{});
    EXPECT_DOUBLE_EQ(p.input_s, result->original_duration_s);
    EXPECT_DOUBLE_EQ(p.output_s, result->output_duration_s);
    EXPECT_EQ(p.cuts, result->cuts);
    EXPECT_EQ(p.segments_kept, result->segments_kept);
}

TEST_F(TimelineExport, FcpxmlParsesBackToTheKeptFrames) {
    const fs::path file = write(TimelineFormat::fcpxml);
    EXPECT_EQ(file, *dir / "aula_processado.fcpxml");
    QXmlStreamReader xml(QByteArray::fromStdString(test::read_file(file)));
    std::vector<TimelineClip> clips;
    // The -1 stays if no sequence element is found, and then the comparison with the summed clips
    // fails.
    int64_t expected_offset = 0, sequence_frames = -1;
    QString media;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        const auto a = xml.attributes();
        if (xml.name() == u"fcpxml") {
            EXPECT_GE(a.value("version").toDouble(), 1.9);
        } else if (xml.name() == u"format") {
            EXPECT_EQ(a.value("frameDuration"), u"1001/30000s");
            EXPECT_EQ(a.value("width"), u"320");
            EXPECT_EQ(a.value("height"), u"240");
        } else if (xml.name() == u"media-rep") {
            media = a.value("src").toString();
        } else if (xml.name() == u"sequence") {
            sequence_frames = ntsc_frames(a.value("duration").toString());
        } else if (xml.name() == u"asset-clip") {
            // In the sequence a clip must begin where the one before it ended, with no gap or
            // overlap; start is its place in the source instead.
            EXPECT_EQ(ntsc_frames(a.value("offset").toString()), expected_offset);
            const int64_t in = ntsc_frames(a.value("start").toString());
            const int64_t length = ntsc_frames(a.value("duration").toString());
            clips.push_back({in, in + length});
            expected_offset += length;
        }
    }
    // The reader also reaches its end on malformed XML, so without this a broken file could pass
    // for a short one.
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(sequence_frames, expected_offset);
    // Compared after decoding the URL, since the space and the ç may be percent-encoded in the
    // file.
    EXPECT_EQ(QUrl(media).toLocalFile().toStdString(), video->string()) << "the original file, not the cut";
    expect_clips_on_cut_points(clips);
}

TEST_F(TimelineExport, MltParsesBackToTheKeptFramesAndMeltRendersIt) {
    const fs::path file = write(TimelineFormat::mlt);
    QXmlStreamReader xml(QByteArray::fromStdString(test::read_file(file)));
    std::vector<TimelineClip> clips;
    QString resource;
    bool in_resource = false;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        // Text is appended because the reader may deliver it in more than one token.
        if (token == QXmlStreamReader::Characters && in_resource) resource += xml.text();
        if (token == QXmlStreamReader::EndElement) in_resource = false;
        if (token != QXmlStreamReader::StartElement) continue;
        const auto a = xml.attributes();
        if (xml.name() == u"profile") {
            EXPECT_EQ(a.value("frame_rate_num"), u"30000");
            EXPECT_EQ(a.value("frame_rate_den"), u"1001");
        } else if (xml.name() == u"property" && a.value("name") == u"resource") {
            in_resource = true;
        } else if (xml.name() == u"entry") {
            clips.push_back({a.value("in").toLongLong(), a.value("out").toLongLong() + 1});  // out is inclusive
        }
    }
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(resource.toStdString(), video->string());
    expect_clips_on_cut_points(clips);

    // Comes after the checks of the file itself, so those still run on a machine without melt.
    if (run_process({"sh", "-c", "command -v melt"}).status != 0) GTEST_SKIP() << "melt is not installed";
    const fs::path rendered = *dir / "melt.mp4";
    const auto r = run_process({"melt", file.string(), "-consumer", "avformat:" + rendered.string(),
                                "vcodec=libx264", "preset=ultrafast", "acodec=aac"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The editor's render lasts as long as our own cut, within a frame.
    EXPECT_NEAR(test::media_duration(rendered, "v:0"), test::media_duration(*cut, "v:0"), 0.034);
    EXPECT_NEAR(test::media_duration(rendered, "v:0"), result->output_duration_s, 0.034);
}

TEST_F(TimelineExport, EdlParsesBackToTheKeptFrames) {
    const std::string text = test::read_file(write(TimelineFormat::edl));
    // Searching backwards from position 0 can match only there, so this is a test of how the text
    // begins.
    EXPECT_EQ(text.rfind("TITLE: aula_processado\nFCM: NON-DROP FRAME\n", 0), 0u) << text;
    static const std::regex event(
        R"((\d{3})  AX       AA/V  C        (\S{11}) (\S{11}) (\S{11}) (\S{11})\n\* FROM CLIP NAME: aula c\.mp4\n)");
    std::vector<TimelineClip> clips;
    // The record side starts at 01:00:00:00, which is 108000 frames at 30 per second.
    int64_t record = 3600 * 30;
    int number = 1;
    // The search passes over text that doesn't fit the pattern; a malformed event shows as a jump
    // in the numbers or as a missing clip in the final count.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), event); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        EXPECT_EQ(std::stoi(m[1].str()), number++);
        const int64_t in = timecode_frames(m[2].str(), 30), out = timecode_frames(m[3].str(), 30);
        EXPECT_EQ(timecode_frames(m[4].str(), 30), record);
        // Out points are exclusive on both sides, so the record length equals out - in and the
        // next event starts on this same frame.
        EXPECT_EQ(timecode_frames(m[5].str(), 30), record + out - in);
        record += out - in;
        clips.push_back({in, out});
    }
    expect_clips_on_cut_points(clips);
}

TEST_F(TimelineExport, ExportOnlyRunWritesTheTimelineAndNothingElse) {
    test::TempDir out("export_only");
    PipelineRequest request;
    request.video_path = *video;
    request.output_path = out / "final.mp4";
    request.export_timeline = "edl";
    request.export_only = true;
    const PipelineResults results = run_pipeline(request);
    ASSERT_TRUE(results.timeline);
    EXPECT_EQ(*results.timeline, out / "final.edl");
    // Only the cut's figures, as a rendered run reports them: no stage rendered anything.
    EXPECT_FALSE(results.eq || results.motion || results.memes);
    // The silence stage wasn't asked for, yet its figures are filled in, because the export needs
    // the cut to be planned.
    ASSERT_TRUE(results.silence);
    EXPECT_GT(results.silence->cuts, 0);
    EXPECT_LT(results.silence->output_duration_s, results.silence->original_duration_s);
    EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1)
        << "no video, no working folder";
    // The title is the one difference from the fixture's EDL: "TITLE: " takes 7 characters, and
    // the 15 of aula_processado after it are swapped for final.
    EXPECT_EQ(test::read_file(out / "final.edl"), test::read_file(write(TimelineFormat::edl)).replace(7, 15, "final"));
}

TEST(TimelineRequest, ExportOnlyNeedsAKnownFormat) {
    PipelineRequest r;
    r.export_only = true;
    // First with no format at all, then with an unknown one; a known name alone makes the same
    // request valid, though no paths are set here.
    EXPECT_THROW(validate_request(r), std::invalid_argument);
    r.export_timeline = "avi";
    EXPECT_THROW(validate_request(r), std::invalid_argument);
    r.export_timeline = "mlt";
    EXPECT_NO_THROW(validate_request(r));
}

}  // namespace
}  // namespace movelira
