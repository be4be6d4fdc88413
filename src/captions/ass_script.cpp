#include "captions/ass_script.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <regex>

#include <QChar>

#include "captions/font_fallback.hpp"
#include "captions/fonts.hpp"
#include "captions/subrip_tags.hpp"
#include "captions/utf8.hpp"

namespace movelira {
namespace {

// Longest entrance and exit; a short caption spends at most a quarter of its
// time on each.
constexpr int kFadeMs = 120;
constexpr int kPopMs = 100;
constexpr int kPopStartPercent = 80;
// How transparent a caption is on its first frame (0 opaque, 255 invisible).
constexpr int kEntranceAlpha = 96;

struct Colour {
    uint32_t rgb = 0xffffff;
    double opacity = 1.0;
};

// An FFmpeg colour of the style table: a name or 0xRRGGBB, then "@opacity".
Colour table_colour(std::string_view text) {
    Colour c;
    const size_t at = text.find('@');
    if (auto rgb = colour_by_name(text.substr(0, at))) c.rgb = *rgb;
    if (at != std::string_view::npos) {
        const std::string_view value = text.substr(at + 1);
        double opacity = 1.0;
        if (std::from_chars(value.data(), value.data() + value.size(), opacity).ec == std::errc())
            c.opacity = std::clamp(opacity, 0.0, 1.0);
    }
    return c;
}

std::string hex2(unsigned v) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xffu);
    return buf;
}

// &HBBGGRR& as overrides write a colour.
std::string ass_colour(uint32_t rgb) { return "&H" + hex2(rgb) + hex2(rgb >> 8) + hex2(rgb >> 16) + "&"; }

unsigned transparency(double opacity) { return unsigned(std::lround((1.0 - opacity) * 255.0)); }

// &HAABBGGRR as the style line writes a colour with its transparency.
std::string style_colour(const Colour& c) {
    return "&H" + hex2(transparency(c.opacity)) + hex2(c.rgb) + hex2(c.rgb >> 8) + hex2(c.rgb >> 16);
}


// H:MM:SS.cc; times fall on the hundredth at or before them, so no caption
// starts later than its time.
std::string ass_time(double seconds) {
    const long long cs = std::max(0LL, (long long)std::floor(seconds * 100.0 + 1e-6));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%02lld", cs / 360000, (cs / 6000) % 60, (cs / 100) % 60,
                  cs % 100);
    return buf;
}

long long centiseconds(double seconds) { return std::max(0LL, (long long)std::floor(seconds * 100.0 + 1e-6)); }

// A decimal with a point whatever the locale, at most two places.
std::string number(double v) {
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2).ptr;
    std::string s(buf, end);
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    if (s == "-0") s = "0";
    return s;
}

bool is_space(char32_t c) { return is_unicode_space(c); }

// The renderer's own rule for a line's direction: that of its first strong character.
bool right_to_left(std::u32string_view text) {
    for (char32_t c : text) {
        const auto d = QChar::direction(c);
        if (d == QChar::DirL) return false;
        if (d == QChar::DirR || d == QChar::DirAL) return true;
    }
    return false;
}

// One caption: its time and its text.
struct RichCaption {
    double start = 0.0;
    double end = 0.0;
    RichText text;
    std::vector<std::pair<double, double>> word_times;  // highlight: one per word when known
};

RichText plain_rich(std::string_view text) {
    RichText r;
    r.text = to_code_points(text);
    r.format.assign(r.text.size(), TextFormat{});
    return r;
}

