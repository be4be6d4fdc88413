/*
 * Turns the font names of caption styles into files through fontconfig, and measures text drawn
 * from those files. resolve_font caches the answer for each name, and the file it gives is what
 * callers pass to the measuring functions. Those ask Qt's raw fonts about plain text and hand text
 * that needs other faces or shaping to the functions of font_fallback.hpp. Without a
 * QGuiApplication or a file they return estimates or default values. One recursive mutex guards
 * the caches that threads share, while the Qt fonts themselves are kept per thread.
 */
#include "captions/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <QGuiApplication>
#include <QRawFont>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <unordered_map>

#include "captions/font_fallback.hpp"
#include "captions/utf8.hpp"

namespace movelira {
namespace fs = std::filesystem;
namespace {

// Display faces whose only weight is heavy: their stand-ins should be bold.
constexpr std::string_view kHeavyFaces[] = {"Impact"};

std::string lowered_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Gives the first value of a property, or an empty string when there is none. The text belongs to
// the pattern, so it is copied before the caller destroys its match.
std::string pattern_string(FcPattern* p, const char* object) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(p, object, 0, &value) != FcResultMatch || !value) return {};
    return reinterpret_cast<const char*>(value);
}

// True when a face of `family` itself is installed (not a stand-in).
bool installed(const std::string& family) {
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return false;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    // FcFontList returns only faces that fit the pattern, where FcFontMatch would offer the
    // nearest one, so an empty set means the family is missing.
    FcFontSet* set = objects ? FcFontList(nullptr, pattern, objects) : nullptr;
    const bool found = set && set->nfont > 0;
    if (set) FcFontSetDestroy(set);
    if (objects) FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return found;
}

ResolvedFont resolve_uncached(std::string_view name) {
    ResolvedFont font;
    font.requested = std::string(name);
    font.family = font.requested;
    constexpr std::string_view bold_suffix = "-Bold";
    // "Arial-Bold" becomes family "Arial" with bold set. The strict size comparison keeps a name
    // that is just "-Bold" whole, since cutting it would leave no family to ask for.
    if (font.family.size() > bold_suffix.size() && font.family.ends_with(bold_suffix)) {
        font.family.resize(font.family.size() - bold_suffix.size());
        font.bold = true;
    }
    for (auto heavy : kHeavyFaces)
        if (lowered_ascii(font.family) == lowered_ascii(heavy)) font.bold = true;

    // A heavy display face that is not installed is drawn by a bold sans:
    // fontconfig's own stand-in for it is whatever its generic "fantasy"
    // family holds, on Debian a dingbat face once Ghostscript's fonts are in.
    std::string family = font.family;
    // Only the local copy is swapped. font.family keeps the name asked for, so a missing "Impact"
    // still differs from the found family and substituted() reports it.
    if (font.bold && !installed(family))
        for (auto heavy : kHeavyFaces)
            if (lowered_ascii(family) == lowered_ascii(heavy)) family = "sans-serif";

    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return font;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    if (font.bold) FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_BOLD);
    // FcFontMatch expects both substitutions first: the configuration's rules add aliases and
    // fallback families, then the defaults fill in what is still open. Family and weight are set
    // before them so that the rules can act on both.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return font;
    font.file = pattern_string(match, FC_FILE);
    font.found_family = pattern_string(match, FC_FAMILY);
    font.found_style = pattern_string(match, FC_STYLE);
    FcPatternDestroy(match);
    return font;
}

// Recursive: measuring text that other faces draw looks up the emoji face,
// which takes the lock again.
std::recursive_mutex& font_mutex() {
    static std::recursive_mutex m;
    return m;
}

// Per file and size: the widths of the words met so far.
struct Measure {
    bool valid = false;
    double space = 0.0;
    double line = 0.0;  // ascent + descent
    std::unordered_map<std::string, double> words;
};

using FontKey = std::pair<std::string, int>;

