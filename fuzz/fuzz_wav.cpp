// The WAV reader on any bytes: a clip or a refusal (std::runtime_error).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "media/wav_clip.hpp"
#include "memory_file.hpp"

// Takes the same bytes through both ways of reading, whole with read_wav and then in blocks of 256
// through a WavReader, which is reached only when read_wav and length_ms have not thrown.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const MemoryFile file(data, size);
    try {
        const movelira::AudioClip clip = movelira::read_wav(file.path());
        (void)clip.length_ms();
        movelira::WavReader reader(file.path());
        std::vector<std::int16_t> block(static_cast<std::size_t>(reader.channels()) * 256);
        while (reader.read(block.data(), 256) > 0) {
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
