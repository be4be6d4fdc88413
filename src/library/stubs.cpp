// Placeholder until the downloads and the folder scan land.
#include "library/download.hpp"
#include "library/scan.hpp"
namespace movelira {
DownloadResult download_url(const std::string&, const std::filesystem::path&, const ProgressCallback&) {
    return {std::nullopt, "Downloads ainda não estão disponíveis nesta versão."};
}
std::vector<std::string> scan_folder(const std::string&) { return {}; }
}  // namespace movelira
