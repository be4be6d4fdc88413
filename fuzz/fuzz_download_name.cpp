// The file name a direct download gets, from any URL and content type (the
// input split at its first NUL): always one plain name inside the folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "library/download_naming.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string url = input.substr(0, nul);
    const std::string content_type = nul == std::string::npos ? std::string() : input.substr(nul + 1);

    const std::string extension = movelira::_direct_extension(url, content_type);
    const std::string base = movelira::_direct_base_name(url);
    for (int counter : {0, 1, 12345}) {
        const std::string name = movelira::_candidate_name(base, extension, counter);
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos || name.find('\\') != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
