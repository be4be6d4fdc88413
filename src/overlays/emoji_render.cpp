#include "overlays/emoji_render.hpp"

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <QString>

#include <map>
#include <mutex>

#include "media/files.hpp"
#include "media/process.hpp"
#include "media/run_context.hpp"

namespace movelira {
namespace fs = std::filesystem;

const std::array<std::string, 2> WIN_EMOJI_FONTS = {
    "C:\\Windows\\Fonts\\seguiemj.ttf",
    "C:\\Windows\\Fonts\\seguisym.ttf",
};

namespace {

#ifndef _WIN32
// The file fontconfig offers for "emoji", or an empty path when there is none.
fs::path fontconfig_emoji_file() {
    try {
        ProcessOptions options;
        options.time_limit = kQuickToolLimit;
        const auto r = run_process({"fc-match", "-f", "%{file}", "emoji"}, options);
        if (r.status == 0 && !r.out.empty()) return fs::path(r.out);
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
    }
    return {};
}
#endif

// Family name of a font file registered with the font database, registering it
// on first use. A file that cannot be loaded gives an empty name (and is tried
// again next time, in case it has been replaced).
QString family_of(const fs::path& file) {
    static std::mutex guard;
    static std::map<fs::path, QString> loaded;
    std::lock_guard lock(guard);
    if (auto it = loaded.find(file); it != loaded.end()) return it->second;
    const int id = QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
    if (id < 0) return {};
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
        QFontDatabase::removeApplicationFont(id);
        return {};
    }
    return loaded[file] = families.front();
}

// A font of `family` at `pixel_size` that is known to hold the first character
// of `text` (so no other font stands in for it), or nothing.
std::optional<QFont> usable_font(const QString& family, int pixel_size, const QString& text) {
    QFont font(family);
    font.setPixelSize(pixel_size);
    font.setStyleStrategy(QFont::NoFontMerging);
    const QRawFont raw = QRawFont::fromFont(font);
    if (!raw.isValid() || text.isEmpty()) return std::nullopt;
    const char32_t first = text.toUcs4().front();
    if (!raw.supportsCharacter(first)) return std::nullopt;
    return font;
}

}  // namespace

std::vector<fs::path> emoji_font_files() {
#ifdef _WIN32
    return {fs::path(WIN_EMOJI_FONTS[0]), fs::path(WIN_EMOJI_FONTS[1])};
#else
    static const std::vector<fs::path> files = [] {
        std::vector<fs::path> found = {"/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"};
        if (const auto matched = fontconfig_emoji_file(); !matched.empty() && matched != found.front())
            found.push_back(matched);
        return found;
    }();
    return files;
#endif
}

std::optional<fs::path> _render_emoji_png_with(const std::string& emoji_char, int size,
                                               const std::vector<fs::path>& font_files) {
    try {
        // Fonts and painting need the GUI application object (on any platform plugin).
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
        if (size <= 0 || emoji_char.empty()) return std::nullopt;

        const QString text = QString::fromStdString(emoji_char);
        std::optional<QFont> font;
        for (const auto& file : font_files) {
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) continue;
            const QString family = family_of(file);
            if (family.isEmpty()) continue;
            font = usable_font(family, size, text);
            if (font) break;
        }
        if (!font) return std::nullopt;

        const int side = size + 20;
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        if (image.isNull()) return std::nullopt;
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            if (!painter.isActive()) return std::nullopt;
            painter.setRenderHint(QPainter::TextAntialiasing);
            painter.setFont(*font);
            // Colour glyphs keep their own colours; a monochrome font draws in white.
            painter.setPen(QColor(255, 255, 255, 255));
            const qreal baseline = 5.0 + QFontMetricsF(*font).ascent();
            painter.drawText(QPointF(5.0, baseline), text);
        }

        const fs::path png = temp_name("_emoji.png");
        try {
            const QImage straight = image.convertToFormat(QImage::Format_ARGB32);
            if (straight.save(QString::fromStdString(png.string()), "PNG")) return png;
        } catch (...) {
        }
        remove_quietly(png);
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<fs::path> render_emoji_png(const std::string& emoji_char, int size) {
    return _render_emoji_png_with(emoji_char, size, emoji_font_files());
}

}  // namespace movelira
