/*
 * Builds what the command line says around a run: messages, errors, the dry-run plan and checks on
 * output paths. Messages go through tell, whose form depends on one process-wide flag, so
 * use_json_messages has to come before the first message. Text for people passes through
 * terminal_text, while JSON passes through json_text, which tolerates bad bytes. The plan is
 * gathered from the request and the models on disk, with a predicted cut when silence removal is
 * on.
 */
#include "cli/report.hpp"

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "cli/results_json.hpp"
#include "media/files.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/request_fields.hpp"
#include "speech/model_store.hpp"
#include "timeline/cut_preview.hpp"

namespace movelira::cli {
namespace fs = std::filesystem;

namespace {
// A plain bool without locking: set it before other threads can call tell.
bool g_json_messages = false;
}  // namespace

void use_json_messages(bool on) { g_json_messages = on; }
bool json_messages() { return g_json_messages; }

void tell(const std::string& event, const std::string& text, const nlohmann::ordered_json& extra) {
    if (g_json_messages) {
        nlohmann::ordered_json line = {{"event", event}, {"message", text}};
        // Extra fields are written last, so one named "event" or "message" replaces the standard
        // value.
        for (const auto& [key, value] : extra.items()) line[key] = value;
        // Indent -1 keeps the object on one line, and std::endl flushes it so a reading program
        // gets it at once.
        std::cerr << json_text(line, -1) << std::endl;
    } else {
        std::cerr << terminal_text(text) << "\n";
    }
}

std::string json_text(const nlohmann::ordered_json& json, int indent) {
    return json.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Walks the bytes, and each branch moves i forward itself. A backslash already in the text is not
// doubled, so the result is for reading and cannot be turned back into the original.
std::string terminal_text(const std::string& text, bool keep_line_breaks) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Writes one byte as two hex digits: 0x1b gives digits 1 and 11, so "\x1b".
        auto escape = [&](unsigned char b) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        };
        if (c < 0x20 || c == 0x7f) {
            if (c == '\n') out += keep_line_breaks ? "\n" : "\\n";
            else if (c == '\t') out += "\\t";
            else if (c == '\r') out += "\\r";
            else escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // One UTF-8 sequence, kept whole when it is valid and no C1 control.
        const size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
        // A length of 0 marks a byte that cannot start a sequence. The size test comes first so
        // that a sequence cut off at the end of the text is not read past it.
        bool valid = len > 0 && i + len <= text.size();
        for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        // 0xc2 followed by 0x80 to 0x9f encodes U+0080 to U+009F, control characters that some
        // terminals obey.
        if (valid && len == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) valid = false;
        // Overlong form: these code points fit in two bytes.
        if (valid && len == 3 && c == 0xe0 && static_cast<unsigned char>(text[i + 1]) < 0xa0) valid = false;
        // U+D800 to U+DFFF are surrogates, which UTF-8 does not allow.
        if (valid && len == 3 && c == 0xed && static_cast<unsigned char>(text[i + 1]) >= 0xa0) valid = false;
        // Overlong again, for code points below U+10000.
        if (valid && len == 4 && c == 0xf0 && static_cast<unsigned char>(text[i + 1]) < 0x90) valid = false;
        // Beyond U+10FFFF, the last code point.
        if (valid && len == 4 && c == 0xf4 && static_cast<unsigned char>(text[i + 1]) >= 0x90) valid = false;
        if (!valid) {
            // Escapes just the first byte, then looks at the next one afresh, so good text after a
            // stray byte survives.
            escape(c);
            ++i;
            continue;
        }
        out.append(text, i, len);
        i += len;
    }
    return out;
}

// Compares the bare number with errno values and ignores the error's category, so pass codes that
// come from the system.
std::string system_reason(const std::error_code& ec) {
    switch (ec.value()) {
        case ENOENT: return "não existe";
        case EACCES:
        case EPERM: return "sem permissão";
        case EROFS: return "o disco só permite leitura";
        case ENOSPC:
        case EDQUOT: return "disco cheio";
        case ENOTDIR: return "parte do caminho é um arquivo, não uma pasta";
        case EISDIR: return "é uma pasta";
        case EEXIST: return "já existe";
        case ENAMETOOLONG: return "nome longo demais";
        case ELOOP: return "links demais no caminho";
        case EIO: return "erro de leitura ou gravação no disco";
        default: return "erro do sistema " + std::to_string(ec.value());
    }
}

std::string output_folder_problem(const fs::path& folder) {
    std::string name = folder.string();
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name.empty()) return {};
    // The folder, or the nearest part of it that exists.
    fs::path existing = name;
    std::error_code ec;
    // Climbs towards the root: for "/a/b/c" with just "/a" present, it stops at "/a".
    // symlink_status does not follow links, so a dangling link stops the climb instead of passing
    // for a free name.
    while (!existing.empty() && !fs::exists(fs::symlink_status(existing, ec))) {
        const fs::path parent = existing.parent_path();
        if (parent == existing) break;
        existing = parent;
    }
    // A relative path of which no part exists shrinks to nothing, which means the current folder.
    if (existing.empty()) existing = ".";
    if (!fs::is_directory(existing, ec)) {
        if (existing == fs::path(name))
            return "A pasta de saída \"" + terminal_text(name) + "\" já existe como arquivo: escolha uma pasta.";
        return "A pasta de saída \"" + terminal_text(name) + "\" não pode ser criada: \"" +
               terminal_text(existing.string()) + "\" é um arquivo.";
    }
    // Asked by writing: permissions alone do not tell (a read-only disk, /proc, root).
    try {
        // The trial file is closed and removed at once. It goes into the nearest existing folder;
        // the missing ones are not created here.
        fs::path probe;
        ::close(create_hidden_file(existing, "movelira-check", probe));
        ::unlink(probe.c_str());
    } catch (const std::system_error& e) {
        // The folder is there: "no such entry" means it takes no new files (/proc, /sys).
        const std::string why = e.code().value() == ENOENT ? "a pasta não aceita arquivos novos" : system_reason(e.code());
        return "Não é possível gravar na pasta \"" + terminal_text(existing.string()) + "\" (" + why + ").";
    } catch (const std::exception& e) {
        return "Não é possível gravar na pasta \"" + terminal_text(existing.string()) + "\".";
    }
    return {};
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // Comparing normalised paths also works when a file does not exist yet, as with an output
    // still to be written.
    if (fs::weakly_canonical(fs::absolute(a), ec) == fs::weakly_canonical(fs::absolute(b), ec) && !ec) return true;
    ec.clear();
    // Catches hard links, whose paths differ; this needs both files to exist. An error counts as
    // not the same.
    const bool same = fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
    return same && !ec;
}

