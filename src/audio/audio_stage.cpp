#include "audio/audio_stage.hpp"

#include "audio/denoise.hpp"
#include "audio/enhance.hpp"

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

}  // namespace movelira
