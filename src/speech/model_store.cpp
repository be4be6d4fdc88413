/*
 * Turns a Whisper model name or a file path into a usable model file, and that file into a loaded
 * model. A published name is looked up in the search folders and, when nothing stands at its file
 * name, downloaded into the models folder under a temporary name that is checked before it is
 * renamed. A path is taken as given. Loading goes through the same resolution, and a mutex-guarded
 * map shared by the whole process lets callers reuse a model while a preload holds it.
 */
#include "speech/model_store.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <regex>

#include "library/http.hpp"
#include "media/files.hpp"
#include "media/run_context.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace movelira {
namespace fs = std::filesystem;

const char* const DEFAULT_MODEL_URL = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers need a
// single test for "not given".
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Empty when the system does not tell where the executable is; model_search_dirs then leaves out
// the folder beside the program.
fs::path program_dir() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // The returned length leaves out the terminating null, so this cuts the buffer down to the
    // path itself.
    buf.resize(n);
    return fs::path(buf).parent_path();
#else
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path();
#endif
}

// The reason of a failed HTTP transfer in Portuguese, with the client's own text.
std::string describe_http_failure(const std::string& what) {
    // The lowercase copy serves only the plain word searches further down; the status pattern and
    // the messages use the original text.
    std::string lower = what;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of accented text can be.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Accepts only 4xx and 5xx codes, and the closing word boundary rejects longer numbers: "HTTP
    // 404" matches, "HTTP 4040" does not. Being static, the pattern is compiled once.
    static const std::regex status(R"((?:HTTP|[Ee]rror:?|[Ss]tatus:?)\s*([45][0-9][0-9])\b)");
    std::smatch m;
    if (std::regex_search(what, m, status)) {
        std::string r = "o servidor respondeu com o código HTTP " + m[1].str();
        if (m[1] == "404") r += ", arquivo não encontrado";
        return r;
    }
    // The first word found decides, so the order matters: a text such as "Connection timed out"
    // contains "connect" and is reported as a failed connection, not as a server that stopped
    // answering.
    if (lower.find("resolve") != std::string::npos) return "o endereço do servidor não foi encontrado: " + what;
    if (lower.find("connect") != std::string::npos) return "não foi possível conectar ao servidor: " + what;
    if (lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos) {
        return "o servidor parou de responder: " + what;
    }
    return "erro na transferência: " + what;
}

}  // namespace

// The list is built on the first call and never changed afterwards, so the pointers that
// find_published hands out into it stay valid.
const std::vector<PublishedModel>& published_models() {
    // Sizes as published (MiB); memory: the weights and the engine's working buffers.
    static const std::vector<PublishedModel> list = [] {
        struct Family {
            const char* name;
            int mib;
            double gib;
            bool english;
            std::vector<std::pair<const char*, int>> quantised;  // suffix, MiB
        };
        const Family families[] = {
            {"tiny", 75, 0.3, true, {{"q5_1", 31}, {"q8_0", 42}}},
            {"base", 142, 0.4, true, {{"q5_1", 57}, {"q8_0", 78}}},
            {"small", 466, 0.9, true, {{"q5_1", 181}, {"q8_0", 252}}},
            {"medium", 1536, 2.1, true, {{"q5_0", 514}, {"q8_0", 785}}},
            {"large-v1", 2970, 3.9, false, {}},
            {"large-v2", 2970, 3.9, false, {{"q5_0", 1126}, {"q8_0", 1536}}},
            {"large-v3", 2970, 3.9, false, {{"q5_0", 1126}}},
            {"large-v3-turbo", 1536, 2.0, false, {{"q5_0", 547}, {"q8_0", 834}}},
        };
        std::vector<PublishedModel> out;
        for (const auto& f : families) {
            // The file name is derived from the model name here and nowhere else: "base-q5_1"
            // becomes "ggml-base-q5_1.bin".
            auto add = [&](const std::string& name, int mib, bool english, bool quantised, double gib) {
                out.push_back({name, "ggml-" + name + ".bin", mib, english, quantised, gib});
            };
            // Memory scales with the weights; the working buffers stay.
            auto gib_of = [&](int mib) { return f.gib * 0.25 + f.gib * 0.75 * mib / f.mib; };
            add(f.name, f.mib, false, false, f.gib);
            // A quarter of the family's memory is taken as fixed and the rest shrinks with the
            // file. For small-q5_1 that is 0.9 * 0.25 + 0.9 * 0.75 * 181 / 466, about 0.49 GiB.
            for (const auto& [q, mib] : f.quantised) add(std::string(f.name) + "-" + q, mib, false, true, gib_of(mib));
            // English-only files reuse the sizes and memory figures of their multilingual
            // counterparts, so one table row yields both sets.
            if (f.english) {
                add(std::string(f.name) + ".en", f.mib, true, false, f.gib);
                for (const auto& [q, mib] : f.quantised)
                    add(std::string(f.name) + ".en-" + q, mib, true, true, gib_of(mib));
            }
        }
        return out;
    }();
    return list;
}

