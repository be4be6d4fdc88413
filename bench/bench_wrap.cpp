// Wrapping one very long word (a pasted link, a run of laughter): the time must
// grow with the text's length, not its square. Prints the times for 1.6 M and
// 3.2 M characters and their ratio, which stays near 2 (a quadratic wrap gives 4).
//
//   bench_wrap            (takes no arguments; any given are ignored)
#include <chrono>
#include <cstdio>
#include <string>

#include "captions/wrap.hpp"

namespace {

double wrap_seconds(size_t characters) {
    std::string word;
    word.reserve(characters);
    for (size_t i = 0; i < characters; ++i) word += static_cast<char>('a' + i % 26);
    const auto start = std::chrono::steady_clock::now();
    const auto lines = movelira::wrap_text(word, 60);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (lines.size() != (characters + 59) / 60) std::printf("unexpected line count %zu\n", lines.size());
    return s;
}

}  // namespace

int main() {
    const double small = wrap_seconds(1600000), large = wrap_seconds(3200000);
    std::printf("wrap 1.6 M characters: %.3f s\nwrap 3.2 M characters: %.3f s\nratio: %.2f (linear ~2, quadratic ~4)\n",
                small, large, large / small);
    return 0;
}
