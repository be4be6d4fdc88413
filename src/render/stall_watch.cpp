/*
 * A background thread judges about ten times a second whether a running encoder still makes
 * headway. Progress lines, growth of the output file and processor time all end in moved(), which
 * stamps one shared time; the thread cancels the tool's own token once that stamp is older than
 * the limit. The tool has to run under context(), because a stall raises that inner flag and
 * leaves the outer run's alone. Atomics carry what the two threads share.
 */
#include "render/stall_watch.hpp"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "media/environment.hpp"

namespace movelira {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How often the watch looks, and the window over which processor time is
// weighed: a tool that used at least a quarter of a core over a second works.
constexpr auto kLook = std::chrono::milliseconds(100);
constexpr auto kCpuWindow = std::chrono::seconds(1);
constexpr double kBusyShare = 0.25;

struct ToolState {
    char state = 0;          // 'R', 'S', 'D', 'T', ...; 0 when it cannot be read
    long long cpu_ticks = -1;  // user + system time, in clock ticks
};

// The state and processor time of a process, from /proc/<pid>/stat.
ToolState tool_state(int pid) {
    ToolState out;
#ifdef __linux__
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name, in parentheses, may hold spaces: the fields start after the last ')'.
    const auto close = text.rfind(')');
    // A process that has gone gives an empty text: state 0 and ticks -1, which the caller takes as
    // no reading.
    if (close == std::string::npos) return out;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    fields >> out.state;
    // Fields 4 .. 13 come before utime (14) and stime (15).
    for (int i = 4; i <= 13 && fields >> field; ++i) {
    }
    long long utime = 0, stime = 0;
    if (fields >> utime >> stime) out.cpu_ticks = utime + stime;
#else
    (void)pid;
#endif
    return out;
}

long long size_on_disk(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

std::chrono::seconds stall_limit() {
    return std::chrono::seconds(env_whole_number("MOVELIRA_STALL_SECONDS", 1, 86400).value_or(60));
}

StallWatch::StallWatch(const RunContext& outer, fs::path output, std::chrono::seconds limit)
    : outer_(outer), output_(std::move(output)), limit_(limit) {
    inner_ = outer;
    inner_.cancel = &stop_;
    // Stamped before the thread starts: the initial 0 is the clock's epoch and could count as a
    // stall at the first look.
    moved();
    thread_ = std::thread([this] { watch(); });
}

StallWatch::~StallWatch() {
    {
        // Set under the lock, so the change cannot fall between the watch's test of done_ and its
        // wait.
        const std::lock_guard<std::mutex> hold(lock_);
        done_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void StallWatch::started(int pid) { pid_.store(pid); }

void StallWatch::moved() { last_move_.store(Clock::now().time_since_epoch().count()); }

void StallWatch::progress_line(const std::string& line) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) return;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // The value is compared as text, so the first line of each key counts as a move, and a
    // repeated "frame=120" does not.
    std::string* seen = key == "frame" ? &frame_ : key == "total_size" ? &total_size_ : key == "out_time_us" ? &out_time_ : nullptr;
    if (key == "progress" && value == "end") moved();
    if (!seen || *seen == value) return;
    *seen = value;
    moved();
}

void StallWatch::look_at_tool(Clock::time_point now) {
    const long long size = size_on_disk(output_);
    // last_size_ is a high-water mark: an empty file appearing (-1 to 0) is noted but is no sign
    // of life, and a shrinking one is ignored.
    if (size > last_size_) {
        if (last_size_ >= 0 || size > 0) moved();
        last_size_ = size;
    }
    const int pid = pid_.load();
    if (pid <= 0) return;
    const ToolState state = tool_state(pid);
    tool_state_.store(state.state);
    if (state.cpu_ticks < 0) return;
    // The first reading is just the baseline; processor time is judged from the next full window
    // on.
    if (cpu_ticks_ < 0) {
        cpu_ticks_ = state.cpu_ticks;
        cpu_since_ = now;
        return;
    }
    const auto window = now - cpu_since_;
    if (window < kCpuWindow) return;
    static const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double busy_s = static_cast<double>(state.cpu_ticks - cpu_ticks_) / ticks_per_second;
    // With 100 ticks a second, 25 ticks over a 1 s window give 0.25 s, just enough to count as
    // work.
    if (busy_s >= kBusyShare * std::chrono::duration<double>(window).count()) moved();
    cpu_ticks_ = state.cpu_ticks;
    cpu_since_ = now;
}

void StallWatch::watch() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!wake_.wait_for(hold, kLook, [this] { return done_; })) {
        if (outer_.cancel && outer_.cancel->cancelled()) stop_.cancel();
        const auto now = Clock::now();
        look_at_tool(now);
        const auto last = Clock::time_point(Clock::duration(last_move_.load()));
        if (now - last > limit_ && !stalled_) {
            // Set before the cancel, so whoever sees the tool stopped by a stall already finds
            // stalled() true.
            stalled_ = true;
            stop_.cancel();
        }
    }
}

std::string StallWatch::stall_reason() const {
    std::string seen;
    switch (tool_state_.load()) {
        case 'T':
        case 't': seen = "o FFmpeg estava suspenso (parado por um sinal)"; break;
        case 'D': seen = "o FFmpeg esperava por uma leitura ou gravação que não terminava"; break;
        default: seen = "o FFmpeg não gravou nenhum quadro nem byte e não trabalhou nesse tempo"; break;
    }
    return "a gravação não avançou por " + std::to_string(limit_.count()) + " s e foi interrompida: " + seen;
}

}  // namespace movelira