// The raw fonts of this thread (Qt's font engines belong to the thread that
// made them). Never destroyed: at exit Qt's font caches are gone before
// static and thread-local objects, and a font released then crashes.
QRawFont& raw_font(const FontKey& key) {
    // Each thread has its own map, so a reference from here must not be handed to another thread.
    // It stays good while later fonts are added, as std::map does not move its nodes.
    thread_local auto* fonts = new std::map<FontKey, QRawFont>;
    auto it = fonts->find(key);
    if (it == fonts->end()) {
        // Full hinting gives whole-pixel advances, the captions' look since they were first drawn.
        it = fonts->emplace(key, QRawFont(QString::fromStdString(key.first), key.second, QFont::PreferFullHinting))
                 .first;
    }
    return it->second;
}

// A plain QCoreApplication is not enough for Qt's font engines; the cast gives null for one, and
// also when there is no application.
bool have_gui() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }

double raw_width(const QRawFont& font, const QString& text) {
    QList<quint32> glyphs = font.glyphIndexesForString(text);
    if (glyphs.isEmpty()) return 0.0;
    QList<QPointF> advances(glyphs.size());
    if (!font.advancesForGlyphIndexes(glyphs.constData(), advances.data(), int(glyphs.size()),
                                      QRawFont::KernedAdvances))
        return 0.0;
    double w = 0.0;
    for (const auto& a : advances) w += a.x();
    return w;
}

// Ascent plus descent of the common sans faces, in em, when no font can be asked.
constexpr double kEstimatedLine = 1.2;

// Counts code points, not bytes, so UTF-8 length does not matter: three letters at 10 pixels give
// 0.62 * 10 * 3 = 18.6.
double estimate(int pixel_size, std::string_view text) {
    return 0.62 * pixel_size * double(to_code_points(text).size());
}

}  // namespace

// ASCII case is ignored, so "arial" answered by "Arial" is no substitution. Neither is an empty
// file, so a caller that needs a file must test for it separately.
bool ResolvedFont::substituted() const {
    return !file.empty() && lowered_ascii(found_family) != lowered_ascii(family);
}

const ResolvedFont& resolve_font(std::string_view name) {
    // Entries are never removed, so the references handed out stay valid as the cache grows.
    // std::less<> lets find take the string_view without building a string.
    static std::map<std::string, std::unique_ptr<ResolvedFont>, std::less<>> cache;
    std::lock_guard lock(font_mutex());
    auto it = cache.find(name);
    if (it == cache.end())
        it = cache.emplace(std::string(name), std::make_unique<ResolvedFont>(resolve_uncached(name))).first;
    return *it->second;
}

std::string substitution_note(const ResolvedFont& font) {
    std::string note = font.requested + " → " + font.found_family;
    if (!font.found_style.empty()) note += " " + font.found_style;
    if (!font.file.empty()) note += " (" + font.file.string() + ")";
    return note;
}

std::vector<std::string> font_substitutions(const std::vector<std::string>& names) {
    std::vector<std::string> notes;
    for (const auto& name : names) {
        const ResolvedFont& font = resolve_font(name);
        if (!font.substituted()) continue;
        std::string note = substitution_note(font);
        // A note starts with the requested name, so duplicates come from a name listed twice. The
        // linear search keeps the order of first appearance.
        if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
    }
    return notes;
}

namespace {

// The measures of a file at a size; the font mutex is held by the caller.
Measure& measure(const FontKey& key) {
    static auto* cache = new std::map<FontKey, Measure>;  // plain numbers, kept for the process
    auto it = cache->find(key);
    if (it == cache->end()) {
        Measure m;
        // The numbers are taken once, by whichever thread comes first, and then serve every
        // thread; the raw font stays with the thread that made it.
        QRawFont& font = raw_font(key);
        m.valid = font.isValid();
        if (m.valid) {
            m.space = raw_width(font, QStringLiteral(" "));
            m.line = font.ascent() + font.descent();
        }
        it = cache->emplace(key, std::move(m)).first;
    }
    return it->second;
}

}  // namespace

