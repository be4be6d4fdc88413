#include "captions/styles.hpp"

#include <algorithm>
#include <cstdio>

#include "captions/utf8.hpp"
#include "captions/wrap.hpp"

namespace movelira {
namespace {

constexpr int kSentenceWidth = 55;
constexpr int kWordSizeIncrease = 8;

std::string replace_all(std::string_view s, char from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == from)
            out += to;
        else
            out.push_back(c);
    }
    return out;
}

std::string seconds_3(double t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", t);
    return buf;
}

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

std::string escape(std::string_view s) {
    // drawtext's text expansion
    std::string t = replace_all(s, '\\', "\\\\");
    t = replace_all(t, '%', "\\%");
    // the filter's option string
    t = replace_all(t, '\\', "\\\\");
    t = replace_all(t, '\'', "\\'");
    t = replace_all(t, ':', "\\:");
    // the quoted value in the filter graph
    return replace_all(t, '\'', "'\\''");
}

std::string _build_ft(const CaptionStyle& style, std::string_view txt, double start, double end, int extra_size) {
    std::string f;
    f.reserve(256 + txt.size());
    f += "drawtext=font='";
    f += style.font;
    f += "':text='";
    f += txt;
    f += "':fontsize=" + std::to_string(style.fontsize + extra_size);
    f += ":fontcolor=";
    f += style.fontcolor;
    f += ":x=(w-tw)/2:y=";
    f += style.y_expr;
    if (style.box != 0) {
        f += ":box=" + std::to_string(style.box) + ":boxcolor=";
        f += style.boxcolor;
        f += ":boxborderw=" + std::to_string(style.boxborderw);
    }
    if (style.borderw && *style.borderw != 0) {
        f += ":bordercolor=";
        f += style.bordercolor.value_or("black");
        f += ":borderw=" + std::to_string(*style.borderw);
    }
    f += ":shadowx=" + std::to_string(style.shadowx) + ":shadowy=" + std::to_string(style.shadowy);
    f += ":enable='between(t," + seconds_3(start) + "," + seconds_3(end) + ")'";
    return f;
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

std::string build_caption_chain(const Transcript& segments, const CaptionStyle& style, bool keywords_only,
                                bool kinetic) {
    std::vector<std::string> filters;
    if (keywords_only) {
        for (const auto& k : _select_keywords(segments)) filters.push_back(_build_ft(style, escape(k.text), k.start, k.end));
    } else if (kinetic) {
        for (const auto& w : _word_segments(segments))
            filters.push_back(_build_ft(style, escape(w.text), w.start, w.end, kWordSizeIncrease));
    } else {
        for (const auto& seg : segments) {
            std::string joined;
            for (const auto& line : wrap_text(seg.text, kSentenceWidth)) {
                if (!joined.empty()) joined += '\n';
                joined += line;
            }
            filters.push_back(_build_ft(style, escape(joined), seg.start, seg.end));
        }
    }
    if (filters.empty()) return "null";
    std::string chain;
    size_t total = 0;
    for (const auto& f : filters) total += f.size() + 1;
    chain.reserve(total);
    for (size_t i = 0; i < filters.size(); ++i) {
        if (i > 0) chain += ',';
        chain += filters[i];
    }
    return chain;
}

}  // namespace movelira
