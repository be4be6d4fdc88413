#include "captions/wrap.hpp"

#include <QChar>
#include <algorithm>
#include <deque>

#include "captions/utf8.hpp"

namespace movelira {
namespace {

bool is_wrap_space(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_blank(std::u32string_view chunk) { return !chunk.empty() && chunk.front() == U' '; }

// Runs of spaces and words, as views into `text`; a word is further cut after
// every hyphen that has a letter on each side ("guarda-" "chuva").
std::deque<std::u32string_view> split_chunks(const std::u32string& text) {
    const std::u32string_view all(text);
    std::deque<std::u32string_view> chunks;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        if (text[i] == U' ') {
            while (j < text.size() && text[j] == U' ') ++j;
            chunks.push_back(all.substr(i, j - i));
        } else {
            while (j < text.size() && text[j] != U' ') ++j;
            size_t piece = i;
            for (size_t k = i + 1; k + 1 < j; ++k) {
                if (text[k] == U'-' && QChar::isLetter(text[k - 1]) && QChar::isLetter(text[k + 1])) {
                    chunks.push_back(all.substr(piece, k + 1 - piece));
                    piece = k + 1;
                }
            }
            chunks.push_back(all.substr(piece, j - piece));
        }
        i = j;
    }
    return chunks;
}

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, int width) {
    const size_t w = static_cast<size_t>(std::max(width, 1));
    std::u32string cps = to_code_points(text);
    for (char32_t& c : cps)
        if (is_wrap_space(c)) c = U' ';

    // Views, so that cutting the head off a long word costs nothing and the
    // whole wrap stays linear in the text's length.
    std::deque<std::u32string_view> chunks = split_chunks(cps);
    std::vector<std::string> lines;
    while (!chunks.empty()) {
        if (is_blank(chunks.front())) chunks.pop_front();
        std::u32string line;
        while (!chunks.empty() && line.size() + chunks.front().size() <= w) {
            line += chunks.front();
            chunks.pop_front();
        }
        if (!chunks.empty() && chunks.front().size() > w) {
            // A chunk wider than a whole line: fill this line with its head,
            // cutting after its last hyphen in reach when there is one.
            std::u32string_view& chunk = chunks.front();
            const size_t space_left = std::max<size_t>(w - std::min(w, line.size()), 1);
            size_t end = space_left;
            const size_t hyphen = chunk.rfind(U'-', space_left - 1);
            if (hyphen != std::u32string::npos && hyphen > 0 && hyphen < space_left &&
                std::any_of(chunk.begin(), chunk.begin() + long(hyphen), [](char32_t c) { return c != U'-'; }))
                end = hyphen + 1;
            line += chunk.substr(0, end);
            chunk.remove_prefix(end);
            if (chunk.empty()) chunks.pop_front();
        }
        while (!line.empty() && line.back() == U' ') line.pop_back();
        if (!line.empty()) lines.push_back(to_utf8(line));
    }
    return lines;
}

}  // namespace movelira
