// The loopback HTTP server of the download tests (http_test_server.py), started
// once per test process and stopped when the process ends.
#pragma once
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fixtures.hpp"

// POSIX leaves it to the program to declare this; it hands our environment on to the server.
extern char** environ;

namespace movelira::test {

// Owns the server process, the write end of its standard input and its media folder. All three
// last exactly as long as the object.
class LoopbackServer {
public:
    LoopbackServer() {
        // The process id keeps test programs running side by side out of each other's folder.
        media_dir_ = std::filesystem::temp_directory_path() / ("movelira_test_media_" + std::to_string(getpid()));
        std::filesystem::create_directories(media_dir_);
        const std::string script = (test::source_dir() / "tests" / "library" / "http_test_server.py").string();
        int in_pipe[2], out_pipe[2];
        // Close-on-exec keeps the original descriptors out of the child; the copies made by dup2
        // at 0 and 1 stay open. Otherwise the child would hold the write end of its own input, and
        // closing ours would never reach it as end of file.
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        const std::string dir = media_dir_.string();
        const char* argv[] = {"python3", script.c_str(), dir.c_str(), nullptr};
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            throw std::runtime_error("cannot start python3");
        // The parent drops the child's pipe ends as well. While it kept the write end of the
        // output open, the read below could not see end of file if the server died early.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        stdin_fd_ = in_pipe[1];
        // Waits for the server's first line, so the port is known before any URL is built. "PORT
        // 40123" gives 40123; end of file without such a line is a failed start.
        std::string line;
        char c;
        while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out_pipe[0]);
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("test server did not start: " + line);
        port_ = std::stoi(line.substr(5));
    }
    // The process is waited for before its folder is removed, so it can no longer be using the
    // files.
    ~LoopbackServer() {
        ::close(stdin_fd_);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The form with an error code is used because a destructor must not throw.
        std::error_code ec;
        std::filesystem::remove_all(media_dir_, ec);
    }
    // A copy would close the same descriptor and signal the same process a second time.
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    const std::filesystem::path& media_dir() const { return media_dir_; }

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
    std::filesystem::path media_dir_;
};

// One server for the whole test process.
inline LoopbackServer& loopback_server() {
    // Started by the first call, so tests that never ask for the server do not pay for it.
    static LoopbackServer server;
    return server;
}

// The bytes /bytes/<n>/ and /pair/<n>/ send.
inline std::string server_pattern(size_t n, int seed = 0) {
    // The body opens with the PNG signature. After it, i / 251 shifts the pattern as it goes: i *
    // 31 alone repeats every 256 bytes, and swapped blocks would go unnoticed. With seed 0, byte
    // 251 is (7781 + 1) % 256 = 102.
    static constexpr char png_signature[] = "\x89PNG\r\n\x1a\n";
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = i < 8 ? png_signature[i] : static_cast<char>((i * 31 + i / 251 + static_cast<size_t>(seed) * 7) % 256);
    return s;
}

}  // namespace movelira::test
