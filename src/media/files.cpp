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
#include <optional>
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
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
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
// The file inside a working folder that says this program made it: the token
// its lock holds, which nothing but the run that made the folder knows.
constexpr const char* kRunFolderMarker = ".movelira-run";
constexpr std::string_view kLockHeader = "movelira-lock 1\n";
constexpr std::string_view kMarkerHeader = "movelira-run 1\n";
constexpr size_t kTokenChars = 32;

bool run_folder_name(const std::string& name) {
    if (!name.starts_with(kRunFolderPrefix) || name.size() != std::string(kRunFolderPrefix).size() + 6) return false;
    for (size_t i = std::string(kRunFolderPrefix).size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// 128 random bits from the system, as hex.
std::string random_token() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    while (token.size() < kTokenChars) {
        const unsigned v = rd();
        for (int i = 0; i < 8 && token.size() < kTokenChars; ++i) token.push_back(hex[(v >> (4 * i)) & 15]);
    }
    return token;
}

bool is_token(std::string_view text) {
    return text.size() == kTokenChars && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string lock_text(const std::string& token) {
    return std::string(kLockHeader) + "pid " + std::to_string(::getpid()) + "\ntoken " + token + "\n";
}

std::string marker_text(const std::string& token) { return std::string(kMarkerHeader) + "token " + token + "\n"; }

// What one of our lock files says; nothing for any other content.
struct LockNote {
    std::string pid;
    std::string token;
};

std::optional<LockNote> read_lock_note(std::string_view text) {
    if (!text.starts_with(kLockHeader)) return std::nullopt;
    text.remove_prefix(kLockHeader.size());
    if (!text.starts_with("pid ")) return std::nullopt;
    const size_t pid_end = text.find('\n');
    if (pid_end == std::string_view::npos) return std::nullopt;
    const std::string_view pid = text.substr(4, pid_end - 4);
    if (pid.empty() || pid.size() > 10 || pid.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    text.remove_prefix(pid_end + 1);
    if (!text.starts_with("token ") || !text.ends_with("\n")) return std::nullopt;
    const std::string_view token = text.substr(6, text.size() - 7);
    if (!is_token(token)) return std::nullopt;
    return LockNote{std::string(pid), std::string(token)};
}

std::optional<std::string> read_marker_token(std::string_view text) {
    if (!text.starts_with(kMarkerHeader)) return std::nullopt;
    text.remove_prefix(kMarkerHeader.size());
    if (!text.starts_with("token ") || !text.ends_with("\n")) return std::nullopt;
    const std::string_view token = text.substr(6, text.size() - 7);
    if (!is_token(token)) return std::nullopt;
    return std::string(token);
}

// The start of an open regular file (at most 256 bytes); nothing when the
// descriptor is not a regular file or cannot be read.
std::optional<std::string> small_file_text(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 256) return std::nullopt;
    char buffer[257];
    const ssize_t n = ::pread(fd, buffer, 256, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

// Whether `fd` is the file `path` names now (not one put in its place meanwhile).
bool still_named(int fd, const fs::path& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
           held.st_dev == named.st_dev;
}

void write_all(int fd, std::string_view text, const fs::path& file) {
    if (::ftruncate(fd, 0) != 0) write_failed(errno, file);
    for (size_t done = 0; done < text.size();) {
        const ssize_t w = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR) continue;
            write_failed(errno, file);
        }
        done += static_cast<size_t>(w);
    }
}

// A working folder of ours that no run holds: a real folder (never a link)
// of this user's whose lock file is ours and free and whose marker holds the
// token the lock holds. Only then is it removed; anything else is left as it is.
bool remove_if_stale_run_folder(const fs::path& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return false;
    Fd dir_fd{dir};
    struct stat st {};
    if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid()) return false;
    Fd lock{::openat(dir, kRunFolderLock, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    Fd marker{::openat(dir, kRunFolderMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (lock.fd < 0 || marker.fd < 0) return false;
    const auto lock_content = small_file_text(lock.fd);
    const auto marker_content = small_file_text(marker.fd);
    if (!lock_content || !marker_content) return false;
    const auto note = read_lock_note(*lock_content);
    const auto token = read_marker_token(*marker_content);
    if (!note || !token || note->token != *token) return false;
    // Held while the folder goes, so no run can take it up meanwhile.
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) return false;
    if (!still_named(dir, folder)) return false;
    std::error_code ec;
    fs::remove_all(folder, ec);  // removes links inside, never what they point to
    return !ec;
}

// An output claim of ours ("NAME.mp4.lock") that no run holds: removed while
// held, so a run opening it meanwhile sees it go and claims anew.
void remove_if_stale_claim(const fs::path& lock) {
    const std::string name = lock.filename().string();
    if (!name.ends_with(".mp4.lock") && !name.ends_with(".mov.lock") && !name.ends_with(".mkv.lock")) return;
    Fd fd{::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) return;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || st.st_uid != ::geteuid()) return;
    const auto content = small_file_text(fd.fd);
    if (!content || !read_lock_note(*content)) return;
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd.fd, lock)) ::unlink(lock.c_str());
}

}  // namespace