double line_height(const fs::path& file, int pixel_size) {
    if (file.empty() || pixel_size <= 0 || !have_gui()) return kEstimatedLine * std::max(pixel_size, 0);
    std::lock_guard lock(font_mutex());
    const Measure& m = measure(FontKey(file.string(), pixel_size));
    return m.valid ? m.line : kEstimatedLine * pixel_size;
}

double text_width(const fs::path& file, int pixel_size, std::string_view text) {
    if (text.empty()) return 0.0;
    if (file.empty() || pixel_size <= 0 || !have_gui()) return estimate(std::max(pixel_size, 0), text);

    std::lock_guard lock(font_mutex());
    const FontKey key(file.string(), pixel_size);
    // This reference survives the loop even if measuring a word adds other entries, because map
    // nodes stay in place.
    Measure& m = measure(key);
    if (!m.valid) return estimate(pixel_size, text);

    // Words are remembered; the spaces between them are added.
    double width = 0.0;
    size_t pos = 0;
    // Each space adds its own width, so "a  b" counts a, space, an empty word, space, b. Words are
    // measured apart, so no kerning crosses a space.
    while (pos <= text.size()) {
        const size_t next = text.find(' ', pos);
        const std::string_view word = text.substr(pos, next == std::string_view::npos ? std::string_view::npos
                                                                                      : next - pos);
        if (!word.empty()) {
            auto w = m.words.find(std::string(word));
            if (w == m.words.end()) {
                // A word other faces draw, or one that is shaped, is measured
                // as the renderer lays it out.
                const std::u32string points = to_code_points(word);
                const double measured =
                    plain_text(file, points)
                        ? raw_width(raw_font(key), QString::fromUtf8(word.data(), qsizetype(word.size())))
                        : shaped_width(file, pixel_size, points);
                w = m.words.emplace(std::string(word), measured).first;
            }
            width += w->second;
        }
        if (next == std::string_view::npos) break;
        width += m.space;
        pos = next + 1;
    }
    return width;
}

namespace {

// Font tables hold big-endian numbers. An offset outside the table reads as zero, so a missing
// table, which Qt gives as an empty array, shows up as zero in line_metrics.
unsigned be16(const QByteArray& table, int offset) {
    if (offset + 1 >= table.size()) return 0;
    return (unsigned(static_cast<unsigned char>(table[offset])) << 8) | static_cast<unsigned char>(table[offset + 1]);
}

int be16_signed(const QByteArray& table, int offset) { return int(static_cast<int16_t>(be16(table, offset))); }

}  // namespace

LineMetrics line_metrics(const fs::path& file) {
    LineMetrics m;
    if (file.empty() || !have_gui()) return m;
    static auto* cache = new std::map<std::string, LineMetrics>;
    std::lock_guard lock(font_mutex());
    if (auto it = cache->find(file.string()); it != cache->end()) return it->second;
    // The tables are in font units and do not depend on the size, so 64 only serves to open the
    // font.
    QRawFont& font = raw_font(FontKey(file.string(), 64));
    if (font.isValid()) {
        const QByteArray head = font.fontTable("head"), os2 = font.fontTable("OS/2"), hhea = font.fontTable("hhea");
        const unsigned upem = be16(head, 18);
        const unsigned win_ascent = be16(os2, 74), win_descent = be16(os2, 76);
        if (upem > 0) {
            m.units_per_em = upem;
            // The Windows descent is a positive distance, while hhea's is negative below the
            // baseline, hence the sign change: 1900 and -500 pass the test as 2400 and are kept as
            // 1900 and 500.
            if (win_ascent + win_descent > 0) {
                m.ascent = win_ascent;
                m.descent = win_descent;
            } else if (hhea.size() >= 8 && be16_signed(hhea, 4) - be16_signed(hhea, 6) > 0) {
                m.ascent = be16_signed(hhea, 4);
                m.descent = -be16_signed(hhea, 6);
            }
        }
    }
    cache->emplace(file.string(), m);
    return m;
}

