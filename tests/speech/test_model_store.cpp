// The model store: size names, folders, and downloads from a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "library/interrupt.hpp"
#include "speech/model_store.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string,
// which then fails the comparison with the expected body.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using test::EnvVar;

// A minimal HTTP/1.0 server on 127.0.0.1: GET /<name> answers with the body
// registered for that name, 404 otherwise. A body marked `cut` announces its
// full length and then closes the connection half way.
class ModelServer {
public:
    // The socket is already listening when the thread starts, so a client that connects right
    // after construction waits in the backlog until `serve` accepts it.
    ModelServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, so parallel runs don't collide; `getsockname`
        // below reads back which one it was.
        a.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread usually sits in `accept`. Shutting the socket down makes that call fail, `serve`
    // returns and the join can finish; `stop_` ends the loop when a request was being answered at
    // that moment.
    ~ModelServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }

    // Has no trailing slash: the store joins it to the file name with one, as the check of the 404
    // message shows.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Registering a name again replaces its body, which is how a test lets the server recover. The
    // lock is needed because `serve` looks names up on its own thread.
    void put(const std::string& name, std::string body, bool cut = false) {
        std::lock_guard<std::mutex> lk(m_);
        files_[name] = {std::move(body), cut};
    }
    // Counts accepted connections, including those answered with 404. The count rises before the
    // reply is sent, so a client that has its answer is already included.
    int requests() const { return requests_; }

private:
    struct File {
        std::string body;
        bool cut;
    };

    // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test program, which
    // matters when a client gives up half way. Errors just end the sending.
    static void send_all(int c, const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            const ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    // Answers one connection at a time and closes it after one reply, so each request is one
    // connection.
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            ++requests_;
            std::string req;
            char buf[4096];
            // A request may arrive in several pieces; the blank line marks the end of its headers.
            // A client that closes early leaves whatever came so far.
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            // For "GET /ggml-base.bin HTTP/1.1" the spaces are at 3 and 18, so the path is the 14
            // characters from 4. Without any space the path is empty, and a name that was not
            // registered ends in the 404.
            const auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
            std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
            // The entry is copied under the lock and sent after it is released, so a slow client
            // doesn't hold up `put`.
            std::optional<File> f;
            {
                std::lock_guard<std::mutex> lk(m_);
                auto it = files_.find(path.empty() ? "" : path.substr(1));
                if (it != files_.end()) f = it->second;
            }
            if (!f) {
                send_all(c, "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain\r\n\r\nnot found");
            } else {
                // The length is that of the whole body even for a cut one: the client can tell a
                // broken transfer only because fewer bytes arrive than were announced.
                send_all(c, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                std::to_string(f->body.size()) + "\r\n\r\n");
                send_all(c, f->cut ? f->body.substr(0, f->body.size() / 2) : f->body);
            }
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    // Atomic because the test's thread and the server's thread both use them without taking `m_`,
    // which guards `files_` alone.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex m_;
    std::map<std::string, File> files_;
    std::thread thread_;
};

// A model that really loads, unlike the bodies of `header_only_model`; needed where a test goes
// through `shared_model`.
fs::path fixture_model() { return test::data_dir() / "whisper-reference" / "ggml-random-small.bin"; }

// Sorted because directory order is unspecified. With the error code a folder that doesn't exist
// gives an empty list instead of an exception, so an empty result means "no folder" as well as
// "nothing in it".
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The smallest file the engine's header check takes for a model: a header of
// layers one value wide, then room for the weights it describes (zeros), the
// tag at the end telling bodies apart. The store never loads it.
std::string header_only_model(const std::string& tag) {
    // Four bytes of magic and eleven 4-byte integers make a header of 48 bytes; the resize fills
    // up with zeros to 131072 bytes before the tag goes on.
    std::string bytes = "lmgg";
    for (int v : {51865, 1500, 1, 1, 1, 8, 1, 1, 1, 1, 1}) bytes.append(reinterpret_cast<const char*>(&v), 4);
    bytes.resize(128 * 1024, '\0');
    return bytes + tag;
}

