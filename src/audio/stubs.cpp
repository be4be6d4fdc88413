// Placeholder until the audio stage lands.
#include <stdexcept>
#include "audio/audio_stage.hpp"
namespace movelira {
EqResult process_audio_equalization(const std::filesystem::path&, const std::filesystem::path&, const EqSettings&,
                                    const ProgressCallback&) {
    throw std::runtime_error("A equalização de áudio ainda não está disponível nesta versão.");
}
}  // namespace movelira