std::vector<std::string> model_names() {
    std::vector<std::string> names;
    for (const auto& m : published_models()) names.push_back(m.name);
    // "large" is an alias resolved by find_published and has no entry of its own in the list, so
    // it is added by hand.
    names.push_back("large");
    return names;
}

// The match is exact and case-sensitive. The result points into the static list and must not be
// freed.
const PublishedModel* find_published(const std::string& name) {
    const std::string n = name == "large" ? "large-v3" : name;
    for (const auto& m : published_models())
        if (m.name == n) return &m;
    return nullptr;
}

namespace {

// Returns 0 when the system gives no answer, which suggested_model turns into its smallest choice.
std::uint64_t machine_memory() {
#ifdef _WIN32
    MEMORYSTATUSEX st{};
    st.dwLength = sizeof st;
    return GlobalMemoryStatusEx(&st) ? st.ullTotalPhys : 0;
#else
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 on failure, hence the tests. Both factors are widened before multiplying,
    // so the product does not overflow where long has 32 bits.
    return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
#endif
}

}  // namespace

std::string model_file_name(const std::string& size_name) {
    if (const PublishedModel* m = find_published(size_name)) return m->file;
    throw ModelStoreError("Modelo de fala desconhecido: \"" + size_name +
                          "\". Os modelos disponíveis são tiny, base, small, medium, large-v1, large-v2, large-v3 "
                          "(ou large), large-v3-turbo, as versões só em inglês (como base.en) e as quantizadas "
                          "(como base-q5_1 ou large-v3-turbo-q5_0).");
}

fs::path model_file_on_disk(const std::string& name) {
    const PublishedModel* m = find_published(name);
    if (!m) return {};
    for (const auto& dir : model_search_dirs()) {
        std::error_code ec;
        // symlink_status does not follow links, so even a dangling link counts as present and
        // keeps a download from being started for that name. The first folder with an entry wins:
        // a damaged file there hides a good one in the next folder.
        if (fs::exists(fs::symlink_status(dir / m->file, ec))) return dir / m->file;
    }
    return {};
}

bool model_on_disk(const std::string& name) {
    const fs::path file = model_file_on_disk(name);
    if (file.empty()) return false;
    try {
        // Only ModelFileError means "not a model"; other exceptions pass through to the caller.
        whisper::check_model_header(file);
        return true;
    } catch (const whisper::ModelFileError&) {
        return false;
    }
}

// An unknown name is returned unchanged. For a known one the disk is consulted on each call, so
// the "baixado" mark follows files that come and go.
std::string model_label(const std::string& name) {
    const PublishedModel* m = find_published(name);
    if (!m) return name;
    // From 1024 MiB on, the size is shown in GB with one decimal and a Portuguese comma: 1536
    // gives "1,5 GB", while 785 stays "785 MB".
    const std::string size = m->download_mib >= 1024
                                 ? [&] {
                                       char b[32];
                                       std::snprintf(b, sizeof b, "%.1f GB", m->download_mib / 1024.0);
                                       std::string t = b;
                                       std::replace(t.begin(), t.end(), '.', ',');
                                       return t;
                                   }()
                                 : std::to_string(m->download_mib) + " MB";
    return name + " (" + size + (model_on_disk(name) ? ", baixado)" : ")");
}

