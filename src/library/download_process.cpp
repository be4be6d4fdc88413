/*
 * Starts a child process with both its outputs on pipes and serves them from a single poll loop
 * until each reaches its end. Standard output is cut into lines for the caller while standard
 * error is gathered whole; reading both together keeps the child from blocking on a full pipe that
 * nobody empties. Once the child has started, every way out, by return or by exception, waits for
 * it, so no zombie process stays behind.
 */
#include "library/download_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace movelira {
namespace {

// Owns one descriptor and closes it on destruction, so a throw between the pipes and the spawn
// leaks none. A value of -1 means nothing is held, which makes a second reset() harmless.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child; only the copies made for
    // descriptors 1 and 2 survive there.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

int wait_for(pid_t pid) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    // A child ended by SIGTERM (15) gives 143, the shell's convention.
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Environment of the child: ours, with the extra entries replacing same-named ones.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Only the part before "=" is compared, so an extra "LANG=C" drops an inherited
        // "LANG=pt_BR" instead of leaving two entries for one name.
        for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

StreamedProcessResult run_process_streaming(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& extra_env,
                                            const std::function<void(const std::string&)>& on_line,
                                            const std::function<void()>& check) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
    Fd out_read, out_write, err_read, err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);

    std::vector<char*> cargs;
    for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    const std::vector<std::string> env = child_environment(extra_env);
    std::vector<char*> cenv;
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
    // Our copies of the write ends must go now: a pipe reports its end only when every write end
    // is closed, and the loop below would otherwise never finish.
    out_write.reset();
    err_write.reset();

    StreamedProcessResult result;
    std::string pending;  // standard output not yet ended by a line break
    auto deliver_lines = [&](bool at_end) {
        size_t start = 0;
        // One read may hold several lines or part of one. With "ab\ncd" pending, "ab" is delivered
        // and "cd" waits for the next read.
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = pending.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            on_line(line);
        }
        pending.erase(0, start);
        if (at_end && !pending.empty()) {
            std::string line;
            line.swap(pending);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            on_line(line);
        }
    };

    try {
        pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
        int open_count = 2;
        char buf[16384];
        while (open_count > 0) {
            if (check) check();
            // Without a check there is nothing to do between reads, so poll waits without limit.
            const int ready = poll(fds, 2, check ? 200 : -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if (ready == 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
                if (got > 0) {
                    if (i == 0) {
                        pending.append(buf, static_cast<size_t>(got));
                        deliver_lines(false);
                    } else {
                        result.err.append(buf, static_cast<size_t>(got));
                    }
                } else if (got == 0 || errno != EINTR) {
                    // poll skips negative descriptors, so a finished stream is no longer watched
                    // while the other one goes on.
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
        // Delivers a last line that had no line break. It stays inside the try block so that a
        // throwing on_line still ends and reaps the child.
        deliver_lines(true);
    } catch (...) {
        ::kill(pid, SIGTERM);
        wait_for(pid);
        throw;
    }
    result.status = wait_for(pid);
    return result;
}

}  // namespace movelira
