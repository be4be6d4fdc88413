#include "media/files.hpp"

#include "media/run_context.hpp"

#include <atomic>
#include <cctype>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

namespace movelira {
namespace fs = std::filesystem;

fs::path temp_name(std::string_view suffix) {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long seed = [] {
        std::random_device rd;
        return (static_cast<unsigned long long>(rd()) << 32) ^ rd();
    }();
    static constexpr char hex[] = "0123456789abcdef";
    const fs::path& work = current_run().work_folder;
    const fs::path dir = work.empty() ? fs::temp_directory_path() : work;
    for (;;) {
        std::mt19937_64 rng(seed ^ (static_cast<unsigned long long>(::getpid()) << 20) ^ counter.fetch_add(1));
        std::string name = "movelira_";
        for (int i = 0; i < 12; ++i) name.push_back(hex[rng() & 15]);
        name += suffix;
        fs::path p = dir / name;
        std::error_code ec;
        if (!fs::exists(p, ec)) return p;
    }
}

void remove_quietly(const fs::path& path) noexcept {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
}

namespace {

std::string random_tag() {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long seed = [] {
        std::random_device rd;
        return (static_cast<unsigned long long>(rd()) << 32) ^ rd();
    }();
    std::mt19937_64 rng(seed ^ (static_cast<unsigned long long>(::getpid()) << 20) ^ counter.fetch_add(1));
    static constexpr char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string tag;
    for (int i = 0; i < 8; ++i) tag.push_back(chars[rng() % 36]);
    return tag;
}

fs::path folder_of(const fs::path& file) {
    const fs::path parent = file.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// The file system's error for the current errno.
fs::filesystem_error fs_error(const char* what, const fs::path& file) {
    return fs::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A write error: the volume is full (also when it says only "input/output
// error" while no room is left), or the system's own error.
[[noreturn]] void write_failed(int err, const fs::path& file) {
    if (err == ENOSPC || err == EDQUOT) throw DiskFullError(folder_of(file));
    if (err == EIO && !full_folder({folder_of(file)}).empty()) throw DiskFullError(folder_of(file));
    throw fs::filesystem_error("write", file, std::error_code(err, std::generic_category()));
}

}  // namespace

DiskFullError::DiskFullError(const fs::path& folder_path)
    : std::runtime_error("Disco cheio: não há espaço livre na pasta \"" + folder_path.string() +
                         "\". Nenhum arquivo existente foi alterado; libere espaço e tente de novo."),
      folder(folder_path) {}

int create_hidden_file(const fs::path& folder, const std::string& stem, fs::path& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".";
        // A long target name still leaves room for the hidden prefix and tag.
        name.append(stem.substr(0, 200)).append(".part-").append(random_tag());
        const fs::path candidate = folder / name;
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            path = candidate;
            return fd;
        }
        if (errno != EEXIST) write_failed(errno, candidate);
    }
    throw std::system_error(EEXIST, std::generic_category(), folder.string());
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throw std::system_error(errno, std::generic_category(), to.string());
    // A file system without the exclusive rename: a hard link is exclusive too.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        throw std::system_error(errno, std::generic_category(), to.string());
    }
    ::unlink(from.c_str());
    return true;
}

void copy_file_with_times(const fs::path& from, const fs::path& to) {
    Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw fs_error("copy", from);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) throw fs_error("copy", from);

    fs::path tmp;
    Fd out{create_hidden_file(folder_of(to), to.filename().string(), tmp)};
    try {
        static constexpr size_t kBlock = 1 << 20;
        std::string buffer(kBlock, '\0');
        for (;;) {
            const ssize_t n = ::read(in.fd, buffer.data(), kBlock);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw fs_error("copy", from);
            }
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    write_failed(errno, tmp);
                }
                done += w;
            }
        }
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out.fd, times);
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0) write_failed(errno, tmp);
        if (::rename(tmp.c_str(), to.c_str()) != 0) throw fs_error("copy", to);
    } catch (...) {
        remove_quietly(tmp);
        throw;
    }
}

void write_file_replacing(const fs::path& path, std::string_view bytes) {
    fs::path tmp;
    Fd out{create_hidden_file(folder_of(path), path.filename().string(), tmp)};
    try {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t w = ::write(out.fd, bytes.data() + done, bytes.size() - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                write_failed(errno, tmp);
            }
            done += static_cast<size_t>(w);
        }
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0) write_failed(errno, tmp);
        if (::rename(tmp.c_str(), path.c_str()) != 0) throw fs_error("write", path);
    } catch (...) {
        remove_quietly(tmp);
        throw;
    }
}

void move_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) {
        // A rename that fails for another reason may still be done by copying.
        if (!fs::exists(from)) throw fs::filesystem_error("move", from, to, ec);
    }
    copy_file_with_times(from, to);
    fs::remove(from);
}

