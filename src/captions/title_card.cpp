#include "captions/title_card.hpp"

#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QTextLayout>
#include <QTextOption>
#include <fstream>
#include <stdexcept>

#include "captions/probe.hpp"
#include "captions/utf8.hpp"
#include "media/ffmpeg.hpp"
#include "media/run_context.hpp"

namespace movelira {
namespace fs = std::filesystem;
namespace {

constexpr double kDpi = 100.0;
constexpr char kFamily[] = "DejaVu Sans";

// Lays `text` out centred on (cx, cy) in pixels; lines wider than
// `wrap_width` (when above 0) go on further lines.
void draw_centred(QPainter& p, QPaintDevice* device, const QString& text, const QFont& font, const QColor& colour,
                  double cx, double cy, double wrap_width) {
    QString shown = text;
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(shown, font, device);
    QTextOption option;
    option.setWrapMode(wrap_width > 0 ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0.0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(wrap_width > 0 ? wrap_width : 1.0e6);
        line.setPosition(QPointF(0.0, y));
        y += line.height();
    }
    layout.endLayout();
    // Centre each line by its own ink width, the block by its height.
    for (int i = 0; i < layout.lineCount(); ++i) {
        QTextLine line = layout.lineAt(i);
        line.setPosition(QPointF(-line.naturalTextWidth() / 2.0, line.position().y()));
    }
    p.setPen(colour);
    layout.draw(&p, QPointF(cx, cy - y / 2.0));
}

std::string quote_for_concat(const fs::path& path) {
    const std::string s = fs::absolute(path).string();
    if (s.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error("Caminho temporário com quebra de linha não pode ser usado: " + s);
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

}  // namespace

void render_title_card(const std::string& title, const std::string& subtitle, const fs::path& output_img, int width,
                       int height) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        throw std::runtime_error("O card de título precisa da parte gráfica do Qt (QGuiApplication) iniciada.");
    QImage img(width, height, QImage::Format_RGB32);
    if (img.isNull())
        throw std::runtime_error("Não foi possível criar o card de título de " + std::to_string(width) + "x" +
                                 std::to_string(height) + " pixels.");
    const int dots_per_meter = qRound(kDpi / 0.0254);
    img.setDotsPerMeterX(dots_per_meter);
    img.setDotsPerMeterY(dots_per_meter);
    img.fill(QColor("#0d0d0d"));

    // Plot coordinates run 0..1 left to right and bottom to top.
    const double w = width, h = height;
    auto px = [&](double x) { return x * w; };
    auto py = [&](double y) { return (1.0 - y) * h; };
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);

        // One band per pixel row, bottom row first: dark blue below, faint red above.
        for (int i = 0; i < height; ++i) {
            const double c = double(i) / h;
            p.fillRect(QRectF(0.0, py(double(i + 1) / h), w, 1.0),
                       QColor::fromRgbF(float(0.05 * c), 0.0f, float(0.2 * (1.0 - c)), 0.3f));
        }

        // Accent bar, lower-left corner at (0.05, 0.52), 0.9 wide, 0.005 high.
        p.fillRect(QRectF(px(0.05), py(0.52 + 0.005), 0.9 * w, 0.005 * h), QColor("#00ffcc"));

        QFont title_font(kFamily);
        title_font.setPointSizeF(64.0);
        title_font.setBold(true);
        draw_centred(p, &img, QString::fromStdString(title), title_font, QColor("white"), px(0.5), py(0.62), w);

        if (!subtitle.empty()) {
            QFont sub_font(kFamily);
            sub_font.setPointSizeF(32.0);
            sub_font.setWeight(QFont::Normal);
            draw_centred(p, &img, QString::fromStdString(subtitle), sub_font, QColor("#aaaaaa"), px(0.5),
                         py(0.42), 0.0);
        }
    }
    if (!img.save(QString::fromStdString(output_img.string()), "PNG"))
        throw std::runtime_error("Não foi possível salvar o card de título em " + output_img.string() + ".");
}

std::string concat_list_text(const fs::path& first, const fs::path& second) {
    return "file " + quote_for_concat(first) + "\nfile " + quote_for_concat(second) + "\n";
}

void make_title_video(const fs::path& input, FrameSize size, const std::string& title, const std::string& subtitle,
                      const TitleCardFiles& files, bool stream_copy_join, const ProgressCallback& progress) {
    render_title_card(title, subtitle, files.image.path(), size.width, size.height);
    report(progress, 0.1);
    std::vector<std::string> clip = {
        FFMPEG(), "-y", "-loop", "1", "-i", files.image.str(), "-i", input.string(), "-filter_complex",
        "[0:v]trim=duration=3,setpts=PTS-STARTPTS[card];[1:v][card]overlay=enable='between(t,0,3)'[vout]", "-map",
        "[vout]", "-map", "1:a"};
    for (auto& a : video_encoder_args()) clip.push_back(std::move(a));
    clip.insert(clip.end(), {"-c:a", "copy", "-t", "3", files.clip.str()});
    _run(clip, {"criação do card de título", scaled_progress(progress, 0.1, 0.3), kTitleCardSeconds});
    if (!stream_copy_join) {
        // Another codec or pixel format cannot follow the H.264 clip by stream
        // copy: the join would keep only the card.
        std::vector<std::string> join = {FFMPEG(), "-y", "-i", files.clip.str(), "-i", input.string(),
                                         "-filter_complex", "[0:v][0:a][1:v][1:a]concat=n=2:v=1:a=1[v][a]",
                                         "-map", "[v]", "-map", "[a]"};
        for (auto args : {video_encoder_args(), audio_encoder_args()})
            join.insert(join.end(), args.begin(), args.end());
        join.push_back(files.joined.str());
        // The joined length is the card's plus the input's (the second input).
        const auto input_s = first_input_duration(probe_output(input));
        _run(join, {"junção do card de título", scaled_progress(progress, 0.4, 0.6),
                    input_s ? std::optional<double>(*input_s + kTitleCardSeconds) : std::nullopt});
        report(progress, 1.0);
        return;
    }
    {
        std::ofstream list(files.concat_list.path(), std::ios::binary | std::ios::trunc);
        list << native_line_endings(concat_list_text(files.clip.path(), input));
        list.close();
        if (!list) throw std::runtime_error("Não foi possível gravar a lista de junção " + files.concat_list.str() + ".");
    }
    _run({FFMPEG(), "-y", "-f", "concat", "-safe", "0", "-i", files.concat_list.str(), "-c", "copy",
          files.joined.str()},
         {"junção do card de título", scaled_progress(progress, 0.4, 0.6), std::nullopt});
    report(progress, 1.0);
}

}  // namespace movelira
