// Timelines an editor opens as the user recorded them: a phone video's
// rotation, a source's start timecode, long cuts, fast rates and odd names.
#include <gtest/gtest.h>

#include <QString>
#include <QUrl>
#include <QXmlStreamReader>

#include <fstream>
#include <regex>

#include "media/process.hpp"
#include "support/fixtures.hpp"
#include "timeline/timeline_export.hpp"
#include "cli_run.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

using test::cli;

// The value of attribute `name` of the first element `element` in an XML text.
std::string attribute(const std::string& xml_text, const char* element, const char* name) {
    QXmlStreamReader xml(QByteArray::fromStdString(xml_text));
    while (!xml.atEnd())
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String(element))
            return xml.attributes().value(QLatin1String(name)).toString().toStdString();
    return {};
}

std::string percent_decoded(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool all_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Every event line of an EDL: number, source in/out, record in/out.
struct EdlEvent {
    int number;
    std::string src_in, src_out, rec_in, rec_out;
};
std::vector<EdlEvent> events(const std::string& text) {
    static const std::regex line(R"((\d{3})  AX       AA/V  C        (\d\d:\d\d:\d\d:\d\d) (\d\d:\d\d:\d\d:\d\d) (\d\d:\d\d:\d\d:\d\d) (\d\d:\d\d:\d\d:\d\d)\n)");
    std::vector<EdlEvent> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back({std::stoi((*it)[1].str()), (*it)[2].str(), (*it)[3].str(), (*it)[4].str(), (*it)[5].str()});
    return out;
}

int frames_of(const std::string& tc, int base) {
    return ((std::stoi(tc.substr(0, 2)) * 60 + std::stoi(tc.substr(3, 2))) * 60 + std::stoi(tc.substr(6, 2))) * base +
           std::stoi(tc.substr(9, 2));
}

class TimelineFacts : public ::testing::Test {
protected:
    test::TempDir dir{"timeline_facts"};
};

// A phone video stored 320x240 and shown 240x320: the editor's frame is the
// shown one, and melt renders it upright (as ffmpeg itself shows it).
TEST_F(TimelineFacts, RotatedPhoneVideoUsesTheDisplayedSizeAndMeltRendersItUpright) {
    const fs::path coded = dir / "coded.mp4", video = dir / "celular.mp4";
    // The top quarter white, the rest dark: which way up it stands is visible.
    test::ffmpeg({"-f", "lavfi", "-i", "color=c=0x202020:s=320x240:r=25:d=2,drawbox=x=0:y=0:w=320:h=60:c=white:t=fill",
                  "-f", "lavfi", "-i", "sine=d=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                  "-c:a", "aac", "-shortest", coded.string()});
    // The rotation tag, as a phone writes it (set on a stream copy).
    test::ffmpeg({"-i", coded.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", video.string()});
    const TimelineMedia media = probe_timeline_media(video);
    EXPECT_EQ(media.display_width, 240);
    EXPECT_EQ(media.display_height, 320);

    const fs::path out = dir / "celular_processado.mp4";
    for (const char* format : {"fcpxml", "mlt"}) {
        const auto r = cli({video.string(), "-o", out.string(), "--export-timeline", format, "--export-only"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string fcpxml = test::read_file(dir / "celular_processado.fcpxml");
    EXPECT_EQ(attribute(fcpxml, "format", "width"), "240");
    EXPECT_EQ(attribute(fcpxml, "format", "height"), "320");
    const std::string mlt = test::read_file(dir / "celular_processado.mlt");
    EXPECT_EQ(attribute(mlt, "profile", "width"), "240");
    EXPECT_EQ(attribute(mlt, "profile", "height"), "320");

    if (run_process({"sh", "-c", "command -v melt"}).status != 0) GTEST_SKIP() << "melt is not installed";
    const fs::path rendered = dir / "melt.mp4";
    const auto r = run_process({"melt", (dir / "celular_processado.mlt").string(), "-consumer",
                                "avformat:" + rendered.string(), "vcodec=libx264", "preset=ultrafast", "acodec=aac"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(test::media_streams(rendered).find("240x320"), std::string::npos) << test::media_streams(rendered);
    // One grey frame from each, at the shown size: melt's matches ffmpeg's upright one.
    auto gray_frame = [&](const fs::path& from, const char* name) {
        test::ffmpeg({"-i", from.string(), "-frames:v", "1", "-vf", "scale=240:320", "-pix_fmt", "gray", "-f", "rawvideo",
                      (dir / name).string()});
        return test::read_file(dir / name);
    };
    const std::string upright = gray_frame(video, "upright.gray"), melted = gray_frame(rendered, "melt.gray");
    ASSERT_EQ(upright.size(), 240u * 320u);
    ASSERT_EQ(melted.size(), upright.size());
    double diff = 0;
    for (size_t i = 0; i < upright.size(); ++i)
        diff += std::abs(int(static_cast<unsigned char>(upright[i])) - int(static_cast<unsigned char>(melted[i])));
    EXPECT_LT(diff / double(upright.size()), 8.0) << "melt's picture is not the one ffmpeg shows upright";
}

// A camera file that starts at 10:00:00:00: the EDL's source times, the
// FCPXML asset's start and the MLT producer carry that timecode.
TEST_F(TimelineFacts, StartTimecodeCarriesIntoEveryFormat) {
    const fs::path video = dir / "camera.mp4";
    test::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=2", "-f", "lavfi", "-i", "sine=d=2", "-c:v",
                  "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-timecode", "10:00:00:00",
                  "-shortest", video.string()});
    EXPECT_EQ(probe_timeline_media(video).start_timecode, "10:00:00:00");
    const fs::path out = dir / "camera_processado.mp4";
    for (const char* format : {"fcpxml", "mlt", "edl"}) {
        const auto r = cli({video.string(), "-o", out.string(), "--export-timeline", format, "--export-only"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const auto edl = events(test::read_file(dir / "camera_processado.edl"));
    ASSERT_FALSE(edl.empty());
    EXPECT_EQ(edl[0].src_in.substr(0, 8), "10:00:00");
    EXPECT_EQ(edl[0].rec_in, "01:00:00:00");
    const std::string fcpxml = test::read_file(dir / "camera_processado.fcpxml");
    EXPECT_EQ(attribute(fcpxml, "asset", "start"), std::to_string(36000 * 25) + "/25s");
    const std::string clip_start = attribute(fcpxml, "asset-clip", "start");
    EXPECT_GE(std::stoll(clip_start), 36000 * 25) << clip_start;
    EXPECT_NE(test::read_file(dir / "camera_processado.mlt").find(">10:00:00:00<"), std::string::npos);

    EXPECT_EQ(timecode_to_frames("10:00:00:00", 25), 900000);
    EXPECT_EQ(timecode_to_frames("01:00:00;02", 30), 108002);
    EXPECT_FALSE(timecode_to_frames("10:00:00", 25));
    EXPECT_FALSE(timecode_to_frames("aa:00:00:00", 25));
}

// A source with 1200 kept stretches.
TimelineSource long_cut(double fps) {
    TimelineSource s;
    s.media = "/videos/aula ção.mp4";
    s.title = "aula ção";
    s.fps = fps;
    s.width = 1920;
    s.height = 1080;
    s.length_ms = 1200 * 500;
    for (int64_t i = 0; i < 1200; ++i) s.kept_ms.push_back({i * 500, i * 500 + 300});
    return s;
}

TEST_F(TimelineFacts, MoreThan999EventsGoOnInAFurtherFileWithRecordTimesFollowing) {
    const fs::path file = dir / "aula ção.edl";
    write_timeline(long_cut(25), TimelineFormat::edl, file);
    ASSERT_TRUE(fs::exists(dir / "aula ção_2.edl"));
    EXPECT_FALSE(fs::exists(dir / "aula ção_3.edl"));
    const std::string first = test::read_file(file), second = test::read_file(dir / "aula ção_2.edl");
    const auto a = events(first), b = events(second);
    ASSERT_EQ(a.size(), 999u);
    ASSERT_EQ(b.size(), 201u);
    EXPECT_EQ(a.front().number, 1);
    EXPECT_EQ(a.back().number, 999);
    EXPECT_EQ(b.front().number, 1);
    EXPECT_EQ(b.front().rec_in, a.back().rec_out) << "the record side follows on";
    int total = 0;
    for (const auto* list : {&a, &b})
        for (const auto& e : *list) total += frames_of(e.src_out, 25) - frames_of(e.src_in, 25);
    EXPECT_EQ(frames_of(b.back().rec_out, 25) - frames_of(a.front().rec_in, 25), total);
    EXPECT_NE(first.find("CONTINUA EM aula cao_2.edl"), std::string::npos) << first.substr(0, 200);
    EXPECT_NE(second.find("CONTINUACAO DE aula cao.edl"), std::string::npos) << second.substr(0, 200);
    EXPECT_EQ(first.rfind("TITLE: aula cao (parte 1 de 2)\n", 0), 0u);
    EXPECT_TRUE(all_ascii(first) && all_ascii(second));
}

// Above 60 fps no frame field passes what CMX 3600 allows: the timecode counts
// at a rate that divides the source's, or the EDL is refused naming the others.
TEST_F(TimelineFacts, FastRatesNeverWriteAnInvalidTimecode) {
    struct Case {
        double fps;
        int base;
    };
    for (const Case c : {Case{120, 60}, Case{100, 50}, Case{119.88, 60}, Case{240, 60}, Case{144, 48}, Case{60, 60},
                         Case{29.97, 30}}) {
        SCOPED_TRACE(c.fps);
        EXPECT_EQ(edl_timecode_base(c.fps), c.base);
        TimelineSource s = long_cut(c.fps);
        s.kept_ms.resize(40);
        const auto list = events(edl_text(s));
        ASSERT_EQ(list.size(), 40u);
        for (const auto& e : list)
            for (const auto& tc : {e.src_in, e.src_out, e.rec_in, e.rec_out}) EXPECT_LT(std::stoi(tc.substr(9)), c.base) << tc;
        // 300 ms kept of every 500: the timecode lengths say so at the chosen base.
        EXPECT_NEAR(frames_of(list[5].src_out, c.base) - frames_of(list[5].src_in, c.base), 0.3 * c.base, 1.0);
    }
    const fs::path video = dir / "rapido.mp4";
    test::make_video(video, 1.0, 160, 120, true, 61);
    const auto r = cli({video.string(), "-o", (dir / "rapido_processado.mp4").string(), "--export-timeline", "edl",
                        "--export-only"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("FCPXML ou MLT"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "rapido_processado.edl"));
}

// A name with control characters and bytes that are no UTF-8: FCPXML and EDL
// still name the very file (percent-encoded); MLT, which cannot, says so.
TEST_F(TimelineFacts, OddFileNamesStillPointAtTheRealFile) {
    const std::string name = std::string("a\x01") + "b\xff\xfe ç.mp4";
    TimelineSource s = long_cut(25);
    s.media = dir.path() / name;
    s.title = "a\x01 b\xff";
    s.kept_ms.resize(3);
    const std::string fcpxml = fcpxml_text(s);
    QXmlStreamReader xml(QByteArray::fromStdString(fcpxml));
    std::string src;
    while (!xml.atEnd())
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == u"media-rep")
            src = xml.attributes().value("src").toString().toStdString();
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    ASSERT_EQ(src.rfind("file://", 0), 0u) << src;
    EXPECT_TRUE(all_ascii(src));
    EXPECT_EQ(percent_decoded(src.substr(7)), s.media.string());

    const std::string edl = edl_text(s);
    EXPECT_TRUE(all_ascii(edl));
    const size_t at = edl.find("* SOURCE FILE: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(percent_decoded(edl.substr(at + 15, edl.find('\n', at) - at - 15)), s.media.string());

    try {
        mlt_text(s);
        ADD_FAILURE() << "MLT written for a name it cannot hold";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("FCPXML ou EDL"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace movelira
