#include "lib/io/shell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/core/txt.hpp"

#include "lib/cli/deadline.hpp"
#include "lib/cli/run.hpp"
#include "testing/env.hpp"
#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using namespace std::string_view_literals;
using lib::shell::CommandResult;
using lib::shell::shell_exec;

CommandResult ok_result(const lib::Result<CommandResult>& r) {
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
}

TEST(ShellExec, PipelineRunsEachStageWithoutAShell) {
    EXPECT_EQ(ok_result(shell_exec("echo a | tr a b")), (CommandResult{"b\n", "", 0}));
    // Words are split as a shell would, with quotes, but nothing is expanded.
    EXPECT_EQ(ok_result(shell_exec("echo '$HOME' \"*\" $(id) 2>/dev/null")),
              (CommandResult{"$HOME * $(id) 2>/dev/null\n", "", 0}));
    EXPECT_EQ(ok_result(shell_exec("printf '%s\\n' x y z|tail -n 1|tr z Z")), (CommandResult{"Z\n", "", 0}));
}

TEST(ShellExec, FailingCommandIsASuccessWithItsCodeAndStderr) {
    EXPECT_EQ(ok_result(shell_exec("sh -c 'echo out; echo oops >&2; exit 1'")),
              (CommandResult{"out\n", "oops\n", 1}));
    EXPECT_EQ(ok_result(shell_exec({"sh", "-c", "kill -TERM $$"})), (CommandResult{"", "", -SIGTERM}));
}

TEST(ShellExec, OnlyTheLastStageIsReported) {
    // The middle stage fails and writes to stderr: neither shows.
    EXPECT_EQ(ok_result(shell_exec("echo a | sh -c 'cat; echo noise >&2; exit 3' | tr a b")),
              (CommandResult{"b\n", "", 0}));
    EXPECT_EQ(ok_result(shell_exec("false | sh -c 'echo last >&2; exit 4'")),
              (CommandResult{"", "last\n", 4}));
    // The first stage reads an empty input.
    EXPECT_EQ(ok_result(shell_exec("cat | wc -c")), (CommandResult{"0\n", "", 0}));
}

TEST(ShellExec, ProgramsThatCannotStartGiveOsErrors) {
    harness::TempDir dir;
    const std::string text_file = dir.write("notes.txt", "no program\n", 0644);
    const std::pair<lib::Result<CommandResult>, std::string> cases[] = {
        {shell_exec("qmp-no-such-program -x"),
         "OS Error \"2 No such file or directory\" calling command \"qmp-no-such-program -x\""},
        {shell_exec("echo a | qmp-no-such-program | cat"),
         "OS Error \"2 No such file or directory\" calling command \" qmp-no-such-program \""},
        {shell_exec({"qmp-no-such-program", "a b"}),
         "OS Error \"2 No such file or directory\" calling command \"qmp-no-such-program a b\""},
        // An argument with a line break (a path from an option) stays on the line.
        {shell_exec({"qmp-no-such-program", "--repo=/x\nFORGED"}),
         "OS Error \"2 No such file or directory\" calling command \"qmp-no-such-program --repo=/x\\nFORGED\""},
        {shell_exec("/nonexistent/prog"),
         "OS Error \"2 No such file or directory\" calling command \"/nonexistent/prog\""},
        {shell_exec(text_file + " x"),
         "OS Error \"13 Permission denied\" calling command \"" + text_file + " x\""},
        {shell_exec("pwd", {.cwd = "/nonexistent-qmp-dir"}),
         "OS Error \"2 No such file or directory\" calling command \"pwd\""},
    };
    for (const auto& [r, error] : cases) {
        EXPECT_FALSE(r.ok) << error;
        EXPECT_EQ(r.error, error);
    }
}

