// Text wrapping, the subtitle file's text and the SubRip reader.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "captions/srt.hpp"
#include "captions/vtt.hpp"
#include "captions/utf8.hpp"
#include "captions/wrap.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {

using Lines = std::vector<std::string>;

// One row of the wrapping table. The name ends up in the test's own name, so it has to be unique
// within the table and hold just letters, digits and underscores.
struct WrapCase {
    const char* name;
    std::string text;
    // Counted in characters, not bytes: "ação ação" is 13 bytes long but fits a width of 9.
    int width;
    Lines expected;
};

class WrapText : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapText, GivesTheExpectedLines) {
    const auto& c = GetParam();
    EXPECT_EQ(wrap_text(c.text, c.width), c.expected);
}

// A hyphen stays with the part before it, so "um guarda-" fills a width of 10 exactly. A word
// longer than the width is cut, starting in the room left on the current line: "ab cdefghijkl" at
// 5 puts "cd" after "ab ". A hyphen inside such a word wins over filling the line, so
// "abcd-efghij" at 6 breaks after 5 characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapText,
    ::testing::Values(
        WrapCase{"empty", "", 10, {}},
        WrapCase{"blank", " \t\n  ", 10, {}},
        WrapCase{"fits", "um dois", 10, {"um dois"}},
        WrapCase{"greedy", "aa bb cc dd", 5, {"aa bb", "cc dd"}},
        WrapCase{"exact_width", "abcde fghij", 5, {"abcde", "fghij"}},
        WrapCase{"ends_trimmed", "  aa   bb  ", 20, {"aa   bb"}},
        WrapCase{"white_space_is_space", "aa\tbb\ncc", 5, {"aa bb", "cc"}},
        WrapCase{"long_word_broken", "abcdefghijkl", 5, {"abcde", "fghij", "kl"}},
        WrapCase{"long_word_fills_line", "ab cdefghijkl", 5, {"ab cd", "efghi", "jkl"}},
        WrapCase{"break_after_hyphen", "um guarda-chuva", 10, {"um guarda-", "chuva"}},
        WrapCase{"long_word_breaks_at_hyphen", "abcd-efghij", 6, {"abcd-", "efghij"}},
        WrapCase{"characters_not_bytes", "ação ação ação", 9, {"ação ação", "ação"}},
        WrapCase{"accented_long_word", "éééééé", 4, {"éééé", "éé"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WrapText, SeventyFiveCharactersOfShortWordsTakeTwoLinesAtSixty) {
    std::string text;
    while (text.size() < 75) text += text.empty() ? "abcd" : " abcd";
    // The loop overshoots to 79 characters. Cutting back to 74 leaves fifteen whole words, and the
    // "z" lengthens the last one, so no space at the end can be trimmed. Twelve words take 59
    // columns and a thirteenth would need 64, which leaves three for the second line.
    text.resize(74);
    text += "z";
    ASSERT_EQ(text.size(), 75u);
    const auto lines = wrap_text(text, 60);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_LE(lines[0].size(), 60u);
}

struct TimeCase {
    double seconds;
    const char* text;
};

class FmtTime : public ::testing::TestWithParam<TimeCase> {};

TEST_P(FmtTime, RoundsToTheNearestMillisecond) { EXPECT_EQ(_fmt_time(GetParam().seconds), GetParam().text); }

// Rounding has to come before the split into fields: 59.9999 s is 59999.9 ms, which rounds to
// 60000 and carries into the minutes instead of showing 60 seconds. Hours may grow past two digits
// (360000.25 s is 100 h), and a negative time becomes zero.
INSTANTIATE_TEST_SUITE_P(Cases, FmtTime,
                         ::testing::Values(TimeCase{0.0, "00:00:00,000"}, TimeCase{2.5, "00:00:02,500"},
                                           TimeCase{2.34, "00:00:02,340"}, TimeCase{1.4, "00:00:01,400"},
                                           TimeCase{1.001, "00:00:01,001"}, TimeCase{3661.5, "01:01:01,500"},
                                           TimeCase{59.9999, "00:01:00,000"}, TimeCase{360000.25, "100:00:00,250"},
                                           TimeCase{-1.0, "00:00:00,000"}));

TEST(SegmentsToSrt, EmptyListGivesEmptyText) { EXPECT_EQ(segments_to_srt({}), ""); }

TEST(SegmentsToSrt, OneSegmentIsFourLines) {
    EXPECT_EQ(segments_to_srt({{0.0, 2.5, "Olá, mundo"}}), "1\n00:00:00,000 --> 00:00:02,500\nOlá, mundo\n");
}

TEST(SegmentsToSrt, EntriesAreSeparatedByOneEmptyLine) {
    // The empty line stands between entries only; the text ends with a single line break after the
    // last one.
    EXPECT_EQ(segments_to_srt({{0.0, 1.0, "um"}, {1.5, 2.34, "dois"}}),
              "1\n00:00:00,000 --> 00:00:01,000\num\n\n2\n00:00:01,500 --> 00:00:02,340\ndois\n");
}

TEST(SegmentsToSrt, NoCueForAnEmptyTextOrNoLength) {
    // Dropped segments use up no number: the third one is written as entry 1.
    EXPECT_EQ(segments_to_srt({{1.0, 2.0, ""}, {2.5, 2.5, "a"}, {3.0, 4.0, "b"}}),
              "1\n00:00:03,000 --> 00:00:04,000\nb\n");
}

TEST(SegmentsToSrt, LongTextIsWrappedAtSixtyColumns) {
    // The first line stops at 57 characters because " sessenta" would take it to 66.
    const std::string text = "isto é uma frase bastante longa que com certeza passa das sessenta colunas";
    const std::string srt = segments_to_srt({{0.0, 1.0, text}});
    EXPECT_EQ(srt, "1\n00:00:00,000 --> 00:00:01,000\nisto é uma frase bastante longa que com certeza passa das\n"
                   "sessenta colunas\n");
}

// ---- reading SubRip text ----

void expect_segments(const Transcript& got, const Transcript& want) {
    // A failed ASSERT leaves just this helper, not the test that called it, but it keeps the loop
    // from indexing past the shorter list. Word times are not compared.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i].start, want[i].start, 1e-9) << i;
        EXPECT_NEAR(got[i].end, want[i].end, 1e-9) << i;
        EXPECT_EQ(got[i].text, want[i].text) << i;
    }
}

TEST(ParseSrt, ReadsBackWhatIsWritten) {
    // Times are whole milliseconds, so the text form loses nothing. A text of "42" looks like an
    // entry number, but no time line follows it, so it must come back as text. The long text is
    // written on two lines and has to be joined again with one space.
    const Transcript original = {{0.0, 1.5, "primeira fala"},
                                 {2.0, 3.25, "42"},
                                 {3.5, 7.0, "uma fala comprida o bastante para ocupar duas linhas no arquivo de legendas"},
                                 {3661.5, 3662.0, "42"}};
    expect_segments(parse_srt(segments_to_srt(original)), original);
}

struct SrtCase {
    const char* name;
    std::string text;
    Transcript expected;
};

class ParseSrtCases : public ::testing::TestWithParam<SrtCase> {};

TEST_P(ParseSrtCases, Reads) { expect_segments(parse_srt(GetParam().text), GetParam().expected); }

// A number directly followed by a time line opens a new entry even without an empty line before
// it. Entry numbers may start anywhere or be absent. Fractions are read as decimals, so ".5" is
// 500 ms and "00:01:02.25" is 62.25 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSrtCases,
    ::testing::Values(
        SrtCase{"crlf", "1\r\n00:00:01,000 --> 00:00:02,000\r\nOi\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nTchau\r\n",
                {{1, 2, "Oi"}, {3, 4, "Tchau"}}},
        SrtCase{"bom", "\xEF\xBB\xBF" "1\n00:00:01,000 --> 00:00:02,000\nOi\n", {{1, 2, "Oi"}}},
        SrtCase{"multi_line_joined", "1\n00:00:01,000 --> 00:00:02,000\nlinha um\n  linha dois \n", {{1, 2, "linha um linha dois"}}},
        SrtCase{"dot_and_short_fraction", "1\n00:00:01.5 --> 00:01:02.25\nx\n", {{1.5, 62.25, "x"}}},
        SrtCase{"blank_line_variations", "\n\n1\n00:00:01,000 --> 00:00:02,000\nA\n\n\n\n2\n00:00:03,000 --> 00:00:04,000\nB",
                {{1, 2, "A"}, {3, 4, "B"}}},
        SrtCase{"no_blank_line_between_entries", "1\n00:00:01,000 --> 00:00:02,000\nA\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
                {{1, 2, "A"}, {3, 4, "B"}}},
        SrtCase{"position_settings_ignored", "7\n00:00:01,000 --> 00:00:02,000 X1:10 X2:20\nA\n", {{1, 2, "A"}}},
        SrtCase{"no_entry_numbers", "00:00:01,000 --> 00:00:02,000\nA\n", {{1, 2, "A"}}},
        SrtCase{"empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadSrt {
    const char* name;
    std::string text;
    // The expected line number, counted from 1 with empty lines included; it is kept as text to be
    // joined into the message searched for.
    const char* line;
};

class ParseSrtRefuses : public ::testing::TestWithParam<BadSrt> {};

TEST_P(ParseSrtRefuses, NamingTheLine) {
    try {
        parse_srt(GetParam().text);
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("Arquivo de legendas inválido"), std::string::npos) << msg;
        // The closing bracket is part of the search, so that an expected "2" can't match "linha
        // 25)".
        EXPECT_NE(msg.find(std::string("linha ") + GetParam().line + ")"), std::string::npos) << msg;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSrtRefuses,
    ::testing::Values(BadSrt{"text_instead_of_number", "1\n00:00:01,000 --> 00:00:02,000\nA\n\nolá\n", "5"},
                      BadSrt{"bad_time_line", "1\n00:00:01,000 -> 00:00:02,000\nA\n", "2"},
                      BadSrt{"bad_minutes", "\r\n1\r\n00:75:01,000 --> 00:00:02,000\r\nA\r\n", "3"},
                      BadSrt{"number_without_times", "1\n\n", "2"},
                      BadSrt{"end_before_start", "1\n00:00:05,000 --> 00:00:02,000\nA\n", "2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadSubtitles, ReadsAFileAndRefusesAMissingOne) {
    const test::TempDir dir("srt");
    const auto file = dir / "legendas.srt";
    {
        // The inner block closes the stream, so the text is on disk before it is read back. Binary
        // mode keeps the line ends exactly as given.
        std::ofstream out(file, std::ios::binary);
        out << "1\r\n00:00:00,500 --> 00:00:01,750\r\nÉ isso aí\r\n";
    }
    expect_segments(read_subtitles(file), {{0.5, 1.75, "É isso aí"}});
    EXPECT_THROW(read_subtitles(dir / "nao_existe.srt"), std::runtime_error);
}

TEST(WrapText, AVeryLongWordIsCutIntoFullLinesKeepingEveryCharacter) {
    std::string word;
    for (int i = 0; i < 200000; ++i) word += static_cast<char>('a' + i % 26);
    const auto lines = wrap_text("x " + word + " y", 60);
    // Division rounded up: 200004 characters make 3333 full lines and a last one of 24, so 3334.
    ASSERT_EQ(lines.size(), (200004u + 59) / 60);
    EXPECT_EQ(lines.front(), "x " + word.substr(0, 58));
    std::string joined;
    for (const auto& line : lines) {
        EXPECT_LE(line.size(), 60u);
        joined += line;
    }
    // Plain joining gives the input back because no break falls on a space: "x " opens the first
    // line and " y" closes the last.
    EXPECT_EQ(joined, "x " + word + " y");
}

// UTF-16 text with its byte order mark, as some editors save subtitle files.
std::string utf16(std::u16string_view text, bool little_endian) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    // This walks code units, not characters, so an emoji goes out as its two surrogates, each in
    // the chosen byte order.
    for (char16_t u : text) {
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += little_endian ? lo : hi;
        out += little_endian ? hi : lo;
    }
    return out;
}

TEST(ParseSrt, ReadsUtf16EitherWayRound) {
    const std::u16string text = u"1\r\n00:00:00,500 --> 00:00:01,750\r\nÉ isso aí 😀\r\n";
    for (bool le : {true, false}) expect_segments(parse_srt(utf16(text, le)), {{0.5, 1.75, "É isso aí 😀"}});
}

TEST(ParseSrt, ControlCharactersNeverReachTheText) {
    using namespace std::string_literals;
    // The s suffix keeps the whole length; a plain literal would end at the \0. The escape byte
    // goes but its printable rest "[31m" stays, the tab turns into a space, and \xc2\x85 is a
    // single control character, U+0085.
    const std::string raw = "1\n00:00:01,000 --> 00:00:02,000\nan\0tes\x1b[31m\tdo\x7f\xc2\x85 fim\n"s;
    expect_segments(parse_srt(raw), {{1.0, 2.0, "antes[31m do fim"}});
}

TEST(ReadSubtitles, RefusesWhatIsNoFileTooBigOrEmptyNamingIt) {
    const test::TempDir dir("srt");
    std::ofstream(dir / "vazio.srt").close();
    std::ofstream(dir / "brancos.srt") << "\r\n  \n";
    std::ofstream(dir / "grande.srt").close();
    // One byte over the limit, reached by resizing, so the test needn't write out the content.
    std::filesystem::resize_file(dir / "grande.srt", MAX_SRT_BYTES + 1);
    // Nothing ever writes to this pipe, so a plain blocking open would hang the test; the reader
    // has to look at the kind of file first. /dev/zero likewise never ends.
    ASSERT_EQ(::mkfifo((dir / "fila.srt").c_str(), 0600), 0);
    struct Case {
        std::filesystem::path file;
        std::string message;
    };
    for (const Case& c : {Case{"/dev/zero", "não é um arquivo comum"}, Case{dir.path(), "não é um arquivo comum"},
                          Case{dir / "fila.srt", "não é um arquivo comum"}, Case{dir / "grande.srt", "grande demais"},
                          Case{dir / "vazio.srt", "não contém nenhuma legenda"},
                          Case{dir / "brancos.srt", "não contém nenhuma legenda"}}) {
        try {
            read_subtitles(c.file);
            // Unlike FAIL, this doesn't return, so the remaining cases still run.
            ADD_FAILURE() << c.file;
        } catch (const std::runtime_error& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
            EXPECT_NE(msg.find("\"" + c.file.string() + "\""), std::string::npos) << msg;
        }
    }
}

TEST(Utf8, RoundTripsAndCountsCodePoints) {
    const std::string s = "vídeo 😀 ação";
    // Five letters, a space, one emoji, a space and four letters make 12, though the string has
    // more bytes.
    EXPECT_EQ(to_code_points(s).size(), 12u);
    EXPECT_EQ(to_utf8(to_code_points(s)), s);
    EXPECT_EQ(lower_utf8("ÉÇÃO"), "éção");
    EXPECT_EQ(upper_utf8("vídeo!"), "VÍDEO!");
}

}  // namespace
}  // namespace movelira
