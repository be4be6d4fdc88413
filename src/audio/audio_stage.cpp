#include "audio/audio_stage.hpp"

#include "audio/enhance.hpp"
#include "media/ffmpeg.hpp"
#include "media/files.hpp"

namespace movelira {

EqResult process_audio_equalization(const std::filesystem::path& video_path,
                                     const std::filesystem::path& output_path, const EqSettings& settings,
                                     const ProgressCallback& progress_cb) {
    // Values the compressor cannot work with are refused before any work.
    if (settings.compress) check_compressor_settings(compressor_settings(settings));

    // Every temporary file goes away when the stage ends, however it ends.
    TempFile input_copy(".mp4");
    TempFile audio_in("_eq_in.wav");
    TempFile audio_out("_eq_out.wav");
    TempFile finished(".mp4");

    copy_file_with_times(video_path, input_copy.path());
    report(progress_cb, 0.05);

    extract_audio(input_copy.path(), audio_in.path(), scaled_progress(progress_cb, 0.05, 0.15));
    report(progress_cb, 0.2);

    if (settings.loudness_only) {
        // Measure and report; the output is the input as it was.
        EqResult figures = measure_wav(audio_in.path());
        figures.measured_only = true;
        report(progress_cb, 0.88);
        move_file(input_copy.path(), output_path);
        report(progress_cb, 1.0);
        return figures;
    }

    const EqResult result = enhance_wav(audio_in.path(), audio_out.path(), settings, progress_cb);

    merge_audio_video(input_copy.path(), audio_out.path(), finished.path(), scaled_progress(progress_cb, 0.88, 0.12));
    move_file(finished.path(), output_path);
    report(progress_cb, 1.0);
    return result;
}

}  // namespace movelira