TEST(ShellExec, TextsThatCannotBeSplitGiveValueAndUnknownErrors) {
    using namespace std::string_literals;
    const std::pair<lib::Result<CommandResult>, std::string> cases[] = {
        // A "|" inside quotes still splits the pipeline.
        {shell_exec("echo 'a|b'"), "Value Error \"No closing quotation\" calling command \"echo 'a\""},
        {shell_exec("echo a\\"), "Value Error \"No escaped character\" calling command \"echo a\\\""},
        {shell_exec("echo a\0b"sv),
         "Value Error \"embedded null byte\" calling command \"echo a\\x00b\""},
        {shell_exec({"echo", "a\0b"s}),
         "Value Error \"embedded null byte\" calling command \"echo a\\x00b\""},
        {shell_exec("echo", {.env = {{"A=B", "1"}}}),
         "Value Error \"illegal environment variable name\" calling command \"echo\""},
        {shell_exec("echo a || cat"), "Unknown error \"empty command\" while calling command \"\""},
        {shell_exec("echo a |  "), "Unknown error \"empty command\" while calling command \"  \""},
        {shell_exec(""), "Unknown error \"empty command\" while calling command \"\""},
        {shell_exec(std::vector<std::string>{}), "Unknown error \"empty command\" while calling command \"\""},
    };
    for (const auto& [r, error] : cases) {
        EXPECT_FALSE(r.ok) << error;
        EXPECT_EQ(r.error, error);
    }
}

TEST(ShellExec, ArgumentListReachesTheProgramVerbatim) {
    const std::vector<std::string> args = {"printf", "[%s]\\n", "a b", "'q' \"d\"", "x | y",
                                           "$(touch pwned)", "*", "", "; rm -rf /"};
    harness::TempDir dir;
    auto r = ok_result(shell_exec(args, {.cwd = dir.path()}));
    EXPECT_EQ(r.out, "[a b]\n['q' \"d\"]\n[x | y]\n[$(touch pwned)]\n[*]\n[]\n[; rm -rf /]\n");
    EXPECT_EQ(r.retc, 0);
    EXPECT_NE(access((dir.path() + "/pwned").c_str(), F_OK), 0);
}

TEST(ShellExec, ShellModeWhenAskedOrGivenInput) {
    EXPECT_EQ(ok_result(shell_exec("echo 'a|b' | tr '|' +", {.shell = true})), (CommandResult{"a+b\n", "", 0}));
    EXPECT_EQ(ok_result(shell_exec("read x; echo \"got $x\" >&2", {.stdin_text = "hello\n"})),
              (CommandResult{"", "got hello\n", 0}));
    EXPECT_EQ(ok_result(shell_exec("exit 7", {.shell = true})), (CommandResult{"", "", 7}));
    EXPECT_EQ(shell_exec("cd /nonexistent-qmp-dir", {.shell = true}).value.retc, 2);
}

TEST(ShellExec, ListFormFeedsItsInputWithoutAShell) {
    EXPECT_EQ(ok_result(shell_exec({"tr", "a-z", "A-Z"}, {.stdin_text = "hello"})),
              (CommandResult{"HELLO", "", 0}));
}

TEST(ShellExec, LargeStreamsDoNotDeadlock) {
    const std::string big(3 << 20, 'x');
    // Input, output and error all far beyond a pipe's buffer at once.
    auto r = ok_result(shell_exec("tee /dev/stderr", {.stdin_text = big}));
    EXPECT_EQ(r.out.size(), big.size());
    EXPECT_EQ(r.err.size(), big.size());
    EXPECT_EQ(r.out, big);
    // A command that reads nothing of a large input neither hangs nor kills us.
    EXPECT_EQ(ok_result(shell_exec("exit 0", {.stdin_text = big})).retc, 0);
    EXPECT_EQ(ok_result(shell_exec({"true"}, {.stdin_text = big})).retc, 0);
    auto long_pipe = ok_result(shell_exec("head -c 5000000 /dev/zero | cat | wc -c"));
    EXPECT_EQ(long_pipe.out, "5000000\n");
}

TEST(ShellExec, EnvironmentHasLcAllCAndTheCallersVariables) {
    harness::EnvGuard guard;
    guard.set("LC_ALL", "de_DE.UTF-8");
    guard.set("QMP_INHERITED", "from-parent");
    EXPECT_EQ(ok_result(shell_exec("printenv LC_ALL")).out, "C\n");
    EXPECT_EQ(ok_result(shell_exec("printenv LC_ALL", {.env = {{"LC_ALL", "fr_FR"}}})).out, "C\n");
    EXPECT_EQ(ok_result(shell_exec("printenv LC_ALL", {.shell = true})).out, "C\n");
    auto r = ok_result(shell_exec("printenv QMP_INHERITED QMP_EXTRA",
                                  {.env = {{"QMP_EXTRA", "1"}, {"QMP_EXTRA", "2 two"}}}));
    EXPECT_EQ(r.out, "from-parent\n2 two\n");
    EXPECT_EQ(ok_result(shell_exec("printenv QMP_INHERITED", {.env = {{"QMP_INHERITED", "over"}}})).out,
              "over\n");
    // Exactly one LC_ALL reaches the command.
    EXPECT_EQ(ok_result(shell_exec("env", {.env = {{"LC_ALL", "x"}}})).out.find("LC_ALL=x"), std::string::npos);
}