std::string command_text(const std::vector<std::string>& command) {
    static const std::string safe =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
    std::string out;
    for (const auto& a : command) {
        if (!out.empty()) out += ' ';
        // An empty argument must be quoted as '', or the shell would drop it.
        if (!a.empty() && a.find_first_not_of(safe) == std::string::npos) {
            out += a;
            continue;
        }
        out += '\'';
        // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
        // quote and reopens: it's becomes 'it'\''s'.
        for (char c : a) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += '\'';
    }
    return out;
}

nlohmann::ordered_json error_json(const std::exception& e) {
    nlohmann::ordered_json err = {{"message", e.what()}};
    // Any other exception yields the message alone. Print the result with json_text, since a plain
    // dump throws on bytes that are not UTF-8.
    if (const auto* f = dynamic_cast<const StageFailure*>(&e)) {
        err["step"] = f->step;
        err["file"] = f->file.string();
        err["reason"] = f->reason;
        err["status"] = f->status;
        err["command"] = f->command;
        err["stderr"] = f->stderr_text;
    }
    return {{"error", err}};
}


// The plan of a run, as --dry-run prints it: nothing is read but the names.
nlohmann::ordered_json plan_json(const PipelineRequest& request) {
    nlohmann::ordered_json plan = nlohmann::ordered_json::object();
    plan["input"] = request.video_path.string();
    plan["output"] = request.output_path.string();
    auto stages = nlohmann::ordered_json::array();
    if (request.do_silence) stages.push_back("silence");
    if (request.do_eq) stages.push_back("eq");
    if (request.do_motion) stages.push_back("motion");
    if (request.do_memes) stages.push_back("memes");
    plan["stages"] = stages;
    plan["settings"] = settings_to_json(request);
    plan["transcript"] = request.transcript_path.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(request.transcript_path.string());
    auto models = nlohmann::ordered_json::array();
    for (const auto& name : models_needed(request)) {
        nlohmann::ordered_json m = {{"name", name}};
        fs::path found;
        std::error_code ec;
        // Whatever stands at a model's name counts as found: the plan then
        // loads it and refuses it by name when it is no model file.
        found = fs::is_regular_file(name, ec) ? fs::path(name) : model_file_on_disk(name);
        // For a missing model this is the place in the models folder where it would be, and
        // "download" is added below.
        m["file"] = found.empty() ? (models_dir() / model_file_name(name)).string() : found.string();
        m["found"] = !found.empty();
        if (found.empty()) m["download"] = model_base_url() + "/" + model_file_name(name);
        if (const PublishedModel* published = find_published(name)) m["download_mib"] = published->download_mib;
        models.push_back(m);
    }
    plan["models"] = models;
    if (request.do_silence) {
        // What the silence cut would make of the input, as the window shows it.
        try {
            const CutPrediction p = predict_cut(request.video_path, request);
            auto kept = nlohmann::ordered_json::array();
            // Milliseconds to seconds: 1500 becomes 1.5.
            for (const auto& [start, end] : p.kept_ms) kept.push_back({start / 1000.0, end / 1000.0});
            plan["cut"] = {{"input_s", p.input_s}, {"output_s", p.output_s}, {"cuts", p.cuts},
                           {"segments_kept", p.segments_kept}, {"threshold", threshold_to_json(p.threshold)},
                           {"kept", kept}};
        } catch (const Cancelled&) {
            // Cancelling ends the whole plan, so this handler stands before the general one, which
            // records a failed prediction in "cut" and lets the plan go on.
            throw;
        } catch (const std::exception& e) {
            plan["cut"] = {{"error", e.what()}};
        }
    }
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    if (!request.export_only) files["output"] = request.output_path.string();
    if (request.do_motion && !request.export_only) {
        const auto format = std::get<std::string>(request_field("subtitle_format").get(request));
        // "both" lists the srt and the vtt file, while "ass" lists the styled file alone.
        if (format == "srt" || format == "both") files["subtitles"] = subtitle_target(request).string();
        if (format == "vtt" || format == "both") files["webvtt"] = subtitle_target(request, ".vtt").string();
        if (format == "ass") files["styled_subtitles"] = subtitle_target(request, ".ass").string();
    }
    // Listed even with export_only, which leaves out the video and the subtitles.
    if (!request.export_timeline.empty())
        files["timeline"] = timeline_path(request.output_path, parse_timeline_format(request.export_timeline)).string();
    plan["files"] = files;
    return plan;
}

}  // namespace movelira::cli