std::string suggested_model(std::uint64_t memory_bytes) {
    if (memory_bytes == 0) memory_bytes = machine_memory();
    const double gib = static_cast<double>(memory_bytes) / (1024.0 * 1024.0 * 1024.0);
    // Room to spare for the video work around the transcription: twice the model's need.
    for (const char* name : {"large-v3-turbo-q5_0", "small-q8_0", "base", "tiny"}) {
        // The pointer is used without a test, so each name in the loop has to exist in
        // published_models().
        const PublishedModel* m = find_published(name);
        if (gib >= 2.0 * m->memory_gib) return name;
    }
    return "tiny";
}

fs::path models_dir() {
    const std::string forced = env("MOVELIRA_MODELS_DIR");
    if (!forced.empty()) {
        // A relative folder is taken from where the program stood when it first
        // looked, and stays that folder whatever the program does after.
        static std::mutex lock;
        static std::map<std::string, fs::path> resolved;
        const std::lock_guard<std::mutex> hold(lock);
        // The map is keyed by the variable's raw text, so a changed value gets its own entry while
        // a repeated one returns the folder worked out earlier, even after a change of working
        // directory.
        auto [it, fresh] = resolved.try_emplace(forced);
        if (fresh) it->second = fs::absolute(fs::path(forced)).lexically_normal();
        return it->second;
    }
#ifdef _WIN32
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local) return fs::path(local) / "Movelira" / "models";
    return program_dir() / "models";
#else
    const std::string xdg = env("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory specification asks, and the
    // search moves on to HOME.
    if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg) / "movelira" / "models";
    const std::string home = env("HOME");
    if (!home.empty()) return fs::path(home) / ".local" / "share" / "movelira" / "models";
    return program_dir() / "models";
#endif
}

std::vector<fs::path> model_search_dirs() {
    // The models folder comes first, so a file there takes precedence over one of the same name
    // beside the program.
    std::vector<fs::path> dirs{models_dir()};
    const fs::path beside = program_dir();
    if (!beside.empty()) {
        const fs::path p = beside / "models";
        // Avoids searching one folder twice, for instance when models_dir() itself fell back to
        // the program's folder.
        if (p != dirs.front()) dirs.push_back(p);
    }
    return dirs;
}

std::string model_base_url() {
    std::string base = env("MOVELIRA_MODEL_URL");
    if (base.empty()) base = DEFAULT_MODEL_URL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

namespace {

// Makes `dir` and the folders above it that are missing; returns those it
// made, deepest first, so a failure can take them back.
std::vector<fs::path> make_folders(const fs::path& dir, std::error_code& ec) {
    std::vector<fs::path> missing;
    // Climbs from the wanted folder to the first ancestor that exists, collecting the missing ones
    // deepest first.
    for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.push_back(p);
        // A root is its own parent, so without this test the climb would never end.
        if (p == p.parent_path()) break;
    }
    std::vector<fs::path> made;
    // Walks the list backwards because a parent has to exist before its child can be made.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!fs::create_directory(*it, ec)) {
            if (ec) break;
            continue;  // made by someone else meanwhile: theirs
        }
        // Inserting at the front restores the deepest-first order that remove_made_folders depends
        // on.
        made.insert(made.begin(), *it);
    }
    return made;
}

// Folders made for a download that failed, taken back while they are empty.
void remove_made_folders(const std::vector<fs::path>& made) {
    // A parent can go only after its child has gone. Errors are dropped on purpose: a folder that
    // has gained content meanwhile simply stays.
    for (const auto& dir : made) {
        std::error_code ec;
        fs::remove(dir, ec);  // removes only an empty folder
    }
}

// A model file that is there must be one: anything else at its name (a
// folder, a pipe, a link to a device, a file cut short) is refused by name and
// never downloaded over.
fs::path usable_model_file(const fs::path& file) {
    try {
        whisper::check_model_header(file);
    } catch (const whisper::ModelFileError& e) {
        throw ModelStoreError(std::string(e.what()) + " Ele não foi baixado de novo por cima: apague-o ou troque-o " +
                              "pelo arquivo certo.");
    }
    return file;
}

}  // namespace

