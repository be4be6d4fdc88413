#include "media/files.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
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
    const fs::path dir = fs::temp_directory_path();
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

void copy_file_with_times(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    struct stat st {};
    if (::stat(from.c_str(), &st) == 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, to.c_str(), times, 0);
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

}  // namespace movelira
