// What an install puts where (the Debian package is made from it), and the
// desktop entry, icon and AppStream metadata as the desktop's own validators
// and Qt read them.
#include <gtest/gtest.h>

#include <QImage>
#include <QMimeDatabase>
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "media/process.hpp"
#include "pipeline/request_fields.hpp"
#include "support/fixtures.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

// The application id names the desktop entry, the icons and the metadata file, so one constant
// ties all the expected names together.
const std::string kId = MOVELIRA_APP_ID;

fs::path build_dir() { return MOVELIRA_BUILD_DIR; }
// The desktop entry is read from the source tree, but the metadata from the build tree, so the
// project must have been built before these tests run.
fs::path desktop_file() { return source_dir() / "packaging" / (kId + ".desktop"); }
fs::path metainfo_file() { return build_dir() / "packaging" / (kId + ".metainfo.xml"); }

// Every file (and link) under `root`, relative to it.
std::set<std::string> files_under(const fs::path& root) {
    // Relative paths make the result comparable with a fixed list, wherever the temporary folder
    // is. A root that does not exist makes the iterator throw.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.insert(fs::relative(e.path(), root).string());
    return out;
}

TEST(Install, EveryFileGoesToItsStandardPlaceAndNothingElseIsInstalled) {
    TempDir dir("install_rules");
    // CMake puts DESTDIR in front of every install path, so /usr/bin lands in raiz/usr/bin and the
    // real system is not touched. The lambda keeps the variable's life to this one run.
    const auto r = [&] {
        EnvVar destdir("DESTDIR", (dir / "raiz").string());
        return run_process({"cmake", "--install", build_dir().string(), "--prefix", "/usr"});
    }();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::set<std::string> expected = {
        "usr/bin/movelira",
        "usr/bin/movelira-cli",
        "usr/share/applications/" + kId + ".desktop",
        "usr/share/icons/hicolor/scalable/apps/" + kId + ".svg",
        "usr/share/icons/hicolor/48x48/apps/" + kId + ".png",
        "usr/share/icons/hicolor/128x128/apps/" + kId + ".png",
        "usr/share/icons/hicolor/256x256/apps/" + kId + ".png",
        "usr/share/metainfo/" + kId + ".metainfo.xml",
        "usr/share/man/man1/movelira.1",
        "usr/share/man/man1/movelira-cli.1",
        "usr/share/bash-completion/completions/movelira-cli",
        "usr/share/doc/movelira/copyright",
    };
    // Comparing whole sets fails on a missing file and on an extra one alike, so a new install
    // rule needs its line above.
    EXPECT_EQ(files_under(dir / "raiz"), expected);
    const fs::path root = dir / "raiz";
    for (const char* program : {"usr/bin/movelira", "usr/bin/movelira-cli"})
        EXPECT_NE(fs::status(root / program).permissions() & fs::perms::owner_exec, fs::perms::none) << program;
    // Each picture has the size of the folder it is in.
    for (int size : {48, 128, 256}) {
        // The folder and the picture must agree: size 48 looks in 48x48/apps for a picture of 48
        // by 48.
        const fs::path png = root / "usr/share/icons/hicolor" / (std::to_string(size) + "x" + std::to_string(size)) /
                             "apps" / (kId + ".png");
        const QImage image(QString::fromStdString(png.string()));
        // A file that is missing or cannot be read gives a null image of size 0x0, so this check
        // covers that as well.
        EXPECT_EQ(image.size(), QSize(size, size)) << png;
        EXPECT_TRUE(image.hasAlphaChannel()) << png;
    }
    // The installed manual page and completion are what the installed program writes now.
    const fs::path cli = root / "usr/bin/movelira-cli";
    // Names a folder that this test does not create, so models present on the machine cannot play
    // a part in what the program writes. It stays set for both runs below.
    EnvVar no_models("MOVELIRA_MODELS_DIR", (dir / "sem-modelos").string());
    // The page is compared byte for byte with the output of the installed binary, so a page left
    // over from an earlier build fails.
    EXPECT_EQ(read_file(root / "usr/share/man/man1/movelira-cli.1"),
              run_process({cli.string(), "--manual-page"}).out);
    EXPECT_EQ(read_file(root / "usr/share/bash-completion/completions/movelira-cli"),
              run_process({cli.string(), "--bash-completion"}).out);
}

