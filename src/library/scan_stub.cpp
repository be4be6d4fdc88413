// Placeholder until the folder scan lands.
#include "library/scan.hpp"
namespace movelira {
std::vector<std::string> scan_folder(const std::string&) { return {}; }
}  // namespace movelira
