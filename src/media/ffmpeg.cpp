/*
 * Finds ffmpeg and ffprobe, runs their commands and turns what goes wrong into a ToolFailure a
 * person can read. _run rewrites input names to plain local files, adds the progress options when
 * there is a callback, calls run_process, then checks the exit status and that the output file
 * exists. The failure's reason is distilled from the tool's error output by tool_reason. Tool
 * paths and the version are kept in function-level statics after the first answer, while the
 * current run's context supplies the media length for default limits and the file names for
 * messages.
 */
#include "media/ffmpeg.hpp"

#include "media/files.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <system_error>
#include <unistd.h>

#include "media/files.hpp"
#include "media/run_context.hpp"
#include "media/text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace movelira {
namespace fs = std::filesystem;

namespace {

// Joins the arguments for messages, quoting as a shell would: an empty argument, or one with a
// space, tab, newline or quote, goes in single quotes, and it's becomes 'it'\''s'.
std::string describe(const std::vector<std::string>& command) {
    std::ostringstream s;
    for (size_t i = 0; i < command.size(); ++i) {
        if (i) s << ' ';
        const auto& a = command[i];
        if (a.find_first_of(" '\"\t\n") == std::string::npos && !a.empty()) {
            s << a;
        } else {
            s << '\'';
            for (char c : a) {
                if (c == '\'') s << "'\\''";
                else s << c;
            }
            s << '\'';
        }
    }
    return s.str();
}

fs::path program_folder() {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path{} : exe.parent_path();
}

// The variable's value is taken without a test here, while a candidate beside the program or on
// PATH must be an executable regular file.
std::string locate_ffmpeg() {
    if (const char* env = std::getenv("MOVELIRA_FFMPEG"); env && *env) return env;
    std::error_code ec;
    if (const auto dir = program_folder(); !dir.empty()) {
        const auto beside = dir / "ffmpeg";
        if (fs::is_regular_file(beside, ec) && ::access(beside.c_str(), X_OK) == 0) return beside.string();
    }
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            if (dir.empty()) continue;
            const auto candidate = fs::path(dir) / "ffmpeg";
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate.string();
        }
    }
    return "ffmpeg";
}

// The input file a tool's complaint is about ("input stream 1:0", "stream
// #2:0", "Input #1"), named when it is not the run's own file or one of the
// run's working files: a meme or a picture the person chose.
std::string named_input(const std::string& reason, const std::vector<std::string>& command) {
    static const std::regex stream(R"((?:[Ii]nput stream |stream #|Input #)(\d+))");
    std::smatch m;
    if (!std::regex_search(reason, m, stream)) return {};
    const long index = std::stol(m[1].str());
    // Inputs are numbered from 0 in the order of their "-i", so the count starts at -1. The short
    // circuit raises it only at an "-i": for index 1 in "-i a -i b" the first raises it to 0 and
    // is passed over, the second gives b.
    long seen = -1;
    for (size_t i = 1; i + 1 < command.size(); ++i) {
        if (command[i] != "-i" || ++seen != index) continue;
        const fs::path file = command[i + 1];
        const RunContext& run = current_run();
        std::error_code ec;
        // equivalent compares the files themselves, so another spelling of the same path still
        // matches; on an error it gives false and the next tests decide.
        if (!run.user_file.empty() && fs::equivalent(file, run.user_file, ec)) return {};
        if (!run.work_folder.empty() && file.string().starts_with(run.work_folder.string())) return {};
        if (!file.is_absolute() && !file.string().starts_with("./")) return {};  // a lavfi source
        return "arquivo \"" + file.lexically_normal().string() + "\": ";
    }
    return {};
}

// The tool's own reason, with the file it is about named first when that is
// not the run's own.
std::string reason_of(const std::string& stderr_text, const std::vector<std::string>& command) {
    const std::string reason = tool_reason(stderr_text);
    // An empty reason stays empty, with no file name before it, because step_message tests for
    // that to say the program gave none.
    return reason.empty() ? reason : named_input(reason, command) + reason;
}