// Most names map straight into "ggml-<name>.bin", while "large" is an alias for large-v3. The
// refused names cover an empty one, a wrong case, a path, variants that aren't offered and a name
// that is already a file name.
TEST(ModelStore, SizeNames) {
    EXPECT_EQ(model_file_name("tiny"), "ggml-tiny.bin");
    EXPECT_EQ(model_file_name("base"), "ggml-base.bin");
    EXPECT_EQ(model_file_name("small"), "ggml-small.bin");
    EXPECT_EQ(model_file_name("medium"), "ggml-medium.bin");
    EXPECT_EQ(model_file_name("large"), "ggml-large-v3.bin");
    EXPECT_EQ(model_file_name("large-v3-turbo-q5_0"), "ggml-large-v3-turbo-q5_0.bin");
    EXPECT_EQ(model_file_name("small.en-q8_0"), "ggml-small.en-q8_0.bin");
    for (const char* bad : {"", "Base", "huge", "large-v4", "../base", "base-q4_0", "large-v3.en", "large.en",
                            "ggml-base.bin"}) {
        EXPECT_THROW(model_file_name(bad), ModelStoreError) << bad;
    }
    try {
        model_file_name("huge");
    } catch (const ModelStoreError& e) {
        EXPECT_NE(std::string(e.what()).find("desconhecido"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("huge"), std::string::npos);
    }
}

// Checks the order of precedence: the program's own variable, then XDG_DATA_HOME, then HOME. Each
// block ends the life of its `EnvVar` before the next rule is looked at.
TEST(ModelStore, Folders) {
    {
        EnvVar m("MOVELIRA_MODELS_DIR", "/somewhere/models");
        EXPECT_EQ(models_dir(), fs::path("/somewhere/models"));
    }
    // Stays unset for the rest of the test, otherwise it would win over the two rules below.
    EnvVar m("MOVELIRA_MODELS_DIR", std::nullopt);
    {
        EnvVar x("XDG_DATA_HOME", "/data/home");
        EXPECT_EQ(models_dir(), fs::path("/data/home/movelira/models"));
    }
    EnvVar x("XDG_DATA_HOME", std::nullopt);
    EnvVar h("HOME", "/home/someone");
    EXPECT_EQ(models_dir(), fs::path("/home/someone/.local/share/movelira/models"));
    const auto dirs = model_search_dirs();
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[1].filename(), "models");  // beside the program
    EXPECT_TRUE(fs::exists(dirs[1].parent_path()));

    EXPECT_EQ(std::string(DEFAULT_MODEL_URL), "https://huggingface.co/ggerganov/whisper.cpp/resolve/main");
    {
        // The slash at the end is dropped, so adding "/" and a file name later doesn't give a
        // double one.
        EnvVar u("MOVELIRA_MODEL_URL", "http://127.0.0.1:9/x/");
        EXPECT_EQ(model_base_url(), "http://127.0.0.1:9/x");
    }
    EnvVar u("MOVELIRA_MODEL_URL", std::nullopt);
    EXPECT_EQ(model_base_url(), DEFAULT_MODEL_URL);
}

// Member order matters: `models` and `url` are built from `dir` and `server`, so these come first
// and are destroyed last. The "models" folder is not created here, which lets tests see whether a
// download makes it or leaves it behind.
class ModelStoreDownload : public ::testing::Test {
protected:
    test::TempDir dir{"model_store"};
    ModelServer server;
    std::string model_bytes = read_bytes(fixture_model());
    EnvVar models{"MOVELIRA_MODELS_DIR", (dir.path() / "models").string()};
    EnvVar url{"MOVELIRA_MODEL_URL", server.url()};
};

