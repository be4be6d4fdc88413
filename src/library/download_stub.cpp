// Placeholder until the downloads land.
#include "library/download.hpp"
namespace movelira {
DownloadResult download_url(const std::string&, const std::filesystem::path&, const ProgressCallback&) {
    return {std::nullopt, "Downloads ainda não estão disponíveis nesta versão."};
}
}  // namespace movelira
