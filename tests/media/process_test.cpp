// The one process runner: live lines from both streams, the child's
// environment, stopping a child (and what it started) when the run is
// cancelled, and failures that name the step, the user's file and the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "media/ffmpeg.hpp"
#include "media/process.hpp"
#include "media/run_context.hpp"
#include "support/fixtures.hpp"

namespace movelira {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot disturb the limits checked below.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Reads the state letter from the process's stat entry, as in "1234 (sleep) S 1". The program name
// may itself hold a parenthesis, so the last one is searched for, and the letter stands two
// characters after it. A zombie (Z) has ended and only waits to be collected, so it counts as
// dead, as does a text without a parenthesis.
bool alive(int pid) {
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Stamps each line with its arrival time. Text alone could not tell live delivery from lines
// handed over in one go after the child has ended.
TEST(ProcessRunner, LinesOfBothStreamsArriveWhileTheChildRuns) {
    struct Line {
        std::string text;
        double at;
    };
    std::vector<Line> out, err;
    const auto start = Clock::now();
    ProcessOptions options;
    options.on_stdout_line = [&](const std::string& l) { out.push_back({l, seconds_since(start)}); };
    options.on_stderr_line = [&](const std::string& l) { err.push_back({l, seconds_since(start)}); };
    // The shell's printf turns the escaped \r\n into real bytes. Neither "tres" nor "fim" ends in
    // a newline, so both arrive only when their stream is finished.
    const auto r = run_process(
        {"sh", "-c", "echo um; echo erro >&2; sleep 0.6; printf 'dois\\r\\ntres'; printf fim >&2"}, options);
    const double ended = seconds_since(start);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "um\ndois\r\ntres") << "the whole output is kept as well";
    // An assertion, not an expectation, because the elements are indexed right after it.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].text, "um");
    EXPECT_EQ(out[1].text, "dois") << "a CRLF ending is dropped";
    EXPECT_EQ(out[2].text, "tres") << "the unterminated rest comes at the end";
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[0].text, "erro");
    EXPECT_EQ(err[1].text, "fim");
    // The child sleeps 0.6 s after its first lines, so a live line is about that much older than
    // the end. The margin of 0.4 s leaves 0.2 s for a slow machine.
    EXPECT_LT(out[0].at, ended - 0.4) << "the first line came before the child ended";
    EXPECT_LT(err[0].at, ended - 0.4);
}

TEST(ProcessRunner, ExtraEnvironmentReplacesSameNamedEntries) {
    // Sets the old value in this process, whose environment the child inherits. The extra entry
    // has to replace it: with two entries of one name, the child could find the old one first.
    test::EnvVar home("MV_PROCESS_TEST", "antigo");
    ProcessOptions options;
    options.extra_env = {"MV_PROCESS_TEST=novo", "MV_OTHER=ção"};
    const auto r = run_process({"sh", "-c", "printf '%s %s' \"$MV_PROCESS_TEST\" \"$MV_OTHER\""}, options);
    EXPECT_EQ(r.out, "novo ção");
}

