// Direct links against the loopback server: names, failures, free names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "library/download.hpp"
#include "support/fixtures.hpp"
#include "test_server.hpp"

namespace movelira {
namespace {

namespace fs = std::filesystem;
using test::loopback_server;
using test::server_pattern;
using test::TempDir;

// Directory iteration has no fixed order, so the names are sorted to let tests compare them with a
// literal list. Every entry of the folder is listed, so a partial file left behind would show up
// too.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One second without data is enough to give up here, so the stalled links of the failure test end
// quickly. The other settings keep their defaults.
DownloadSettings short_stall() {
    DownloadSettings s;
    s.http.stall_timeout = std::chrono::milliseconds(1000);
    return s;
}

TEST(DirectDownload, SavesTheBodyUnderANameMadeFromTheUrl) {
    struct Case {
        std::string path;
        size_t size;
        std::string name;
    };
    // Each row pairs a link with the name it must give. The link is not percent-decoded: in
    // "my%20cat.PNG" the "%" becomes "_" and "20" stays, giving "my_20cat", while the extension is
    // lower-cased. "folder/" has nothing after its last slash, so the fallback name is used and
    // the content type supplies ".png".
    const std::vector<Case> cases = {
        {"/bytes/300000/big.png", 300000, "big.png"},                // many 8 KiB chunks
        {"/redirect/redirect/bytes/20000/moved.gif", 20000, "moved.gif"},
        {"/bytes/10/noext?ct=image%2Fwebp", 10, "noext.jpg"},
        {"/bytes/10/clip?ct=video%2Fwebm", 10, "clip.mp4"},
        {"/bytes/10/gifclip?ct=image%2Fgif", 10, "gifclip.gif"},
        {"/bytes/10/my%20cat.PNG", 10, "my_20cat.png"},
        {"/bytes/10/anim.gifv", 10, "anim.gif"},
        {"/bytes/10/photo.jpeg", 10, "photo.jpeg"},
        {"/bytes/10/folder/?ct=image%2Fpng", 10, "meme_download.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh folder for each case keeps names free, so no counter is added.
        TempDir dir("direct");
        const auto r = download_direct_url(loopback_server().url(c.path), dir.path());
        EXPECT_EQ(r.error, "");
        ASSERT_TRUE(r.path.has_value());
        EXPECT_EQ(*r.path, dir.path() / c.name);
        EXPECT_EQ(test::read_file(*r.path), server_pattern(c.size));
        // The exact list also proves that no temporary file stays beside the result.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{c.name});
    }
}

TEST(DirectDownload, TakenNamesGetACounter) {
    const std::string base60(60, 'm');
    struct Case {
        std::string last_piece;
        std::vector<std::string> names;
    };
    // A base of 60 characters is cut to 50 when the name is free. Once that name is taken it is
    // cut to 45 and the counter follows, so the second file is 45 letters plus "_1.gif".
    const std::vector<Case> cases = {
        {"cat.png", {"cat.png", "cat_1.png", "cat_2.png"}},
        {base60 + ".gif", {std::string(50, 'm') + ".gif", std::string(45, 'm') + "_1.gif"}},
    };
    for (const auto& c : cases) {
        TempDir dir("taken");
        // The same folder serves the whole inner loop: each download leaves its file there, which
        // is what makes the next one find the name taken.
        for (const auto& expected : c.names) {
            const auto r = download_direct_url(loopback_server().url("/bytes/64/" + c.last_piece), dir.path());
            ASSERT_TRUE(r.path.has_value()) << r.error;
            EXPECT_EQ(r.path->filename().string(), expected);
        }
        // As many files as downloads means that none replaced an earlier one.
        EXPECT_EQ(names_in(dir.path()).size(), c.names.size());
    }
}

TEST(DirectDownload, FailuresReturnTheClientsTextAndLeaveNoFile) {
    struct Case {
        std::string url;
        std::string in_error;
    };
    // The second field is only a piece of the expected message, since the full text may carry more
    // detail. The rows cover HTTP errors, stalls before and after the headers, a body cut short, a
    // refused connection, a scheme that is not HTTP, and answers that hold no picture.
    const std::vector<Case> cases = {
        {loopback_server().url("/status/404/cat.png"), "404"},
        {loopback_server().url("/status/500/cat.png"), "500"},
        {loopback_server().url("/stall/silent/cat.png"), "Tempo esgotado"},
        {loopback_server().url("/stall/headers/cat.png"), "Tempo esgotado"},  // the file was begun
        {loopback_server().url("/truncated/cat.png"), "caiu no meio"},      // closed midway
        {"http://127.0.0.1:1/cat.png", "Não foi possível conectar ao servidor \"127.0.0.1\""},
        {"file:///etc/hostname", "só http:// e https://"},
        // A page or nothing where a picture was expected: refused, nothing kept.
        {loopback_server().url("/status/200/cat.png"), "não enviou uma imagem"},
        {loopback_server().url("/bytes/0/empty.png"), "não enviou uma imagem"},
        {loopback_server().url("/bytes/5/short.gif"), "não enviou uma imagem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        TempDir dir("fail");
        // The short stall limit goes to every case, but only the two "/stall" links depend on it.
        const auto r = download_direct_url(c.url, dir.path(), short_stall());
        EXPECT_FALSE(r.path.has_value());
        EXPECT_NE(r.error.find(c.in_error), std::string::npos) << r.error;
        EXPECT_TRUE(names_in(dir.path()).empty());
    }
}

TEST(DirectDownload, AFailedWriteLeavesNoFile) {
    // A file size limit makes the write fail partway, as a full disk would.
    TempDir dir("full");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the
    // signal ignored, the write returns an error instead, which the download can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, so the old value can be put back without privileges. At
    // 20000 bytes it stops the 100000-byte body partway.
    small.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto r = download_direct_url(loopback_server().url("/bytes/100000/big.png"), dir.path());
    // The limit holds for the whole process, so it is lifted before the checks and before any
    // later test writes a file. The handler comes back last, while no small limit is in force.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(r.path.has_value());
    EXPECT_NE(r.error.find("big.png"), std::string::npos) << r.error;
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(DirectDownload, SizeAndTimeLimitsEndTheDownloadAndLeaveNothing) {
    struct Case {
        std::string path;
        std::uint64_t max_bytes;
        std::chrono::milliseconds time_limit;
        std::string in_error;
    };
    // The same 300000-byte body is tried against two caps: 100000 refuses it and 1048576 lets it
    // through. An empty last field marks the case that must succeed. The third row stalls after
    // the headers, so the 1.5 s time limit has to end it.
    const std::vector<Case> cases = {
        {"/bytes/300000/big.png", 100000, std::chrono::minutes(10), "limite de 100000 bytes"},  // announced
        {"/bytes/300000/big.png", 1024 * 1024, std::chrono::minutes(10), ""},                   // under the cap
        {"/stall/headers/slow.png", 1024 * 1024, std::chrono::milliseconds(1500), "tempo limite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir dir("limits");
        DownloadSettings settings;
        // A stall limit of 30 s, far above both the 1.5 s time limit and the 10 s bound below,
        // makes sure the stall limit is not what ends the slow case.
        settings.http.stall_timeout = std::chrono::seconds(30);
        settings.max_bytes = c.max_bytes;
        settings.time_limit = c.time_limit;
        const auto start = std::chrono::steady_clock::now();
        const auto r = download_direct_url(loopback_server().url(c.path), dir.path(), settings);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        if (c.in_error.empty()) {
            EXPECT_TRUE(r.path.has_value()) << r.error;
            continue;
        }
        EXPECT_FALSE(r.path.has_value());
        EXPECT_NE(r.error.find(c.in_error), std::string::npos) << r.error;
        EXPECT_TRUE(names_in(dir.path()).empty());
    }
}

TEST(DirectDownload, TwoDownloadsOfOneNameAtOnceGetTwoFiles) {
    // The server answers both requests only when both have arrived, so both
    // downloads choose a name at the same moment.
    TempDir dir("race");
    // Each thread writes only its own element and both are joined before anything is read, so no
    // lock is needed.
    DownloadResult results[2];
    std::thread a([&] { results[0] = download_direct_url(loopback_server().url("/pair/40000/cat.png"), dir.path()); });
    std::thread b([&] { results[1] = download_direct_url(loopback_server().url("/pair/40000/cat.png"), dir.path()); });
    a.join();
    b.join();
    ASSERT_TRUE(results[0].path && results[1].path) << results[0].error << " / " << results[1].error;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"cat.png", "cat_1.png"}));
    // Which request gets "cat.png" is not fixed, so the bodies are compared as sets. The two
    // patterns differ, so a file overwritten or mixed by the other download would break the
    // equality.
    const std::set<std::string> bodies = {test::read_file(*results[0].path), test::read_file(*results[1].path)};
    EXPECT_EQ(bodies, (std::set<std::string>{server_pattern(40000, 0), server_pattern(40000, 1)}));
}

}  // namespace
}  // namespace movelira
