// Temporary files and file moves shared by every stage.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace movelira {

// A fresh unique name in the system temporary folder that ends in `suffix`
// (which names the file's role, e.g. "_sil.wav"). The file is not created.
std::filesystem::path temp_name(std::string_view suffix);

// Removes the file if it exists; any error is ignored.
void remove_quietly(const std::filesystem::path& path) noexcept;

// Owns one temporary name and removes whatever is there when it goes out of
// scope, so a stage leaves nothing behind on success and failure alike.
class TempFile {
public:
    explicit TempFile(std::string_view suffix) : path_(temp_name(suffix)) {}
    ~TempFile() { remove_quietly(path_); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Copies a file, replacing the target, and gives the copy the source's
// access and modification times.
void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a file, replacing the target. Falls back to copy and delete when a
// rename is not possible (another volume).
void move_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace movelira