TEST(ProcessRunner, CancelStopsTheChildAndWhatItStartedQuickly) {
    struct Case {
        const char* name;
        std::string script;  // prints the PID of a grandchild, then waits
    };
    // "$!" is the PID of the background sleep, and "wait" keeps the shell alive as its parent. An
    // ignored signal stays ignored in processes started later, so in the second case the sleep is
    // deaf to SIGTERM as well.
    const Case cases[] = {
        {"plain", "sleep 30 & echo $!; wait"},
        // Ignores SIGTERM (and so do its children): SIGKILL follows.
        {"deaf to SIGTERM", "trap '' TERM; sleep 30 & echo $!; wait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own token, since the callback leaves it cancelled. The context holds
        // only a pointer to it, so the token is declared first and outlives the scope.
        CancelToken token;
        RunContext context;
        context.cancel = &token;
        // run_process takes no context argument. It finds the token through this scope, which is
        // in force until the end of the loop body.
        const RunScope scope(context);
        int grandchild = 0;
        ProcessOptions options;
        options.on_stdout_line = [&](const std::string& l) {
            grandchild = std::stoi(l);
            token.cancel();  // as a button or a signal handler would, from anywhere
        };
        const auto start = Clock::now();
        EXPECT_THROW(run_process({"sh", "-c", c.script}, options), Cancelled);
        // The sleep would last 30 s, so an end within 2 s can only come from being stopped. The
        // bound also covers the wait between SIGTERM and SIGKILL.
        EXPECT_LT(seconds_since(start), 2.0);
        // Proves that a PID was received; without it the check of the grandchild below would mean
        // nothing.
        ASSERT_GT(grandchild, 0);
        // The grandchild is not collected by this process, so it gets a moment to disappear after
        // the signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(alive(grandchild)) << "the child's own child is stopped too";
    }
}

TEST(ProcessRunner, CancelledRunStartsNothingAndCallbackErrorsStopTheChild) {
    CancelToken token;
    token.cancel();
    RunContext context;
    context.cancel = &token;
    {
        // The inner block ends the scope early, so that the same cancelled token can be shown to
        // have no effect after it.
        const RunScope scope(context);
        EXPECT_THROW(run_process({"sh", "-c", "echo started > /dev/null"}), Cancelled);
        // _run passes the cancel on as Cancelled, with its own fixed text, and does not turn it
        // into a ToolFailure about the command.
        try {
            _run({"true"});
            FAIL();
        } catch (const Cancelled& e) {
            EXPECT_STREQ(e.what(), "Processamento cancelado.");
        }
    }
    EXPECT_NO_THROW(run_process({"true"})) << "outside the scope nothing is cancelled";

    ProcessOptions options;
    int grandchild = 0;
    options.on_stdout_line = [&](const std::string& l) {
        grandchild = std::stoi(l);
        // Thrown inside the reader's callback while the child still runs. The error has to reach
        // the caller unchanged, and the child and its sleep must be gone all the same.
        throw std::runtime_error("leitor falhou");
    };
    const auto start = Clock::now();
    EXPECT_THROW(run_process({"sh", "-c", "sleep 30 & echo $!; wait"}, options), std::runtime_error);
    EXPECT_LT(seconds_since(start), 2.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(alive(grandchild));
}

// A child past its time limit is stopped as on a cancel, also one that has
// closed its output streams (nothing to read any more) and one that writes on.
TEST(ProcessRunner, ATimeLimitStopsAChildThatWritesOrNot) {
    // The chatty child writes every 0.05 s, about eight times within the limit of 400 ms. A limit
    // counted anew from the latest output would never stop it.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"silent", "sleep 30 & echo $!; wait"},
        {"streams closed", "sleep 30 & echo $!; exec >/dev/null 2>&1; wait"},
        {"chatty", "sleep 30 & echo $!; while true; do echo tick; sleep 0.05; done"},
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        int grandchild = 0;
        ProcessOptions options;
        options.time_limit = std::chrono::milliseconds(400);
        options.on_stdout_line = [&](const std::string& l) {
            // Only the first line is a PID. The chatty child goes on with "tick", on which
            // std::stoi would throw and end the run for the wrong reason.
            if (grandchild == 0) grandchild = std::stoi(l);
        };
        const auto start = Clock::now();
        try {
            run_process({"sh", "-c", script}, options);
            // Unlike FAIL, this does not return from the test, so the remaining cases still run.
            ADD_FAILURE() << "no time limit";
        } catch (const ToolTimedOut& e) {
            // The limit of 400 ms is given as 1 s: the message speaks in whole seconds and does
            // not say 0.
            EXPECT_EQ(std::string(e.what()), "O programa \"sh\" não terminou em 1 s e foi interrompido.");
        }
        EXPECT_LT(seconds_since(start), 2.0);
        ASSERT_GT(grandchild, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(alive(grandchild));
    }
    // A cancel reaches a child whose streams are closed too.
    CancelToken token;
    RunContext context;
    context.cancel = &token;
    const RunScope scope(context);
    // Cancels from a second thread, because this child prints nothing that could trigger a
    // callback.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        token.cancel();
    });
    const auto start = Clock::now();
    // The streams are redirected before the sleep starts, so both pipes reach their end at once.
    // The cancel has to be noticed while only the child's exit is awaited.
    EXPECT_THROW(run_process({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}), Cancelled);
    // EXPECT_THROW does not leave the test, so the join is reached in every case. A thread
    // destroyed without it would terminate the program.
    later.join();
    EXPECT_LT(seconds_since(start), 2.0);
}

