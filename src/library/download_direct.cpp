// Direct links: an HTTP GET whose body goes straight into a new file.
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "library/download.hpp"
#include "library/download_naming.hpp"

namespace movelira {
namespace {

std::filesystem::path path_from_utf8(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// The file being written. Until it is complete it is removed again on any
// failure, so a broken download leaves nothing in the folder.
class NewFile {
public:
    ~NewFile() { discard(); }

    // Creates the first free candidate name. Testing for a free name and
    // creating the file are one step (O_EXCL), so two downloads running at
    // once never pick the same name.
    void create(const std::filesystem::path& dir, const std::string& base, const std::string& extension) {
        for (int counter = 0;; ++counter) {
            const auto candidate = dir / path_from_utf8(_candidate_name(base, extension, counter));
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = fd;
                path_ = candidate;
                return;
            }
            if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), candidate.string());
        }
    }

    void write(std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), path_.string());
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Closes the file and keeps it.
    std::filesystem::path finish() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            const int err = errno;
            remove_file();
            throw std::system_error(err, std::generic_category(), path_.string());
        }
        auto kept = path_;
        path_.clear();
        return kept;
    }

    bool is_open() const { return fd_ >= 0; }

private:
    void discard() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        remove_file();
    }
    void remove_file() noexcept {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove(path_, ec);
        path_.clear();
    }

    int fd_ = -1;
    std::filesystem::path path_;
};

}  // namespace

DownloadResult download_direct_url(const std::string& url, const std::filesystem::path& output_dir,
                                   const DownloadSettings& settings) {
    try {
        NewFile file;
        http_get(
            url,
            [&](const HttpResponseInfo& response) {
                file.create(output_dir, _direct_base_name(url), _direct_extension(url, response.content_type));
            },
            [&](std::string_view chunk) { file.write(chunk); }, settings.http);
        if (!file.is_open()) return {std::nullopt, "Nenhuma resposta do servidor."};
        return {file.finish(), ""};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    } catch (...) {
        return {std::nullopt, "Erro desconhecido durante o download."};
    }
}

}  // namespace movelira