std::string step_message(int status, const std::vector<std::string>& command, const std::string& step,
                         const std::string& file, const std::string& reason) {
    std::string m = "Falha em " + step;
    if (!file.empty()) m += " (" + file + ")";
    m += ": " + (reason.empty() ? std::string("o programa não deu motivo") : reason) + "\nComando '" +
         describe(command) + "' terminou com o código " + std::to_string(status) + ".";
    return m;
}

}  // namespace

// The base class is built first, while the parameters are still whole. reason reads the members
// instead, because the parameters have been moved from by then, so the class must declare it after
// stderr_text and command.
ToolFailure::ToolFailure(int status_, std::vector<std::string> command_, std::string stdout_bytes_,
                         std::string stderr_text_)
    : std::runtime_error("Command '" + describe(command_) + "' returned non-zero exit status " +
                         std::to_string(status_) + "."),
      status(status_),
      command(std::move(command_)),
      stdout_bytes(std::move(stdout_bytes_)),
      stderr_text(std::move(stderr_text_)),
      reason(reason_of(stderr_text, command)) {}

// The reason is worked out twice: from the parameters for the message, before the moves, and from
// the members for the field.
ToolFailure::ToolFailure(int status_, std::vector<std::string> command_, std::string stdout_bytes_,
                         std::string stderr_text_, std::string step_, std::string file_)
    : std::runtime_error(step_message(status_, command_, step_, file_, reason_of(stderr_text_, command_))),
      status(status_),
      command(std::move(command_)),
      stdout_bytes(std::move(stdout_bytes_)),
      stderr_text(std::move(stderr_text_)),
      step(std::move(step_)),
      file(std::move(file_)),
      reason(reason_of(stderr_text, command)) {}

