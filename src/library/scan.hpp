// The meme folder scan: usable media files, judged by extension.
#pragma once
#include <string>
#include <vector>

namespace movelira {

// Sorted (code point by code point) paths of the folder's entries whose
// extension is in MEDIA_EXTENSIONS; empty for an empty text, a missing folder or a file.
std::vector<std::string> scan_folder(const std::string& folder);

}  // namespace movelira