double unhinted_text_width(const fs::path& file, int pixel_size, std::string_view text) {
    if (file.empty() || pixel_size <= 0 || !have_gui() || text.empty()) return text_width(file, pixel_size, text);
    if (const std::u32string points = to_code_points(text); !plain_text(file, points))
        return shaped_width(file, pixel_size, points);
    std::lock_guard lock(font_mutex());
    // Kept apart from raw_font's map, where the same key gives a fully hinted font with other
    // advances. These fonts too belong to their thread and are never destroyed.
    thread_local auto* fonts = new std::map<FontKey, QRawFont>;
    const FontKey key(file.string(), pixel_size);
    auto it = fonts->find(key);
    if (it == fonts->end())
        it = fonts->emplace(key, QRawFont(QString::fromStdString(key.first), pixel_size, QFont::PreferNoHinting)).first;
    const QRawFont& font = it->second;
    if (!font.isValid()) return estimate(pixel_size, text);
    QList<quint32> glyphs = font.glyphIndexesForString(QString::fromUtf8(text.data(), qsizetype(text.size())));
    if (glyphs.isEmpty()) return 0.0;
    QList<QPointF> advances(glyphs.size());
    // The whole line is measured at once, so unlike in text_width kerning next to spaces counts,
    // and the result is not remembered.
    if (!font.advancesForGlyphIndexes(glyphs.constData(), advances.data(), int(glyphs.size()),
                                      QRawFont::KernedAdvances | QRawFont::UseDesignMetrics))
        return 0.0;
    double w = 0.0;
    for (const auto& a : advances) w += a.x();
    return w;
}

GlyphExtent glyph_extent(const fs::path& file, int pixel_size, std::string_view text) {
    // At 48 pixels this gives 44 (43.2 rounded up) and -11 (10.08 rounded up, then negated).
    const auto estimated = [&] { return GlyphExtent{int(std::ceil(0.9 * pixel_size)), -int(std::ceil(0.21 * pixel_size))}; };
    if (file.empty() || pixel_size <= 0 || !have_gui() || text.empty()) return estimated();
    if (const std::u32string points = to_code_points(text); !plain_text(file, points)) {
        double top = 0.0, bottom = 0.0;
        if (!shaped_extent(file, pixel_size, points, top, bottom)) return estimated();
        return {int(std::ceil(top - 1e-6)), int(std::floor(bottom + 1e-6))};
    }
    std::lock_guard lock(font_mutex());
    QRawFont& font = raw_font(FontKey(file.string(), pixel_size));
    if (!font.isValid()) return estimated();
    const QList<quint32> glyphs = font.glyphIndexesForString(QString::fromUtf8(text.data(), qsizetype(text.size())));
    bool any = false;
    double top = 0.0, bottom = 0.0;
    for (quint32 g : glyphs) {
        const QRectF box = font.boundingRect(g);
        if (box.isEmpty()) continue;
        // Qt's y axis points down, so the edges are negated to count upward from the baseline. The
        // first glyph with ink sets both values; starting from zero would stretch the extent of a
        // lone quote mark down to the baseline.
        top = any ? std::max(top, -box.top()) : -box.top();
        bottom = any ? std::min(bottom, -box.bottom()) : -box.bottom();
        any = true;
    }
    if (!any) return estimated();
    // Rounds outward to whole pixels. The 1e-6 keeps floating-point noise from adding one:
    // 12.0000001 stays 12.
    return {int(std::ceil(top - 1e-6)), int(std::floor(bottom + 1e-6))};
}

const ResolvedFont& emoji_font() {
    static const ResolvedFont none;
    const ResolvedFont& font = resolve_font("Symbola");
    return font.substituted() || font.file.empty() ? none : font;
}

// A plain range test: unassigned code points in these blocks count too, and true does not mean
// that the emoji face has a glyph.
bool is_emoji(char32_t c) {
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) ||
           (c >= 0x2300 && c <= 0x23FF) || (c >= 0xFE00 && c <= 0xFE0F) || c == 0x200D || c == 0x20E3 ||
           (c >= 0xE0020 && c <= 0xE007F);
}

}  // namespace movelira