// Drops blank lines and ffmpeg's usual chatter, then joins the last two distinct lines left. "[mov
// @ 0x55] moov atom not found" followed by "in.mp4: Invalid data" gives "moov atom not found —
// in.mp4: Invalid data". The result is empty when only chatter was printed.
std::string tool_reason(const std::string& stderr_text) {
    std::vector<std::string> lines;
    std::istringstream in(stderr_text);
    for (std::string line; std::getline(in, line, '\n');) {
        // Progress lines are rewritten in place with carriage returns: keep the last piece.
        if (const auto cr = line.find_last_of('\r'); cr != std::string::npos) line.erase(0, cr + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        // A view into line, valid only within this pass; what is kept is copied into lines below.
        const std::string_view t = std::string_view(line).substr(first);
        // What ffmpeg always writes, failing or not: banner, configuration, the
        // listing of inputs, outputs and stream mappings, statistics.
        static const char* const kNoise[] = {"ffmpeg version", "built with", "configuration:", "lib",
                                             "Input #", "Output #", "Metadata:", "Duration:", "Stream #",
                                             "Stream mapping:", "Press [q]", "frame=", "size=", "video:",
                                             "encoder", "handler_name", "major_brand", "minor_version",
                                             "compatible_brands", "creation_time", "Side data:", "Chapter #",
                                             "title", "[out#", "Conversion failed!"};
        // An indented line with a colon is taken for part of a listing unless it speaks of an
        // error; "nvalid" matches both "Invalid" and "invalid".
        bool noise = line.front() == ' ' && t.find(':') != std::string_view::npos && t.find("Error") == std::string_view::npos &&
                     t.find("error") == std::string_view::npos && t.find("nvalid") == std::string_view::npos;
        // A prefix test: "size=" in the middle of a message does not make it noise.
        for (const char* n : kNoise)
            if (t.rfind(n, 0) == 0) noise = true;
        if (noise) continue;
        // "[mov,mp4,m4a @ 0x55c2...] moov atom not found": the reader's address says nothing to a person.
        static const std::regex context(R"(^\[[^\]]* @ 0x[0-9a-fA-F]+\] )");
        lines.push_back(std::regex_replace(std::string(t), context, ""));
    }
    // The last two distinct lines: ffmpeg puts the cause just before the summary.
    std::vector<std::string> picked;
    // Picks from the end backwards, so a message repeated many times takes one place; the loop
    // after it restores the printed order.
    for (auto it = lines.rbegin(); it != lines.rend() && picked.size() < 2; ++it)
        if (std::find(picked.begin(), picked.end(), *it) == picked.end()) picked.push_back(*it);
    std::string out;
    for (auto it = picked.rbegin(); it != picked.rend(); ++it) out += (out.empty() ? "" : " — ") + *it;
    // The limit counts bytes, so the cut can fall inside a multi-byte character; hence the pass
    // through utf8_with_replacement.
    if (out.size() > 300) out = utf8_with_replacement(out.substr(0, 300)) + "…";
    return out;
}


// The search runs on the first call, and later changes to the environment have no effect.
// Initialising a local static is thread-safe.
const std::string& FFMPEG() {
    static const std::string path = locate_ffmpeg();
    return path;
}

const std::string& FFPROBE() {
    static const std::string path = [] {
        if (const char* env = std::getenv("MOVELIRA_FFPROBE"); env && *env) return std::string(env);
        fs::path p = FFMPEG();
        std::string name = p.filename().string();
        // "/opt/ffmpeg-7" becomes "/opt/ffprobe-7". A file name that does not begin with "ffmpeg"
        // offers nothing to swap, so the bare name is used.
        if (name.rfind("ffmpeg", 0) != 0) return std::string("ffprobe");
        name.replace(0, 6, "ffprobe");
        p.replace_filename(name);
        return p.string();
    }();
    return path;
}

namespace {

// The file name counts as well as the located path, so a command naming another copy of the tool
// is still recognised.
bool is_tool(const std::string& program, const std::string& tool, const std::string& located) {
    if (program == located) return true;
    const std::string name = fs::path(program).filename().string();
    return name == tool || name == tool + ".exe";
}

// Already a plain local name: absolute, or "./…" / "../…".
bool plain_already(const std::string& arg) {
    return fs::path(arg).is_absolute() || arg.starts_with("./") || arg.starts_with("../");
}

}  // namespace

std::vector<std::string> local_file_arguments(std::vector<std::string> command) {
    if (command.empty()) return command;
    const bool ffmpeg = is_tool(command[0], "ffmpeg", FFMPEG());
    const bool ffprobe = !ffmpeg && is_tool(command[0], "ffprobe", FFPROBE());
    if (!ffmpeg && !ffprobe) return command;
    std::string format;  // the "-f" given for the next input
    bool has_input_option = false;
    for (size_t i = 1; i < command.size(); ++i) {
        if (command[i] == "-f" && i + 1 < command.size()) {
            // The value is stepped over so it is not read as an option itself, and is remembered
            // until the next "-i".
            format = command[++i];
            continue;
        }
        if (command[i] != "-i" || i + 1 >= command.size()) continue;
        has_input_option = true;
        std::string& input = command[++i];
        // "concat:a|b" becomes "./concat:a|b", which can only be a file. A lavfi source is a
        // filter description and "-" is standard input, so a prefix would break both.
        if (format != "lavfi" && input != "-" && !input.empty() && !plain_already(input))
            input = plain_file_argument(input);
        // A format holds for one input: in "-f lavfi -i color -i a.mp4" the second input is still
        // rewritten.
        format.clear();
    }
    if (ffprobe && !has_input_option && command.size() > 1) {
        std::string& last = command.back();
        std::error_code ec;
        // symlink_status does not follow links, so a link with a missing target counts as an entry
        // too. A last argument that names no entry, such as an option, stays as it is.
        if (!plain_already(last) && fs::exists(fs::symlink_status(last, ec))) last = plain_file_argument(last);
    }
    return command;
}

int ffmpeg_major_version() {
    static std::mutex lock;
    static std::optional<int> major;
    // Held while the tool runs, so callers arriving together wait for one answer instead of each
    // starting a process.
    const std::lock_guard<std::mutex> hold(lock);
    if (major) return *major;
    int found = 0;
    try {
        // Asked within the current run, so a cancel stops a tool that does not
        // answer; a cancelled question is asked again by the next caller.
        ProcessOptions options;
        options.time_limit = kQuickToolLimit;
        const auto out = run_process({FFMPEG(), "-hide_banner", "-version"}, options);
        static const std::regex re(R"(ffmpeg version n?(\d+)\.)");
        std::smatch m;
        if (std::regex_search(out.out, m, re)) found = std::stoi(m[1].str());
        // Builds from the development tree ("N-12345-g...") are newer than any release.
        else if (out.out.find("ffmpeg version N-") != std::string::npos) found = 99;
    } catch (const Cancelled&) {
        // Leaves before major is set, which is what lets the next caller ask again. Other
        // exceptions go on with found at 0, and that answer is kept.
        throw;
    } catch (const std::exception&) {
    }
    major = found;
    return found;
}

std::chrono::milliseconds tool_time_limit(std::optional<double> media_seconds) {
    using namespace std::chrono;
    // Written as !(x >= 0) so that NaN is caught as well as negatives. The upper bound keeps the
    // cast below in range.
    if (!media_seconds || !(*media_seconds >= 0) || *media_seconds > 1e7) return hours(6);
    // 4000 ms for each second of media: 90 s gives 10 + 6 = 16 minutes.
    return minutes(10) + milliseconds(static_cast<long long>(*media_seconds * 4000.0));
}

std::vector<std::string> filter_graph_file_args(const fs::path& file) {
    // An unknown version is 0 and so gets the older option.
    if (ffmpeg_major_version() >= 7) return {"-/filter_complex", file.string()};
    return {"-filter_complex_script", file.string()};
}

namespace {

// "HH:MM:SS.ss" -> seconds; nullopt for "N/A" and anything else.
std::optional<double> clock_seconds(std::string_view text) {
    // Hours, minutes and seconds in turn: "00:01:02.50" gives 0 + 60 + 2.5 = 62.5. The first two
    // fields must end at a colon, so "N/A" fails at once.
    double parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const auto end = i < 2 ? text.find(':') : text.size();
        if (end == std::string_view::npos) return std::nullopt;
        const auto field = text.substr(0, end);
        const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), parts[i]);
        if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
        // Nothing follows the last field, so end + 1 would pass the end of the text; min keeps
        // remove_prefix within bounds.
        text.remove_prefix(std::min(text.size(), end + 1));
    }
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

}  // namespace

