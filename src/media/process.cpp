#include "media/process.hpp"

#include "media/run_context.hpp"

namespace movelira::detail {

void deliver_lines(std::string& pending, const LineCallback& cb, bool at_end) {
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = pending.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (cb) cb(line);
    }
    pending.erase(0, start);
    if (at_end && !pending.empty()) {
        std::string line;
        line.swap(pending);
        if (line.back() == '\r') line.pop_back();
        if (cb) cb(line);
    }
}

}  // namespace movelira::detail

#ifdef _WIN32
#include "media/process_win32.inc"
#else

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

constexpr int kPollMs = 50;            // how often a running child's run is checked for a cancel
constexpr int kGraceMs = 500;          // between SIGTERM and SIGKILL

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
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

int reap(pid_t pid) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return decode_status(wstatus);
}

// True once the child has ended; it stays a zombie (its process group id
// cannot be reused) until reaped.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid == pid;
}

// The child leads a process group of its own, so whatever it started (the
// downloader's own ffmpeg, say) stops with it.
void stop_child(pid_t pid) {
    ::kill(-pid, SIGTERM);
    for (int waited = 0; waited < kGraceMs && !has_ended(pid); waited += 10) ::usleep(10 * 1000);
    ::kill(-pid, SIGKILL);  // stragglers of the group, and the child if it is still there
    reap(pid);
}

// Environment of the child: ours, with the extra entries replacing same-named ones.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup(int out_fd, int err_fd) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        posix_spawnattr_init(&attr);
        // Own process group; default signal handling and no blocked signals,
        // whatever this program set up for itself.
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

ProcessOutput run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
    throw_if_cancelled();
    Fd out_read, out_write, err_read, err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);

    std::vector<char*> cargs;
    cargs.reserve(argv.size() + 1);
    for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    std::vector<std::string> env;
    std::vector<char*> cenv;
    if (!options.extra_env.empty()) {
        env = child_environment(options.extra_env);
        for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
        cenv.push_back(nullptr);
    }

    pid_t pid = 0;
    {
        const SpawnSetup setup(out_write.fd, err_write.fd);
        const int rc = posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attr, cargs.data(),
                                    cenv.empty() ? environ : cenv.data());
        if (rc != 0) throw std::system_error(rc, std::generic_category(), argv[0]);
    }
    out_write.reset();
    err_write.reset();

    ProcessOutput result;
    std::string pending[2];
    const LineCallback* callbacks[2] = {&options.on_stdout_line, &options.on_stderr_line};
    std::string* sinks[2] = {&result.out, &result.err};
    try {
        pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
        int open_count = 2;
        char buf[65536];
        while (open_count > 0) {
            if (cancel_requested()) throw Cancelled();
            const int ready = poll(fds, 2, kPollMs);
            if (ready < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            for (int i = 0; i < 2 && ready > 0; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
                if (got > 0) {
                    if (i == 0 && options.on_stdout_data) options.on_stdout_data(buf, static_cast<size_t>(got));
                    else sinks[i]->append(buf, static_cast<size_t>(got));
                    if (*callbacks[i]) {
                        pending[i].append(buf, static_cast<size_t>(got));
                        detail::deliver_lines(pending[i], *callbacks[i], false);
                    }
                } else if (got == 0 || errno != EINTR) {
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
        for (int i = 0; i < 2; ++i)
            if (*callbacks[i]) detail::deliver_lines(pending[i], *callbacks[i], true);
    } catch (...) {
        stop_child(pid);
        throw;
    }
    result.status = reap(pid);
    // A child that ended while the run was being cancelled did not fail on
    // its own: the run was stopped.
    throw_if_cancelled();
    return result;
}

}  // namespace movelira

#endif  // _WIN32
