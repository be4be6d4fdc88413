// The ggml Whisper model reader (header, mel filters, vocabulary, tensors) on
// any bytes: a model or a ModelFileError, within the memory the file's size allows.
#include <cstddef>
#include <cstdint>

#include "memory_file.hpp"
#include "speech/whisper_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const MemoryFile file(data, size);
    try {
        const auto model = movelira::whisper::load_model(file.path());
        (void)model.memory_bytes();
    } catch (const movelira::whisper::ModelFileError&) {
    }
    return 0;
}
