// The cut preview: the chosen video's waveform across the window with the
// stretches the current silence settings would cut shaded, the predicted
// length, and a click on the waveform to hear that moment. Every slow step
// (reading the sound, finding speech) runs off the GUI thread.
#include <QAudioOutput>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <thread>

#include "app/app.hpp"
#include "media/probe.hpp"
#include "app/post.hpp"
#include "app/formatters.hpp"
#include "app/palette.hpp"
#include "app/qt_text.hpp"
#include "app/waveform_view.hpp"
#include "media/run_context.hpp"
#include "timeline/cut_preview.hpp"
#include "timeline/waveform.hpp"

namespace movelira {
namespace fs = std::filesystem;

namespace {

// How long a click on the waveform plays.
constexpr int kPlayMs = 5000;
// Columns of the envelope: finer than any screen the window is shown on.
constexpr int kEnvelopeBuckets = 4096;


}  // namespace

SilenceSettings App::silence_settings() const {
    SilenceSettings s;
    if (!thresh_auto_var->get()) s.silence_thresh_db = thresh_var->get();
    s.min_silence_ms = min_sil_var->get();
    s.padding_ms = padding_var->get();
    s.max_silence_ms = max_sil_var->get();
    s.boost_db = boost_var->get();
    return s;
}

QWidget* App::_build_preview() {
    preview_row = new QWidget(this);
    auto* column = new QVBoxLayout(preview_row);
    column->setContentsMargins(24, 0, 24, 8);
    column->setSpacing(4);

    auto* head = new QWidget(preview_row);
    auto* h = new QHBoxLayout(head);
    h->setContentsMargins(2, 0, 2, 0);
    auto* caption = new QLabel("🔊  Prévia do corte — trechos sombreados serão removidos; clique na onda para ouvir",
                               head);
    caption->setStyleSheet(QString("background: %1; color: #aaaaaa;").arg(BG_DARK));
    caption->setFont(QFont(UI_FONT_FAMILY, 9));
    prediction_label = new QLabel(head);
    prediction_label->setStyleSheet(QString("background: %1; color: %2;").arg(BG_DARK, ACCENT));
    QFont figures(UI_FONT_FAMILY, 11);
    figures.setBold(true);
    prediction_label->setFont(figures);
    h->addWidget(caption, 1);
    h->addWidget(prediction_label, 0, Qt::AlignRight);
    column->addWidget(head);

    waveform = new WaveformView(preview_row);
    column->addWidget(waveform);
    preview_row->setVisible(false);

    connect(waveform, &WaveformView::clicked_at, this, [this](double s) { _play_at(s); });
    for (ValueHolder* v : std::initializer_list<ValueHolder*>{thresh_var, thresh_auto_var, min_sil_var, max_sil_var, padding_var,
                                                              boost_var})
        connect(v, &ValueHolder::changed, this, [this] { _update_prediction(); });
    return preview_row;
}

void App::_load_preview() {
    const int generation = ++_preview_generation;
    // The sound of a video chosen before is no longer needed.
    if (_preview_cancel) _preview_cancel->cancel();
    _preview_cancel = std::make_shared<CancelToken>();
    _preview_clip.reset();
    _preview_fps = 0.0;
    shown_plan.reset();
    if (player) player->stop();
    preview_row->setVisible(true);
    waveform->show_message("Lendo o áudio…");
    prediction_label->setText("calculando…");

    const fs::path path = to_path(video_path->get());
    const QPointer<App> self(this);
    std::thread([self, generation, path, cancel = _preview_cancel] {
        RunContext context;
        context.cancel = cancel.get();
        context.user_file = path;
        const RunScope scope(context);
        try {
            // Drawn while it is read: a long video's waveform fills in as it
            // decodes and is whole when about half of its track is read.
            auto show = [self, generation](const Envelope& envelope, bool) {
                post(self, [generation, envelope](App* a) {
                    if (a->_preview_generation == generation) a->waveform->set_envelope(envelope);
                });
            };
            auto clip = std::make_shared<const AudioClip>(read_preview_sound(path, kEnvelopeBuckets, show));
            const double fps = probe(path).fps();
            post(self, [generation, clip, fps](App* a) {
                if (a->_preview_generation != generation) return;
                a->_preview_clip = clip;
                a->_preview_fps = fps;
                a->_update_prediction();
            });
        } catch (const Cancelled&) {
            // Another video was chosen, or the window closed.
        } catch (const std::exception&) {
            post(self, [generation](App* a) {
                if (a->_preview_generation != generation) return;
                a->waveform->show_message("Este arquivo não tem áudio para mostrar.");
                a->prediction_label->clear();
            });
        }
    }).detach();
}

void App::_update_prediction() {
    if (!_preview_clip) return;
    if (_prediction_busy) {
        _prediction_pending = true;
        return;
    }
    _prediction_busy = true;
    _prediction_pending = false;
    const SilenceSettings settings = silence_settings();
    const QPointer<App> self(this);
    std::thread([self, generation = _preview_generation, clip = _preview_clip, fps = _preview_fps, settings] {
        std::optional<CutPlan> plan;
        try {
            plan = plan_cut(*clip, fps, settings);
        } catch (const std::exception&) {
            // No speech with these settings: shown as such.
        }
        const int64_t length_ms = clip->length_ms();
        post(self, [generation, settings, plan = std::move(plan), length_ms](App* a) mutable {
            a->_prediction_done(generation, settings, std::move(plan), length_ms);
        });
    }).detach();
}

void App::_prediction_done(int generation, const SilenceSettings& settings, std::optional<CutPlan> plan,
                           int64_t length_ms) {
    _prediction_busy = false;
    if (generation != _preview_generation || _prediction_pending || !(settings == silence_settings())) {
        // The settings or the video changed meanwhile: this result is stale.
        _prediction_pending = false;
        _update_prediction();
        return;
    }
    shown_plan = std::move(plan);
    _preview_length_ms = length_ms;
    _show_prediction();
}

void App::_show_prediction() {
    if (!_preview_clip) return;
    const int64_t length_ms = _preview_length_ms;
    if (!card_sil->enabled->get()) {
        waveform->set_kept({{0, length_ms}}, length_ms);
        prediction_label->setText(fmt_clock(length_ms / 1000.0) + " → " + fmt_clock(length_ms / 1000.0) +
                                  ", sem cortes");
    } else if (shown_plan) {
        const CutPrediction p = prediction_of(*shown_plan);
        waveform->set_kept(shown_plan->kept_ms, shown_plan->length_ms);
        // The threshold the recording gave: beside the figures, and in the
        // label of the slider that waits for it.
        const SilenceThreshold& t = shown_plan->threshold;
        QString text = prediction_text(p.input_s, p.output_s, p.cuts);
        if (t.automatic) {
            text += qs("  ·  limiar " + threshold_text(t));
            thresh_lbl->setText("auto " + fmt_int_db(std::lround(t.thresh_db)));
        }
        prediction_label->setText(text);
    } else {
        waveform->set_kept({}, length_ms);
        prediction_label->setText(fmt_clock(length_ms / 1000.0) + " → nenhuma fala detectada");
    }
}

void App::_play_at(double seconds) {
    if (!player) {
        player = new QMediaPlayer(this);
        audio_output = new QAudioOutput(this);
        player->setAudioOutput(audio_output);
        _play_timer = new QTimer(this);
        _play_timer->setSingleShot(true);
        connect(_play_timer, &QTimer::timeout, player, &QMediaPlayer::pause);
        // A seek asked for before the file was open is made once it can be.
        connect(player, &QMediaPlayer::seekableChanged, this, [this](bool seekable) {
            if (_seek_on_load && seekable) {
                _seek_on_load = false;
                player->setPosition(play_from_ms);
                player->play();
            }
        });
        connect(player, &QMediaPlayer::positionChanged, this, [this](qint64 ms) {
            if (player->playbackState() == QMediaPlayer::PlayingState) waveform->set_play_mark(ms / 1000.0);
        });
    }
    play_from_ms = std::llround(seconds * 1000.0);
    const QUrl source = QUrl::fromLocalFile(video_path->get());
    if (player->source() != source) {
        _seek_on_load = true;
        player->setSource(source);
    }
    player->setPosition(play_from_ms);
    player->play();
    waveform->set_play_mark(seconds);
    _play_timer->start(kPlayMs);
}

}  // namespace movelira
