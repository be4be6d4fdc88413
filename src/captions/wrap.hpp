// Greedy word wrapping shared by the subtitle file (60 columns) and sentence
// captions (55 columns).
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace movelira {

// Wraps UTF-8 text at `width` characters (code points, not bytes). Every white
// space character counts as one space; each line takes as many whole words as
// fit; white space at both ends of every line is dropped; a word longer than
// the width is broken across lines, preferably after a hyphen; a hyphen between
// two letters is a place where a line may also break. An empty or blank text
// gives no line. A width below 1 counts as 1.
std::vector<std::string> wrap_text(std::string_view text, int width);

}  // namespace movelira
