// Placeholder until the memes stage lands.
#include <stdexcept>
#include "overlays/meme_stage.hpp"
namespace movelira {
// Throws std::runtime_error with a Portuguese message on every call, whatever the arguments, so a
// caller never receives a MemeResult from it.
MemeResult process_meme_overlay(const std::filesystem::path&, const std::filesystem::path&, const Transcript&,
                                const std::optional<std::string>&, bool, bool, double, const ProgressCallback&) {
    throw std::runtime_error("Memes e emojis ainda não estão disponíveis nesta versão.");
}
}  // namespace movelira