fs::path ensure_model_file(const std::string& size_name, const ProgressCallback& progress) {
    const std::string file = model_file_name(size_name);
    // Any entry at the model's name ends the search here, either returned as a valid model or
    // refused with an error; the download below runs only when no folder has one.
    if (const fs::path there = model_file_on_disk(size_name); !there.empty()) return usable_model_file(there);

    const fs::path dir = models_dir();
    const std::string url = model_base_url() + "/" + file;
    // Builds the exception without throwing it, so each failing step writes "throw failure(...)"
    // with its own reason and the user gets the same manual instructions.
    auto failure = [&](const std::string& why) {
        return ModelStoreError("O modelo de fala \"" + size_name + "\" não está disponível: o arquivo " + file +
                               " não foi encontrado em \"" + dir.string() + "\" e o download de " + url +
                               " falhou (" + why + "). Baixe o arquivo " + file + " e coloque-o na pasta \"" +
                               dir.string() + "\" (ou na pasta \"models\" ao lado do programa).");
    };

    std::error_code ec;
    const std::vector<fs::path> made = make_folders(dir, ec);
    if (ec) {
        remove_made_folders(made);
        throw failure("não foi possível criar a pasta: " + ec.message());
    }
    // The download goes to a hidden name beside its final one and takes that
    // name only once complete and checked.
    fs::path tmp;
    // -1 means no open descriptor; the handlers below test it to decide whether there is something
    // to close.
    int fd = -1;
    try {
        fd = create_hidden_file(dir, file, tmp);
    } catch (const std::exception& e) {
        remove_made_folders(made);
        throw failure(std::string("não foi possível criar o arquivo temporário: ") + e.what());
    }
    try {
        // A total of -1 stands for a length not yet known. Without a positive total no fractions
        // are reported, only the 0.0 at the start and the 1.0 at the end.
        long long total = -1, received = 0;
        double last_report = -1.0;
        std::string magic;
        report(progress, 0.0);
        http_get(
            url, [&](const HttpResponseInfo& r) { total = r.content_length; },
            [&](std::string_view chunk) {
                // A chunk may hold fewer than four bytes, so the leading bytes are gathered across
                // chunks.
                if (magic.size() < 4) magic.append(chunk.substr(0, 4 - magic.size()));
                while (!chunk.empty()) {
                    // write may take only part of the chunk; the loop drops what was written and
                    // goes on with the rest, and an interrupted call is simply repeated.
                    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw std::runtime_error("erro ao gravar " + tmp.string() + ": " + std::strerror(errno));
                    received += n;
                    chunk.remove_prefix(static_cast<size_t>(n));
                }
                if (total > 0) {
                    const double f = static_cast<double>(received) / static_cast<double>(total);
                    // Limits reports to steps of one percent. As last_report starts at -1, the
                    // first chunk is reported however small it is.
                    if (f - last_report >= 0.01 || received == total) {
                        last_report = f;
                        report(progress, std::min(f, 1.0));
                    }
                }
            });
        const int closing = fd;
        // Cleared before closing, so that a failing close does not lead a handler below to close
        // the same descriptor again.
        fd = -1;
        // Some write errors surface only on close, so its result counts as part of the download.
        if (::close(closing) != 0) throw std::runtime_error("erro ao gravar " + tmp.string() + ": " + std::strerror(errno));
        if (total >= 0 && received != total) {
            throw std::runtime_error("download incompleto: " + std::to_string(received) + " de " +
                                     std::to_string(total) + " bytes");
        }
        // The ggml magic number appears as "lmgg" in a little-endian file. This stops, for
        // example, a web page delivered with a success status.
        if (magic != "lmgg") throw std::runtime_error("o arquivo recebido não é um modelo ggml do Whisper");
        try {
            whisper::check_model_header(tmp);
        } catch (const whisper::ModelFileError&) {
            throw std::runtime_error("o arquivo recebido não é um modelo do Whisper que este programa lê");
        }
        // Another run may have brought the same file meanwhile: theirs stays.
        if (!rename_no_replace(tmp, dir / file)) remove_quietly(tmp);
    } catch (const HttpError& e) {
        // Transfer errors have their own handler so that describe_http_failure can word them. Like
        // the two handlers after it, it closes the descriptor, then removes the file, then the
        // folders, which must be empty to go.
        if (fd >= 0) ::close(fd);
        remove_quietly(tmp);
        remove_made_folders(made);
        throw failure(describe_http_failure(e.what()));
    } catch (const Cancelled&) {
        if (fd >= 0) ::close(fd);
        remove_quietly(tmp);
        remove_made_folders(made);
        // Passed on unchanged, so the caller can tell a cancelled run from a failed download.
        throw;
    } catch (const std::exception& e) {
        if (fd >= 0) ::close(fd);
        remove_quietly(tmp);
        remove_made_folders(made);
        throw failure(e.what());
    }
    report(progress, 1.0);
    // Checked again because the file now at this name may be the one another run put there.
    return usable_model_file(dir / file);
}

