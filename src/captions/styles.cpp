#include "captions/styles.hpp"

#include <algorithm>
#include <cstdio>

#include "captions/fonts.hpp"
#include "captions/utf8.hpp"
#include "captions/wrap.hpp"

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
    return f;
}

FittedCaption fit_caption(const FrameStyle& style, std::string_view text, int fontsize, bool wrap) {
    const std::filesystem::path font = style.fontfile;
    const double room = style.max_text_width;
    // The words; one longer than 55 columns is broken as the column wrap breaks it.
    std::vector<std::string> words;
    if (wrap) {
        for (const auto& word : split_words(text)) {
            if (to_code_points(word).size() <= size_t(kSentenceWidth)) {
                words.push_back(word);
            } else {
                for (auto& piece : wrap_text(word, kSentenceWidth)) words.push_back(std::move(piece));
            }
        }
    }
    struct Layout {
        FittedCaption fit;
        double widest_word = 0.0;
        double height = 0.0;
        bool fits = false;
    };
    auto lay_out = [&](int size) {
        Layout l;
        l.fit.fontsize = size;
        auto& lines = l.fit.lines;
        if (!wrap) {
            lines.emplace_back(text);
            l.widest_word = text_width(font, size, text);
        } else {
            // Greedy: each line takes as many whole words as fit in 55 columns
            // and in the measured room.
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
        l.height = double(lines.size()) * line_height(font, size);
        l.fits = l.widest_word <= room && l.height <= style.max_text_height;
        return l;
    };

    Layout l = lay_out(std::max(1, fontsize));
    if (l.fits) return std::move(l.fit);
    int too_big = l.fit.fontsize;
    while (!l.fits && l.fit.fontsize > 1) {
        too_big = l.fit.fontsize;
        // A word too wide on its own: smaller in proportion. Too many lines:
        // smaller by the square root, since a smaller font both lowers the
        // lines and fits more words on each.
        const int smaller = l.widest_word > room
                                ? int(std::floor(too_big * room / l.widest_word))
                                : int(std::floor(too_big * std::sqrt(style.max_text_height / l.height)));
        l = lay_out(std::max(1, std::min(smaller, too_big - 1)));
    }
    // The jump may have gone further than it had to: as large as still fits.
    while (l.fits && l.fit.fontsize + 1 < too_big) {
        Layout up = lay_out(l.fit.fontsize + 1);
        if (!up.fits) break;
        l = std::move(up);
    }
    return std::move(l.fit);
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