// Every command of a run carries the marks of the runs above it that the
// process inherited (a plugin run as another run's command), each once,
// then the run's own, whatever the caller asks for; what is no mark is
// dropped, and a nesting deeper than an entry holds keeps the outermost.
// Each run draws a mark of its own; outside a run there is none, and the
// entry stays as inherited.
TEST(ShellExec, EveryCommandCarriesTheMarksOfItsRuns) {
    const std::string a(16, 'a');
    const std::string b = "0123456789abcdef";
    std::string deep, outermost;
    for (std::size_t i = 0; i < lib::deadline::MAX_MARKS + 4; ++i) {
        deep += fmt::format("{:016x},", i);
        if (i + 1 < lib::deadline::MAX_MARKS) outermost += fmt::format("{:016x},", i);
    }
    struct Case {
        const char* name;
        std::optional<std::string> inherited;
        std::string above;  // the marks before the run's own
    };
    const Case cases[] = {
        {"none inherited", std::nullopt, ""},
        {"a value that is no mark", "inherited", ""},
        {"a run above", a, a + ","},
        {"two runs above, a repeat and what is no mark",
         fmt::format(",{},x,ABCDEF0123456789,{}0,{},{}", a, b, a, b), a + "," + b + ","},
        {"a nesting deeper than an entry holds", deep, outermost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        harness::EnvGuard guard;
        guard.set("QMP_RUN_MARK", c.inherited);
        auto marks = [] {
            std::string seen;
            const auto run = harness::as_run([&] {
                seen = ok_result(shell_exec("printenv QMP_RUN_MARK")).out;
                seen += ok_result(shell_exec({"printenv", "QMP_RUN_MARK"}, {.env = {{"QMP_RUN_MARK", "asked"}}})).out;
                seen += ok_result(shell_exec("env | grep -c ^QMP_RUN_MARK=", {.shell = true})).out;
            });
            EXPECT_EQ(run.out, "");
            return seen;
        };
        const std::string first = marks();
        const std::string entry = first.substr(0, first.find('\n'));
        EXPECT_TRUE(entry.starts_with(c.above)) << entry;
        if (!entry.starts_with(c.above)) continue;
        const std::string own = entry.substr(c.above.size());
        EXPECT_EQ(own.size(), 16U);
        EXPECT_EQ(own.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(first, entry + "\n" + entry + "\n1\n");
        const std::string second = marks();
        EXPECT_TRUE(second.starts_with(c.above)) << second;
        EXPECT_NE(second, first);
        EXPECT_EQ(shell_exec("printenv QMP_RUN_MARK").value.out, c.inherited ? *c.inherited + "\n" : "");
    }
}

TEST(ShellExec, ProgramIsFoundAlongThePathOfTheCommandsEnvironment) {
    harness::FakeTools tools;
    tools.script("qmp-hello", "echo \"hello $1\"\n");
    harness::TempDir dir;
    dir.write("bin/qmp-noexec", "#!/bin/sh\n", 0644);
    const std::string path = tools.bin() + ":" + dir.path() + "/bin:/usr/bin:/bin";
    EXPECT_EQ(ok_result(shell_exec({"qmp-hello", "a b"}, {.env = {{"PATH", path}}})).out, "hello a b\n");
    EXPECT_EQ(ok_result(shell_exec("qmp-hello x | tr h H", {.env = {{"PATH", path}}})).out, "Hello x\n");
    auto denied = shell_exec("qmp-noexec", {.env = {{"PATH", path}}});
    EXPECT_EQ(denied.error, "OS Error \"13 Permission denied\" calling command \"qmp-noexec\"");
    EXPECT_FALSE(shell_exec("qmp-hello").ok);
}

TEST(ShellExec, WorkingDirectory) {
    harness::TempDir dir;
    EXPECT_EQ(ok_result(shell_exec("pwd", {.cwd = dir.path()})).out, dir.path() + "\n");
    EXPECT_EQ(ok_result(shell_exec("pwd", {.shell = true, .cwd = dir.path()})).out, dir.path() + "\n");
}

TEST(ShellExec, TimeOutKillsTheLastStage) {
    harness::TempDir dir;
    const std::string pid_file = dir.path() + "/pid";
    auto r = shell_exec(fmt::format("sh -c 'echo $$ > {}; exec sleep 60'", pid_file), {.timeout = 0.3});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Timeout after 0.3 seconds.");
    const pid_t pid = std::atoi(harness::read_file(pid_file).c_str());
    ASSERT_GT(pid, 0);
    // Killed and reaped: no such process is left, not even a zombie.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    EXPECT_EQ(shell_exec({"sleep", "60"}, {.timeout = 1}).error, "Timeout after 1 seconds.");
    EXPECT_EQ(shell_exec("sleep 3 | cat", {.timeout = 0.2}).error, "Timeout after 0.2 seconds.");
    EXPECT_EQ(ok_result(shell_exec("echo in time", {.timeout = 30})).out, "in time\n");
}

// The children this thread has right now, from /proc.
std::string children() {
    std::string list = harness::read_file(fmt::format("/proc/self/task/{}/children", gettid()));
    return list;
}

TEST(ShellExec, LeavesNoZombies) {
    // The first stage outlives the last one and is reaped by a later call.
    EXPECT_EQ(ok_result(shell_exec("sleep 0.3 | true")).retc, 0);
    for (int i = 0; i < 200 && !children().empty(); ++i) {
        timespec nap{0, 50'000'000};
        nanosleep(&nap, nullptr);
        (void)shell_exec({"true"});
    }
    EXPECT_EQ(children(), "");
}

// Whether a process has ended (gone, or a zombie waiting for its reaper),
// given a moment to get there.
bool ended(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string line;
        if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos) return true;
        timespec nap{0, 20'000'000};
        nanosleep(&nap, nullptr);
    }
    return false;
}