fs::path resolve_model(const std::string& name_or_path, const ProgressCallback& progress) {
    // Published names win over files: a local file called "base" is reached only by a path such as
    // "./base".
    if (find_published(name_or_path)) return ensure_model_file(name_or_path, progress);
    std::error_code ec;
    const fs::path file(name_or_path);
    if (!name_or_path.empty() && fs::is_regular_file(file, ec)) return file;
    // Only the wording depends on this: a separator or a .bin ending suggests that a path was
    // meant, so "x.bin" is reported as a missing file and "huge" as an unknown model.
    if (name_or_path.find('/') != std::string::npos || name_or_path.find('\\') != std::string::npos ||
        file.extension() == ".bin")
        throw ModelStoreError("Arquivo de modelo de fala não encontrado: \"" + name_or_path + "\".");
    throw ModelStoreError("Modelo de fala desconhecido: \"" + name_or_path +
                          "\". Use tiny, base, small, medium, large, large-v3-turbo, um deles só em inglês (.en) "
                          "ou quantizado (como base-q5_1 ou large-v3-turbo-q5_0), ou o caminho de um arquivo de modelo ggml.");
}

namespace {

// Models held by a ModelPreload, by file; a count per file so nested holders share one.
struct PreloadedModels {
    std::mutex mutex;
    std::map<fs::path, std::pair<int, std::shared_ptr<const whisper::Model>>> models;
};

PreloadedModels& preloaded() {
    static PreloadedModels p;
    return p;
}

}  // namespace

// A model loaded here is not added to the map, so without a ModelPreload each call reads the file
// again. The returned pointer keeps the model alive even after the preload that supplied it has
// ended.
std::shared_ptr<const whisper::Model> shared_model(const std::string& name_or_path, const ProgressCallback& progress) {
    const fs::path file = resolve_model(name_or_path, progress);
    {
        auto& p = preloaded();
        std::lock_guard lock(p.mutex);
        // Keys are compared as paths, not as files: two spellings of one file do not share a
        // model.
        const auto it = p.models.find(file);
        if (it != p.models.end()) return it->second.second;
    }
    return std::make_shared<const whisper::Model>(whisper::load_model(file));
}

ModelPreload::ModelPreload(const std::string& name_or_path, const ProgressCallback& progress) {
    // If this or the loading below throws, no count has been taken, and the destructor does not
    // run for an unfinished object.
    file_ = resolve_model(name_or_path, progress);
    auto& p = preloaded();
    {
        std::lock_guard lock(p.mutex);
        const auto it = p.models.find(file_);
        if (it != p.models.end()) {
            ++it->second.first;
            return;
        }
    }
    // Loaded without holding the mutex, so other threads can use the map during a long read.
    auto model = std::make_shared<const whisper::Model>(whisper::load_model(file_));
    std::lock_guard lock(p.mutex);
    auto& slot = p.models[file_];
    // Another thread may have stored the same file during the load; its model is then kept, this
    // copy is dropped, and both holders are counted.
    if (!slot.second) slot.second = std::move(model);
    ++slot.first;
}

ModelPreload::~ModelPreload() {
    auto& p = preloaded();
    std::lock_guard lock(p.mutex);
    const auto it = p.models.find(file_);
    // With two holders the count goes from 2 to 1 and the model stays; the second destructor
    // brings it to 0 and erases the entry. Callers that still have a shared_ptr keep their model.
    if (it != p.models.end() && --it->second.first <= 0) p.models.erase(it);
}

}  // namespace movelira
