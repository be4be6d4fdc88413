// Temporary files and file moves shared by every stage.
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// A write that failed because the volume has no room left. what() says so in
// Portuguese and names the folder.
class DiskFullError : public std::runtime_error {
public:
    explicit DiskFullError(const std::filesystem::path& folder);
    std::filesystem::path folder;
};

// Copies a file, replacing the target, and gives the copy the source's
// access and modification times. The copy is written under a fresh hidden name
// beside the target (created exclusively) and renamed over it when complete,
// so a link at the target is replaced, never written through, and a failed copy
// leaves the old target as it was. A full volume raises DiskFullError.
void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes `bytes` as the whole content of `path`: under a fresh hidden name in
// the target's folder, then renamed over the target. A link at the target is
// replaced by the file, never written through; a failed write leaves the old
// target as it was. A full volume raises DiskFullError; any other failure the
// system's error naming the target.
void write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// Moves a file, replacing the target. Falls back to the copy above and a
// delete when a rename is not possible (another volume).
void move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The first of `folders` whose volume has less than `min_free` bytes free to
// this user; empty when none has (or none can be asked).
std::filesystem::path full_folder(const std::vector<std::filesystem::path>& folders,
                                  unsigned long long min_free = 1ull << 20);

// A file name as an argument of ffmpeg or ffprobe that can only be read as a
// local file: an absolute path as it is, a relative one behind "./", so that
// a name such as "memes:fav/a.png" is never taken for a protocol.
std::string plain_file_argument(const std::filesystem::path& path);

// A run's own working folder "<parent>/.movelira-XXXXXX": created by the
// holder (never an existing folder, never through a link), held through the
// lock file ".lock" inside it for as long as the holder lives, and removed with
// everything in it when the holder goes out of scope. The lock holds a random
// token, and a marker file ".movelira-run" inside holds the same token: that
// pair is the proof that the folder is ours. Before it is made, the working
// folders in `parent` that are ours and that no living run holds (left by a
// run that was killed) are removed.
class RunFolder {
public:
    explicit RunFolder(const std::filesystem::path& parent);
    ~RunFolder();
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int lock_fd_ = -1;
};

// Removes from `parent` what runs that were killed left there, and nothing
// else: the working folders ".movelira-XXXXXX" that are real folders of this
// user (never a link) whose marker holds the token of their lock and whose
// lock no process holds, and the output claims ("NAME.mp4.lock") written by
// this program that no process holds. A folder or file of another making is
// never touched, whatever its name or age. Returns how many folders were
// removed; never fails.
int remove_stale_run_folders(const std::filesystem::path& parent) noexcept;

// Another run holds the output; what() names the process.
class OutputBusyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file (or folder, or link) at the name of an output claim that this
// program did not write; what() names it and says it is left alone.
class ForeignLockError : public std::runtime_error {
public:
    explicit ForeignLockError(const std::filesystem::path& lock_path);
    std::filesystem::path path;
};

// Claims an output path for one run through the lock file "<output>.lock",
// which holds the owner's process id and a random token. A second claim of the
// same output, from this process or another, raises OutputBusyError naming the
// holder. A claim of ours left by a run that was killed is taken over; anything
// else at that name (the person's own file, a folder, a link) is never
// overwritten or deleted: ForeignLockError. The claim ends (and the lock file
// goes) with the holder; a crashed owner's claim ends with its process.
class OutputLock {
public:
    explicit OutputLock(const std::filesystem::path& output);
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// A new file under a hidden name in `folder` (".<stem>.part-XXXXXX"), created
// exclusively and opened for writing; the name is returned through `path`.
// Returns the descriptor; throws std::system_error when it cannot be created.
int create_hidden_file(const std::filesystem::path& folder, const std::string& stem, std::filesystem::path& path);

// Renames `from` to `to` only when nothing is at `to`; false when `to` is taken.
// Throws std::system_error for any other failure.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace movelira