// A command that outlives the run's deadline ends the run UNKNOWN naming
// the command by its programs alone (an argument may be a secret); every
// stage is killed, and so is what a stage started itself.
TEST(ShellExec, TheRunsDeadlineEndsTheRunAndItsCommands) {
    harness::TempDir dir;
    const std::string pids = dir.path() + "/pids";
    // Writes its own id and that of a child it starts, then waits for it.
    const std::string stall = dir.write("bin/qmp-stall", "#!/bin/sh\necho $$ >> \"$PIDS\"\nsleep 60 &\n"
                                                        "echo $! >> \"$PIDS\"\nwait\n", 0755);
    const lib::shell::ExecOptions env{.env = {{"PIDS", pids}, {"PATH", dir.path() + "/bin:/usr/bin:/bin"}}};
    struct Case {
        const char* name;
        std::function<lib::Result<CommandResult>()> call;
        std::string out;
        std::size_t processes;
    };
    auto with = [&](lib::shell::ExecOptions o) {
        o.env = env.env;
        return o;
    };
    const std::string stopped = "The run was stopped after 0.4 seconds while waiting for the command ";
    const Case cases[] = {
        {"an argument list", [&] { return shell_exec({stall, "--password=s3cret"}, env); },
         stopped + "\"qmp-stall\".\n", 2},
        {"a time-out of its own beyond the deadline",
         [&] { return shell_exec({stall, "--password=s3cret"}, with({.timeout = 30})); },
         stopped + "\"qmp-stall\".\n", 2},
        {"a pipeline", [&] { return shell_exec("qmp-stall s3cret | qmp-stall", env); },
         "The run was stopped after 0.4 seconds while waiting for the commands \"qmp-stall\", \"qmp-stall\".\n",
         4},
        {"shell mode", [&] { return shell_exec("TOKEN=s3cret qmp-stall; echo done", with({.shell = true})); },
         stopped + "\"qmp-stall\".\n", 2},
        {"shell mode with input", [&] { return shell_exec("qmp-stall s3cret", with({.stdin_text = "x"})); },
         stopped + "\"qmp-stall\".\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(pids.c_str());
        const auto run = harness::as_run(
            [&] {
                (void)c.call();
                lib::base::oao("not reached");
            },
            "0.4");
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.code, 3);
        std::vector<pid_t> started;
        const std::string written = harness::read_file(pids);
        for (auto line : lib::txt::split_lines(written))
            if (!line.empty()) started.push_back(std::atoi(std::string(line).c_str()));
        EXPECT_EQ(started.size(), c.processes);
        for (pid_t pid : started) EXPECT_TRUE(ended(pid)) << pid;
    }
    EXPECT_EQ(children(), "");
}