std::optional<double> first_input_duration(std::string_view info) {
    const auto at = info.find("Duration: ");
    if (at == std::string_view::npos) return std::nullopt;
    // 10 is the length of "Duration: ". The value then runs to the comma or the end of the line.
    const auto value = info.substr(at + 10);
    const auto seconds = clock_seconds(value.substr(0, value.find_first_of(",\r\n")));
    if (!seconds || *seconds <= 0) return std::nullopt;
    return seconds;
}

FfmpegProgress::FfmpegProgress(ProgressCallback cb, std::optional<double> duration_s)
    : cb_(std::move(cb)), duration_s_(duration_s) {}

// A duration given by the caller, or found once, is kept, so the lines of later inputs do not
// replace it.
void FfmpegProgress::stderr_line(const std::string& line) {
    // "  Duration: 00:01:02.50, start: 0.000000, bitrate: ..." of input #0.
    if (!duration_s_) duration_s_ = first_input_duration(line);
}

// Stores the time from the out_time keys and reports only at the "progress" line that closes a
// block. With a duration of 62.5 s, out_time_us=31250000 gives 31.25 / 62.5 = 0.5. While no
// duration is known nothing is reported until "progress=end", which gives 1.0.
void FfmpegProgress::stdout_line(const std::string& line) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) return;
    const std::string_view key = std::string_view(line).substr(0, eq), value = std::string_view(line).substr(eq + 1);
    if (key == "out_time_us" || key == "out_time_ms") {  // both count microseconds
        long long us = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
        // A value that is not wholly a number leaves the last time in place, and max stops it from
        // going back.
        if (ec == std::errc() && ptr == value.data() + value.size()) out_time_s_ = std::max(out_time_s_, us / 1e6);
    } else if (key == "progress") {
        // The end of one report.
        if (value == "end") advance(1.0);
        else if (duration_s_ && *duration_s_ > 0 && out_time_s_ >= 0) advance(out_time_s_ / *duration_s_);
    }
}