fs::path full_folder(const std::vector<fs::path>& folders, unsigned long long min_free) {
    for (const auto& folder : folders) {
        struct statvfs vfs {};
        if (::statvfs(folder.c_str(), &vfs) != 0) continue;
        const unsigned long long free_bytes =
            static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
        if (free_bytes < min_free) return folder;
    }
    return {};
}

std::string plain_file_argument(const fs::path& path) {
    if (path.is_absolute()) return path.string();
    return (fs::path(".") / path).string();
}

namespace {

constexpr const char* kRunFolderPrefix = ".movelira-";
constexpr const char* kRunFolderLock = ".lock";

bool run_folder_name(const std::string& name) {
    if (!name.starts_with(kRunFolderPrefix) || name.size() != std::string(kRunFolderPrefix).size() + 6) return false;
    for (size_t i = std::string(kRunFolderPrefix).size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

}  // namespace

int remove_stale_run_folders(const fs::path& parent) noexcept {
    int removed = 0;
    try {
        std::error_code ec;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path folder = it->path();
            if (!run_folder_name(folder.filename().string())) continue;
            struct stat st {};
            // A real folder of this user's, never a link.
            if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
            const fs::path lock = folder / kRunFolderLock;
            const int fd = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            bool stale = false;
            if (fd >= 0) {
                stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0;  // held while the folder goes
            } else if (errno == ENOENT) {
                // Made a moment ago by a run that has not locked it yet, or by an older version.
                stale = ::time(nullptr) - st.st_mtime > 60;
            }
            if (stale) {
                std::error_code rm;
                fs::remove_all(folder, rm);
                if (!rm) ++removed;
            }
            if (fd >= 0) ::close(fd);
        }
        // Output claims ("NAME.mp4.lock" holding a process id) left by a killed run:
        // removed while held, so a run opening one meanwhile sees it go and claims anew.
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path lock = it->path();
            const std::string name = lock.filename().string();
            const bool claim = name.ends_with(".mp4.lock") || name.ends_with(".mov.lock") || name.ends_with(".mkv.lock");
            struct stat st {};
            if (!claim || ::lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 32 ||
                st.st_uid != ::geteuid())
                continue;
            const int fd = ::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            char text[33] = {0};
            const ssize_t n = ::pread(fd, text, 32, 0);
            const std::string pid = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
            const bool ours = !pid.empty() && pid.find_first_not_of("0123456789\n") == std::string::npos;
            if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(lock.c_str());
            ::close(fd);
        }
    } catch (...) {
    }
    return removed;
}

RunFolder::RunFolder(const fs::path& parent) {
    remove_stale_run_folders(parent);
    // Absolute, so no stage ever hands ffmpeg a relative name it could read as a protocol.
    const std::string base = (fs::absolute(parent) / (std::string(kRunFolderPrefix) + "XXXXXX")).string();
    for (int attempt = 0;; ++attempt) {
        std::string pattern = base;
        // mkdtemp makes the folder itself (mode 0700); a name that is taken, by a
        // link or anything else, is never used.
        int err = 0;
        if (::mkdtemp(pattern.data()) == nullptr) {
            err = errno;
        } else {
            const fs::path lock = fs::path(pattern) / kRunFolderLock;
            lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
                path_ = pattern;
                return;
            }
            // Another run's sweep took it for a stale folder in the instant before our lock.
            err = errno;
            if (lock_fd_ >= 0) ::close(lock_fd_);
            lock_fd_ = -1;
            std::error_code ec;
            fs::remove_all(pattern, ec);
            if (attempt < 3 && (err == EWOULDBLOCK || err == ENOENT)) continue;
        }
        if (err == ENOSPC || err == EDQUOT) throw DiskFullError(parent);
        throw std::system_error(err, std::generic_category(),
                                "Não foi possível criar a pasta de trabalho em \"" + parent.string() + "\"");
    }
}

RunFolder::~RunFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);  // removes links, never what they point to
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

OutputLock::OutputLock(const fs::path& output) {
    path_ = output;
    path_ += ".lock";
    for (;;) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            const int err = errno;
            throw std::system_error(err, std::generic_category(),
                                    "Não foi possível criar a trava \"" + path_.string() + "\"");
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            char text[32] = {0};  // the holder's process id
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            ::close(fd);
            if (err != EWOULDBLOCK) {
                throw std::system_error(err, std::generic_category(), "flock " + path_.string());
            }
            std::string pid = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
            while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) pid.assign(1, '?');
            std::string text_out = "Outra execução (processo ";
            text_out.append(pid).append(") já está gravando \"").append(output.string());
            text_out.append("\". Espere ela terminar ou escolha outro arquivo de saída.");
            throw OutputBusyError(text_out);
        }
        // The file may have been removed by its last holder between our open
        // and our lock: then the lock is on a file nobody else sees; try again.
        struct stat held {}, named {};
        if (::fstat(fd, &held) != 0 || ::lstat(path_.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            // The claim holds without the note of its owner.
        }
        fd_ = fd;
        return;
    }
}

OutputLock::~OutputLock() {
    ::unlink(path_.c_str());
    ::close(fd_);
}

}  // namespace movelira
