// Where the Whisper model files live, by size name, and their download on first use.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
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

// One model of the public collection.
struct PublishedModel {
    std::string name;        // "base", "small.en", "large-v3-turbo-q5_0", ...
    std::string file;        // "ggml-base.bin", ...
    int download_mib = 0;    // size of the download, MiB
    bool english_only = false;
    bool quantised = false;
    double memory_gib = 0;   // memory a transcription takes with it, about
};

// Every published model, smallest family first (tiny, base, small, medium,
// large-v1, large-v2, large-v3, large-v3-turbo), each followed by its
// English-only and quantised files.
const std::vector<PublishedModel>& published_models();

// The published model of a name ("large" is "large-v3"); null for any other
// name or a file's path.
const PublishedModel* find_published(const std::string& name);

// "tiny" -> "ggml-tiny.bin", "small.en-q8_0" -> "ggml-small.en-q8_0.bin", ...;
// "large" is "large-v3". Throws ModelStoreError for any other name.
std::string model_file_name(const std::string& size_name);

// The names that can be given: every published model, and "large".
std::vector<std::string> model_names();

// A menu line for a name: "small-q5_1 (181 MB, baixado)" / "(181 MB)".
std::string model_label(const std::string& name);

// The first entry at the file name of a published model in the searched
// folders, whatever it is (a folder, a damaged file); empty when none has one.
std::filesystem::path model_file_on_disk(const std::string& name);

// Whether the file of a published name is in one of the searched folders and
// is a model file: a regular file whose header passes the engine's check
// (whisper::check_model_header) and which is large enough for its weights.
bool model_on_disk(const std::string& name);

// The model to suggest for Portuguese with `memory_bytes` of memory
// (0: the machine's own): "large-v3-turbo-q5_0" where it fits with room to
// spare, else the largest multilingual model that does.
std::string suggested_model(std::uint64_t memory_bytes = 0);

// The models folder: MOVELIRA_MODELS_DIR (a relative one made absolute the
// first time it is read, from the folder the program stood in then), else the user's data folder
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
// complete (progress 0..1); folders made for a download that fails are
// removed again. Throws ModelStoreError naming the missing file, where to put
// it and why the download failed; and, naming it, for anything at the model's
// name that is no model file (a folder, a pipe, a link to a device, a file cut
// short), which is never downloaded over.
std::filesystem::path ensure_model_file(const std::string& size_name, const ProgressCallback& progress = {});

// A model named by size (found or downloaded, as ensure_model_file) or given as
// the path of a model file. Throws ModelStoreError for anything else, naming
// the valid sizes.
std::filesystem::path resolve_model(const std::string& name_or_path, const ProgressCallback& progress = {});

// The model of `name_or_path`, shared: while a ModelPreload holds the same file,
// its loaded model is handed out instead of reading the file again.
std::shared_ptr<const whisper::Model> shared_model(const std::string& name_or_path,
                                                   const ProgressCallback& progress = {});

// Resolves and loads a model up front (a missing or damaged file fails before
// any other work) and keeps it for shared_model until it goes out of scope.
class ModelPreload {
public:
    explicit ModelPreload(const std::string& name_or_path, const ProgressCallback& progress = {});
    ~ModelPreload();
    ModelPreload(const ModelPreload&) = delete;
    ModelPreload& operator=(const ModelPreload&) = delete;

private:
    std::filesystem::path file_;
};

}  // namespace movelira
