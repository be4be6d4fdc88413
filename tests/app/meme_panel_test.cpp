/*
 * Drives the URL download box and the media folder field of the window, then checks the labels,
 * the dialogs and the folders that appear on disk. Most tests put a fake in place of the
 * downloader; it logs each call and answers from a predicate, so they need no network. A batch
 * counts as over once the status begins with ✔, a mark the started text lacks, and the log is
 * compared after that. The last test keeps the real downloader and points it at a Python HTTP
 * server on the loopback interface.
 */
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <arpa/inet.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/qt_text.hpp"
#include "support/fixtures.hpp"
#include "window_fixture.hpp"

namespace movelira::test {
namespace {
namespace fs = std::filesystem;

// The fixture is built anew for each test, so the log and the temporary folder start empty every
// time. The mutex guards writes to the log, which lets the fake be called from a thread other than
// the test's.
class MemePanelTest : public WindowTest {
protected:
    // Replaces the downloader with one that records its calls and answers from `ok`.
    void fake_downloads(std::function<bool(const std::string&)> ok) {
        // The predicate is captured by value because the downloader is called after this method
        // has returned.
        app->downloader = [this, ok](const std::string& url, const fs::path& folder) {
            {
                // The lock covers just the log entry and is released before the predicate runs.
                std::lock_guard lock(mutex);
                seen.emplace_back(url, folder);
            }
            DownloadResult r;
            // Nothing is written to disk here: a success only names a path. That is why a batch of
            // successes still leaves a count of 0 files in the folder.
            if (ok(url)) r.path = folder / "x.png";
            else r.error = "falhou";
            return r;
        };
    }
    // A ✔ left by an earlier batch could satisfy this wait too early, so a test that runs several
    // batches has to clear the status between them.
    bool download_and_wait() {
        QTest::mouseClick(app->dl_btn, Qt::LeftButton);
        return wait_until([&] { return app->dl_status->text().startsWith("✔"); });
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, fs::path>> seen;
    TempDir dir{"app_memes"};
};

// An empty field and a missing folder give the same text. Of the four files, the .png, .gif and
// .mp4 count and the .txt does not, which makes 3; each holds a single letter, so the count cannot
// rest on valid media data.
TEST_F(MemePanelTest, CountShowsTheMediaFilesOfAnExistingFolder) {
    app->_refresh_meme_count();
    EXPECT_EQ(app->meme_count_lbl->text(), "  (pasta não encontrada)");
    app->_memes_dir->set(from_path(dir / "nao_existe"));
    app->_refresh_meme_count();
    EXPECT_EQ(app->meme_count_lbl->text(), "  (pasta não encontrada)");

    for (const char* name : {"a.png", "b.gif", "c.mp4", "leia.txt"}) std::ofstream(dir / name) << "x";
    app->_memes_dir->set(from_path(dir.path()));
    app->_refresh_meme_count();
    EXPECT_EQ(app->meme_count_lbl->text(), "  ✔ 3 arquivo(s) encontrado(s) na pasta");
}

// The field and the variable follow each other in both directions, but the count label stays empty
// until the folder comes from the dialog.
TEST_F(MemePanelTest, TypingAFolderDoesNotCountItPickingOneDoes) {
    std::ofstream(dir / "a.png") << "x";
    QTest::keyClicks(app->meme_folder_entry, from_path(dir.path()));
    EXPECT_EQ(app->_memes_dir->get(), from_path(dir.path()));
    EXPECT_EQ(app->meme_count_lbl->text(), "");

    app->_memes_dir->set("");
    QTest::mouseClick(app->meme_folder_btn, Qt::LeftButton);  // cancelled
    ASSERT_EQ(dialogs->count("folder"), 1u);
    EXPECT_EQ(dialogs->calls[0].title, "Selecionar pasta de memes");
    EXPECT_EQ(app->_memes_dir->get(), "");
    EXPECT_EQ(app->meme_count_lbl->text(), "");

    dialogs->folder_answer = from_path(dir.path());
    QTest::mouseClick(app->meme_folder_btn, Qt::LeftButton);
    EXPECT_EQ(app->_memes_dir->get(), from_path(dir.path()));
    EXPECT_EQ(app->meme_folder_entry->text(), from_path(dir.path()));
    EXPECT_EQ(app->meme_count_lbl->text(), "  ✔ 1 arquivo(s) encontrado(s) na pasta");
}

TEST_F(MemePanelTest, BlankBoxWarnsAndStartsNothing) {
    fake_downloads([](const std::string&) { return true; });
    for (const char* text : {"", "   \n\t\n  "}) {
        // Cleared for each text, so that exactly one dialog per click can be asserted and index 0
        // is the new one.
        dialogs->calls.clear();
        app->url_box->setPlainText(text);
        QTest::mouseClick(app->dl_btn, Qt::LeftButton);
        ASSERT_EQ(dialogs->calls.size(), 1u);
        EXPECT_EQ(dialogs->calls[0].kind, "warning");
        EXPECT_EQ(dialogs->calls[0].title, "Aviso");
        EXPECT_EQ(dialogs->calls[0].text, "Nenhuma URL digitada.");
    }
    EXPECT_EQ(app->dl_status->text(), "");
    // The default folder is not filled in either, so the check for an empty list comes before the
    // folder is chosen.
    EXPECT_EQ(app->_memes_dir->get(), "");
}

TEST_F(MemePanelTest, TrimmedLinesInOrderAndTheFinalCounts) {
    struct Case {
        const char* box;
        std::function<bool(const std::string&)> ok;
        std::vector<std::string> urls;
        const char* started;
        const char* finished;
    };
    // The first box splits into six lines, of which only two hold more than whitespace, and those
    // two are trimmed. Its final text keeps two trailing spaces because the error part, which
    // would follow them, is left out when there are no errors.
    const Case cases[] = {
        {"\n  http://a/1.png  \n\n\t http://b/2.gif\n \n", [](const std::string&) { return true; },
         {"http://a/1.png", "http://b/2.gif"}, "Baixando 2 URL(s)…", "✔ 2 baixado(s)  "},
        {"u1\nu2\nu3", [](const std::string&) { return false; }, {"u1", "u2", "u3"}, "Baixando 3 URL(s)…",
         "✔ 0 baixado(s)  ❌ 3 erro(s)"},
        {"ok1\nruim\nok2", [](const std::string& u) { return u != "ruim"; }, {"ok1", "ruim", "ok2"},
         "Baixando 3 URL(s)…", "✔ 2 baixado(s)  ❌ 1 erro(s)"},
    };
    // This folder does not exist yet; the first batch has to create it.
    const fs::path target = dir / "baixados";
    app->_memes_dir->set(from_path(target));
    for (const auto& c : cases) {
        seen.clear();
        fake_downloads(c.ok);
        app->dl_status->setText("");
        app->url_box->setPlainText(c.box);
        app->_download_urls();
        // Read before the event loop runs again, so the started text is still in place even though
        // the fake answers at once.
        EXPECT_EQ(app->dl_status->text(), c.started);
        ASSERT_TRUE(wait_until([&] { return app->dl_status->text().startsWith("✔"); }));
        // Runs what is still queued after the ✔ appears, so the final text and the folder count
        // are read once they have settled.
        drain_events();
        EXPECT_EQ(app->dl_status->text(), c.finished);
        std::vector<std::string> urls;
        for (const auto& [url, folder] : seen) {
            urls.push_back(url);
            EXPECT_EQ(folder, target);
        }
        EXPECT_EQ(urls, c.urls);
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_EQ(app->meme_count_lbl->text(), "  ✔ 0 arquivo(s) encontrado(s) na pasta");
    }
    EXPECT_EQ(app->url_box->toPlainText(), "ok1\nruim\nok2");  // never cleared
}

TEST_F(MemePanelTest, WithoutFolderOrVideoTheDownloadsGoToMemesInTheWorkingFolder) {
    fake_downloads([](const std::string&) { return true; });
    const fs::path before = fs::current_path();
    // The working folder belongs to the whole process, so the default has to be resolved while
    // this setting is in force.
    fs::current_path(dir.path());
    app->url_box->setPlainText("http://x/y.png");
    const bool done = download_and_wait();
    // Restored before the assertion, because a failed ASSERT leaves the test at once and later
    // tests would then run in the wrong folder.
    fs::current_path(before);
    ASSERT_TRUE(done);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].second, dir / "Memes");
    EXPECT_TRUE(fs::is_directory(dir / "Memes"));
    EXPECT_EQ(app->meme_folder_entry->text(), from_path(dir / "Memes"));
}

TEST_F(MemePanelTest, WithoutFolderTheDownloadsGoBesideTheVideo) {
    fake_downloads([](const std::string&) { return true; });
    fs::create_directories(dir / "videos");
    std::ofstream(dir / "videos" / "v.mp4") << "x";
    // Sets only the variable, so the folder field stays empty and the target has to be derived
    // from the video's parent folder.
    app->video_path->set(from_path(dir / "videos" / "v.mp4"));  // chosen, field emptied afterwards
    app->url_box->setPlainText("http://x/y.png");
    ASSERT_TRUE(download_and_wait());
    EXPECT_EQ(seen.at(0).second, dir / "videos" / "Memes");
}

TEST_F(MemePanelTest, AFolderThatCannotExistStartsNothing) {
    fake_downloads([](const std::string&) { return true; });
    // A regular file takes the place of the parent, so creating "sub" below it must fail.
    std::ofstream(dir / "arquivo") << "x";
    const QString impossible = from_path(dir / "arquivo" / "sub");
    app->_memes_dir->set(impossible);
    // A marker text: if the count were refreshed on this path, it would be overwritten.
    app->meme_count_lbl->setText("antes");
    app->url_box->setPlainText("http://x/y.png");
    QTest::mouseClick(app->dl_btn, Qt::LeftButton);
    drain_events();
    EXPECT_TRUE(dialogs->calls.empty());
    EXPECT_EQ(app->dl_status->text(), "");
    EXPECT_EQ(app->_memes_dir->get(), impossible);
    EXPECT_EQ(app->meme_count_lbl->text(), "antes");
    EXPECT_TRUE(seen.empty());
}

TEST_F(MemePanelTest, ADownloaderThatThrowsCountsAsAFailure) {
    // The exception must end only its own URL. "boom" counts as one error, the batch goes on, and
    // "fine" counts as one download.
    app->downloader = [](const std::string& url, const fs::path&) -> DownloadResult {
        if (url == "boom") throw std::runtime_error("pasta");
        return DownloadResult{fs::path("/x.png"), ""};
    };
    app->_memes_dir->set(from_path(dir.path()));
    app->url_box->setPlainText("boom\nfine");
    ASSERT_TRUE(download_and_wait());
    drain_events();
    EXPECT_EQ(app->dl_status->text(), "✔ 1 baixado(s)  ❌ 1 erro(s)");
}

// ---- against a real HTTP server on the loopback interface ----------------------

int free_port() {
    // Binding to port 0 makes the system pick an unused port, and getsockname then reads back
    // which one it was.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Goes in as the size of the buffer and comes out as the size of the address, so it has to be
    // set beforehand.
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

// Each try uses a new socket and closes it whatever the outcome, so this can be polled until the
// server listens.
bool accepts_connections(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

TEST_F(MemePanelTest, RealDownloadsFromALocalServer) {
    const fs::path served = dir / "site";
    fs::create_directories(served);
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(from_path(served / "gato.png")));

    const int port = free_port();
    QProcess server;
    server.start("python3", {"-m", "http.server", "--bind", "127.0.0.1", QString::number(port), "--directory",
                             from_path(served)});
    ASSERT_TRUE(server.waitForStarted());
    // A started process is not yet a listening one: Python still has to load and bind the port, so
    // the test polls for up to 30 s.
    ASSERT_TRUE(wait_until([&] { return accepts_connections(port); }, 30000));

    const QString base = "http://127.0.0.1:" + QString::number(port) + "/";
    const fs::path target = dir / "memes";
    app->_memes_dir->set(from_path(target));
    // The server has only the first file, so the second URL gives the one error. The trailing
    // newline adds an empty line, which is not counted.
    app->url_box->setPlainText(base + "gato.png\n" + base + "nao_existe.png\n");
    ASSERT_TRUE(download_and_wait());
    drain_events();
    server.kill();
    server.waitForFinished();

    EXPECT_EQ(app->dl_status->text(), "✔ 1 baixado(s)  ❌ 1 erro(s)");
    EXPECT_EQ(app->meme_count_lbl->text(), "  ✔ 1 arquivo(s) encontrado(s) na pasta");
    // Exactly one file also shows that the failed download left nothing behind in the folder.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(target)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace movelira::test
