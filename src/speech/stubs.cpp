// Placeholder until the speech engine lands.
#include <stdexcept>
#include "speech/transcribe.hpp"
namespace movelira {
Transcript transcribe(const std::filesystem::path&, const std::string&, const ProgressCallback& cb) {
    report(cb, 0.05);
    throw std::runtime_error("O reconhecimento de fala ainda não está disponível nesta versão.");
}
}  // namespace movelira
