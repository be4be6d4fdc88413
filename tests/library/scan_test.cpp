/*
 * Checks the two stages of reading a meme folder: choosing entries by name alone, then asking
 * whether each chosen one is usable media. The first stage works on empty files and folders as
 * long as the extension fits, which is why those tests need only one-byte files. The second stage
 * needs a real picture made by ffmpeg, and sets it beside entries whose names promise media that
 * their contents do not deliver. The extension rule and the list of accepted extensions, on which
 * the first stage rests, are pinned down on their own at the end.
 */
#include "library/scan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;

// One byte of text is enough wherever only the name is judged.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// None of these four is an error for the caller: a text naming no readable folder gives the same
// empty list as a folder with nothing in it.
TEST(ScanFolder, EmptyTextMissingFolderFileAndEmptyFolderGiveNothing) {
    test::TempDir dir("scan");
    touch(dir / "a.png");
    fs::create_directory(dir / "empty");
    for (const std::string& folder :
         {std::string(), (dir / "missing").string(), (dir / "a.png").string(), (dir / "empty").string()})
        EXPECT_TRUE(scan_folder(folder).empty()) << folder;
}

// Of the twenty files, seven are dropped: three with other extensions, and ".gif", "..png",
// "file." and "noext", which have no usable one. The folder named like a video makes fourteen
// results.
TEST(ScanFolder, KeepsMediaByCaseInsensitiveExtensionSortedByCodePoint) {
    test::TempDir dir("scan");
    for (const char* name : {"abc.png", "Zebra.png", "Foto.PNG", "clip.Mp4", "a.b.JPEG", "x.webp", "y.gif", "z.mov",
                             "w.webm", "v.jpg", "notes.txt", "video.avi", "image.bmp", ".gif", "..png", "file.",
                             "noext", ".hidden.png", "\xc3\xa9t\xc3\xa9.png", "eta.png"})
        touch(dir / name);
    fs::create_directory(dir / "folder.mp4");  // judged by name alone
    fs::create_directory(dir / "sub");
    touch(dir / "sub" / "inner.png");  // sub-folders are not entered

    const std::string base = dir.path().string() + "/";
    // The order is that of the raw bytes: '.' comes before capitals, capitals before small
    // letters, and the accented name last because its first byte is 0xC3. "a.b.JPEG" precedes
    // "abc.png" because '.' is less than 'b'.
    const std::vector<std::string> expected = {
        base + ".hidden.png", base + "Foto.PNG", base + "Zebra.png", base + "a.b.JPEG", base + "abc.png",
        base + "clip.Mp4",    base + "eta.png",  base + "folder.mp4", base + "v.jpg",   base + "w.webm",
        base + "x.webp",      base + "y.gif",    base + "z.mov",     base + "\xc3\xa9t\xc3\xa9.png"};
    EXPECT_EQ(scan_folder(dir.path().string()), expected);
    // A folder text that already ends with the separator gets no second one.
    EXPECT_EQ(scan_folder(base), expected);
}

// The whole name is compared, extension included. "a.png" comes before "ab.png" at the second
// character, and "ab.png" before "ab.png.png" because it is the beginning of it.
TEST(ScanFolder, PrefixesSortFirst) {
    test::TempDir dir("scan");
    for (const char* name : {"ab.png.png", "ab.png", "a.png"}) touch(dir / name);
    const std::string base = dir.path().string() + "/";
    EXPECT_EQ(scan_folder(dir.path().string()),
              (std::vector<std::string>{base + "a.png", base + "ab.png", base + "ab.png.png"}));
}

TEST(MediaCheck, OnlyReadableMediaOfTheNamedKindAndSaneSizeIsUsable) {
    test::TempDir dir("probe");
    test::ffmpeg({"-f", "lavfi", "-i", "color=green:size=32x32", "-frames:v", "1", (dir / "real.png").string()});
    // A perfectly readable picture, refused only because its content is not of the kind its
    // extension names.
    fs::copy_file(dir / "real.png", dir / "png inside.jpg");
    std::ofstream(dir / "empty.gif").close();
    std::ofstream(dir / "text.png") << "<html>not found</html>";
    fs::create_directory(dir / "folder.png");
    fs::create_symlink(dir / "gone.png", dir / "dangling.png");
    fs::create_symlink(dir / "real.png", dir / "link.png");
    // Right header, nothing after it.
    std::ofstream(dir / "cut.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
    std::ofstream(dir / "huge.mp4").close();
    // One byte over the limit, the smallest size that has to be refused for size.
    fs::resize_file(dir / "huge.mp4", MAX_MEDIA_BYTES + 1);  // sparse: no disk used

    // A link is judged by the file it leads to, so link.png passes and dangling.png below does
    // not.
    for (const char* usable : {"real.png", "link.png"})
        EXPECT_EQ(unusable_media_reason(dir / usable), std::nullopt) << usable;
    for (const char* junk : {"png inside.jpg", "empty.gif", "text.png", "folder.png", "dangling.png", "cut.png", "huge.mp4"})
        EXPECT_NE(unusable_media_reason(dir / junk), std::nullopt) << junk;

    // All nine entries pass the choice by name, so each of the seven junk ones must turn up as
    // skipped rather than vanish silently.
    const MediaScan scan = scan_media_folder(dir.path().string());
    EXPECT_EQ(scan.files, (std::vector<std::string>{(dir / "link.png").string(), (dir / "real.png").string()}));
    EXPECT_EQ(scan.skipped.size(), 7u);
    EXPECT_TRUE(scan.warning.starts_with("Aviso: 7 arquivos da pasta de memes ignorados: ")) << scan.warning;
    EXPECT_NE(scan.warning.find("\"empty.gif\" (arquivo vazio)"), std::string::npos) << scan.warning;
}

// The extension runs from the last dot, provided something other than a dot comes before it:
// ".a.gif" has one, "..png" has none. Case is kept, so ".PNG" must be folded before it is looked
// up among the lower-case MEDIA_EXTENSIONS.
TEST(FileExtension, DotsAtTheStartDoNotBeginOne) {
    for (const auto& [name, ext] : std::vector<std::pair<std::string, std::string>>{{"a.b.PNG", ".PNG"},
                                                                                     {".png", ""},
                                                                                     {"..png", ""},
                                                                                     {"file.", "."},
                                                                                     {"noext", ""},
                                                                                     {"", ""},
                                                                                     {".a.gif", ".gif"},
                                                                                     {"a..gif", ".gif"}})
        EXPECT_EQ(file_extension(name), ext) << name;
}

TEST(MediaExtensions, AreTheEightKinds) {
    // The comparator is part of the set's type, so std::less<> has to be repeated here for the two
    // sets to compare.
    EXPECT_EQ(MEDIA_EXTENSIONS, (std::set<std::string, std::less<>>{".jpg", ".jpeg", ".png", ".webp", ".gif", ".mp4",
                                                                     ".mov", ".webm"}));
}

}  // namespace
}  // namespace movelira