// The lines of a fitted caption with the format of the characters they came from.
std::vector<RichText> align_lines(const RichText& source, const std::vector<std::string>& lines) {
    std::vector<RichText> out;
    size_t p = 0;
    for (const auto& line : lines) {
        RichText r;
        for (char32_t c : to_code_points(line)) {
            TextFormat f;
            if (c == U' ') {
                if (p < source.text.size() && is_space(source.text[p])) f = source.format[p];
                while (p < source.text.size() && is_space(source.text[p])) ++p;
            } else {
                while (p < source.text.size() && source.text[p] != c && is_space(source.text[p])) ++p;
                if (p < source.text.size() && source.text[p] == c) f = source.format[p++];
            }
            r.text.push_back(c);
            r.format.push_back(f);
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Words of a rich text: the runs between white space, with their formats.
std::vector<RichText> rich_words(const RichText& text) {
    std::vector<RichText> words;
    RichText current;
    for (size_t i = 0; i <= text.text.size(); ++i) {
        if (i == text.text.size() || is_space(text.text[i])) {
            if (!current.text.empty()) words.push_back(std::move(current));
            current = {};
            continue;
        }
        current.text.push_back(text.text[i]);
        current.format.push_back(text.format[i]);
    }
    return words;
}

// Where the top of the text block goes: the style's y expression for a
// block `th` pixels tall on a frame `h` pixels tall.
int block_top(std::string_view y_expr, int h, int th) {
    static const std::regex margin(R"(^h-th-([0-9]+)$)");
    const std::string e(y_expr);
    std::smatch m;
    if (std::regex_match(e, m, margin)) return h - th - std::stoi(m[1].str());
    if (e == "(h-th)/2") return int(double(h - th) / 2.0);
    return h - th;
}

// A word of a line that lights up: its characters [from, to) and when it
// turns the accent colour and back, in milliseconds from the event's start.
struct LitWord {
    size_t from = 0, to = 0;
    long long on_ms = 0, off_ms = 0;
};

class ScriptWriter {
public:
    ScriptWriter(const FrameStyle& style, CaptionMode mode) : style_(style), mode_(mode) {
        metrics_ = line_metrics(style.fontfile);
        const ResolvedFont& font = resolve_font(style.style.font);
        family_ = !font.file.empty() && !font.found_family.empty() ? font.found_family : resolved_name(style.style.font);
        bold_ = !font.file.empty() ? font.found_style.find("Bold") != std::string::npos ||
                                         font.found_style.find("Black") != std::string::npos
                                   : font.bold;
        if (!style.fontfile.empty()) script_.font_files.push_back(style.fontfile);
        text_ = table_colour(style.style.fontcolor);
        box_ = table_colour(style.style.boxcolor);
        accent_ = table_colour(style.style.accent.empty() ? std::string_view("yellow") : style.style.accent);
        accent_.opacity = text_.opacity;
        header();
    }

    void add(const RichCaption& caption, int fontsize, bool wrap) {
        if (!(caption.end > caption.start)) return;
        const std::string plain = to_utf8(caption.text.text);
        if (split_words(plain).empty()) return;
        const FittedCaption fit = fit_caption(style_, plain, fontsize, wrap);
        if (fit.lines.empty()) return;
        if (!fit.fits) {
            // Too long to read on the frame: a word is broken across lines, a
            // longer text shown in timed pieces.
            if (!wrap) add(caption, fontsize, true);
            else
                for (const RichCaption& piece : pieces(caption, fontsize)) add(piece, fontsize, true);
            return;
        }
        const std::vector<RichText> lines = align_lines(caption.text, fit.lines);
        const int before = script_.events;
        lay_out(caption, lines, fit);
        if (script_.events > before) ++script_.captions;
    }

    CaptionScript finish() && {
        script_.text = std::move(out_);
        return std::move(script_);
    }

private:
    // A caption cut where it fits the frame at `fontsize`, each piece shown
    // while its words are spoken: from its first word's time where the words
    // have times, else for its share of the caption's characters.
    std::vector<RichCaption> pieces(const RichCaption& caption, int fontsize) const {
        const RichText& all = caption.text;
        const auto ranges = split_to_fit(style_, all.text, fontsize);
        auto words_in = [&](size_t from, size_t to) {
            return rich_words({all.text.substr(from, to - from), {all.format.begin() + long(from), all.format.begin() + long(to)}})
                .size();
        };
        auto letters_in = [&](size_t from, size_t to) {
            return double(std::count_if(all.text.begin() + long(from), all.text.begin() + long(to),
                                        [](char32_t c) { return !is_space(c); }));
        };
        const bool timed = caption.word_times.size() == rich_words(all).size();
        const double letters = letters_in(0, all.text.size());
        std::vector<RichCaption> out;
        size_t word = 0;
        double done = 0.0;
        for (const auto& [from, to] : ranges) {
            RichCaption piece;
            piece.text.text = all.text.substr(from, to - from);
            piece.text.format.assign(all.format.begin() + long(from), all.format.begin() + long(to));
            const size_t n = words_in(from, to);
            if (timed && n > 0) {
                piece.word_times.assign(caption.word_times.begin() + long(word), caption.word_times.begin() + long(word + n));
                piece.start = out.empty() ? caption.start
                                          : std::clamp(piece.word_times.front().first, out.back().start, caption.end);
            } else {
                piece.start = caption.start + (caption.end - caption.start) * done / std::max(letters, 1.0);
            }
            word += n;
            done += letters_in(from, to);
            if (!out.empty()) out.back().end = piece.start;
            piece.end = caption.end;
            out.push_back(std::move(piece));
        }
        return out;
    }

    static std::string resolved_name(std::string_view font) {
        std::string name(font);
        if (name.ends_with("-Bold")) name.resize(name.size() - 5);
        return name;
    }

    void header() {
        const int w = style_.frame.width, h = style_.frame.height;
        out_ += "[Script Info]\n; Captions made by Movelira\nScriptType: v4.00+\n";
        out_ += "PlayResX: " + std::to_string(w) + "\nPlayResY: " + std::to_string(h) + "\n";
        out_ += "WrapStyle: 2\nScaledBorderAndShadow: yes\nYCbCr Matrix: None\n\n";
        out_ += "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
                "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
                "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
        const Colour border = table_colour(style_.style.bordercolor.value_or("black"));
        // The size most captions of the mode have, so few lines repeat it.
        base_size_ = metrics_.size_for_em(style_.fontsize + (mode_ == CaptionMode::Words ? style_.word_increase : 0));
        out_ += "Style: Caption," + family_ + "," + number(base_size_) + "," + style_colour(text_) + "," +
                style_colour(text_) + "," + style_colour(border) + ",&H00000000," + (bold_ ? "-1" : "0") +
                ",0,0,0,100,100,0,0,1," + std::to_string(style_.borderw) + "," + std::to_string(style_.shadowx) +
                ",5,0,0,0,-1\n";
        // The box behind a caption: a drawing in the box colour, placed from the top left.
        out_ += "Style: Box," + family_ + "," + number(base_size_) + "," + style_colour(box_) + "," +
                style_colour(box_) + ",&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,0,0,7,0,0,0,1\n\n";
        out_ += "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    }

    void dialogue(int layer, double start, double end, const std::string& text, const char* style = "Caption") {
        if (centiseconds(end) <= centiseconds(start)) return;
        out_ += "Dialogue: " + std::to_string(layer) + "," + ass_time(start) + "," + ass_time(end) + "," + style +
                ",,0,0,0,," + text + "\n";
        ++script_.events;
    }

    static int fade_ms(double seconds, int longest) {
        return std::max(0, std::min(longest, int(std::lround(seconds * 1000.0 / 4.0))));
    }

    // The entrance and exit of one event from `start` to `end` of a caption
    // `caption_s` long: the text comes in from partly visible, so it is
    // readable on the first frame of its time, and goes out to nothing.
    static std::string fade(double start, double end, double caption_s, bool in, bool out) {
        const int f = fade_ms(caption_s, kFadeMs);
        const long long d = (centiseconds(end) - centiseconds(start)) * 10;
        if (f == 0 || d <= 0 || (!in && !out)) return {};
        const long long f_in = in ? std::min<long long>(f, d) : 0, f_out = out ? std::min<long long>(f, d) : 0;
        return "\\fade(" + std::to_string(in ? kEntranceAlpha : 0) + ",0," + std::to_string(out ? 255 : 0) + ",0," +
               std::to_string(f_in) + "," + std::to_string(d - f_out) + "," + std::to_string(d) + ")";
    }

    std::string pop(double seconds) const {
        if (!style_.style.pop) return {};
        const int p = fade_ms(seconds, kPopMs);
        if (p == 0) return {};
        const std::string from = std::to_string(kPopStartPercent);
        return "\\fscx" + from + "\\fscy" + from + "\\t(0," + std::to_string(p) + ",\\fscx100\\fscy100)";
    }

    // The face that draws each character of a line: null where the
    // caption's own face does, else the face that has the character (its
    // file goes with the script).
    std::vector<const Face*> faces(const RichText& line) {
        std::vector<const Face*> out(line.text.size(), nullptr);
        if (style_.fontfile.empty()) return out;
        for (const FaceRun& run : face_runs(style_.fontfile, line.text)) {
            if (run.own) continue;
            for (size_t i = run.from; i < run.to; ++i) out[i] = run.face;
            if (std::find(script_.font_files.begin(), script_.font_files.end(), run.face->file) ==
                script_.font_files.end())
                script_.font_files.push_back(run.face->file);
        }
        return out;
    }

    // The line's text with its formats and faces; each word of `lit` turns
    // the accent colour at its time and back at the next word's.
    std::string body(const RichText& line, const std::vector<const Face*>& line_faces, double em,
                     const std::string& own_size, const std::vector<LitWord>& lit) const {
        std::string s;
        TextFormat current;
        const Face* face = nullptr;
        std::u32string run;
        auto flush = [&] {
            s += ass_literal(run);
            run.clear();
        };
        size_t next_word = 0;
        bool colour_animated = false;
        for (size_t i = 0; i < line.text.size(); ++i) {
            const TextFormat& f = line.format[i];
            const Face* want_face = line_faces[i];
            const uint32_t rgb = f.color.value_or(text_.rgb);
            std::string tags;
            if (f.italic != current.italic) tags += f.italic ? "\\i1" : "\\i0";
            if (f.bold != current.bold) tags += f.bold ? "\\b1" : (bold_ ? "\\b1" : "\\b0");
            if (f.underline != current.underline) tags += f.underline ? "\\u1" : "\\u0";
            const bool word_starts = next_word < lit.size() && lit[next_word].from == i;
            if (word_starts) ++next_word;
            const LitWord* word = next_word > 0 && i < lit[next_word - 1].to ? &lit[next_word - 1] : nullptr;
            if (word && (word_starts || f.color != current.color)) {
                // A switch at 0 ms is no switch (the renderer reads \t(0,0) as the
                // whole event): a word lit from the start starts lit.
                const bool lit_at_start = word->on_ms <= 0 && word->off_ms > 0;
                tags += "\\1c" + ass_colour(lit_at_start ? accent_.rgb : rgb);
                if (word->on_ms > 0 && word->off_ms > word->on_ms)
                    tags += "\\t(" + std::to_string(word->on_ms) + "," + std::to_string(word->on_ms) + ",\\1c" +
                            ass_colour(accent_.rgb) + ")";
                if (word->off_ms > 0 && word->off_ms > word->on_ms)
                    tags += "\\t(" + std::to_string(word->off_ms) + "," + std::to_string(word->off_ms) + ",\\1c" +
                            ass_colour(rgb) + ")";
                colour_animated = true;
            } else if (!word && (f.color != current.color || (colour_animated && (!is_space(line.text[i]) || f.underline)))) {
                // After a lit word, what shows (an underlined space, a word of
                // another line's turn) takes its own colour again.
                tags += "\\1c" + ass_colour(rgb);
                colour_animated = false;
            }
            // The renderer sizes a face by its own line height; another face
            // gets the size that draws its em as large as the caption's.
            if (want_face != face)
                tags += want_face ? "\\fn" + want_face->family + "\\fs" + number(em * want_face->size_per_em)
                                  : "\\fn" + family_ + "\\fs" + own_size;
            if (!tags.empty()) {
                flush();
                s += "{" + tags + "}";
            }
            current = f;
            face = want_face;
            run.push_back(line.text[i]);
        }
        flush();
        return s;
    }

    void lay_out(const RichCaption& caption, const std::vector<RichText>& lines, const FittedCaption& fit) {
        const int size = fit.fontsize;
        const int w = style_.frame.width, h = style_.frame.height;
        // The glyphs' extent over the whole caption sets the line step and
        // the block's height, as captions have always been laid out.
        // Emoji stand on the line as they are, taller or not.
        std::vector<std::vector<const Face*>> line_faces;
        const std::filesystem::path emoji_file = emoji_font().file;
        std::string drawn;
        for (const auto& line : lines) {
            line_faces.push_back(faces(line));
            for (size_t i = 0; i < line.text.size(); ++i)
                if (!line_faces.back()[i] || line_faces.back()[i]->file != emoji_file)
                    drawn += to_utf8(std::u32string(1, line.text[i]));
        }
        const GlyphExtent extent = glyph_extent(style_.fontfile, size, drawn);
        const int step = std::max(1, extent.top - extent.bottom);
        const int n = int(lines.size());
        // A line that is shaped or drawn by other faces is as wide as the
        // renderer lays it out; a plain one as wide as its hinted look.
        std::vector<double> widths;
        std::vector<bool> plain;
        double tw = 0.0;
        for (int k = 0; k < n; ++k) {
            plain.push_back(plain_text(style_.fontfile, lines[size_t(k)].text));
            const std::string& line = fit.lines[size_t(k)];
            widths.push_back(plain.back() ? text_width(style_.fontfile, size, line)
                                          : unhinted_text_width(style_.fontfile, size, line));
            tw = std::max(tw, widths.back());
        }
        const int th = n * step;
        const int x = int((w - int(tw)) / 2.0);
        const int top = block_top(style_.y_expr, h, th);
        const double ass_size = metrics_.size_for_em(size);
        const double ascent = metrics_.ascent_for_em(size);
        const std::string size_tag = std::abs(ass_size - base_size_) > 0.005 ? "\\fs" + number(ass_size) : "";
        const double duration = caption.end - caption.start;

        if (style_.style.box != 0) {
            const int b = style_.boxborderw;
            const int x0 = x - b, y0 = top - b, x1 = x + int(tw) + b, y1 = top + th + b;
            dialogue(0, caption.start, caption.end,
                     "{\\pos(0,0)\\p1" + fade(caption.start, caption.end, duration, true, true) + "}m " +
                         std::to_string(x0) + " " + std::to_string(y0) + " l " + std::to_string(x1) + " " +
                         std::to_string(y0) + " " + std::to_string(x1) + " " + std::to_string(y1) + " " +
                         std::to_string(x0) + " " + std::to_string(y1),
                     "Box");
        }

        std::vector<std::string> positions;
        for (int k = 0; k < n; ++k) {
            const double baseline = top + k * step + extent.top;
            // Lines start at the block's left edge, right-to-left ones at its right edge.
            const double cx = right_to_left(lines[size_t(k)].text) ? x + tw - widths[size_t(k)] / 2.0
                                                                    : x + widths[size_t(k)] / 2.0;
            const double cy = baseline - ascent + ass_size / 2.0;
            std::string tags = "\\pos(" + number(cx) + "," + number(cy) + ")" + size_tag;
            // The renderer places glyphs at their exact advances, the captions'
            // look has whole-pixel hinted ones: the difference shared out as
            // letter spacing keeps every line as wide as it was measured. Not
            // on a line that is shaped or drawn by other faces: spacing
            // breaks joined letters apart, and its width is the renderer's own.
            const size_t glyphs = lines[size_t(k)].text.size();
            if (plain[size_t(k)] && glyphs > 1) {
                const double spacing =
                    (widths[size_t(k)] - unhinted_text_width(style_.fontfile, size, fit.lines[size_t(k)])) /
                    double(glyphs);
                if (std::abs(spacing) >= 0.01) tags += "\\fsp" + number(spacing);
            }
            positions.push_back(tags);
        }

        // Highlight: the words of each line, in order, and when each is lit:
        // from its time until the next word starts (the last until its end),
        // in milliseconds from the start of the line's event.
        std::vector<std::vector<LitWord>> lit(static_cast<size_t>(n));
        if (mode_ == CaptionMode::Highlight) {
            std::vector<LitWord*> words;
            for (int k = 0; k < n; ++k) {
                const auto& t = lines[size_t(k)].text;
                size_t i = 0;
                while (i < t.size()) {
                    while (i < t.size() && is_space(t[i])) ++i;
                    const size_t from = i;
                    while (i < t.size() && !is_space(t[i])) ++i;
                    if (i > from) lit[size_t(k)].push_back({from, i, 0, 0});
                }
            }
            for (auto& line : lit)
                for (auto& w : line) words.push_back(&w);
            std::vector<std::pair<double, double>> times = caption.word_times;
            if (times.size() != words.size()) {
                times.clear();
                const double d = duration / double(words.size());
                for (size_t i = 0; i < words.size(); ++i)
                    times.push_back({caption.start + double(i) * d, caption.start + double(i + 1) * d});
            }
            const double event_start = double(centiseconds(caption.start)) / 100.0;
            auto ms = [&](double t) { return std::llround((std::clamp(t, caption.start, caption.end) - event_start) * 1000.0); };
            double t = caption.start;
            for (size_t i = 0; i < words.size(); ++i) {
                const double on = std::clamp(times[i].first, t, caption.end);
                const double off = i + 1 < words.size() ? std::clamp(times[i + 1].first, on, caption.end)
                                                        : std::clamp(times[i].second, on, caption.end);
                words[i]->on_ms = ms(on);
                words[i]->off_ms = ms(off);
                t = off;
            }
        }
        // One event a line for the caption's whole time: its entrance and
        // exit, and in highlight mode its words lighting up in turn.
        for (int k = 0; k < n; ++k)
            dialogue(1, caption.start, caption.end,
                     "{" + positions[size_t(k)] + fade(caption.start, caption.end, duration, true, true) +
                         pop(duration) + "}" +
                         body(lines[size_t(k)], line_faces[size_t(k)], size, number(ass_size), lit[size_t(k)]));
    }

    const FrameStyle& style_;
    CaptionMode mode_;
    LineMetrics metrics_;
    std::string family_;
    bool bold_ = false;
    Colour text_, box_, accent_;
    double base_size_ = 0.0;
    std::string out_;
    CaptionScript script_;
};

}  // namespace

CaptionMode caption_mode(bool keywords_only, bool kinetic, bool highlight) {
    if (keywords_only) return CaptionMode::Keywords;
    if (highlight) return CaptionMode::Highlight;
    if (kinetic) return CaptionMode::Words;
    return CaptionMode::Sentence;
}

std::string ass_literal(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c == U'{' || c == U'}') {
            out += U'\\';
            out += c;
        } else if (c == U'\\') {
            // A word joiner after the backslash: it never forms an escape
            // (\N \h \n) or a literal brace with what follows, and draws nothing.
            out += U'\\';
            out += U'\u2060';
        } else if (c < 0x20 || c == 0x7f || c == 0x2028 || c == 0x2029 || (c >= 0x80 && c < 0xa0)) {
            out += U' ';
        } else {
            out += c;
        }
    }
    return to_utf8(out);
}

CaptionScript build_caption_script(const Transcript& timeline, const FrameStyle& style, CaptionMode mode) {
    ScriptWriter writer(style, mode);
    switch (mode) {
        case CaptionMode::Keywords: {
            Transcript plain;
            for (const auto& seg : timeline) plain.push_back({seg.start, seg.end, strip_subrip_tags(seg.text)});
            for (const auto& k : _select_keywords(plain)) writer.add({k.start, k.end, plain_rich(k.text), {}}, style.fontsize, true);
            break;
        }
        case CaptionMode::Words: {
            const int size = style.fontsize + style.word_increase;
            for (const auto& seg : timeline) {
                bool timed = false;
                for (const auto& w : seg.words) timed = timed || !split_words(w.word).empty();
                if (timed) {
                    TranscriptSegment stripped = seg;
                    for (auto& w : stripped.words) w.word = strip_subrip_tags(w.word);
                    for (const auto& w : _word_segments({stripped}))
                        writer.add({w.start, w.end, plain_rich(w.text), {}}, size, false);
                    continue;
                }
                const auto words = rich_words(parse_subrip_tags(seg.text));
                if (words.empty()) continue;
                const double d = (seg.end - seg.start) / double(words.size());
                for (size_t i = 0; i < words.size(); ++i)
                    writer.add({seg.start + double(i) * d, seg.start + double(i + 1) * d, words[i], {}}, size, false);
            }
            break;
        }
        case CaptionMode::Sentence:
        case CaptionMode::Highlight:
            for (const auto& seg : timeline) {
                RichCaption c{seg.start, seg.end, parse_subrip_tags(seg.text), {}};
                if (mode == CaptionMode::Highlight)
                    for (const auto& w : seg.words)
                        if (!split_words(w.word).empty()) c.word_times.push_back({w.start, w.end});
                writer.add(c, style.fontsize, true);
            }
            break;
    }
    return std::move(writer).finish();
}

}  // namespace movelira
