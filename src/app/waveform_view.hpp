// The chosen video's sound as a waveform across the window, with the stretches
// the current silence settings would cut shaded. A click reports the moment
// under the pointer.
#pragma once
#include <QString>
#include <QWidget>
#include <cstdint>
#include <utility>
#include <vector>

#include "timeline/waveform.hpp"

namespace movelira {

class WaveformView : public QWidget {
    Q_OBJECT
public:
    explicit WaveformView(QWidget* parent = nullptr);

    // Clears the picture and shows `message` in its place ("Lendo o áudio…").
    void show_message(const QString& message);
    void set_envelope(Envelope envelope);
    // The kept stretches ([start, end) ms) of a track of `length_ms`; all else is shaded.
    void set_kept(std::vector<std::pair<int64_t, int64_t>> kept_ms, int64_t length_ms);
    // A marker at the moment being played; negative hides it.
    void set_play_mark(double seconds);

    const Envelope& envelope() const { return envelope_; }
    const std::vector<std::pair<int64_t, int64_t>>& kept_ms() const { return kept_ms_; }
    double duration_s() const;
    // The moment under x, and the x of a moment.
    double seconds_at(double x) const;
    double x_of(double seconds) const;

    QSize sizeHint() const override { return {1400, 84}; }
    QSize minimumSizeHint() const override { return {200, 84}; }

signals:
    void clicked_at(double seconds);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

private:
    QRectF plot() const;
    bool kept_at(double seconds) const;

    Envelope envelope_;
    std::vector<std::pair<int64_t, int64_t>> kept_ms_;
    int64_t length_ms_ = 0;
    QString message_;
    double play_mark_s_ = -1.0;
};

}  // namespace movelira
