#include "captions/font_fallback.hpp"

#include <fontconfig/fontconfig.h>
#include <hb-ot.h>
#include <hb.h>

#include <QChar>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "captions/fonts.hpp"

namespace movelira {
namespace fs = std::filesystem;
namespace {

// A face with what measuring it needs: its characters and its shaper.
struct Entry : Face {
    FcCharSet* charset = nullptr;
    hb_font_t* font = nullptr;
    double upem = 1000.0;

    bool has(char32_t c) const { return charset && FcCharSetHasChar(charset, FcChar32(c)); }
};

// Faces and fallbacks live for the process: captions are laid out again and
// again with the same few faces.
std::mutex& fallback_mutex() {
    static std::mutex m;
    return m;
}

std::string pattern_text(FcPattern* p, const char* object) {
    FcChar8* value = nullptr;
    if (FcPatternGetString(p, object, 0, &value) != FcResultMatch || !value) return {};
    return reinterpret_cast<const char*>(value);
}

double renderer_size_per_em(hb_font_t* font, double upem) {
    hb_position_t ascent = 0, descent = 0;
    hb_ot_metrics_get_position(font, HB_OT_METRICS_TAG_HORIZONTAL_CLIPPING_ASCENT, &ascent);
    hb_ot_metrics_get_position(font, HB_OT_METRICS_TAG_HORIZONTAL_CLIPPING_DESCENT, &descent);
    double height = double(ascent) + double(std::abs(descent));
    if (height <= 0.0) {
        hb_ot_metrics_get_position(font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &ascent);
        hb_ot_metrics_get_position(font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &descent);
        height = double(ascent) - double(descent);
    }
    return height > 0.0 ? height / upem : 1.0;
}

// The fallback mutex is held by the caller.
const Entry& entry_locked(const fs::path& file, int index) {
    static auto* faces = new std::map<std::pair<std::string, int>, std::unique_ptr<Entry>>;
    const auto key = std::make_pair(file.string(), index);
    if (auto it = faces->find(key); it != faces->end()) return *it->second;
    auto e = std::make_unique<Entry>();
    e->file = file;
    e->index = index;
    int count = 0;
    if (FcPattern* p = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(key.first.c_str()), unsigned(index), nullptr,
                                       &count)) {
        e->family = pattern_text(p, FC_FAMILY);
        int weight = FC_WEIGHT_REGULAR;
        FcPatternGetInteger(p, FC_WEIGHT, 0, &weight);
        e->bold = weight >= FC_WEIGHT_DEMIBOLD;
        FcCharSet* charset = nullptr;
        if (FcPatternGetCharSet(p, FC_CHARSET, 0, &charset) == FcResultMatch) e->charset = FcCharSetCopy(charset);
        FcPatternDestroy(p);
    }
    hb_blob_t* blob = hb_blob_create_from_file(key.first.c_str());
    hb_face_t* face = hb_face_create(blob, unsigned(index));
    hb_blob_destroy(blob);
    e->upem = std::max(1u, hb_face_get_upem(face));
    e->font = hb_font_create(face);
    hb_face_destroy(face);
    hb_font_set_scale(e->font, int(e->upem), int(e->upem));
    e->size_per_em = renderer_size_per_em(e->font, e->upem);
    return *faces->emplace(key, std::move(e)).first->second;
}

// Every outline face in fontconfig's order for sans-serif, each adding
// characters the ones before it lack: the order the renderer falls back in.
FcFontSet* fallback_order() {
    static FcFontSet* sorted = [] {
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
        FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        // The locale's language would reorder the faces by what it writes.
        FcPatternDel(pattern, FC_LANG);
        FcResult result = FcResultNoMatch;
        FcFontSet* set = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
        FcPatternDestroy(pattern);
        return set;
    }();
    return sorted;
}

// The face of `family` in the caption's weight, when it has the character.
const Entry* family_face_locked(const std::string& family, bool bold, char32_t c) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (!match) return nullptr;
    const std::string file = pattern_text(match, FC_FILE);
    int index = 0;
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    const std::string found = pattern_text(match, FC_FAMILY);
    FcPatternDestroy(match);
    if (file.empty() || found != family) return nullptr;
    const Entry& e = entry_locked(file, index);
    return e.has(c) ? &e : nullptr;
}

