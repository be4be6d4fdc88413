// The meme folder scan: usable media files, judged by extension, and checked
// by their contents before a run uses them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "media/probe.hpp"

namespace movelira {

// Extensions (lower-case, with the dot) of the media the overlays can use.
extern const std::set<std::string, std::less<>> MEDIA_EXTENSIONS;

// The extension of a file name: from its last dot to the end, where dots at the
// very start of the name do not begin one (".png" has none, "a.b.PNG" has
// ".PNG", "file." has "."). Returned as it stands, not lower-cased.
std::string file_extension(std::string_view name);

// ASCII lower-casing, enough for comparing extensions.
std::string ascii_lower(std::string_view text);

// Sorted (code point by code point) paths of the folder's entries whose
// extension is in MEDIA_EXTENSIONS; empty for an empty text, a missing folder or a file.
// Only the folder itself is listed; an error while listing an existing folder is raised.
std::vector<std::string> scan_folder(const std::string& folder);

// Whether the first bytes of a file are those of a picture (PNG, JPEG, WebP),
// a GIF or a video (MP4/QuickTime, WebM), whatever its name.
bool looks_like_media(std::string_view head);

// The largest media file a run reads from the meme folder.
inline constexpr std::uintmax_t MAX_MEDIA_BYTES = 500ull * 1024 * 1024;

// The ffmpeg input options that make it read `file` as the one kind of media
// its extension names, and as a plain local file: the demuxer forced with -f
// (pictures through the single-picture reader with "-pattern_type none", so
// "%" in a name is never a sequence), only the "file" protocol, a bound on the
// picture size. Ends with "-i" and the file (see plain_file_argument). Empty
// for an extension that is not media.
std::vector<std::string> media_input_args(const std::filesystem::path& file);

// Whether a file is media a run can use: a regular file (or a link to one) of
// 1 byte to MAX_MEDIA_BYTES whose first bytes are those of the kind its
// extension names, and of which ffmpeg, reading it as media_input_args says,
// decodes a first picture. Returns the reason in Portuguese when it is not.
std::optional<std::string> unusable_media_reason(const std::filesystem::path& file);

// The size at which a media file is shown (a clip's quarter-turn rotation
// applied), read by ffprobe the way media_input_args has ffmpeg read the file.
// Remembered per file (its path, device, inode, byte size, modification and
// change times), so a file used again unchanged is not probed again. Nothing
// when it cannot be read.
std::optional<FrameSize> media_display_size(const std::filesystem::path& file);

// scan_folder with every listed entry checked as unusable_media_reason does:
// the usable files, the names of the others, and one warning line naming
// those (empty when none was left out). Files are checked in parallel, many
// to one ffmpeg run, and a verdict is remembered between runs (in
// meme_scan_cache_path(), by path, device, inode, byte size, modification and
// change times), so a file that has not changed is not decoded again; a file
// rewritten in any way is checked anew, and a remembered "usable" is trusted
// only for a file whose first bytes are still those of its kind.

struct MediaScan {
    std::vector<std::string> files;
    std::vector<std::string> skipped;
    std::string warning;
};
MediaScan scan_media_folder(const std::string& folder);

// Where the verdicts of scan_media_folder are kept: "movelira/meme_scan.txt"
// in the user's cache folder ($XDG_CACHE_HOME, else ~/.cache); empty when
// there is none.
std::filesystem::path meme_scan_cache_path();

// The reason ffmpeg's error output gives for a file it cannot read as media
// ("maior que 8K" for a picture past the size bound), in Portuguese.
std::string ffmpeg_media_failure_reason(std::string_view ffmpeg_errors);

}  // namespace movelira