TEST_F(ModelStoreDownload, DownloadsOnFirstUseThenReusesTheFile) {
    server.put("ggml-base.bin", model_bytes);
    std::vector<double> reports;
    const fs::path p = ensure_model_file("base", [&](double f) { reports.push_back(f); });
    EXPECT_EQ(p, dir.path() / "models" / "ggml-base.bin");
    EXPECT_EQ(read_bytes(p), model_bytes);
    // The final file is the only entry, so no partial file stays beside it.
    EXPECT_EQ(names_in(dir.path() / "models"), std::vector<std::string>{"ggml-base.bin"});
    // At least three reports means progress was told during the transfer and not just at its ends.
    // Equal neighbours are allowed, a step back is not.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), 1.0);
    EXPECT_EQ(server.requests(), 1);

    const auto m = shared_model("base");
    EXPECT_EQ(m->hp.n_vocab, 51865);
    EXPECT_EQ(server.requests(), 1);  // found in the folder, no second download
}

TEST_F(ModelStoreDownload, EveryPublishedNameResolvesToItsFile) {
    const auto& published = published_models();
    for (const char* name : {"tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium", "medium.en",
                             "large-v1", "large-v2", "large-v3", "large-v3-turbo", "base-q5_1", "small.en-q8_0",
                             "medium-q5_0", "large-v3-turbo-q5_0", "large-v3-turbo-q8_0"}) {
        EXPECT_TRUE(std::any_of(published.begin(), published.end(), [&](const auto& m) { return m.name == name; }))
            << name;
    }
    const auto names = model_names();
    // One more than the published models, for the alias "large", which comes last.
    EXPECT_EQ(names.size(), published.size() + 1);
    EXPECT_EQ(names.back(), "large");
    // Every name downloads its own file once (a stand-in body with the model magic).
    for (const auto& m : published) server.put(m.file, header_only_model(m.name));
    // The state before the download is checked first in each round, since `resolve_model` fetches
    // the file and changes both answers. The tag in each body proves that a name got its own file
    // and not another's.
    for (const auto& m : published) {
        SCOPED_TRACE(m.name);
        EXPECT_FALSE(model_on_disk(m.name));
        EXPECT_EQ(model_label(m.name).find("baixado"), std::string::npos);
        const fs::path p = resolve_model(m.name);
        EXPECT_EQ(p, dir.path() / "models" / m.file);
        EXPECT_EQ(read_bytes(p), header_only_model(m.name));
        EXPECT_TRUE(model_on_disk(m.name));
        EXPECT_NE(model_label(m.name).find(", baixado)"), std::string::npos) << model_label(m.name);
        EXPECT_EQ(m.english_only, m.name.find(".en") != std::string::npos);
        EXPECT_EQ(m.quantised, m.name.find("-q") != std::string::npos);
        EXPECT_GT(m.download_mib, 0);
    }
    EXPECT_EQ(server.requests(), static_cast<int>(published.size()));
    EXPECT_EQ(resolve_model("large"), dir.path() / "models" / "ggml-large-v3.bin");  // the alias, no new request
    EXPECT_EQ(server.requests(), static_cast<int>(published.size()));
}

// With a models folder that doesn't exist no label can say "baixado", whatever is installed on the
// machine. The size has a decimal comma, and a path is returned as its own label.
TEST(ModelStore, LabelsAndSuggestion) {
    EnvVar models("MOVELIRA_MODELS_DIR", "/nonexistent/movelira-models");
    EXPECT_EQ(model_label("large-v3-turbo-q5_0"), "large-v3-turbo-q5_0 (547 MB)");
    EXPECT_EQ(model_label("large"), "large (2,9 GB)");
    EXPECT_EQ(model_label("/tmp/x.bin"), "/tmp/x.bin");
    constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
    // 16 and 4 GiB give the same model, 1 GiB a smaller one and 256 MiB the smallest of the three.
    EXPECT_EQ(suggested_model(16 * GiB), "large-v3-turbo-q5_0");
    EXPECT_EQ(suggested_model(4 * GiB), "large-v3-turbo-q5_0");
    EXPECT_EQ(suggested_model(GiB), "base");
    EXPECT_EQ(suggested_model(GiB / 4), "tiny");
    // Depends on the machine that runs the test, so only membership in the list can be checked.
    const std::string here = suggested_model();
    const auto names = model_names();
    EXPECT_NE(std::find(names.begin(), names.end(), here), names.end());
}