// A step's tool past its limit fails the step naming the tool, the limit and
// the user's file; an "ffmpeg" that says it succeeded without writing its
// output fails too; a complaint about an input names that file.
TEST(ToolFailureText, TimeLimitsSilentSuccessAndTheInputAtFault) {
    test::TempDir dir;
    RunContext context;
    context.user_file = "/videos/aula.mp4";
    const RunScope scope(context);
    // The fields are the step's name, its progress callback, the expected duration and the time
    // limit.
    ToolStep step{"extração do áudio", {}, std::nullopt, std::chrono::milliseconds(300)};
    try {
        _run({"sleep", "30"}, step);
        FAIL();
    } catch (const ToolFailure& e) {
        // The child was stopped and gave no exit code of its own, so 124 is reported in its place.
        EXPECT_EQ(e.status, 124);
        EXPECT_NE(std::string(e.what()).find("extração do áudio (/videos/aula.mp4): o programa sleep não terminou "
                                             "em 1 s e foi interrompido"),
                  std::string::npos)
            << e.what();
    }
    // Without a known duration there is still a limit, below seven hours. With one hour expected,
    // the limit is 600 s plus four times 3600 s, 15000 s in all.
    EXPECT_LT(tool_time_limit(std::nullopt), std::chrono::hours(7));
    EXPECT_EQ(tool_time_limit(3600.0), std::chrono::minutes(10) + std::chrono::hours(4));

    // An ffmpeg is known by its name.
    const fs::path fake = dir / "ffmpeg";
    // Stands in for ffmpeg. With "stream" anywhere in its arguments it complains and exits with 1;
    // otherwise it exits with 0 and writes nothing. The stream has to be closed before the script
    // is run, since Linux refuses to execute a file that is open for writing, and the temporary
    // does so at the end of the statement.
    std::ofstream(fake) << "#!/bin/sh\n"
                           "case \"$*\" in *stream*) echo 'Cannot determine format of input stream 1:0 after EOF' >&2;"
                           " exit 1;; esac\nexit 0\n";
    fs::permissions(fake, fs::perms::owner_all);
    try {
        // No argument contains "stream", so the script claims success. The last argument names the
        // output, and its absence turns the success into a failure.
        _run({fake.string(), "-i", "/videos/aula.mp4", "-y", (dir / "out.wav").string()}, {"extração do áudio", {}, std::nullopt});
        FAIL();
    } catch (const ToolFailure& e) {
        EXPECT_NE(e.reason.find("terminou sem erro, mas não gravou o arquivo \"out.wav\""), std::string::npos)
            << e.reason;
    }
    // This file is never created: the script does not open its inputs, and only the name matters
    // for the message.
    const fs::path meme = dir / "gato.png";
    try {
        // The "stream" after -map sets off the complaint. Inputs count from 0, so "1:0" means the
        // second -i, and the reason must name gato.png rather than the user's video.
        _run({fake.string(), "-i", "/videos/aula.mp4", "-i", meme.string(), "-map", "stream", "-f", "null", "-"},
             {"gravação do vídeo", {}, std::nullopt});
        FAIL();
    } catch (const ToolFailure& e) {
        EXPECT_EQ(e.reason, "arquivo \"" + meme.string() + "\": Cannot determine format of input stream 1:0 after EOF");
    }
}

