/*
 * Paints a track's envelope one pixel column at a time and turns a click into a moment of the
 * track. The setters store their data and ask for a repaint; paintEvent works out the rest.
 * duration_s is the shared scale of seconds_at, x_of and the columns, so shading, play mark and
 * clicks agree. A message and a picture exclude each other: show_message drops the envelope, the
 * kept stretches and the mark, and set_envelope clears the message.
 */
#include "app/waveform_view.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "app/palette.hpp"

namespace movelira {

namespace {
constexpr int kInset = 8;  // the plot's distance from the frame's edges
}

WaveformView::WaveformView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(84);
    setCursor(Qt::PointingHandCursor);
    setToolTip("Clique para ouvir este momento");
}

void WaveformView::show_message(const QString& message) {
    message_ = message;
    envelope_ = {};
    kept_ms_.clear();
    // Zero makes kept_at answer true everywhere and duration_s fall back to the envelope's own
    // length, until set_kept is called again.
    length_ms_ = 0;
    play_mark_s_ = -1.0;
    update();
}

void WaveformView::set_envelope(Envelope envelope) {
    envelope_ = std::move(envelope);
    message_.clear();
    update();
}

// The stretches must be sorted by start and must not overlap: kept_at does a binary search on them
// and paintEvent shades the gaps between them in one pass.
void WaveformView::set_kept(std::vector<std::pair<int64_t, int64_t>> kept_ms, int64_t length_ms) {
    kept_ms_ = std::move(kept_ms);
    length_ms_ = length_ms;
    update();
}

void WaveformView::set_play_mark(double seconds) {
    play_mark_s_ = seconds;
    update();
}

double WaveformView::duration_s() const {
    return length_ms_ > 0 ? length_ms_ / 1000.0 : envelope_.duration_s;
}

QRectF WaveformView::plot() const { return QRectF(rect()).adjusted(kInset, kInset, -kInset, -kInset); }

double WaveformView::seconds_at(double x) const {
    const QRectF r = plot();
    // A click in the border counts as the nearest end. In a widget 216 px wide the plot is 200 px,
    // so x = 58 gives (58 - 8) / 200 = 0.25, or 15 s of a 60 s track.
    const double f = r.width() > 0 ? std::clamp((x - r.left()) / r.width(), 0.0, 1.0) : 0.0;
    return f * duration_s();
}

double WaveformView::x_of(double seconds) const {
    const QRectF r = plot();
    const double d = duration_s();
    // Inverse of seconds_at within the plot. A moment past the end lands on the right edge, and
    // with no known length everything lands on the left one.
    return r.left() + (d > 0 ? std::clamp(seconds / d, 0.0, 1.0) : 0.0) * r.width();
}

bool WaveformView::kept_at(double seconds) const {
    if (length_ms_ <= 0) return true;  // nothing predicted yet: nothing shaded
    const auto ms = static_cast<int64_t>(seconds * 1000.0);
    // Finds the first stretch that starts after `ms`, so the one before it is the sole candidate.
    // With [0, 1000) and [1500, 3000), 1200 ms finds the second; the first ends at 1000, so the
    // moment is cut.
    const auto it = std::upper_bound(kept_ms_.begin(), kept_ms_.end(), ms,
                                     [](int64_t v, const auto& r) { return v < r.first; });
    return it != kept_ms_.begin() && ms < std::prev(it)->second;
}