// The fallback for a character the caption's face lacks; null when no face
// has it. Colour faces are passed over: the renderer draws outlines only.
const Entry* fallback_locked(char32_t c, bool bold) {
    static auto* cache = new std::map<std::pair<char32_t, bool>, const Entry*>;
    const auto key = std::make_pair(c, bold);
    if (auto it = cache->find(key); it != cache->end()) return it->second;
    const Entry* found = nullptr;
    if (FcFontSet* set = fallback_order()) {
        for (int i = 0; i < set->nfont && !found; ++i) {
            FcPattern* p = set->fonts[i];
            FcBool colour = FcFalse, outline = FcTrue;
            FcPatternGetBool(p, FC_COLOR, 0, &colour);
            FcPatternGetBool(p, FC_OUTLINE, 0, &outline);
            FcCharSet* charset = nullptr;
            if (colour || !outline || FcPatternGetCharSet(p, FC_CHARSET, 0, &charset) != FcResultMatch ||
                !FcCharSetHasChar(charset, FcChar32(c)))
                continue;
            found = family_face_locked(pattern_text(p, FC_FAMILY), bold, c);
            if (!found) {
                int index = 0;
                FcPatternGetInteger(p, FC_INDEX, 0, &index);
                const Entry& e = entry_locked(pattern_text(p, FC_FILE), index);
                if (e.has(c)) found = &e;
            }
        }
    }
    cache->emplace(key, found);
    return found;
}

// Characters that draw nothing of their own and never call for a face.
bool is_ignorable(char32_t c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || c == 0x180E ||
           c == 0x00AD || c == 0x034F;
}

// Marks, joiners and selectors belong with the character before them.
bool clings(char32_t c) {
    const auto cat = QChar::category(c);
    return cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining || cat == QChar::Mark_Enclosing ||
           c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// A character whose look does not depend on shaping or direction.
bool simple(char32_t c) {
    if (c < 0x80) return true;
    switch (QChar::script(c)) {
    case QChar::Script_Latin:
    case QChar::Script_Greek:
    case QChar::Script_Cyrillic:
    case QChar::Script_Common:
    case QChar::Script_Inherited:
        break;
    default:
        return false;
    }
    const auto cat = QChar::category(c);
    if (cat == QChar::Mark_NonSpacing || cat == QChar::Mark_SpacingCombining || cat == QChar::Mark_Enclosing)
        return false;
    switch (QChar::direction(c)) {
    case QChar::DirR:
    case QChar::DirAL:
    case QChar::DirAN:
    case QChar::DirRLE:
    case QChar::DirRLO:
    case QChar::DirRLI:
    case QChar::DirFSI:
        return false;
    default:
        return true;
    }
}

// The emoji face, when the system has it (looked up before the fallback lock).
const Entry* emoji_entry_locked(const fs::path& file) {
    return file.empty() ? nullptr : &entry_locked(file, 0);
}

// The face that draws `c` when nothing around it decides.
const Entry& choose_locked(const Entry& own, const Entry* emoji, char32_t c) {
    if (emoji && is_emoji(c) && emoji->has(c)) return *emoji;
    if (own.has(c)) return own;
    if (const Entry* other = fallback_locked(c, own.bold)) return *other;
    return own;
}

// Spaces, punctuation and digits: they take the face of the text around them.
bool neutral(char32_t c) { return QChar::script(c) == QChar::Script_Common && !is_emoji(c); }

std::vector<FaceRun> runs_locked(const Entry& own, const Entry* emoji, std::u32string_view text) {
    std::vector<const Entry*> faces(text.size(), nullptr);
    // Letters, symbols and emoji first; marks and joiners go with what they follow.
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (neutral(c)) continue;
        const Entry* previous = i > 0 ? faces[i - 1] : nullptr;
        if (is_ignorable(c)) faces[i] = previous ? previous : &own;
        else if (clings(c) && previous && previous->has(c)) faces[i] = previous;
        else faces[i] = &choose_locked(own, emoji, c);
    }
    // A neutral character between two of one face stays in that face, so a
    // line of another script is one run; elsewhere it takes its own face.
    for (size_t i = 0; i < text.size(); ++i) {
        if (faces[i]) continue;
        size_t next = i;
        while (next < text.size() && !faces[next]) ++next;
        const Entry* before = i > 0 ? faces[i - 1] : nullptr;
        const Entry* after = next < text.size() ? faces[next] : nullptr;
        for (size_t k = i; k < next; ++k) {
            const char32_t c = text[k];
            faces[k] = before && before == after && before->has(c) ? before : &choose_locked(own, emoji, c);
        }
        i = next - 1;
    }
    std::vector<FaceRun> runs;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!runs.empty() && runs.back().face == faces[i]) runs.back().to = i + 1;
        else runs.push_back({faces[i], faces[i] == &own, i, i + 1});
    }
    return runs;
}

