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

#ifdef _WIN32
#include <windows.h>
#endif

namespace movelira {
namespace fs = std::filesystem;

const char* const DEFAULT_MODEL_URL = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

fs::path program_dir() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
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
    std::string lower = what;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::regex status(R"((?:HTTP|[Ee]rror:?|[Ss]tatus:?)\s*([45][0-9][0-9])\b)");
    std::smatch m;
    if (std::regex_search(what, m, status)) {
        std::string r = "o servidor respondeu com o código HTTP " + m[1].str();
        if (m[1] == "404") r += ", arquivo não encontrado";
        return r;
    }
    if (lower.find("resolve") != std::string::npos) return "o endereço do servidor não foi encontrado: " + what;
    if (lower.find("connect") != std::string::npos) return "não foi possível conectar ao servidor: " + what;
    if (lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos) {
        return "o servidor parou de responder: " + what;
    }
    return "erro na transferência: " + what;
}

}  // namespace

std::vector<std::string> model_names() { return {"tiny", "base", "small", "medium", "large"}; }

std::string model_file_name(const std::string& size_name) {
    if (size_name == "tiny") return "ggml-tiny.bin";
    if (size_name == "base") return "ggml-base.bin";
    if (size_name == "small") return "ggml-small.bin";
    if (size_name == "medium") return "ggml-medium.bin";
    if (size_name == "large") return "ggml-large-v3.bin";
    throw ModelStoreError("Modelo de fala desconhecido: \"" + size_name +
                          "\". Os modelos disponíveis são tiny, base, small, medium e large.");
}

fs::path models_dir() {
    const std::string forced = env("MOVELIRA_MODELS_DIR");
    if (!forced.empty()) return fs::path(forced);
#ifdef _WIN32
    const char* local = std::getenv("LOCALAPPDATA");
    if (local && *local) return fs::path(local) / "Movelira" / "models";
    return program_dir() / "models";
#else
    const std::string xdg = env("XDG_DATA_HOME");
    if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg) / "movelira" / "models";
    const std::string home = env("HOME");
    if (!home.empty()) return fs::path(home) / ".local" / "share" / "movelira" / "models";
    return program_dir() / "models";
#endif
}

std::vector<fs::path> model_search_dirs() {
    std::vector<fs::path> dirs{models_dir()};
    const fs::path beside = program_dir();
    if (!beside.empty()) {
        const fs::path p = beside / "models";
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

fs::path ensure_model_file(const std::string& size_name, const ProgressCallback& progress) {
    const std::string file = model_file_name(size_name);
    for (const auto& dir : model_search_dirs()) {
        std::error_code ec;
        const fs::path p = dir / file;
        if (fs::is_regular_file(p, ec)) return p;
    }

    const fs::path dir = models_dir();
    const std::string url = model_base_url() + "/" + file;
    auto failure = [&](const std::string& why) {
        return ModelStoreError("O modelo de fala \"" + size_name + "\" não está disponível: o arquivo " + file +
                               " não foi encontrado em \"" + dir.string() + "\" e o download de " + url +
                               " falhou (" + why + "). Baixe o arquivo " + file + " e coloque-o na pasta \"" +
                               dir.string() + "\" (ou na pasta \"models\" ao lado do programa).");
    };

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw failure("não foi possível criar a pasta: " + ec.message());
    // The download goes to a hidden name beside its final one and takes that
    // name only once complete and checked.
    fs::path tmp;
    int fd = -1;
    try {
        fd = create_hidden_file(dir, file, tmp);
    } catch (const std::exception& e) {
        throw failure(std::string("não foi possível criar o arquivo temporário: ") + e.what());
    }
    try {
        long long total = -1, received = 0;
        double last_report = -1.0;
        std::string magic;
        report(progress, 0.0);
        http_get(
            url, [&](const HttpResponseInfo& r) { total = r.content_length; },
            [&](std::string_view chunk) {
                if (magic.size() < 4) magic.append(chunk.substr(0, 4 - magic.size()));
                while (!chunk.empty()) {
                    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw std::runtime_error("erro ao gravar " + tmp.string() + ": " + std::strerror(errno));
                    received += n;
                    chunk.remove_prefix(static_cast<size_t>(n));
                }
                if (total > 0) {
                    const double f = static_cast<double>(received) / static_cast<double>(total);
                    if (f - last_report >= 0.01 || received == total) {
                        last_report = f;
                        report(progress, std::min(f, 1.0));
                    }
                }
            });
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) throw std::runtime_error("erro ao gravar " + tmp.string() + ": " + std::strerror(errno));
        if (total >= 0 && received != total) {
            throw std::runtime_error("download incompleto: " + std::to_string(received) + " de " +
                                     std::to_string(total) + " bytes");
        }
        if (magic != "lmgg") throw std::runtime_error("o arquivo recebido não é um modelo ggml do Whisper");
        fs::rename(tmp, dir / file);
    } catch (const HttpError& e) {
        if (fd >= 0) ::close(fd);
        remove_quietly(tmp);
        throw failure(describe_http_failure(e.what()));
    } catch (const std::exception& e) {
        if (fd >= 0) ::close(fd);
        remove_quietly(tmp);
        throw failure(e.what());
    }
    report(progress, 1.0);
    return dir / file;
}

fs::path resolve_model(const std::string& name_or_path, const ProgressCallback& progress) {
    const auto names = model_names();
    if (std::find(names.begin(), names.end(), name_or_path) != names.end())
        return ensure_model_file(name_or_path, progress);
    std::error_code ec;
    const fs::path file(name_or_path);
    if (!name_or_path.empty() && fs::is_regular_file(file, ec)) return file;
    if (name_or_path.find('/') != std::string::npos || name_or_path.find('\\') != std::string::npos ||
        file.extension() == ".bin")
        throw ModelStoreError("Arquivo de modelo de fala não encontrado: \"" + name_or_path + "\".");
    throw ModelStoreError("Modelo de fala desconhecido: \"" + name_or_path +
                          "\". Use tiny, base, small, medium ou large, ou o caminho de um arquivo de modelo ggml.");
}

whisper::Model load_model_by_name(const std::string& name_or_path, const ProgressCallback& progress) {
    return whisper::load_model(resolve_model(name_or_path, progress));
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

std::shared_ptr<const whisper::Model> shared_model(const std::string& name_or_path, const ProgressCallback& progress) {
    const fs::path file = resolve_model(name_or_path, progress);
    {
        auto& p = preloaded();
        std::lock_guard lock(p.mutex);
        const auto it = p.models.find(file);
        if (it != p.models.end()) return it->second.second;
    }
    return std::make_shared<const whisper::Model>(whisper::load_model(file));
}

ModelPreload::ModelPreload(const std::string& name_or_path, const ProgressCallback& progress) {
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
    auto model = std::make_shared<const whisper::Model>(whisper::load_model(file_));
    std::lock_guard lock(p.mutex);
    auto& slot = p.models[file_];
    if (!slot.second) slot.second = std::move(model);
    ++slot.first;
}

ModelPreload::~ModelPreload() {
    auto& p = preloaded();
    std::lock_guard lock(p.mutex);
    const auto it = p.models.find(file_);
    if (it != p.models.end() && --it->second.first <= 0) p.models.erase(it);
}

}  // namespace movelira