// A run that a signal or the watchdog ends names the commands it waits for
// by their programs' names; where these are too long for the line, they
// are cut at the start of a character and show "...." (a cut field's
// "..." and the sentence's period), so the line is UTF-8 whatever the
// names (each row moves the cut by a byte). The last stage ends the run
// itself once all run: a SIGTERM to the plugin, or a stop that holds it
// past its bound and the watchdog's grace.
TEST(ShellExec, LongNamesInTheLineOfASignalOrTheWatchdogAreCutAtACharacter) {
    struct End {
        const char* name;
        std::string act;   // the last stage's, to its parent
        std::string head;  // the line up to the names
    };
    const End ends[] = {
        {"a SIGTERM", "kill -TERM $PPID", "The run was stopped by SIGTERM while waiting for the commands "},
        {"the watchdog", "kill -STOP $PPID; sleep 4; kill -CONT $PPID",
         "The run was stopped after 2 seconds while waiting for the commands "},
    };
    // Characters of four bytes each, so that the cut falls in one for
    // three of the four rows of each end, and the names are too long for
    // the watchdog's line too.
    std::string long_name;
    for (int i = 0; i < 55; ++i) long_name += "𠮷";
    // In every process of the rows, and in no other test's.
    const std::string marker = fmt::format("-qmp-cut-{}-", getpid());
    for (const End& end : ends) {
        for (std::size_t pad = 0; pad < 4; ++pad) {
            SCOPED_TRACE(fmt::format("{}, {} more bytes before the cut", end.name, pad));
            harness::FakeTools tools;
            const std::string sleeper = tools.sleeper(long_name + marker);
            std::string pipeline, names;
            for (int i = 0; i < 8; ++i) {
                const std::string name = (i == 0 ? std::string(pad, 'x') : "") + long_name + marker + std::to_string(i);
                if (i < 7) {
                    (void)tools.sleeper(name);
                    pipeline += name + " 100 | ";
                } else {
                    tools.script(name, fmt::format("{}\nexec '{}' 100\n", end.act, sleeper));
                    pipeline += name;
                }
                names += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", name);
            }
            const auto run = harness::run_in_child(
                [&] {
                    (void)shell_exec(pipeline, {.env = {{"PATH", tools.path()}}});
                    lib::base::oao("not reached");
                },
                "2");
            const auto left = harness::running(marker, 5);
            EXPECT_EQ(left, std::vector<int>{});
            for (int pid : left) kill(pid, SIGKILL);
            EXPECT_EQ(run.code, 3);
            harness::check_cut_line(run.out, end.head + names, end.head.size() + long_name.size() + pad);
        }
    }
}

// A caller's own time-out shorter than the time left keeps its own failure,
// and a command that ends in time is untouched by the deadline.
TEST(ShellExec, AnOwnTimeOutWithinTheDeadlineKeepsItsText) {
    lib::Result<CommandResult> timed, in_time;
    const auto run = harness::as_run(
        [&] {
            timed = shell_exec({"sleep", "60"}, {.timeout = 0.2});
            in_time = shell_exec("echo in time", {.shell = true});
        },
        "20");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(timed.error, "Timeout after 0.2 seconds.");
    EXPECT_EQ(in_time.value.out, "in time\n");
}

