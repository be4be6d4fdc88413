// The meme folder scan: usable media files, judged by extension.
#pragma once
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace movelira
