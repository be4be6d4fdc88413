#include "captions/styles.hpp"

#include <algorithm>
#include <cstdio>

#include "captions/fonts.hpp"
#include "captions/utf8.hpp"
#include "captions/wrap.hpp"

#include <QChar>

#include <cmath>
#include <regex>

namespace movelira {
namespace {

constexpr int kSentenceWidth = 55;
constexpr int kWordSizeIncrease = 8;

bool is_stopword(std::string_view lower) {
    return std::find(PT_STOPWORDS.begin(), PT_STOPWORDS.end(), lower) != PT_STOPWORDS.end();
}

// The word lower-cased with . , ! ? ; : " ' stripped from both ends.
std::string keyword_key(std::string_view word) {
    const std::string lower = lower_utf8(word);
    constexpr std::string_view strip = ".,!?;:\"'";
    const size_t b = lower.find_first_not_of(strip);
    if (b == std::string::npos) return {};
    const size_t e = lower.find_last_not_of(strip);
    return lower.substr(b, e - b + 1);
}

bool is_content_word(std::string_view word) {
    return to_code_points(word).size() >= 3 && !is_stopword(keyword_key(word));
}

// Captions may use this much of the frame's width, and of its height.
constexpr double kUsableWidth = 0.9;
constexpr double kUsableHeight = 0.9;
// The smallest caption still read on a frame, as a share of its height.
constexpr double kMinReadableHeight = 0.025;
// The most lines a piece of a caption too long for the frame shows at once.
constexpr size_t kPieceLines = 4;

int scaled_px(int px, double scale) { return px == 0 ? 0 : std::max(1, int(std::lround(px * scale))); }

// "h-th-40" with its trailing margin scaled; other expressions unchanged.
std::string scaled_y_expr(std::string_view y_expr, double scale) {
    static const std::regex margin(R"(^(.*-)([0-9]+)$)");
    const std::string text(y_expr);
    std::smatch m;
    if (!std::regex_match(text, m, margin)) return text;
    return m[1].str() + std::to_string(scaled_px(std::stoi(m[2].str()), scale));
}

}  // namespace

std::vector<std::string> get_style_names() {
    std::vector<std::string> names;
    for (const auto& [name, style] : STYLES) names.emplace_back(name);
    return names;
}

const CaptionStyle& find_style(std::string_view name) {
    for (const auto& entry : STYLES)
        if (entry.first == name) return entry.second;
    return STYLES.front().second;
}

FrameStyle frame_style(const CaptionStyle& style, FrameSize frame, bool resolve_fonts) {
    const double scale = frame.scale();
    FrameStyle f;
    f.style = style;
    f.frame = frame;
    if (resolve_fonts) f.fontfile = resolve_font(style.font).file.string();
    f.fontsize = scaled_px(style.fontsize, scale);
    f.word_increase = scaled_px(kWordSizeIncrease, scale);
    f.boxborderw = scaled_px(style.boxborderw, scale);
    f.borderw = style.borderw ? scaled_px(*style.borderw, scale) : 0;
    f.shadowx = scaled_px(style.shadowx, scale);
    f.shadowy = scaled_px(style.shadowy, scale);
    f.y_expr = scaled_y_expr(style.y_expr, scale);
    const double box = style.box != 0 ? 2.0 * f.boxborderw : 0.0;
    f.max_text_width = std::max(1.0, kUsableWidth * frame.width - box - 2.0 * f.borderw - std::abs(f.shadowx));
    // Every bottom margin of the table is under a tenth of the frame's height,
    // so a caption this tall still starts inside the frame.
    f.max_text_height = std::max(1.0, kUsableHeight * frame.height - box - 2.0 * f.borderw - std::abs(f.shadowy));
    f.min_fontsize = std::max(1, int(std::ceil(kMinReadableHeight * frame.height)));
    return f;
}

namespace {

// One caption laid out at one size.
struct Layout {
    FittedCaption fit;
    double widest_word = 0.0;
    bool fits = false;
};

// The words of a caption to wrap; one longer than 55 columns is broken as the
// column wrap breaks it.
std::vector<std::string> wrap_words(std::string_view text) {
    std::vector<std::string> words;
    for (const auto& word : split_words(text)) {
        if (to_code_points(word).size() <= size_t(kSentenceWidth)) {
            words.push_back(word);
        } else {
            for (auto& piece : wrap_text(word, kSentenceWidth)) words.push_back(std::move(piece));
        }
    }
    return words;
}

// `text` at `size`: one line without `wrap`, else each line taking as many
// whole words as fit in 55 columns and in the measured room.
Layout lay_out_at(const FrameStyle& style, std::string_view text, const std::vector<std::string>& words, int size,
                  bool wrap) {
    const std::filesystem::path font = style.fontfile;
    const double room = style.max_text_width;
    Layout l;
    l.fit.fontsize = size;
    auto& lines = l.fit.lines;
    if (!wrap) {
        lines.emplace_back(text);
        l.widest_word = text_width(font, size, text);
    } else {
        std::string current;
        size_t current_points = 0;
        for (const auto& word : words) {
            l.widest_word = std::max(l.widest_word, text_width(font, size, word));
            const size_t points = to_code_points(word).size();
            if (current.empty()) {
                current = word;
                current_points = points;
                continue;
            }
            const std::string candidate = current + " " + word;
            if (current_points + 1 + points <= size_t(kSentenceWidth) && text_width(font, size, candidate) <= room) {
                current = candidate;
                current_points += 1 + points;
            } else {
                lines.push_back(std::move(current));
                current = word;
                current_points = points;
            }
        }
        if (!current.empty()) lines.push_back(std::move(current));
    }
    const double height = double(lines.size()) * line_height(font, size);
    l.fits = l.widest_word <= room && height <= style.max_text_height;
    return l;
}

}  // namespace

FittedCaption fit_caption(const FrameStyle& style, std::string_view text, int fontsize, bool wrap) {
    const std::vector<std::string> words = wrap ? wrap_words(text) : std::vector<std::string>{};
    const double room = style.max_text_width;
    const int floor = std::min(std::max(1, fontsize), std::max(1, style.min_fontsize));
    auto lay_out = [&](int size) { return lay_out_at(style, text, words, size, wrap); };

    Layout l = lay_out(std::max(1, fontsize));
    if (l.fits) return std::move(l.fit);
    int too_big = l.fit.fontsize;
    while (!l.fits && l.fit.fontsize > floor) {
        too_big = l.fit.fontsize;
        // A word too wide on its own: smaller in proportion. Too many lines:
        // smaller by the square root, since a smaller font both lowers the
        // lines and fits more words on each.
        const double height = double(l.fit.lines.size()) * line_height(style.fontfile, too_big);
        const int smaller = l.widest_word > room ? int(std::floor(too_big * room / l.widest_word))
                                                 : int(std::floor(too_big * std::sqrt(style.max_text_height / height)));
        l = lay_out(std::max(floor, std::min(smaller, too_big - 1)));
    }
    if (!l.fits) {
        l.fit.fits = false;
        return std::move(l.fit);
    }
    // The jump may have gone further than it had to: as large as still fits.
    while (l.fit.fontsize + 1 < too_big) {
        Layout up = lay_out(l.fit.fontsize + 1);
        if (!up.fits) break;
        l = std::move(up);
    }
    return std::move(l.fit);
}

namespace {

bool ends_sentence(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?' || c == U'…' || c == U'。' || c == U'！' || c == U'？' || c == U'؟' ||
           c == U'।' || c == U'۔';
}

bool ends_clause(char32_t c) {
    return c == U',' || c == U';' || c == U':' || c == U'—' || c == U'–' || c == U'，' || c == U'、' || c == U'；' ||
           c == U'：' || c == U'،' || c == U'؛';
}

// Marks that close an East Asian sentence or clause need no space after them.
bool closes_without_space(char32_t c) {
    return c == U'。' || c == U'！' || c == U'？' || c == U'，' || c == U'、' || c == U'；' || c == U'：';
}

}  // namespace

std::vector<std::pair<size_t, size_t>> split_to_fit(const FrameStyle& style, std::u32string_view text, int fontsize) {
    // Where a piece may end, by how good a place it is: 0 after a sentence,
    // 1 after a clause, 2 between words, 3 anywhere.
    std::vector<int> level(text.size() + 1, 3);
    for (size_t i = 1; i < text.size(); ++i)
        if (QChar::category(text[i]) == QChar::Mark_NonSpacing || QChar::category(text[i]) == QChar::Mark_SpacingCombining ||
            text[i] == 0x200D)
            level[i] = 4;  // never between a letter and its mark
    for (size_t i = 1; i < text.size(); ++i) {
        if (!is_unicode_space(text[i]) || is_unicode_space(text[i - 1])) {
            const char32_t before = text[i - 1];
            if (closes_without_space(before)) level[i] = ends_sentence(before) ? 0 : 1;
            continue;
        }
        size_t k = i;  // the last character before the white space, closing quotes and brackets passed over
        while (k > 0 && (text[k - 1] == U'"' || text[k - 1] == U'\'' || text[k - 1] == U')' || text[k - 1] == U'»' ||
                         text[k - 1] == U'”'))
            --k;
        const char32_t end = k > 0 ? text[k - 1] : U' ';
        level[i] = ends_sentence(end) ? 0 : ends_clause(end) ? 1 : 2;
    }
    level[text.size()] = 0;

    // A piece is a few lines at most, however many the frame could hold, so
    // it is read in its time and leaves the picture seen; no piece is longer
    // than its lines could hold at 55 columns.
    const double line = std::max(1.0, line_height(style.fontfile, fontsize));
    const size_t lines = std::min(kPieceLines, size_t(std::max(1.0, std::floor(style.max_text_height / line))));
    const size_t longest = lines * size_t(kSentenceWidth);
    auto fits = [&](size_t from, size_t to) {
        const std::string piece = to_utf8(text.substr(from, to - from));
        const Layout l = lay_out_at(style, piece, wrap_words(piece), fontsize, true);
        return l.fits && l.fit.lines.size() <= lines;
    };

    std::vector<std::pair<size_t, size_t>> pieces;
    size_t from = 0;
    while (from < text.size()) {
        while (from < text.size() && is_unicode_space(text[from])) ++from;
        if (from == text.size()) break;
        const size_t reach = std::min(text.size(), from + longest);
        size_t cut = 0;
        for (int worst = 0; worst <= 3 && cut == 0; ++worst) {
            // The places of this level or better within reach; the farthest that fits.
            std::vector<size_t> places;
            for (size_t i = from + 1; i <= reach; ++i)
                if (level[i] <= worst) places.push_back(i);
            size_t lo = 0, hi = places.size();  // places[0, lo) fit, [hi, end) do not
            while (lo < hi) {
                const size_t mid = (lo + hi) / 2;
                if (fits(from, places[mid])) lo = mid + 1;
                else hi = mid;
            }
            if (lo > 0) cut = places[lo - 1];
        }
        if (cut == 0) cut = from + 1;  // not even one character fits: it goes alone
        size_t to = cut;
        while (to > from && is_unicode_space(text[to - 1])) --to;
        pieces.emplace_back(from, to);
        from = cut;
    }
    return pieces;
}

Transcript _word_segments(const Transcript& segments) {
    Transcript words;
    for (const auto& seg : segments) {
        // Word times from the transcript: each word stays until the next one
        // starts, the last one until its own end or the segment's, whichever is later.
        std::vector<const TranscriptWord*> timed;
        for (const auto& w : seg.words)
            if (!split_words(w.word).empty()) timed.push_back(&w);
        if (!timed.empty()) {
            for (size_t i = 0; i < timed.size(); ++i) {
                const double end = i + 1 < timed.size() ? timed[i + 1]->start : std::max(timed[i]->end, seg.end);
                words.push_back({timed[i]->start, std::max(end, timed[i]->start), timed[i]->word});
            }
            continue;
        }
        const auto parts = split_words(seg.text);
        if (parts.empty()) continue;
        const double d = (seg.end - seg.start) / double(parts.size());
        for (size_t i = 0; i < parts.size(); ++i)
            words.push_back({seg.start + double(i) * d, seg.start + double(i + 1) * d, parts[i]});
    }
    return words;
}

Transcript _select_keywords(const Transcript& segments, double min_gap_s, int max_words) {
    Transcript picked;
    double last_end = -999.0;
    for (const auto& seg : segments) {
        std::vector<std::string> content;
        for (const auto& w : split_words(seg.text))
            if (is_content_word(w)) content.push_back(w);
        if (content.size() < 2) continue;
        if (seg.start < last_end + min_gap_s) continue;
        std::string text;
        const size_t n = std::min(content.size(), size_t(std::max(max_words, 0)));
        for (size_t i = 0; i < n; ++i) {
            if (i > 0) text += ' ';
            text += upper_utf8(content[i]);
        }
        const double shown = std::clamp(seg.end - seg.start, 1.5, 2.5);
        picked.push_back({seg.start, seg.start + shown, text});
        last_end = seg.start + shown;
    }
    return picked;
}

}  // namespace movelira