// A tool's output is read to 16 MiB (standard output and error together);
// one that writes more is ended with its group and the run ends UNKNOWN
// naming the command by its programs and the limit.
TEST(ShellExec, OutputBeyondTheBoundEndsTheRun) {
    harness::FakeTools tools;
    const std::string yes = tools.sleeper("qmp-never-read");  // a marker: "yes" itself cannot carry one
    struct Case {
        const char* name;
        std::function<lib::Result<CommandResult>()> call;
        std::string out;
    };
    const std::string marked = fmt::format("{} 60 & exec yes", yes);
    const Case cases[] = {
        {"a tool that writes without end", [] { return shell_exec({"yes", "s3cret-argument"}); },
         "The output of the command \"yes\" is larger than 16 MiB.\n"},
        {"to its standard error", [] { return shell_exec({"sh", "-c", "exec yes >&2"}); },
         "The output of the command \"sh\" is larger than 16 MiB.\n"},
        {"the last stage of a pipeline", [] { return shell_exec("yes | cat"); },
         "The output of the commands \"yes\", \"cat\" is larger than 16 MiB.\n"},
        {"one byte too many", [] { return shell_exec({"head", "-c", "16777217", "/dev/zero"}); },
         "The output of the command \"head\" is larger than 16 MiB.\n"},
        {"a script that leaves a child", [&] { return shell_exec(marked, {.shell = true}); },
         "The output of the command \"qmp-never-read\" is larger than 16 MiB.\n"},
        {"exactly the bound", [] { return shell_exec({"head", "-c", "16777216", "/dev/zero"}); },
         "16777216 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = harness::as_run(
            [&] {
                const auto r = c.call();
                lib::base::oao(r.ok ? fmt::format("{} bytes", r.value.out.size()) : r.error);
            },
            // Long enough for 16 MiB through a pipe on a busy host: the
            // bound of the output ends these runs, not the run's.
            "120");
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.code, c.out.ends_with("bytes\n") ? 0 : 3);
    }
    EXPECT_EQ(harness::running(yes, 2), std::vector<int>{});
    // Outside a run: the caller hears of it.
    EXPECT_EQ(shell_exec({"yes"}).error, "The output of the command \"yes\" is larger than 16 MiB.");
    EXPECT_EQ(children(), "");
}

// A script's lines that start "$S" 100 as a daemon in a session of its own
// and go on once it has detached, as a tool that leaves a daemon on purpose
// (ssh's ControlPersist master, an agent) waits until it is ready.
const std::string DETACH = "f=$(mktemp); setsid sh -c 'echo $$ > \"$1\"; exec \"$2\" 100' sh \"$f\" \"$S\"";
const std::string DETACHED = "while [ ! -s \"$f\" ]; do sleep 0.01; done; rm -f \"$f\"\n";

struct LeavingTool {
    const char* name;
    std::string script;
    std::size_t processes;  // what it leaves running
    bool daemon;            // in a session of its own
};

// Tools that answer and exit while something they started goes on.
std::vector<LeavingTool> leaving_tools() {
    return {
        {"a child in the background that keeps the output", "\"$S\" 100 & echo started\n", 1, false},
        {"a child in the background", "\"$S\" 100 >/dev/null 2>&1 & echo started\n", 1, false},
        {"a double fork that keeps the output", "(\"$S\" 100 &)\necho started\n", 1, false},
        {"a double fork", "(\"$S\" 100 >/dev/null 2>&1 &)\necho started\n", 1, false},
        {"a grandchild of a double fork", "(sh -c '\"$S\" 100 & \"$S\" 101' &)\necho started\n", 2, false},
        {"a daemon in a session of its own", DETACH + " >/dev/null 2>&1 &\n" + DETACHED + "echo started\n", 1, true},
        {"a daemon that holds the output", DETACH + " &\n" + DETACHED + "echo started\n", 1, true},
    };
}

// Runs each tool in a run of its own, which prints the tool's answer and
// ends by itself or, with `cut`, after a second command that it cuts short
// (its time-out); a line per tool: what the run printed, and how many of
// the tool's processes were left running. Then the children this process
// still has.
std::string what_runs_leave(bool cut) {
    harness::FakeTools tools;
    const std::string sleeper = tools.sleeper(fmt::format("qmp-left-{}", getpid()));
    std::string report;
    for (const auto& tool : leaving_tools()) {
        tools.script("qmp-tool", tool.script);
        // A run that waited for the holder of the output would end at its
        // bound instead.
        const auto run = harness::as_run(
            [&] {
                const auto r = shell_exec({"qmp-tool"}, {.env = {{"PATH", tools.path()}, {"S", sleeper}}});
                if (cut) (void)shell_exec({"sleep", "10"}, {.timeout = 0.01});
                lib::base::oao(r.ok ? r.value.out : r.error);
            },
            "30");
        const bool stays = tool.daemon || !cut;
        const auto left = stays ? harness::running_at_least(sleeper, tool.processes) : harness::running(sleeper, 2);
        report += fmt::format("{}: {:?}, {} left\n", tool.name, run.out, left.size());
        // What the tool left came to this process when its parent ended
        // (a shell that waited for it, too): it is reaped here.
        for (int pid : left) kill(pid, SIGKILL);
        for (int i = 0; i < 500 && !children().empty(); ++i) {
            if (waitpid(-1, nullptr, WNOHANG) <= 0) {
                const timespec nap{0, 10'000'000};
                nanosleep(&nap, nullptr);
            }
        }
    }
    return report + fmt::format("children: {:?}\n", children());
}

