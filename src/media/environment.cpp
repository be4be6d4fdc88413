/*
 * Reads settings from the process environment and throws EnvironmentError, with a Portuguese
 * message, for a value the program cannot work with. Each check fetches its text through value_of,
 * accepts an empty one as not configured, and hands a bad one to refuse, which does not return.
 * check_environment runs the checks in a fixed order, so with several bad variables the first in
 * that order is the one reported. Nothing is cached: each call reads the environment again.
 */
#include "media/environment.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace movelira {
namespace fs = std::filesystem;

namespace {

std::string value_of(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

[[noreturn]] void refuse(const char* name, const std::string& value, const std::string& why) {
    throw EnvironmentError("A variável de ambiente " + std::string(name) + " vale \"" + value + "\", " + why +
                           ". Corrija-a ou remova-a do ambiente.");
}

// The program a variable names: a path as it is, a bare name looked up on PATH.
fs::path program_path(const std::string& value) {
    // A slash anywhere skips the search, so "bin/ffmpeg" is relative to the current folder, not to
    // the PATH entries.
    if (value.find('/') != std::string::npos) return value;
    const std::string dirs = value_of("PATH");
    size_t start = 0;
    for (;;) {
        const size_t colon = dirs.find(':', start);
        const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty entry means the current folder: "/usr/bin::/bin" tries "./" second. An unset
        // PATH gives one pass over ".".
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / value;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
        if (colon == std::string::npos) return {};
        start = colon + 1;
    }
}

void check_program(const char* name) {
    const std::string value = value_of(name);
    if (value.empty()) return;
    const fs::path program = program_path(value);
    if (program.empty()) refuse(name, value, "mas nenhum programa com esse nome foi encontrado no PATH");
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) refuse(name, value, "mas esse arquivo não existe");
    if (S_ISDIR(st.st_mode)) refuse(name, value, "que é uma pasta, não um programa");
    if (!S_ISREG(st.st_mode)) refuse(name, value, "que não é um arquivo comum, não um programa");
    if (::access(program.c_str(), X_OK) != 0) refuse(name, value, "mas esse arquivo não é executável");
}

void check_folder(const char* name) {
    const std::string value = value_of(name);
    if (value.empty()) return;
    std::error_code ec;
    // The error_code form does not throw. A missing path counts as not existing and is accepted,
    // since the folder can still be made.
    const fs::file_status st = fs::status(value, ec);
    if (fs::exists(st) && !fs::is_directory(st)) refuse(name, value, "que não é uma pasta");
}

void check_address(const char* name) {
    const std::string value = value_of(name);
    if (value.empty()) return;
    if (!value.starts_with("http://") && !value.starts_with("https://"))
        refuse(name, value, "mas precisa ser um endereço http:// ou https://");
}

}  // namespace

std::optional<long long> env_whole_number(const char* name, long long min, long long max) {
    const std::string value = value_of(name);
    if (value.empty()) return std::nullopt;
    long long number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // from_chars stops at the first character it cannot use, so the end test refuses "12abc" and
    // "4.5"; overflow shows in ec.
    if (ec != std::errc() || end != value.data() + value.size() || number < min || number > max)
        refuse(name, value,
               "mas precisa ser um número inteiro de " + std::to_string(min) + " a " + std::to_string(max));
    return number;
}

void check_environment() {
    check_program("MOVELIRA_FFMPEG");
    check_program("MOVELIRA_FFPROBE");
    // The number is dropped here: the call is made for its refusal alone.
    env_whole_number("MOVELIRA_STALL_SECONDS", 1, 86400);
    env_whole_number("MOVELIRA_THREADS", 1, 64);
    check_folder("MOVELIRA_MODELS_DIR");
    check_address("MOVELIRA_MODEL_URL");
}

}  // namespace movelira
