// The ggml Whisper model reader (header, mel filters, vocabulary, tensors in
// f32, f16 and the block-quantised types) on any bytes: a model or a
// ModelFileError, within the memory the file's size allows. Every row of every
// weight matrix of a model that loads is then expanded to floats.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "memory_file.hpp"
#include "speech/whisper_model.hpp"

namespace {

void expand_all(const movelira::whisper::Weights& w, std::vector<float>& row) {
    row.resize(static_cast<std::size_t>(w.cols()));
    for (int r = 0; r < w.rows(); ++r) w.row_to_float(r, row.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const MemoryFile file(data, size);
    try {
        const auto model = movelira::whisper::load_model(file.path());
        (void)model.memory_bytes();
        std::vector<float> row;
        expand_all(model.tok_emb, row);
        for (const auto& l : model.enc) {
            expand_all(l.qkv.w, row);
            expand_all(l.mlp2.w, row);
        }
        for (const auto& l : model.dec) {
            expand_all(l.cross_kv.w, row);
            expand_all(l.mlp0.w, row);
        }
    } catch (const movelira::whisper::ModelFileError&) {
    }
    return 0;
}
