// The SubRip reader on any bytes: it either reads captions or refuses with
// std::runtime_error; whatever it reads can be written back and wrapped.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "captions/srt.hpp"
#include "captions/wrap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const movelira::Transcript segments = movelira::parse_srt(text);
        const std::string written = movelira::segments_to_srt(segments);
        for (const auto& seg : segments) {
            for (char c : seg.text)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();  // no control left
            (void)movelira::wrap_text(seg.text, 7);
        }
        (void)movelira::parse_srt(written);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
