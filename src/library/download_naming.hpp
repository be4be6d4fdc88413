// File names for direct downloads, made from the URL and the response.
#pragma once
#include <string>

namespace movelira {

// The saved extension: the first of ".gif", ".png", ".jpg", ".jpeg", ".webp",
// ".mp4" found in the lower-cased URL before its first "?"; otherwise chosen by
// the response's content type (compared as sent).
std::string _direct_extension(const std::string& url, const std::string& content_type);

// The name base: the URL's last piece (after the last "/", before the first "?")
// with every character that is not a letter or digit of any script, "_", "-" or
// "." turned into "_"; "meme_download" when that is shorter than 3 characters;
// then without its extension (leading dots do not begin one). UTF-8.
std::string _direct_base_name(const std::string& url);

// Candidate file name number `counter`: 0 gives the first 50 characters of the
// base plus the extension; n >= 1 the first 45 characters, "_", n and the extension.
std::string _candidate_name(const std::string& base, const std::string& extension, int counter);

}  // namespace movelira