// The message has to name both the file and the folder, and a failure must not stand in the way of
// the next attempt.
TEST_F(ModelStoreDownload, FailedDownloadLeavesNoHalfFileAndCanBeRetried) {
    server.put("ggml-small.bin", model_bytes, /*cut=*/true);
    try {
        ensure_model_file("small");
        FAIL() << "no error";
    } catch (const ModelStoreError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("ggml-small.bin"), std::string::npos) << msg;
        EXPECT_NE(msg.find((dir.path() / "models").string()), std::string::npos) << msg;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "models")) << "the folder made for the download went with it";

    server.put("ggml-small.bin", model_bytes);  // the server recovers: the next use downloads it whole
    const fs::path p = ensure_model_file("small");
    EXPECT_EQ(read_bytes(p), model_bytes);
    EXPECT_EQ(names_in(dir.path() / "models"), std::vector<std::string>{"ggml-small.bin"});
}

TEST_F(ModelStoreDownload, InterruptedDownloadLeavesNothing) {
    server.put("ggml-base.bin", model_bytes);
    // Has to be alive before the signal is raised: the default action of SIGINT would end the test
    // program.
    const InterruptWatch watch;
    // Ctrl+C arrives while the first bytes come in.
    EXPECT_THROW(ensure_model_file("base", [](double f) { if (f > 0.0 && f < 1.0) std::raise(SIGINT); }),
                 ModelStoreError);
    EXPECT_EQ(interrupt_signal(), SIGINT);
    EXPECT_TRUE(names_in(dir.path() / "models").empty());
}

// The server knows no file at all here. The message must hold what a user needs to fetch the model
// by hand: the file name, the reason, the folder and the full address.
TEST_F(ModelStoreDownload, NotFoundGivesThePortugueseError) {
    try {
        shared_model("medium");
        FAIL() << "no error";
    } catch (const ModelStoreError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("O modelo de fala \"medium\" não está disponível"), std::string::npos) << msg;
        EXPECT_NE(msg.find("ggml-medium.bin"), std::string::npos) << msg;
        EXPECT_NE(msg.find("o servidor respondeu com o código HTTP 404"), std::string::npos) << msg;
        EXPECT_NE(msg.find("coloque-o na pasta \"" + (dir.path() / "models").string() + "\""), std::string::npos)
            << msg;
        EXPECT_NE(msg.find(server.url() + "/ggml-medium.bin"), std::string::npos) << msg;
    }
    EXPECT_TRUE(names_in(dir.path() / "models").empty());
}

