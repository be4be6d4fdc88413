// Speech transcription: a media file's speech as a list of TranscriptSegment.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "media/progress.hpp"
#include "speech/transcript_segment.hpp"

namespace movelira {

// Loads the Whisper model `model_name` ("tiny" ... "large"), decodes the audio of
// `video_path` to 16 kHz mono with ffmpeg and transcribes it. Reports 0.05, 0.2,
// 0.8 and 1.0. Raises ToolFailure when ffmpeg fails and the model store's error
// when the model cannot be loaded. Nothing spoken gives an empty list.
Transcript transcribe(const std::filesystem::path& video_path, const std::string& model_name = "base",
                      const ProgressCallback& progress_cb = {});

// The same with the time of every spoken word (TranscriptSegment::words), taken
// from the model's cross-attention; segment times then follow the words.
Transcript transcribe_with_words(const std::filesystem::path& video_path, const std::string& model_name = "base",
                                 const ProgressCallback& progress_cb = {});

// Anything that can stand in for `transcribe` (a stage under test, a transcript
// read from a subtitle file).
using Transcriber =
    std::function<Transcript(const std::filesystem::path&, const std::string&, const ProgressCallback&)>;

}  // namespace movelira