std::string all_done_as_told(bool cut) {
    std::string report;
    for (const auto& tool : leaving_tools())
        report += fmt::format("{}: \"started\\n\", {} left\n", tool.name, tool.daemon || !cut ? tool.processes : 0);
    return report + "children: \"\"\n";
}

// A command is done when its own process has ended: its answer counts at
// once, whoever still holds its output. What it left behind is its own: a
// run that ends by itself leaves it running. A run cut short ends what its
// commands left in its session; a daemon that started a session of its
// own stays.
TEST(ShellExec, ACommandIsDoneWhenItEndsAndWhatItLeftIsItsOwn) {
    EXPECT_EQ(what_runs_leave(false), all_done_as_told(false));
}

TEST(ShellExec, ARunCutShortEndsWhatItsCommandsLeftInItsSession) {
    EXPECT_EQ(what_runs_leave(true), all_done_as_told(true));
}

// Runs `body` in a new pid namespace, as the first process of a container
// that was started without a session of its own: the leader of its session
// stays outside, and getsid() gives 0 there. The body is not the
// namespace's init, which only reaps. What the body returns, or why it
// could not run.
std::string in_pid_namespace(const std::function<std::string()>& body) {
    int link[2];
    if (pipe2(link, O_CLOEXEC) != 0) return "no pipe";
    const pid_t outer = fork();
    if (outer == 0) {
        close(link[0]);
        auto say = [&](const std::string& text) {
            (void)!write(link[1], text.data(), text.size());
            _exit(0);
        };
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) say(fmt::format("unshare: {}", std::strerror(errno)));
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say("mount: private");
        const pid_t init = fork();
        if (init == 0) {
            if (mount("proc", "/proc", "proc", 0, nullptr) != 0) say("mount: proc");
            const pid_t first = fork();
            if (first == 0) say(body());
            close(link[1]);
            for (;;) {
                int status = 0;
                const pid_t reaped = wait(&status);
                if (reaped == first || (reaped < 0 && errno != EINTR)) _exit(0);
            }
        }
        close(link[1]);
        (void)waitpid(init, nullptr, 0);
        _exit(0);
    }
    close(link[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(link[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) text.append(buf, std::size_t(n));
    close(link[0]);
    (void)waitpid(outer, nullptr, 0);
    return text;
}

// Where the leader of the run's session cannot be seen (a container whose
// first process has no session of its own; an init that never called
// setsid() starts its jobs in the kernel's session), getsid() gives 0 for
// the run and its commands alike: what they leave is still the run's to
// end when it is cut short, and a daemon's own session still its own.
TEST(ShellExec, InAContainerWithoutASessionWhatCommandsLeaveGoesToo) {
    EXPECT_EQ(in_pid_namespace([] { return fmt::format("session {}\n", getsid(0)) + what_runs_leave(true); }),
              "session 0\n" + all_done_as_told(true));
}

// A command sees descriptors 0, 1 and 2 and nothing else: not one that a
// library opened without close-on-exec (a database session), nor the pipes
// of commands running beside it.
TEST(ShellExec, ACommandGetsTheStandardStreamsAlone) {
    const int inherited = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(inherited, 3);
    // The shell's own test opens nothing, unlike a listing of the folder.
    const auto r = shell_exec({"sh", "-c",
                               fmt::format("for fd in $(seq 0 20) {}; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; "
                                           "done; echo",
                                           inherited)});
    ::close(inherited);
    EXPECT_EQ(ok_result(r).out, "0 1 2 \n");
}

// A parent that ignores SIGCHLD would have the kernel reap every child
// unseen; a run reads the exit status all the same.
TEST(ShellExec, AnIgnoredSigchldStillGivesTheExitStatus) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    lib::Result<CommandResult> failed, pipeline;
    const auto run = harness::as_run([&] {
        failed = shell_exec({"sh", "-c", "echo out; exit 3"});
        pipeline = shell_exec("true | false");
    });
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ok_result(failed), (CommandResult{"out\n", "", 3}));
    EXPECT_EQ(ok_result(pipeline).retc, 1);
}