void FfmpegProgress::advance(double fraction) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    // last_ starts at -1, so a first 0.0 is reported, while an equal or lower fraction is not.
    // Output running past the expected length is clamped to 1.0, and the final "end" then adds no
    // second report.
    if (fraction <= last_) return;
    last_ = fraction;
    if (cb_) cb_(fraction);
}

namespace {

// The graph a command reads from a file ("-/filter_complex FILE" or
// "-filter_complex_script FILE"), as the file holds it now.
std::string graph_file_text(const std::vector<std::string>& command) {
    for (size_t i = 0; i + 1 < command.size(); ++i) {
        if (command[i] != "-/filter_complex" && command[i] != "-filter_complex_script") continue;
        std::error_code ec;
        const auto size = fs::file_size(command[i + 1], ec);
        // A file whose size cannot be read, or one above 16 MiB, gives an empty text instead of an
        // exception, so the tool's own failure is still the one raised.
        if (ec || size > (16u << 20)) return {};
        std::ifstream in(command[i + 1], std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return {};
}

// The failure of a tool that ran past its limit, as a failure of its step.
ToolFailure timed_out(const ToolTimedOut& e, std::vector<std::string> argv, const std::string& step) {
    const bool ffmpeg = is_tool(e.program, "ffmpeg", FFMPEG());
    // This sentence is passed as the error output and goes through tool_reason, so it must not be
    // indented or begin like one of the noise prefixes there.
    const std::string why = (ffmpeg ? "o FFmpeg (" + e.program + ")" : "o programa " + e.program) +
                            " não terminou em " + limit_text(e.limit) + " e foi interrompido";
    if (step.empty()) return ToolFailure(124, std::move(argv), {}, why);
    return ToolFailure(124, std::move(argv), {}, why, step, current_run().user_file.string());
}

// The file an ffmpeg command writes last: its last argument, when that names a
// file (absolute or "./..."); empty for "-", "pipe:1" and the like.
fs::path written_file(const std::vector<std::string>& argv) {
    if (argv.size() < 2 || !is_tool(argv.front(), "ffmpeg", FFMPEG())) return {};
    const std::string& last = argv.back();
    // A bare relative name is not recognised as a file, so the check in _run covers only outputs
    // written as absolute or with "./".
    if (!fs::path(last).is_absolute() && !last.starts_with("./")) return {};
    return last;
}

std::chrono::milliseconds limit_of(const ToolStep& step) {
    // A negative limit becomes 0, which is how run_process is told there is none.
    if (step.time_limit.count() != 0) return std::max(step.time_limit, std::chrono::milliseconds(0));
    return tool_time_limit(step.duration_s ? step.duration_s : current_run().media_seconds);
}

}  // namespace

ProcessOutput _run(const std::vector<std::string>& command, const ToolStep& step) {
    // As the tool receives it, so a failure names the command that really ran.
    std::vector<std::string> argv = local_file_arguments(command);
    ProcessOptions options;
    options.time_limit = limit_of(step);
    options.on_start = step.on_start;
    std::optional<FfmpegProgress> progress;
    if (step.progress && !argv.empty()) {
        // Placed right after the program name, ahead of the inputs. Standard output then carries
        // the progress lines, so a command with a progress callback must write its media to a
        // file.
        argv.insert(argv.begin() + 1, {"-progress", "pipe:1", "-nostats"});
        progress.emplace(step.progress, step.duration_s);
        // Both handlers refer to locals of this function, which stay alive until run_process
        // returns.
        options.on_stdout_line = [&](const std::string& line) {
            if (step.on_progress_line) step.on_progress_line(line);
            progress->stdout_line(line);
        };
        options.on_stderr_line = [&](const std::string& line) { progress->stderr_line(line); };
    }
    ProcessOutput result;
    try {
        result = run_process(argv, options);
    } catch (const ToolTimedOut& e) {
        throw timed_out(e, std::move(argv), step.name);
    }
    if (result.status == 0) {
        // A program that says it succeeded without writing anything is no ffmpeg at work.
        const fs::path written = written_file(argv);
        std::error_code ec;
        // Tests only that the entry is there, not its size or age. A command with no recognisable
        // output file passes on its exit status alone.
        if (written.empty() || fs::exists(fs::symlink_status(written, ec))) return result;
        // From here the run is handled like any other failed one, with this text in place of the
        // tool's error output.
        result.status = 1;
        result.err = "o FFmpeg (" + argv.front() + ") terminou sem erro, mas não gravou o arquivo \"" +
                     written.filename().string() + "\"; confira se ele é mesmo o FFmpeg";
    }
    std::string err = utf8_with_replacement(result.err);
    // Read before argv is moved into the failure below.
    const std::string graph = graph_file_text(argv);
    ToolFailure failure =
        step.name.empty()
            ? ToolFailure(result.status, std::move(argv), std::move(result.out), std::move(err))
            : ToolFailure(result.status, std::move(argv), std::move(result.out), std::move(err), step.name,
                          current_run().user_file.string());
    failure.graph_text = graph;
    throw failure;
}

// Failures here carry no step name or file. The status is known only at the end, so on_out may
// already have received data when ToolFailure is thrown, and the caller must then discard it.
ProcessOutput _run_streaming(const std::vector<std::string>& command, const OutputSink& on_out) {
    ProcessOptions options;
    options.on_stdout_data = on_out;
    options.time_limit = tool_time_limit(current_run().media_seconds);
    ProcessOutput result;
    try {
        result = run_process(command, options);
    } catch (const ToolTimedOut& e) {
        throw timed_out(e, command, {});
    }
    if (result.status != 0)
        throw ToolFailure(result.status, command, std::move(result.out), utf8_with_replacement(result.err));
    return result;
}

std::string _short_path(const fs::path& path) {
#ifdef _WIN32
    try {
        std::wstring buffer(32768, L'\0');
        const DWORD n = GetShortPathNameW(path.wstring().c_str(), buffer.data(), 32768);
        // The call returns 0 on failure and the needed size when the buffer is too small;
        // otherwise n is the length without the terminator.
        if (n > 0 && n < 32768) {
            buffer.resize(n);
            bool ascii = true;
            for (wchar_t c : buffer) ascii = ascii && c < 128;
            // Narrowing each wide character to a char loses nothing only below 128; other results
            // fall through to the unchanged path.
            if (ascii) return std::string(buffer.begin(), buffer.end());
        }
    } catch (...) {
    }
#endif
    return path.string();
}

void extract_audio(const fs::path& video_path, const fs::path& audio_path, const ProgressCallback& progress) {
    // "-y" lets ffmpeg overwrite the target without asking. plain_file_argument gives a relative
    // output its "./", which also lets written_file recognise it. No duration is passed, so
    // progress waits for the "Duration:" line and the time limit comes from the run's media
    // length.
    _run({FFMPEG(), "-y", "-i", _short_path(video_path), "-vn", "-acodec", "pcm_s16le", "-ar", "44100", "-ac", "2",
          plain_file_argument(_short_path(audio_path))},
         {"extração do áudio", progress, std::nullopt});
}

}  // namespace movelira
