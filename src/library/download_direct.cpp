// Direct links: an HTTP GET whose body goes into a hidden file in the target
// folder, which takes its final name only once complete and checked.
#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "library/download.hpp"
#include "library/download_naming.hpp"
#include "library/scan.hpp"
#include "media/files.hpp"
#include "media/run_context.hpp"

namespace movelira {
namespace {

std::filesystem::path path_from_utf8(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// The body being received, under a hidden name. Until it is kept under its
// final name it is removed again however the download ends.
class PartFile {
public:
    ~PartFile() { discard(); }

    void create(const std::filesystem::path& dir, const std::string& stem) {
        fd_ = create_hidden_file(dir, stem, path_);
    }

    void write(std::string_view data) {
        if (head_.size() < kHeadBytes) head_.append(data.substr(0, kHeadBytes - head_.size()));
        while (!data.empty()) {
            const ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), path_.string());
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // Closes the file and gives it the first free candidate name. Taking a
    // free name and claiming it are one step (an exclusive rename), so two
    // downloads running at once never pick the same name.
    std::filesystem::path finish(const std::filesystem::path& dir, const std::string& base, const std::string& ext) {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path_.string());
        if (!looks_like_media(head_)) {
            throw std::runtime_error(
                "O servidor não enviou uma imagem, um GIF ou um vídeo (talvez uma página da web); nada foi salvo.");
        }
        for (int counter = 0;; ++counter) {
            const auto candidate = dir / path_from_utf8(_candidate_name(base, ext, counter));
            if (rename_no_replace(path_, candidate)) {
                path_.clear();
                return candidate;
            }
        }
    }

    bool is_open() const { return fd_ >= 0; }

private:
    static constexpr size_t kHeadBytes = 16;

    void discard() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        remove_quietly(path_);
        path_.clear();
    }

    int fd_ = -1;
    std::filesystem::path path_;
    std::string head_;
};

}  // namespace

DownloadResult download_direct_url(const std::string& url, const std::filesystem::path& output_dir,
                                   const DownloadSettings& settings) {
    try {
        HttpOptions http = settings.http;
        http.max_bytes = settings.max_bytes;
        http.time_limit = settings.time_limit;
        const std::string base = _direct_base_name(url);
        std::string extension;
        PartFile file;
        http_get(
            url,
            [&](const HttpResponseInfo& response) {
                extension = _direct_extension(url, response.content_type);
                file.create(output_dir, _candidate_name(base, extension, 0));
            },
            [&](std::string_view chunk) { file.write(chunk); }, http);
        if (!file.is_open()) return {std::nullopt, "Nenhuma resposta do servidor."};
        return {file.finish(output_dir, base, extension), ""};
    } catch (const Cancelled&) {
        return {std::nullopt, "Download interrompido."};
    } catch (const std::exception& e) {
        return {std::nullopt, e.what()};
    } catch (...) {
        return {std::nullopt, "Erro desconhecido durante o download."};
    }
}

}  // namespace movelira