TEST(Install, TheDesktopEntryPassesItsValidatorAndOpensEveryVideoTheDialogsOffer) {
    const auto r = run_process({"desktop-file-validate", desktop_file().string()});
    EXPECT_EQ(r.status, 0);
    // Silence is demanded as well as status 0, so that a mere hint or warning fails the test.
    EXPECT_EQ(r.out + r.err, "");

    // All groups of the file go into one map, split at the first "=". Group headers have no "="
    // and are skipped; a key that comes twice keeps its last value.
    std::map<std::string, QString> entry;
    std::istringstream lines(read_file(desktop_file()));
    for (std::string line; std::getline(lines, line);)
        if (const auto eq = line.find('='); eq != std::string::npos && line[0] != '#')
            entry[line.substr(0, eq)] = QString::fromStdString(line.substr(eq + 1));
    // A key that is not there gives an empty string, so a missing entry shows up as a failed
    // comparison and not as an exception.
    auto value = [&](const char* key) { return entry[key]; };
    EXPECT_EQ(value("Name"), "Movelira");
    // %F stands for a list of files, so several videos can be opened in one start.
    EXPECT_EQ(value("Exec"), "movelira %F");
    EXPECT_EQ(value("Icon"), QString::fromStdString(kId));
    EXPECT_EQ(value("Categories"), "AudioVideo;Video;AudioVideoEditing;");
    for (const char* key : {"GenericName", "GenericName[pt_BR]", "Comment", "Comment[pt_BR]"})
        EXPECT_FALSE(value(key).isEmpty()) << key;
    // The file manager offers the program for every kind of video its open dialog lists.
    const QStringList types = value("MimeType").split(';', Qt::SkipEmptyParts);
    const QMimeDatabase mime;
    for (const auto& ext : input_extensions()) {
        // MatchExtension goes by the name alone, so no such file has to exist.
        const QString type = mime.mimeTypeForFile("x" + QString::fromStdString(ext), QMimeDatabase::MatchExtension).name();
        EXPECT_TRUE(types.contains(type)) << ext << " is " << type.toStdString();
    }
}

TEST(Install, TheAppStreamMetadataPassesItsValidatorAndTellsThisRelease) {
    // Without network access the result does not depend on whether the linked pages can be
    // reached.
    const auto r = run_process({"appstreamcli", "validate", "--no-net", "--no-color", metainfo_file().string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Finds report lines that begin with "E: " or "W: ", so errors and warnings fail while
    // informational lines pass.
    const std::regex problem(R"((^|\n)[EW]: )");
    EXPECT_FALSE(std::regex_search(r.out + r.err, problem)) << r.out << r.err;

    const std::string xml = read_file(metainfo_file());
    EXPECT_NE(xml.find("<id>" + kId + "</id>"), std::string::npos);
    EXPECT_NE(xml.find("<launchable type=\"desktop-id\">" + kId + ".desktop</launchable>"), std::string::npos);
    // The version comes from the build, so a release without its own entry in the metadata fails
    // here.
    EXPECT_NE(xml.find(std::string("<release version=\"") + MOVELIRA_VERSION + "\""), std::string::npos);
    for (const char* binary : {"movelira", "movelira-cli"})
        EXPECT_NE(xml.find(std::string("<binary>") + binary + "</binary>"), std::string::npos) << binary;
    for (const char* lang : {"<summary xml:lang=\"pt_BR\">", "<p xml:lang=\"pt_BR\">"})
        EXPECT_NE(xml.find(lang), std::string::npos) << lang;
    // The screenshots are the README's.
    const std::string readme = read_file(source_dir() / "README.md");
    // Sets, because neither the order nor a repeated mention matters, just which pictures are
    // named.
    std::set<std::string> in_readme, in_metainfo;
    // The group keeps the file name without the folder: "docs/screenshot-main.png" gives
    // "screenshot-main.png".
    const std::regex shot(R"(docs/(screenshot-[a-z-]+\.png))");
    for (std::sregex_iterator it(readme.begin(), readme.end(), shot), end; it != end; ++it) in_readme.insert((*it)[1]);
    for (std::sregex_iterator it(xml.begin(), xml.end(), shot), end; it != end; ++it) in_metainfo.insert((*it)[1]);
    // Two empty sets would be equal, so without this check a pattern that no longer matches would
    // pass unnoticed.
    EXPECT_FALSE(in_readme.empty());
    EXPECT_EQ(in_metainfo, in_readme);
    for (const auto& name : in_metainfo) EXPECT_TRUE(fs::is_regular_file(source_dir() / "docs" / name)) << name;
}

TEST(Install, TheWindowsManualPageReadsWithoutWarnings) {
    // -ww turns on all of groff's warnings and -z drops the formatted page. Warnings go to the
    // error output and need not change the status, so both are checked.
    const auto r = run_process({"groff", "-k", "-man", "-ww", "-z", (build_dir() / "packaging" / "movelira.1").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace movelira::test
