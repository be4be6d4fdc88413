// Placeholder until the captions stage lands.
#include <stdexcept>
#include "captions/motion.hpp"
#include "captions/srt.hpp"
namespace movelira {
// The parameters stay unnamed because nothing reads them. Control leaves by exception before any
// MotionResult exists, so a caller has to be ready for std::runtime_error.
MotionResult render_motion_graphics(const std::filesystem::path&, const std::filesystem::path&, const MotionOptions&,
                                    const ProgressCallback&, const Transcriber&) {
    throw std::runtime_error("Motion graphics ainda não está disponível nesta versão.");
}
std::string segments_to_srt(const Transcript&) { throw std::runtime_error("SRT indisponível"); }
// Throws without looking at the path, whether or not a file exists there.
Transcript read_srt(const std::filesystem::path&) { throw std::runtime_error("SRT indisponível"); }
}  // namespace movelira