TEST_F(ModelStoreDownload, SomethingElseThanAModelIsRefused) {
    // Sent with status 200 and its full length, like a login page in front of a network, so only
    // the content can give it away.
    server.put("ggml-tiny.bin", "<html>sign in</html>");
    try {
        ensure_model_file("tiny");
        FAIL() << "no error";
    } catch (const ModelStoreError& e) {
        EXPECT_NE(std::string(e.what()).find("não é um modelo"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(names_in(dir.path() / "models").empty());
}

// Anything at a model's name that is no model file is refused by its name and
// never downloaded over, and no menu calls it downloaded.
TEST_F(ModelStoreDownload, WhatIsAtAModelsNameAndIsNoModelIsRefusedByName) {
    // A good model is on offer, so the count of zero requests below shows a refusal to download
    // and not a lack of something to download.
    server.put("ggml-tiny.bin", model_bytes);
    const fs::path folder = dir.path() / "models";
    const fs::path file = folder / "ggml-tiny.bin";
    // `make` puts the object at the model's path and `says` is the part of the message that must
    // explain it.
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* says;
    };
    // The fifo and the device also guard against reading before looking at the type: opening a
    // fifo that has no writer blocks, and /dev/zero never ends.
    const Case cases[] = {
        {"folder", [&] { fs::create_directories(file); }, "é uma pasta"},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "não é um arquivo comum"},
        {"link to a device", [&] { fs::create_symlink("/dev/zero", file); }, "não é um arquivo comum"},
        {"one byte", [&] { std::ofstream(file) << "x"; }, "truncado"},
        {"cut short", [&] { std::ofstream(file, std::ios::binary) << model_bytes.substr(0, 100000); }, "truncado"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder, so nothing of the case before is left at the
        // path.
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.make();
        // `symlink_status` doesn't follow links, so the comparison after the attempt would notice
        // a link that was replaced by a regular file.
        const auto before = fs::symlink_status(file).type();
        EXPECT_FALSE(model_on_disk("tiny"));
        EXPECT_EQ(model_label("tiny"), "tiny (75 MB)");
        try {
            ensure_model_file("tiny");
            // Not fatal, so the remaining cases still run.
            ADD_FAILURE() << "taken for a model";
        } catch (const ModelStoreError& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + file.string() + "\""), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(fs::symlink_status(file).type(), before);
        EXPECT_EQ(server.requests(), 0) << "downloaded over it";
    }
    // The counter-check: a whole model at the same path is accepted, labelled as downloaded and
    // returned as it is.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(file, std::ios::binary) << model_bytes;
    EXPECT_TRUE(model_on_disk("tiny"));
    EXPECT_EQ(model_label("tiny"), "tiny (75 MB, baixado)");
    EXPECT_EQ(ensure_model_file("tiny"), file);
}

// A relative models folder is the one beside where the program stood when it
// first looked, and a download that fails there leaves no empty folder.
TEST_F(ModelStoreDownload, ARelativeModelsFolderIsResolvedOnceAndLeftAsItWas) {
    const fs::path start = fs::current_path();
    fs::create_directories(dir.path() / "here");
    fs::current_path(dir.path() / "here");
    // Set while the program stands in "here", and the first lookup follows at once, because that
    // lookup fixes what the relative path means.
    EnvVar relative("MOVELIRA_MODELS_DIR", "modelos-rel/sub");
    const fs::path first = models_dir();
    // Goes back before any check, so later tests don't run inside a temporary folder that is about
    // to be removed.
    fs::current_path(start);
    EXPECT_EQ(first, dir.path() / "here" / "modelos-rel" / "sub");
    EXPECT_EQ(models_dir(), first) << "the same folder after a change of the current folder";
    EXPECT_THROW(ensure_model_file("medium"), ModelStoreError);  // 404
    EXPECT_EQ(server.requests(), 1);
    // Both levels, "modelos-rel" and "sub", have to be gone, not just the inner one.
    EXPECT_TRUE(names_in(dir.path() / "here").empty()) << "an empty folder was left";
}

// The name is turned down before the server is contacted.
TEST_F(ModelStoreDownload, UnknownNameMakesNoRequest) {
    EXPECT_THROW(shared_model("enormous"), ModelStoreError);
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(ModelStoreDownload, UnreachableServer) {
    // Takes the place of the fixture's address for this test; port 1 on the loopback normally has
    // no listener, so the connection is refused at once.
    EnvVar bad("MOVELIRA_MODEL_URL", "http://127.0.0.1:1");
    try {
        ensure_model_file("large");
        FAIL() << "no error";
    } catch (const ModelStoreError& e) {
        EXPECT_NE(std::string(e.what()).find("ggml-large-v3.bin"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Não foi possível conectar ao servidor \"127.0.0.1\""), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace movelira
