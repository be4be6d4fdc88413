#include "audio/audio_stage.hpp"

#include "audio/denoise.hpp"
#include "audio/enhance.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "render/render.hpp"

namespace movelira {

EqResult plan_audio_equalization(const std::filesystem::path& in_wav, const std::filesystem::path& out_wav,
                                 const EqSettings& settings, const ProgressCallback& progress_cb) {
    // Values the compressor cannot work with are refused before any work.
    if (settings.compress) check_compressor_settings(compressor_settings(settings));
    denoise_strength_for(settings.denoise, 0.0);  // an unknown name is refused here
    if (settings.loudness_only) {
        // Measure and report; the sound stays as it was.
        EqResult figures = measure_wav(in_wav, settings.denoise != "off");
        figures.measured_only = true;
        report(progress_cb, 1.0);
        return figures;
    }
    const EqResult result = enhance_wav(in_wav, out_wav, settings, progress_cb);
    report(progress_cb, 1.0);
    return result;
}

EqResult process_audio_equalization(const std::filesystem::path& video_path,
                                     const std::filesystem::path& output_path, const EqSettings& settings,
                                     const ProgressCallback& progress_cb) {
    if (settings.compress) check_compressor_settings(compressor_settings(settings));

    // Every temporary file goes away when the stage ends, however it ends.
    const TempFile input_copy(".mp4"), audio_in("_eq_in.wav"), audio_out("_eq_out.wav"),
        finished(render_suffix(output_path));
    copy_file_with_times(video_path, input_copy.path());
    report(progress_cb, 0.05);
    extract_audio(input_copy.path(), audio_in.path(), scaled_progress(progress_cb, 0.05, 0.15));
    report(progress_cb, 0.2);

    const EqResult result =
        plan_audio_equalization(audio_in.path(), audio_out.path(), settings, scaled_progress(progress_cb, 0.2, 0.7));
    if (result.measured_only) {
        // The output is the input as it was.
        move_file(input_copy.path(), output_path);
        report(progress_cb, 1.0);
        return result;
    }
    RenderPlan plan;
    plan.input = input_copy.path();
    plan.audio = audio_out.path();
    render(plan, finished.path(), scaled_progress(progress_cb, 0.9, 0.1));
    move_file(finished.path(), output_path);
    report(progress_cb, 1.0);
    return result;
}

}  // namespace movelira