TEST(ToolFailureText, NamesTheStepTheUsersFileAndTheToolsReason) {
    RunContext context;
    context.user_file = "/videos/minha aula.mov";
    const RunScope scope(context);
    // The useful line sits between a version banner and a general closing line. Both have to be
    // dropped for the reason to be the middle line alone.
    const std::vector<std::string> cmd = {
        "sh", "-c", "echo 'ffmpeg version 5' >&2; echo 'Invalid data found when processing input' >&2; "
                    "echo 'Conversion failed!' >&2; exit 1"};
    try {
        _run(cmd, {"corte do vídeo", {}, std::nullopt});
        FAIL();
    } catch (const ToolFailure& e) {
        EXPECT_EQ(e.step, "corte do vídeo");
        EXPECT_EQ(e.file, "/videos/minha aula.mov");
        EXPECT_EQ(e.reason, "Invalid data found when processing input");
        EXPECT_EQ(e.command, cmd);
        const std::string what = e.what();
        // With a named step the message gives the status as "código 1"; a command run without a
        // step says "exit status" instead.
        for (const std::string piece : {"corte do vídeo", "/videos/minha aula.mov",
                                        "Invalid data found when processing input", "sh -c", "código 1"})
            EXPECT_NE(what.find(piece), std::string::npos) << piece << " in: " << what;
    }
    struct Case {
        std::string err, reason;
    };
    // Blank lines and repeats go, and what remains is joined by a dash. Progress lines, which end
    // in a bare carriage return, go too, and so do the banner and the input description. The
    // bracketed component with its memory address is cut from the front of a line. A text of 400
    // characters keeps 300 and gains an ellipsis.
    const Case cases[] = {
        {"", ""},
        {"a\nb\n\n  \n", "a — b"},
        {"a\nb\nb\n", "a — b"},
        {"frame=1 fps=0\rframe=9 fps=0\rsize=1kB\n", ""},
        {"ffmpeg version 5.1.6 Copyright (c) 2000-2024\n  built with gcc 12\n  configuration: --prefix=/usr\n"
         "  libavutil      57. 28.100\nInput #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x.mp4':\n  Duration: 00:00:01.00\n"
         "  Stream #0:0: Video: h264\n[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55c263f58b40] moov atom not found\n"
         "x.mp4: Invalid data found when processing input\n",
         "moov atom not found — x.mp4: Invalid data found when processing input"},
        {"Erro real\nConversion failed!\n", "Erro real"},
        {std::string(400, 'x'), std::string(300, 'x') + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_reason(c.err), c.reason) << c.err;
}

TEST(FfmpegProgressLines, OutputTimeOverTheExpectedDurationNeverBackwards) {
    struct Case {
        const char* name;
        std::optional<double> duration;
        std::vector<std::string> err, out;
        std::vector<double> reports;
    };
    // In the first case the total is the 10 s of input #0, not the 60 s of input #1. 2500000 µs
    // gives 0.25. out_time_ms is in microseconds too, as the out_time line beside it shows, so
    // 5000000 gives 0.5. The later 4000000 would be 0.4 and is held back. A given 20 s makes 5 s
    // count as 0.25, and 3 s of 2 s is capped at 1.0, which the end does not report again.
    const Case cases[] = {
        {"duration from input #0",
         std::nullopt,
         {"Input #0, mov", "  Duration: 00:00:10.00, start: 0.000000, bitrate: 5 kb/s", "Input #1",
          "  Duration: 00:01:00.00, start: 0"},
         {"out_time_us=N/A", "progress=continue", "out_time_us=2500000", "progress=continue", "out_time_ms=5000000",
          "out_time=00:00:05.000000", "progress=continue", "out_time_us=4000000", "progress=continue",
          "progress=end"},
         {0.25, 0.5, 1.0}},
        {"given duration wins", 20.0, {"  Duration: 00:00:10.00, start"}, {"out_time_us=5000000", "progress=continue"},
         {0.25}},
        {"unknown duration: only the end", std::nullopt, {"  Duration: N/A, bitrate: N/A"},
         {"out_time_us=5000000", "progress=continue", "progress=end"}, {1.0}},
        {"past the end is the end", 2.0, {}, {"out_time_us=3000000", "progress=continue", "progress=end"}, {1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> got;
        FfmpegProgress progress([&](double p) { got.push_back(p); }, c.duration);
        // The error lines go first because they carry the duration, without which no output time
        // can become a fraction.
        for (const auto& l : c.err) progress.stderr_line(l);
        for (const auto& l : c.out) progress.stdout_line(l);
        // Compares the whole list, so an extra or repeated report fails as well as a wrong one.
        EXPECT_EQ(got, c.reports);
    }
}

TEST(FfmpegProgressLines, RealFfmpegReportsWhileItRuns) {
    test::TempDir dir("progress");
    std::vector<double> at, fractions;
    const auto start = Clock::now();
    // The option -re reads the source at its own speed, so two seconds of picture take about two
    // seconds to encode. Without it the job could end before any report in between.
    _run({FFMPEG(), "-y", "-re", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2", "-c:v", "libx264",
          "-preset", "ultrafast", (dir / "out.mp4").string()},
         {"teste", [&](double p) { fractions.push_back(p), at.push_back(seconds_since(start)); }, 2.0});
    const double ended = seconds_since(start);
    ASSERT_GE(fractions.size(), 3u);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    // Reports held back until the end would have times close to the end, and this would fail.
    EXPECT_LT(at.front(), ended - 0.8) << "reports came while ffmpeg was working";
    // Strictly greater: a fraction is not reported twice.
    for (size_t i = 1; i < fractions.size(); ++i) EXPECT_GT(fractions[i], fractions[i - 1]);
}

}  // namespace
}  // namespace movelira
