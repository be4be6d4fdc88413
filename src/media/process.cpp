#include "media/process.hpp"

#include <algorithm>

#include "media/ffmpeg.hpp"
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

namespace movelira {

std::string limit_text(std::chrono::milliseconds limit) {
    const long long s = (limit.count() + 999) / 1000;
    if (s < 120) return std::to_string(std::max(1LL, s)) + " s";
    const long long min = (s + 59) / 60;
    if (min < 120) return std::to_string(min) + " min";
    std::string text = std::to_string(min / 60);
    text.append(" h");
    if (min % 60) text.append(" ").append(std::to_string(min % 60)).append(" min");
    return text;
}

ToolTimedOut::ToolTimedOut(std::string program_, std::chrono::milliseconds limit_)
    : std::runtime_error("O programa \"" + program_ + "\" não terminou em " + limit_text(limit_) +
                         " e foi interrompido."),
      program(std::move(program_)),
      limit(limit_) {}

}  // namespace movelira

#ifdef _WIN32
#include "media/process_win32.inc"
#else

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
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

// The program's full path: argv[0] itself when it holds a slash, else the
// first executable of that name on PATH. Found before forking, so the child
// only calls what is safe between fork and exec.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const size_t colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = dir.empty() ? std::string("./") : dir + "/";
        candidate += name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return name;  // exec fails with ENOENT, as for a missing program
}

// Starts the child: its own process group, killed with SIGKILL when this
// program dies (even by kill -9), default handling of the stop signals and no
// blocked signals whatever this program set up for itself, standard input from
// the null device. Returns its id; throws the system's error when it cannot start.
pid_t start_child(const std::string& program, char* const* argv, char* const* envp, int out_fd, int err_fd) {
    Fd report_read, report_write;  // carries exec's errno back; closed by a successful exec
    make_pipe(report_read, report_write);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), program);
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
        for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP}) ::signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0 && null_fd != 0) {
            ::dup2(null_fd, 0);
            ::close(null_fd);
        }
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execve(program.c_str(), argv, envp);
        const int err = errno;
        while (::write(report_write.fd, &err, sizeof err) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    report_write.reset();
    int err = 0;
    ssize_t got;
    while ((got = ::read(report_read.fd, &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof err)) {
        reap(pid);
        throw std::system_error(err, std::generic_category(), argv[0]);
    }
    return pid;
}

}  // namespace

ProcessOutput run_process(const std::vector<std::string>& command, const ProcessOptions& options) {
    if (command.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
    // Input files of ffmpeg and ffprobe are only ever local files.
    const std::vector<std::string> argv = local_file_arguments(command);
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

    const pid_t pid = start_child(find_program(argv[0]), cargs.data(), cenv.empty() ? environ : cenv.data(),
                                  out_write.fd, err_write.fd);
    out_write.reset();
    err_write.reset();
    const auto started = std::chrono::steady_clock::now();

    ProcessOutput result;
    std::string pending[2];
    const LineCallback* callbacks[2] = {&options.on_stdout_line, &options.on_stderr_line};
    std::string* sinks[2] = {&result.out, &result.err};
    try {
        pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
        int open_count = 2;
        char buf[65536];
        if (options.on_start) options.on_start(static_cast<int>(pid));
        auto check_time = [&] {
            if (options.time_limit.count() > 0 && std::chrono::steady_clock::now() - started >= options.time_limit)
                throw ToolTimedOut(argv[0], options.time_limit);
        };
        while (open_count > 0) {
            if (cancel_requested()) throw Cancelled();
            check_time();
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
        // Both streams closed, yet the child may run on (it closed them, or
        // handed them to a child of its own that ended): the same watch.
        while (!has_ended(pid)) {
            if (cancel_requested()) throw Cancelled();
            check_time();
            ::usleep(10 * 1000);
        }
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