ForeignLockError::ForeignLockError(const fs::path& lock_path)
    : std::runtime_error("O arquivo \"" + lock_path.string() +
                         "\" já existe e não foi criado pelo Movelira: ele não será alterado nem apagado. Se ele não "
                         "for usado por nada, apague-o; ou escolha outro arquivo de saída."),
      path(lock_path) {}

int remove_stale_run_folders(const fs::path& parent) noexcept {
    int removed = 0;
    try {
        std::error_code ec;
        for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path entry = it->path();
            if (run_folder_name(entry.filename().string())) removed += remove_if_stale_run_folder(entry) ? 1 : 0;
            else remove_if_stale_claim(entry);
        }
    } catch (...) {
    }
    return removed;
}

RunFolder::RunFolder(const fs::path& parent) {
    remove_stale_run_folders(parent);
    // Absolute, so no stage ever hands ffmpeg a relative name it could read as a protocol.
    std::string pattern = (fs::absolute(parent) / (std::string(kRunFolderPrefix) + "XXXXXX")).string();
    // mkdtemp makes the folder itself (mode 0700); a name that is taken, by a
    // link or anything else, is never used.
    if (::mkdtemp(pattern.data()) == nullptr) {
        const int err = errno;
        if (err == ENOSPC || err == EDQUOT) throw DiskFullError(parent);
        throw std::system_error(err, std::generic_category(),
                                "Não foi possível criar a pasta de trabalho em \"" + parent.string() + "\"");
    }
    const fs::path folder = pattern;
    try {
        // Locked before the marker is written: a sweep sees either no proof
        // that the folder is ours or a lock that is held.
        const fs::path lock = folder / kRunFolderLock;
        lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) write_failed(errno, lock);
        const std::string token = random_token();
        write_all(lock_fd_, lock_text(token), lock);
        const fs::path marker = folder / kRunFolderMarker;
        Fd out{::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (out.fd < 0) write_failed(errno, marker);
        write_all(out.fd, marker_text(token), marker);
    } catch (...) {
        if (lock_fd_ >= 0) ::close(lock_fd_);
        lock_fd_ = -1;
        std::error_code ec;
        fs::remove_all(folder, ec);
        throw;
    }
    path_ = folder;
}

RunFolder::~RunFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);  // removes links, never what they point to
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

OutputLock::OutputLock(const fs::path& output) {
    path_ = output;
    path_ += ".lock";
    const std::string text = lock_text(random_token());
    for (int attempt = 0;; ++attempt) {
        // A new claim is written and locked under a hidden name, then put in
        // place in one step: nobody ever sees it empty or free.
        fs::path fresh;
        Fd fd;
        try {
            fd.fd = create_hidden_file(folder_of(path_), path_.filename().string(), fresh);
            if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) write_failed(errno, fresh);
            write_all(fd.fd, text, fresh);
            if (rename_no_replace(fresh, path_)) {
                fd_ = fd.fd;
                fd.fd = -1;
                return;
            }
        } catch (const DiskFullError&) {
            remove_quietly(fresh);
            throw;
        } catch (const std::system_error& e) {
            remove_quietly(fresh);
            throw std::system_error(e.code(), "Não foi possível criar a trava \"" + path_.string() + "\"");
        }
        remove_quietly(fresh);
        fd.reset();

        // Something is there already: another run's claim, one a run left
        // behind, or a file that is not ours at all.
        Fd there{::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        if (there.fd < 0) {
            if (errno == ENOENT && attempt < 20) continue;  // gone meanwhile
            throw ForeignLockError(path_);
        }
        const auto content = small_file_text(there.fd);
        const auto note = content ? read_lock_note(*content) : std::nullopt;
        if (!note) throw ForeignLockError(path_);
        if (::flock(there.fd, LOCK_EX | LOCK_NB) != 0) {
            std::string message = "Outra execução (processo ";
            message.append(note->pid).append(") já está gravando \"").append(output.string());
            message.append("\". Espere ela terminar ou escolha outro arquivo de saída.");
            throw OutputBusyError(message);
        }
        // Ours and free: left by a run that was killed. Its last holder may
        // have removed it between our open and our lock; then try again.
        if (!still_named(there.fd, path_)) {
            if (attempt < 20) continue;
            throw ForeignLockError(path_);
        }
        write_all(there.fd, text, path_);
        fd_ = there.fd;
        there.fd = -1;
        return;
    }
}

OutputLock::~OutputLock() {
    // Only the file this claim holds goes, never one put in its place.
    if (still_named(fd_, path_)) ::unlink(path_.c_str());
    ::close(fd_);
}

}  // namespace movelira
