/*
 * Turns the speech of a media file into a list of timed text segments. The model is obtained from
 * the model store and checked against the settings before ffmpeg decodes the audio to a temporary
 * file of raw samples. Those samples become floats, go through the Whisper engine, and its result
 * is copied into the program's own transcript type. Progress moves through fixed shares of the 0
 * to 1 range along the way.
 */
#include "speech/transcribe.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "media/ffmpeg.hpp"
#include "media/files.hpp"
#include "speech/model_store.hpp"
#include "speech/whisper_decode.hpp"

namespace movelira {

namespace {

std::vector<float> read_s16le(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Não foi possível ler o áudio decodificado: " + file.string());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two bytes make one sample; an odd byte at the end is dropped by the integer division.
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto lo = static_cast<unsigned char>(bytes[2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[2 * i + 1]);
        // The bytes are joined as unsigned values first, so a low byte above 127 does not spread
        // its sign. Bytes 00 80 give 0x8000, which is -32768 and becomes -1.0.
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        samples[i] = static_cast<float>(v) / 32768.0f;
    }
    return samples;
}

}  // namespace

Transcript transcribe_with_words(const std::filesystem::path& video_path, const std::string& model_name,
                                 const ProgressCallback& progress_cb) {
    TranscribeSettings settings;
    settings.words = true;
    return transcribe_with(video_path, model_name, progress_cb, settings);
}

void check_model_can(const whisper::Model& model, const TranscribeSettings& settings) {
    // The vocabulary size tells whether a model is multilingual; such a model passes without
    // further checks.
    if (whisper::special_tokens(model.hp.n_vocab).multilingual) return;
    if (settings.language != "auto" && settings.language != "en" && !settings.language.empty())
        throw ModelStoreError(whisper::english_only_language(settings.language));
    if (settings.translate) throw ModelStoreError(whisper::english_only_translation());
}

const std::vector<std::string>& transcribe_languages() { return whisper::language_codes(); }

Transcript transcribe_with(const std::filesystem::path& video_path, const std::string& model_name,
                           const ProgressCallback& progress_cb, const TranscribeSettings& settings) {
    report(progress_cb, 0.05);
    // Loaded anew unless the run preloaded it; a download in between reports within 0.05 .. 0.2.
    const auto model = shared_model(model_name, scaled_progress(progress_cb, 0.05, 0.15));
    report(progress_cb, 0.2);
    check_model_can(*model, settings);

    std::vector<float> samples;
    {
        // The inner block deletes the raw audio before the long transcription starts.
        TempFile raw("_whisper.wav");  // headerless s16le despite the name; removed at the end of this block
        _run({FFMPEG(), "-y", "-i", video_path.string(), "-ac", "1", "-ar", "16000", "-f", "s16le", raw.str()},
             {"decodificação do áudio para a transcrição", scaled_progress(progress_cb, 0.2, 0.05), std::nullopt});
        samples = read_s16le(raw.path());
    }

    whisper::TranscribeOptions options;
    // With "auto" the option is left untouched at the engine's default.
    if (settings.language != "auto") options.language = settings.language;
    // With 0.0 as the only temperature there is no higher one to retry a window at.
    if (!settings.fallback) options.temperatures = {0.0};
    options.word_timestamps = settings.words;
    options.initial_prompt = settings.prompt;
    options.translate = settings.translate;
    // Starts where decoding ended (0.2 + 0.05) and ends at 0.8, the value reported next, so
    // progress does not jump back.
    options.progress = scaled_progress(progress_cb, 0.25, 0.55);  // once per window
    const whisper::TranscribeResult result = whisper::transcribe_audio(*model, samples.data(), samples.size(), options);
    report(progress_cb, 0.8);

    Transcript out;
    out.reserve(result.segments.size());
    for (const auto& s : result.segments) {
        TranscriptSegment seg{s.start, s.end, whisper::strip_text(s.text)};
        for (const auto& w : s.words) seg.words.push_back({whisper::strip_text(w.word), w.start, w.end, w.probability});
        out.push_back(std::move(seg));
    }
    report(progress_cb, 1.0);
    return out;
}

}  // namespace movelira