// Commands that run at once (a plugin's probes on threads) share the run's
// output bound, so together they stay within it: each of two that write
// 10 MiB and wait fits alone, not both.
TEST(ShellExec, CommandsRunningAtOnceShareTheOutputBound) {
    const auto r = harness::run_in_child(
        [] {
            lib::Result<CommandResult> results[2];
            std::thread probes[2];
            for (int i = 0; i < 2; ++i)
                probes[i] = std::thread([&results, i] {
                    results[i] = shell_exec({"sh", "-c", "head -c 10485760 /dev/zero; exec sleep 5"});
                });
            for (auto& probe : probes) probe.join();
            lib::base::oao(fmt::format("{} {}", results[0].ok, results[1].ok));
        },
        "30");
    EXPECT_EQ(r.out, "The output of the command \"sh\" and of the commands running beside it is larger than 16 MiB.\n");
    EXPECT_EQ(r.code, 3);
}

// A command started on another thread keeps to the run's deadline too: it
// is ended there, and the run ends naming it once the thread is joined,
// not by the watchdog; whatever the run was about to print gives way.
TEST(ShellExec, ACommandOnAnotherThreadEndsTheRunNamingIt) {
    harness::FakeTools tools;
    const std::string sleeper = tools.sleeper(fmt::format("qmp-probe-{}", getpid()));
    struct Case {
        const char* name;
        const char* run_bound;
        std::function<void()> main_fn;
        std::string out;
    };
    const Case cases[] = {
        {"a probe that hangs", "0.5",
         [&] {
             std::thread probe([&] { (void)shell_exec({sleeper, "60"}); });
             probe.join();
             lib::base::oao("all probes done");
         },
         fmt::format("The run was stopped after 0.5 seconds while waiting for the command \"{}\".\n",
                     sleeper.substr(sleeper.rfind('/') + 1))},
        {"a probe that floods", "20",
         [&] {
             std::thread probe([&] { (void)shell_exec({"yes"}); });
             probe.join();
             lib::base::oao("all probes done");
         },
         "The output of the command \"yes\" is larger than 16 MiB.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = harness::run_in_child(c.main_fn, c.run_bound);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, 3);
    }
    const auto left = harness::running(sleeper, 2);
    EXPECT_EQ(left, std::vector<int>{});
    for (int pid : left) kill(pid, SIGKILL);
}

// The watchdog, the last resort, kills the run's commands and what they
// left in the run's session; a daemon in a session of its own stays.
TEST(ShellExec, TheWatchdogEndsTheRunsCommandsAndWhatTheyLeft) {
    harness::FakeTools tools;
    const std::string sleeper = tools.sleeper(fmt::format("qmp-watched-{}", getpid()));
    const std::string daemon = tools.sleeper(fmt::format("qmp-daemon-{}", getpid()));
    const auto r = harness::run_in_child(
        [&] {
            (void)shell_exec(DETACH + " >/dev/null 2>&1 &\n" + DETACHED, {.env = {{"S", daemon}}, .shell = true});
            // The first stage is left to end by itself when the second cannot start.
            (void)shell_exec(fmt::format("{} 100 | qmp-no-such-program", sleeper));
            (void)shell_exec(fmt::format("({} 101 >/dev/null &)", sleeper), {.shell = true});
            for (volatile unsigned long i = 0;; i = i + 1) {
            }
        },
        "2");
    EXPECT_EQ(r.out, "The run was stopped after 2 seconds.\n");
    EXPECT_EQ(r.code, 3);
    const auto left = harness::running(sleeper, 2);
    EXPECT_EQ(left, std::vector<int>{});
    for (int pid : left) kill(pid, SIGKILL);
    const auto daemons = harness::running(daemon);
    EXPECT_EQ(daemons.size(), 1U);
    for (int pid : daemons) kill(pid, SIGKILL);
}

TEST(ShellExec, SshpassTexts) {
    EXPECT_EQ(lib::shell::sshpass_error(5), "Invalid/incorrect password");
    EXPECT_EQ(lib::shell::sshpass_error(7),
              "IP public key changed. sshpass exits without confirming the new key.");
    EXPECT_EQ(lib::shell::sshpass_error(0), std::nullopt);
    EXPECT_EQ(lib::shell::sshpass_error(8), std::nullopt);
}

}  // namespace
