/*
 * Checks the text a user reads around a run: times, the suggested output name, the progress line,
 * the encoder line and the closing summary. Requests and results are filled in by hand and handed
 * to the formatting functions, so no media is touched. active_steps() turns a request into shares
 * of the bar, which progress_status() reads; summary_lines() turns results into lines, which
 * completion_text() joins with the path of the file made. The strings are compared whole, so
 * wording, spacing, rounding and signs all count.
 */
#include <gtest/gtest.h>

#include "pipeline/summary.hpp"

namespace movelira {
namespace {

// Seconds are cut off, not rounded: 59.9 stays "0m 59s". Minutes don't roll over into hours, so
// 3600 gives "60m 00s".
TEST(Summary, FmtTime) {
    const std::pair<double, const char*> cases[] = {
        {0, "0m 00s"}, {59.9, "0m 59s"}, {61, "1m 01s"}, {125, "2m 05s"}, {3600, "60m 00s"}};
    for (const auto& [s, text] : cases) EXPECT_EQ(fmt_time(s), text) << s;
}

// Just the last extension is replaced, so "a.b.mp4" keeps "a.b". The result ends in .mp4 whatever
// the input was, even with no extension at all.
TEST(Summary, SuggestOutput) {
    EXPECT_EQ(suggest_output("/v/aula.mov"), "/v/aula_processado.mp4");
    EXPECT_EQ(suggest_output("/v/a.b.mp4"), "/v/a.b_processado.mp4");
    EXPECT_EQ(suggest_output("/v/semext"), "/v/semext_processado.mp4");
}

TEST(Summary, ProgressStatusAndTimeLine) {
    PipelineRequest eq_only;
    eq_only.do_silence = false;
    // The label comes from the step whose share holds the value, while the percentage is that of
    // the whole bar.
    EXPECT_EQ(progress_status(0.3, active_steps(eq_only)), "EQ… 30%");
    PipelineRequest silence_memes;
    silence_memes.do_eq = false;
    silence_memes.do_memes = true;
    const auto steps = active_steps(silence_memes);
    ASSERT_EQ(steps.size(), 3u);
    // A value on the border belongs to the step that starts there, not to the one that ends. The
    // expected percentage is truncated in the same way as the status line's.
    EXPECT_EQ(progress_status(steps[1].start, steps), "Memes… " + std::to_string(int(steps[1].start * 100)) + "%");
    // 1.0 is the end of the last share and must still find that step.
    EXPECT_EQ(progress_status(1.0, steps), "Gravação… 100%");
    EXPECT_EQ(progress_status(0.0, steps), "Silêncio… 0%");

    // The shares tile the bar in run order; the transcription and the encode
    // of the picture are the long steps.
    struct Case {
        bool silence, eq, motion, memes, transcript;
        std::vector<std::string> labels;
        const char* longest;
    };
    // EQ alone is the case where the recording is not the longest step. With no step at all there
    // are no shares, not even the recording.
    const Case cases[] = {
        {true, true, false, false, false, {"Silêncio", "EQ", "Gravação"}, "Gravação"},
        {false, true, false, false, false, {"EQ", "Gravação"}, "EQ"},
        {true, true, true, true, false, {"Silêncio", "EQ", "Motion", "Memes", "Gravação"}, "Gravação"},
        {false, false, false, true, false, {"Memes", "Gravação"}, "Gravação"},
        {false, false, true, false, true, {"Motion", "Gravação"}, "Gravação"},
        {false, false, false, false, false, {}, ""},
    };
    for (const auto& c : cases) {
        PipelineRequest r;
        r.do_silence = c.silence;
        r.do_eq = c.eq;
        r.do_motion = c.motion;
        r.do_memes = c.memes;
        // An empty transcript still counts as handed in: the optional being set is what matters.
        if (c.transcript) r.transcript = Transcript{};
        const auto got = active_steps(r);
        std::vector<std::string> labels;
        double at = 0.0, widest = 0.0;
        std::string longest;
        for (const auto& s : got) {
            labels.push_back(s.label);
            // Each share must start where the one before ended, the first at 0, so there can be no
            // gap or overlap.
            EXPECT_DOUBLE_EQ(s.start, at);
            EXPECT_GT(s.end, s.start);
            at = s.end;
            if (s.end - s.start > widest) {
                widest = s.end - s.start;
                longest = s.label;
            }
        }
        EXPECT_EQ(labels, c.labels);
        // With no steps the position stays at 0, so the end of the bar is checked only when shares
        // exist.
        if (!got.empty()) {
            EXPECT_DOUBLE_EQ(at, 1.0);
        }
        EXPECT_EQ(longest, c.longest);
    }
}

TEST(Summary, EncoderLineNamesWhatTheRunEncodes) {
    struct Case {
        bool silence, eq, motion, card, loudness_only;
        const char* line;
    };
    const char* both = "  🎞 Vídeo H.264 CRF 18 (preset fast)  ·  áudio AAC 128 kbit/s";
    const char* picture = "  🎞 Vídeo H.264 CRF 18 (preset fast)";
    // Cutting silence encodes picture and sound, EQ alone just the sound, captions alone just the
    // picture. A title card brings the sound back in, and a loudness-only run encodes nothing, so
    // its line is empty.
    const Case cases[] = {
        {true, true, false, false, false, both},
        {false, true, false, false, false, "  🎞 Áudio AAC 128 kbit/s"},
        {false, true, false, false, true, ""},
        {false, false, true, false, false, picture},
        {false, false, true, true, false, both},
    };
    for (const auto& c : cases) {
        PipelineRequest r;
        r.do_silence = c.silence;
        r.do_eq = c.eq;
        r.do_motion = c.motion;
        r.loudness_only = c.loudness_only;
        if (c.card) {
            r.motion_options = MotionOptions{};
            r.motion_options->add_title_card = true;
            r.motion_options->title_text = "Aula";
        }
        // The message prints the five flags as digits, such as 01001, to identify the failing
        // case.
        EXPECT_EQ(encoder_line(r), c.line) << c.silence << c.eq << c.motion << c.card << c.loudness_only;
    }
}

TEST(Summary, LinesPerStageAndGainSign) {
    PipelineResults r;
    r.silence = SilenceResult{125.0, 61.0, 64.0, 7, {}};
    // In order: RMS before, after and gain, loudness before and after, true peak, loudness range,
    // then the flags for "limited by peaks" and "measured only". The gain of -0.04 prints as
    // "-0.0": the sign survives the rounding.
    r.eq = EqResult{-20.04, -20.08, -0.04, -23.44, -14.04, -1.04, 5.2, false, false};
    r.motion = MotionResult{12, "/out/video.srt", "Neon Pop", {}};
    // Cues and segments are counted apart, and the line shows both: 12 transcribed, 11 captions.
    r.motion->cues = 11;
    r.memes = MemeResult{3, 2, 5, {}};
    const auto lines = summary_lines(r, "/out/video.mp4");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "✅  Concluído!  →  video.mp4");
    EXPECT_EQ(lines[1], "  🔇 Removido: 1m 04s  (2m 05s → 1m 01s, 7 segmentos)  ·  limiar -40 dBFS");
    EXPECT_EQ(lines[2], "  🎚 Loudness: -23.4 → -14.0 LUFS  (pico real -1.0 dBTP)  ·  RMS -20.0 → -20.1 dBFS  (-0.0 dB)");
    EXPECT_EQ(lines[3], "  ✨ 12 segmentos transcritos  (11 legendas em SRT: video.srt)");
    EXPECT_EQ(lines[4], "  🎭 3 emojis  +  2 memes inseridos  (5 overlays no total)");
    // The headline is dropped here and the full path of the file follows after a blank line.
    EXPECT_EQ(completion_text(lines, "/out/video.mp4"),
              lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n" + lines[4] + "\n\nArquivo:\n/out/video.mp4");

    // Nothing or less than a second cut: never "Removido: 0m 00s".
    const std::pair<double, std::string> cuts[] = {
        {0.0, "  🔇 Nenhum silêncio removido  (2m 05s, 1 segmento)  ·  limiar -40 dBFS"},
        {0.42, "  🔇 Removido: 0,4s  (2m 05s → 2m 04s, 1 segmento)  ·  limiar -40 dBFS"},
        {0.06, "  🔇 Removido: 0,1s  (2m 05s → 2m 04s, 1 segmento)  ·  limiar -40 dBFS"},
    };
    for (const auto& [removed, line] : cuts) {
        PipelineResults cut = r;
        cut.silence->removed_s = removed;
        cut.silence->output_duration_s = cut.silence->original_duration_s - removed;
        cut.silence->segments_kept = 1;
        EXPECT_EQ(summary_lines(cut, "/out/video.mp4")[1], line) << removed;
    }

    PipelineResults zero;
    // A peak of -180 is worded as digital silence instead of a figure, and a gain of exactly zero
    // gets a plus sign.
    zero.eq = EqResult{-180, -180, 0.0, -70.0, -70.0, -180.0, 0.0, false, false};
    EXPECT_EQ(summary_lines(zero, "x.mp4")[1],
              "  🎚 Loudness: -70.0 → -70.0 LUFS  (sem picos: silêncio digital)  ·  RMS -180.0 → -180.0 dBFS  (+0.0 dB)");
    // Nothing the meter could read: no figures made up, and it says why.
    zero.eq->loudness_measured = false;
    EXPECT_EQ(summary_lines(zero, "x.mp4")[1], "  🎚 Loudness: não medida (silêncio digital)  ·  nenhum ganho aplicado");
    // The delivered file's own figures, where it was encoded and measured.
    r.eq->integrated_lufs_delivered = -14.2;
    r.eq->true_peak_dbtp_delivered = -1.3;
    EXPECT_EQ(summary_lines(r, "/out/video.mp4")[2], "  🎚 Loudness: -23.4 → -14.2 LUFS no arquivo  (pico real -1.3 dBTP "
                                                     "no arquivo)  ·  RMS -20.0 → -20.1 dBFS  (-0.0 dB)");

    // Stopped short by the peaks: one more line says so. Measuring only: the
    // figures of the file as it is.
    PipelineResults limited;
    limited.eq = EqResult{-30.0, -24.0, 6.0, -33.5, -27.5, -1.0, 3.0, true, false};
    const auto limited_lines = summary_lines(limited, "x.mp4");
    ASSERT_EQ(limited_lines.size(), 3u);
    EXPECT_EQ(limited_lines[2],
              "  ⚠ Loudness abaixo do alvo: alcançá-lo exigiria mais de 6 dB de limitação dos picos.");
    PipelineResults measured;
    // The last flag selects the measuring line: one figure per quantity in place of before and
    // after, plus the loudness range, here 4.44 shown as 4.4.
    measured.eq = EqResult{-20.0, -20.0, 0.0, -18.24, -18.24, -2.06, 4.44, false, true};
    EXPECT_EQ(summary_lines(measured, "x.mp4")[1],
              "  📏 Loudness: -18.2 LUFS  (pico real -2.1 dBTP, LRA 4.4 LU)  ·  RMS -20.0 dBFS  (nada alterado)");
    // Results with no stage filled in leave just the headline.
    EXPECT_EQ(summary_lines(PipelineResults{}, "x.mp4").size(), 1u);

    PipelineResults skipped;
    // The warning gets a line of its own after the memes line, which makes three with the
    // headline.
    skipped.memes = MemeResult{0, 1, 1, "Aviso: 1 arquivo da pasta de memes ignorado: \"x.png\" (arquivo vazio)"};
    const auto with_warning = summary_lines(skipped, "x.mp4");
    ASSERT_EQ(with_warning.size(), 3u);
    EXPECT_EQ(with_warning[2], "  ⚠️  " + skipped.memes->warning);
}

TEST(Summary, RunLinesNameTheSubtitlesTheTranscriptReadAndATimelineAlone) {
    PipelineRequest request;
    request.output_path = "/out/aula.mp4";
    PipelineResults r;
    // The fifth value is the VTT path, listed after the SRT in the same brackets.
    r.motion = MotionResult{3, "/out/aula.srt", "Neon Pop", {}, "/out/aula.vtt"};
    r.motion->cues = 3;
    struct Case {
        std::optional<std::filesystem::path> transcript;  // handed in, from this file
        const char* line;
    };
    // The line depends on two things: a transcript in the request changes the wording to "lida",
    // and its path, if there is one, adds the file name. The last case is a transcript without a
    // file.
    const Case cases[] = {
        {std::nullopt, "  ✨ 3 segmentos transcritos  (3 legendas em SRT: aula.srt, VTT: aula.vtt)"},
        {"/textos/corrigida.vtt", "  ✨ Transcrição lida de corrigida.vtt: 3 segmentos  (3 legendas em SRT: aula.srt, VTT: aula.vtt)"},
        {"", "  ✨ Transcrição lida: 3 segmentos  (3 legendas em SRT: aula.srt, VTT: aula.vtt)"},
    };
    for (const Case& c : cases) {
        // Both are cleared first because the request is shared between the cases.
        request.transcript.reset();
        request.transcript_path.clear();
        if (c.transcript) {
            request.transcript = Transcript{};
            request.transcript_path = *c.transcript;
        }
        const auto lines = summary_lines(r, request);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "✅  Concluído!  →  aula.mp4");
        EXPECT_EQ(lines[1], c.line);
        EXPECT_EQ(made_file(r, request), "/out/aula.mp4");
    }
    EXPECT_EQ(subtitle_files(r), (std::vector<std::filesystem::path>{"/out/aula.srt", "/out/aula.vtt"}));
    r.motion->srt_path.clear();
    // The request still holds the last case, a transcript without a path, hence "Transcrição
    // lida". An empty SRT path drops out of the brackets.
    EXPECT_EQ(summary_lines(r, request)[1], "  ✨ Transcrição lida: 3 segmentos  (3 legendas em VTT: aula.vtt)");

    // Only the timeline: that is all the lines and the file made.
    PipelineResults timeline;
    timeline.timeline = "/out/aula.fcpxml";
    // Export settings are added to the same request; with export_only the made file is the
    // timeline, although output_path is still set.
    request.export_timeline = "fcpxml";
    request.export_only = true;
    const auto only = summary_lines(timeline, request);
    EXPECT_EQ(only, std::vector<std::string>{"✅  Timeline salva  →  aula.fcpxml"});
    EXPECT_EQ(made_file(timeline, request), "/out/aula.fcpxml");
    // A lone headline is kept here, unlike in a longer summary, where completion_text() leaves it
    // out.
    EXPECT_EQ(completion_text(only, "/out/aula.fcpxml"), only[0] + "\n\nArquivo:\n/out/aula.fcpxml");
    // With a render the timeline is one more line.
    request.export_only = false;
    EXPECT_EQ(summary_lines(timeline, request).back(), "  🎞 Timeline: aula.fcpxml");
    // Once a render is made too, the video is again the file made.
    EXPECT_EQ(made_file(timeline, request), "/out/aula.mp4");
}

}  // namespace
}  // namespace movelira
