// Where the Whisper model files live, by size name, and their download on first use.
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/progress.hpp"
#include "speech/whisper_model.hpp"

namespace movelira {

// The public folder of the ggml Whisper model files; MOVELIRA_MODEL_URL overrides it.
extern const char* const DEFAULT_MODEL_URL;

// A model that cannot be named, found or obtained. The text is Portuguese.
class ModelStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "tiny" -> "ggml-tiny.bin", ..., "large" -> "ggml-large-v3.bin". Throws
// ModelStoreError for any other name.
std::string model_file_name(const std::string& size_name);

// The models folder: MOVELIRA_MODELS_DIR, else the user's data folder
// ($XDG_DATA_HOME/movelira/models or ~/.local/share/movelira/models;
// %LOCALAPPDATA%\Movelira\models on Windows). Downloads go here.
std::filesystem::path models_dir();

// Every folder searched for a model file, in order: models_dir(), then the
// folder "models" beside the program.
std::vector<std::filesystem::path> model_search_dirs();

// The base address of the downloads (MOVELIRA_MODEL_URL or DEFAULT_MODEL_URL), without a trailing slash.
std::string model_base_url();

// The path of the model file of `size_name`; when no searched folder has it, it is
// downloaded into models_dir() under a temporary name that is renamed when
// complete (progress 0..1). Throws ModelStoreError naming the missing file,
// where to put it and why the download failed.
std::filesystem::path ensure_model_file(const std::string& size_name, const ProgressCallback& progress = {});

// ensure_model_file + whisper::load_model.
whisper::Model load_model_by_name(const std::string& size_name, const ProgressCallback& progress = {});

}  // namespace movelira
