// Speech transcription: a media file's speech as a list of TranscriptSegment.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "media/progress.hpp"
#include "speech/transcript_segment.hpp"

namespace movelira::whisper {
struct Model;
}

namespace movelira {

// How the speech is read: the language ("auto" or empty: detected from the
// first 30 s; else a Whisper language code such as "pt") and whether a window
// whose text looks wrong is decoded again at higher temperatures. Without the
// fallback every window is decoded once, greedily: the output repeats exactly.
struct TranscribeSettings {
    std::string language = "auto";
    bool fallback = true;
    bool words = false;  // the time of every spoken word too (TranscriptSegment::words)
    std::string prompt;      // names and jargon to spell as given (the engine's initial prompt)
    bool translate = false;  // English text whatever the language spoken
};

// Loads the Whisper model `model_name` ("tiny" ... "large", or a model file),
// decodes the audio of `video_path` to 16 kHz mono with ffmpeg and transcribes
// it with those settings. Reports 0.05, 0.2, 0.8 and 1.0, and in between while
// the audio is decoded (up to 0.25) and after every 30-second window of speech
// (up to 0.8). A cancelled run stops at the next window or token with
// Cancelled. Raises ToolFailure when ffmpeg fails and the model store's error
// when the model cannot be loaded. Nothing spoken gives an empty list. An
// English-only model asked for another language or for translation is refused
// right after loading, before the audio is decoded.
Transcript transcribe_with(const std::filesystem::path& video_path, const std::string& model_name,
                           const ProgressCallback& progress_cb, const TranscribeSettings& settings);

// Throws ModelStoreError (a Portuguese message) when the model cannot do what
// the settings ask: an English-only model asked for another language or for
// translation.
void check_model_can(const whisper::Model& model, const TranscribeSettings& settings);

// The Whisper language codes ("en", "zh", "de", ...), in the model's order.
const std::vector<std::string>& transcribe_languages();

// The same with the time of every spoken word (TranscriptSegment::words), taken
// from the model's cross-attention; segment times then follow the words.
Transcript transcribe_with_words(const std::filesystem::path& video_path, const std::string& model_name = "base",
                                 const ProgressCallback& progress_cb = {});

// Anything that can stand in for the motion stage's transcription (a stage
// under test, a transcript read from a subtitle file).
using Transcriber =
    std::function<Transcript(const std::filesystem::path&, const std::string&, const ProgressCallback&)>;

}  // namespace movelira