// Runs cut further where the script changes (common characters and marks
// stay with the script before them), each shaped on its own as the renderer does.
template <class Fn>
void for_each_shaped_run(const Entry& own, const Entry* emoji, std::u32string_view text, Fn&& fn) {
    for (const FaceRun& run : runs_locked(own, emoji, text)) {
        size_t from = run.from;
        QChar::Script current = QChar::Script_Common;
        for (size_t i = run.from; i < run.to; ++i) {
            const QChar::Script s = QChar::script(text[i]);
            if (s == QChar::Script_Common || s == QChar::Script_Inherited) continue;
            if (current != QChar::Script_Common && s != current) {
                fn(static_cast<const Entry&>(*run.face), from, i);
                from = i;
            }
            current = s;
        }
        fn(static_cast<const Entry&>(*run.face), from, run.to);
    }
}

// The glyphs of text[from, to) shaped in `face`, in context.
struct Shaped {
    hb_buffer_t* buffer = hb_buffer_create();
    ~Shaped() { hb_buffer_destroy(buffer); }
};

void shape(const Entry& face, std::u32string_view text, size_t from, size_t to, Shaped& out) {
    hb_buffer_add_utf32(out.buffer, reinterpret_cast<const uint32_t*>(text.data()), int(text.size()),
                        unsigned(from), int(to - from));
    hb_buffer_guess_segment_properties(out.buffer);
    hb_shape(face.font, out.buffer, nullptr, 0);
}

const fs::path& emoji_file() {
    return emoji_font().file;
}

}  // namespace

const Face& face_of(const fs::path& file, int index) {
    std::lock_guard lock(fallback_mutex());
    return entry_locked(file, index);
}

std::vector<FaceRun> face_runs(const fs::path& own, std::u32string_view text) {
    const fs::path& emoji = emoji_file();
    std::lock_guard lock(fallback_mutex());
    return runs_locked(entry_locked(own, 0), emoji_entry_locked(emoji), text);
}

bool plain_text(const fs::path& own_file, std::u32string_view text) {
    for (char32_t c : text)
        if (!simple(c)) return false;
    const fs::path& emoji_path = emoji_file();
    std::lock_guard lock(fallback_mutex());
    const Entry& own = entry_locked(own_file, 0);
    const Entry* emoji = emoji_entry_locked(emoji_path);
    for (char32_t c : text) {
        if (c < 0x80 && own.has(c)) continue;
        if (is_ignorable(c)) continue;
        if ((emoji && is_emoji(c) && emoji->has(c)) || !own.has(c)) return false;
    }
    return true;
}

double shaped_width(const fs::path& own_file, double em, std::u32string_view text) {
    const fs::path& emoji_path = emoji_file();
    std::lock_guard lock(fallback_mutex());
    const Entry& own = entry_locked(own_file, 0);
    double width = 0.0;
    for_each_shaped_run(own, emoji_entry_locked(emoji_path), text, [&](const Entry& face, size_t from, size_t to) {
        Shaped s;
        shape(face, text, from, to, s);
        unsigned n = 0;
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(s.buffer, &n);
        double units = 0.0;
        for (unsigned i = 0; i < n; ++i) units += pos[i].x_advance;
        width += units * em / face.upem;
    });
    return width;
}

bool shaped_extent(const fs::path& own_file, double em, std::u32string_view text, double& top, double& bottom) {
    const fs::path& emoji_path = emoji_file();
    std::lock_guard lock(fallback_mutex());
    const Entry& own = entry_locked(own_file, 0);
    bool any = false;
    for_each_shaped_run(own, emoji_entry_locked(emoji_path), text, [&](const Entry& face, size_t from, size_t to) {
        Shaped s;
        shape(face, text, from, to, s);
        unsigned n = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(s.buffer, &n);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(s.buffer, &n);
        const double scale = em / face.upem;
        for (unsigned i = 0; i < n; ++i) {
            hb_glyph_extents_t ext{};
            if (!hb_font_get_glyph_extents(face.font, info[i].codepoint, &ext) || ext.height == 0) continue;
            const double t = (ext.y_bearing + pos[i].y_offset) * scale;
            const double b = (ext.y_bearing + ext.height + pos[i].y_offset) * scale;
            top = any ? std::max(top, t) : t;
            bottom = any ? std::min(bottom, b) : b;
            any = true;
        }
    });
    return any;
}

}  // namespace movelira