void WaveformView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath frame;
    frame.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    p.fillPath(frame, QColor(BG_CARD));
    p.setPen(QColor("#2a2a3e"));
    p.drawPath(frame);

    const QRectF r = plot();
    // With neither a message nor an envelope this still returns here, leaving an empty frame; the
    // code below needs at least one bin.
    if (!message_.isEmpty() || envelope_.size() == 0) {
        p.setPen(QColor(MUTED_TEXT));
        p.setFont(QFont(UI_FONT_FAMILY, 9));
        p.drawText(r, Qt::AlignCenter, message_);
        return;
    }

    // The shaded stretches: what the cut would leave out.
    const double d = duration_s();
    if (length_ms_ > 0 && d > 0) {
        const QColor shade(234, 88, 12, 46);  // ORANGE, faint
        // Shades from the end of one kept stretch to the start of the next. Keeping [500, 2000) of
        // 3000 ms shades 0 to 500 and 2000 to 3000; an empty list shades the whole track.
        int64_t prev = 0;
        auto shade_span = [&](int64_t a, int64_t b) {
            if (b <= a) return;
            // At least one pixel wide, so a very short cut can still be seen.
            const double x0 = x_of(a / 1000.0), x1 = std::max(x_of(b / 1000.0), x0 + 1.0);
            p.fillRect(QRectF(x0, r.top(), x1 - x0, r.height()), shade);
        };
        for (const auto& [a, b] : kept_ms_) {
            shade_span(prev, a);
            prev = b;
        }
        shade_span(prev, length_ms_);
    }

    // The envelope: one line per pixel column, bright where kept and dim where cut.
    p.setRenderHint(QPainter::Antialiasing, false);
    const QColor kept_colour(ACCENT), cut_colour("#5b4a55");
    const double mid = r.center().y(), half = r.height() / 2.0;
    const int columns = std::max(1, static_cast<int>(r.width()));
    const size_t n = envelope_.size();
    // Bins are spread over the envelope's own duration and columns over the view's, so a moment
    // finds its bin even when the two lengths differ.
    const double env_span = envelope_.duration_s > 0 ? envelope_.duration_s : d;
    for (int c = 0; c < columns; ++c) {
        const double t0 = d * c / columns, t1 = d * (c + 1) / columns;
        size_t b0 = static_cast<size_t>(std::floor(t0 / env_span * double(n)));
        size_t b1 = static_cast<size_t>(std::ceil(t1 / env_span * double(n)));
        // Each column reads at least one bin, even past the envelope's end or with more columns
        // than bins. With equal durations, 100 bins and 200 columns, column 3 spans bins 1.5 to
        // 2.0 and reads bin 1.
        b0 = std::min(b0, n - 1);
        b1 = std::clamp(b1, b0 + 1, n);
        float peak = 0.0f;
        bool known = false;  // stretches not read yet are left blank
        for (size_t b = b0; b < b1; ++b) {
            if (std::isnan(envelope_.high[b])) continue;
            known = true;
            peak = std::max({peak, -envelope_.low[b], envelope_.high[b]});
        }
        if (!known) continue;
        // Heights on a decibel scale over the top 42 dB, so quiet speech
        // shows as clearly as loud speech; a hairline marks silence.
        const double level = peak > 0.0f ? std::clamp((20.0 * std::log10(double(peak)) + 42.0) / 42.0, 0.0, 1.0) : 0.0;
        // A peak of 0.1 is -20 dB, so its level is 22 / 42, about 0.52 of the half height. At -42
        // dB or less the level is 0 and the half pixel on each side leaves the hairline.
        const double y0 = mid - std::max(level * half, 0.5), y1 = mid + std::max(level * half, 0.5);
        p.setPen(kept_at((t0 + t1) / 2.0) ? kept_colour : cut_colour);
        p.drawLine(QPointF(r.left() + c + 0.5, y0), QPointF(r.left() + c + 0.5, y1));
    }

    // Drawn last, so the mark lies over the wave and the shading.
    if (play_mark_s_ >= 0.0) {
        p.setPen(QPen(QColor("white"), 1.5));
        const double x = x_of(play_mark_s_);
        p.drawLine(QPointF(x, r.top() - 2), QPointF(x, r.bottom() + 2));
    }
}

void WaveformView::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && envelope_.size() > 0) emit clicked_at(seconds_at(e->position().x()));
    QWidget::mousePressEvent(e);
}

}  // namespace movelira
