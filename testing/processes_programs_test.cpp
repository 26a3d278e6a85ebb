// How a run's processes end when a monitoring core ends the check: Nagios
// kills the check's process group with SIGKILL, Icinga sends SIGTERM to the
// plugin alone, a wrapper may SIGKILL the plugin alone. And what a run
// leaves: a tool's deliberate daemon (a session of its own: an ssh
// ControlPersist master) stays, what a tool left in the run's session goes,
// and a tool's answer counts once the tool has ended, whoever still holds
// its output. The plugins are started as cores start them, leading a
// session and process group of their own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"
#include "testing/ssh.hpp"

namespace {

void nap(double seconds) {
    timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<double>(static_cast<long>(seconds))) * 1e9)};
    nanosleep(&ts, nullptr);
}

// Waits (up to 20 s) until `count` processes whose command line holds
// `marker` run; whether they did.
bool started(const std::string& marker, std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
        if (harness::running(marker).size() >= count) return true;
        nap(0.01);
    }
    return false;
}

// What still runs of the processes whose command line holds `text`, once
// the killed ones have ended (up to 5 s): looked for twice, a quarter of a
// second apart, since one look can miss a chain of copies that each start
// the next and exit (the next copy may take a process id the look has
// passed).
std::vector<int> left_behind(const std::string& text) {
    std::vector<int> left = harness::running(text, 5);
    if (!left.empty()) return left;
    nap(0.25);
    return harness::running(text);
}

// The status line without the performance data (the remote run's time).
std::string summary(const harness::RunResult& run) { return run.out.substr(0, run.out.find('|')); }

// A systemctl that starts a child in the background and then becomes a
// long sleep itself, both marked, so the test sees what a run left behind.
struct HangingTool {
    harness::FakeTools tools;
    std::string marker;
    std::string sleeper;
    explicit HangingTool(int index = 0)
        : marker(fmt::format("qmp-hang-{}-{}-tool", getpid(), index)), sleeper(tools.sleeper(marker)) {
        tools.script("systemctl", "\"$S\" 100 &\nexec \"$S\" 101\n");
    }
    harness::RunOptions options(std::function<void(int)> outside) const {
        harness::RunOptions o = tools.options();
        o.env.emplace_back("S", sleeper);
        o.own_session = true;
        o.while_running = std::move(outside);
        return o;
    }
    ~HangingTool() {
        for (int pid : harness::running(marker)) kill(pid, SIGKILL);
    }
    // What any of its processes shows in its command line: the tools'
    // folder (the scripts, their copies and the sleeper).
    [[nodiscard]] std::string folder() const { return tools.bin().substr(0, tools.bin().size() - 4); }
};

// A processor that two busy loops share with what a test binds to it
// (RunOptions::cpu), as on a busy host: a process bound there gets a third
// of it. The loops end with the object.
class BusyProcessor {
public:
    BusyProcessor() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof allowed, &allowed);
        for (int c = CPU_SETSIZE - 1; c >= 0; --c)
            if (CPU_ISSET(c, &allowed)) {
                cpu = c;
                break;
            }
        for (pid_t& loop : loops_) {
            loop = fork();
            if (loop != 0) continue;
            prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            for (;;) asm volatile("");
        }
    }
    ~BusyProcessor() {
        for (pid_t loop : loops_) {
            if (loop <= 0) continue;
            kill(loop, SIGKILL);
            waitpid(loop, nullptr, 0);
        }
    }
    BusyProcessor(const BusyProcessor&) = delete;
    BusyProcessor& operator=(const BusyProcessor&) = delete;
    int cpu = 0;

private:
    pid_t loops_[2] = {};
};

// A core's SIGKILL to the check's process group, or a SIGTERM or SIGINT to
// the plugin: none of the run's commands is left, the tool's background
// child included. A SIGTERM or SIGINT ends the run as its deadline would,
// naming the signal.
TEST(RunProcesses, ACoreEndingTheCheckEndsItsTools) {
    struct Case {
        const char* name;
        bool group;
        int signal;
        std::string out;
        int code;
    };
    const Case cases[] = {
        {"SIGKILL to the process group (Nagios)", true, SIGKILL, "", 128 + SIGKILL},
        {"SIGTERM to the plugin (Icinga)", false, SIGTERM,
         "The run was stopped by SIGTERM while waiting for the command \"systemctl\".\n", 3},
        {"SIGTERM to the process group", true, SIGTERM,
         "The run was stopped by SIGTERM while waiting for the command \"systemctl\".\n", 3},
        {"SIGINT to the plugin", false, SIGINT,
         "The run was stopped by SIGINT while waiting for the command \"systemctl\".\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HangingTool tool;
        bool seen = false;
        const auto run = harness::run_plugin("initsys-failures", {}, tool.options([&](int pid) {
            seen = started(tool.marker, 2);
            kill(c.group ? -pid : pid, c.signal);
        }));
        ASSERT_TRUE(seen);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(harness::running(tool.marker, 5), std::vector<int>{});
    }
}

// A SIGKILL to the plugin alone: the command it started itself dies with it.
TEST(RunProcesses, ASigkillToThePluginAloneEndsTheCommandItStarted) {
    HangingTool tool;
    tool.tools.script("systemctl", "exec \"$S\" 101\n");
    const auto run = harness::run_plugin("initsys-failures", {}, tool.options([&](int pid) {
        if (started(tool.marker, 1)) kill(pid, SIGKILL);
    }));
    EXPECT_EQ(run.code, 128 + SIGKILL);
    EXPECT_EQ(harness::running(tool.marker, 5), std::vector<int>{});
}

// The answer of a systemctl that reports one failed unit, and the plugin's
// line for it.
const std::string FAILED_UNIT = "echo '* cron.service loaded failed failed Regular background jobs'\n";
const std::string FAILED_UNIT_LINE =
    "There is 1 failed unit.\n\n\nunit         ! load   ! active ! sub    ! description             \n"
    "-------------+--------+--------+--------+-------------------------\n"
    "cron.service ! loaded ! failed ! failed ! Regular background jobs|'initsys-failures'=1;1;;0;\n";

// A tool that prints its answer and exits while something it started still
// holds its output: the answer counts at once. What it left in the run's
// session is ended; a daemon in a session of its own stays, however quickly
// the tool exits after starting it and however busy the processor it runs
// on (each such case runs several times, on an idle processor and on one
// that two busy loops share, the daemons of every run alive at the end).
TEST(RunProcesses, AToolThatAnswersAndExitsIsDoneWhoeverHoldsItsOutput) {
    struct Case {
        const char* name;
        std::string script;
        std::size_t left;  // per run
        int runs;
        bool late = false;  // the daemon comes to exec its marked program after the run;
                            // on an idle processor only (the run must be free to look)
    };
    const Case cases[] = {
        {"a child in the background", FAILED_UNIT + "\"$S\" 100 &\n", 0, 1},
        {"a double fork", FAILED_UNIT + "(\"$S\" 100 &)\n", 0, 1},
        // It goes on once the daemon has detached, as a tool that leaves a
        // daemon on purpose waits until the daemon is ready.
        {"a daemon of its own session",
         FAILED_UNIT + "f=$(mktemp); setsid sh -c 'echo $$ > \"$1\"; exec \"$2\" 100' sh \"$f\" \"$S\" &\n"
                       "while [ ! -s \"$f\" ]; do sleep 0.01; done; rm -f \"$f\"\n",
         1, 1},
        // daemon(3): fork, the parent exits at once, the child starts a
        // session of its own a moment later (here a slow moment).
        {"a daemon whose parent exits before it starts its session",
         FAILED_UNIT +
             "/usr/bin/python3 -c 'import os, sys, time\n"
             "if os.fork(): os._exit(0)\n"
             "time.sleep(0.05)\n"
             "os.setsid()\n"
             "null = os.open(\"/dev/null\", os.O_RDWR)\n"
             "for fd in (0, 1, 2): os.dup2(null, fd)\n"
             "os.execv(sys.argv[1], [sys.argv[1], \"100\"])' \"$S\"\n",
         1, 10},
        // The same on a host whose processor is held back: a real-time
        // spinner holds the processor the daemon in the making is bound to
        // for 0.35 s, longer than a leftover that has run is waited for, so
        // the daemon does nothing at all before it starts its session then.
        // The run looks from another processor meanwhile ($SPIN_CPU: the
        // daemon's).
        {"a daemon that waits for a processor before it starts its session",
         FAILED_UNIT +
             "/usr/bin/python3 -c 'import os, time\n"
             "if os.fork(): os._exit(0)\n"
             "os.sched_setaffinity(0, {int(os.environ[\"SPIN_CPU\"])})\n"
             "if os.fork() == 0:\n"
             "    os.setsid()\n"
             "    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))\n"
             "    end = time.monotonic() + 0.35\n"
             "    while time.monotonic() < end: pass\n"
             "    os._exit(0)\n"
             "time.sleep(0.05)\n"
             "os.setsid()\n"
             "null = os.open(\"/dev/null\", os.O_RDWR)\n"
             "for fd in (0, 1, 2): os.dup2(null, fd)\n"
             "os.execv(os.environ[\"S\"], [os.environ[\"S\"], \"100\"])'\n",
         1, 3, true},
        {"setsid -f", FAILED_UNIT + "setsid -f \"$S\" 100 >/dev/null 2>&1\n", 1, 10},
        {"an ssh agent", FAILED_UNIT + "ssh-agent -a \"$S-agent-$$\" -s >/dev/null\n", 1, 10},
    };
    for (const bool busy : {false, true}) {
        std::optional<BusyProcessor> processor;
        if (busy) processor.emplace();
        for (const auto& c : cases) {
            if (busy && c.late) continue;
            SCOPED_TRACE(fmt::format("{}{}", c.name, busy ? ", on a busy processor" : ""));
            HangingTool tool;
            tool.tools.script("systemctl", c.script);
            harness::RunOptions options = tool.options({});
            // A run that waited for the holder would end at this bound instead.
            options.env.emplace_back("QMP_RUN_TIMEOUT", "30");
            if (processor) options.cpu = processor->cpu;
            if (c.late) {
                // The daemon on the first processor allowed, the run on the
                // last (on a machine of one, both on it).
                cpu_set_t allowed;
                CPU_ZERO(&allowed);
                sched_getaffinity(0, sizeof allowed, &allowed);
                int first = -1;
                for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                    if (CPU_ISSET(cpu, &allowed)) {
                        if (first < 0) first = cpu;
                        options.cpu = cpu;
                    }
                options.env.emplace_back("SPIN_CPU", std::to_string(first));
            }
            for (int i = 0; i < c.runs; ++i) {
                SCOPED_TRACE(i);
                const auto run = harness::run_plugin("initsys-failures", {}, options);
                EXPECT_EQ(run.out, FAILED_UNIT_LINE);
                EXPECT_EQ(run.code, 1);
                if (c.late) started(tool.marker, c.left * std::size_t(i + 1));
                EXPECT_EQ(harness::running(tool.marker, c.left ? 0 : 5).size(), c.left * std::size_t(i + 1));
            }
        }
    }
}

// Wrappers that admins put around a plugin leave a process of their own
// beside it, as its child: a child in the background, the relay of the
// plugin's output to a log, the orphan of a subshell that ends while the
// plugin runs.
struct Wrapper {
    const char* name;
    std::string script;  // "$0": the plugin; "$W": the wrapper's marked process; "$L": a log
    bool marked;
    // The seconds a tool waits before it answers, so that the wrapper has
    // handed its orphan on by then.
    double settle = 0;
};
const Wrapper WRAPPERS[] = {
    {"a child in the background", "\"$W\" 300 >/dev/null 2>&1 & exec \"$0\"", true},
    {"a relay of the output to a log", "exec > >(tee -a \"$L\"); exec \"$0\"", false},
    {"the orphan of a subshell", "( sleep 0.3; \"$W\" 1000 >/dev/null 2>&1 & ) & exec \"$0\"", true, 0.6},
};

// Where a check runs: started by the core itself or under a wrapper, on an
// idle processor or bound to one that two busy loops share with what it
// starts.
struct Cell {
    const Wrapper* wrapper;  // none: started by the core itself
    bool busy;
};

std::string cell_name(const Cell& cell) {
    return fmt::format("{}, {}", cell.wrapper ? cell.wrapper->name : "no wrapper",
                       cell.busy ? "on a busy processor" : "on an idle processor");
}

// Runs initsys-failures with `tool` as its systemctl as `cell` says (bound
// to `cpu` where it is busy), leading a session of its own (into
// `session`, where given). Under a wrapper, what the wrapper keeps beside
// the plugin lives through the run: that is checked here, and it is ended.
harness::RunResult run_in_cell(const HangingTool& tool, const Cell& cell, int cpu, int* session = nullptr) {
    harness::RunOptions options = tool.options([session](int pid) {
        if (session) *session = pid;
    });
    options.env.emplace_back("QMP_RUN_TIMEOUT", "30");
    if (cell.busy) options.cpu = cpu;
    if (cell.wrapper == nullptr) return harness::run_plugin("initsys-failures", {}, options);
    harness::TempDir dir;
    const std::string own = dir.path() + "/qmp-wrapper-job";
    std::filesystem::create_symlink("/usr/bin/sleep", own);
    const std::string log = dir.path() + "/log";
    options.env.insert(options.env.end(), {{"W", own}, {"L", log}});
    auto run = harness::run("/bin/bash", {"-c", cell.wrapper->script, harness::bin_path("initsys-failures")}, options);
    if (cell.wrapper->marked) {
        const auto alive = harness::running(own);
        EXPECT_EQ(alive.size(), 1U) << "the wrapper's own process";
        for (int pid : alive) kill(pid, SIGKILL);
    } else {
        EXPECT_EQ(harness::read_file(log), run.out) << "the wrapper's log";
    }
    return run;
}

// Every cell: no wrapper and each wrapper, idle, then busy.
std::vector<Cell> all_cells(std::span<const Wrapper> wrappers) {
    std::vector<Cell> cells;
    for (const bool busy : {false, true}) {
        cells.push_back({nullptr, busy});
        for (const Wrapper& wrapper : wrappers) cells.push_back({&wrapper, busy});
    }
    return cells;
}

// A tool that answers and starts a daemon with & as it exits: the daemon is
// on its way to a session of its own, through an exec (setsid(1) without
// -f calls setsid() right after its exec; a program that daemonizes itself
// after some start-up work) or through a fork of such a program. It lives,
// every time, in every cell; the tool's daemon in the making sits on the
// busy processor too.
TEST(RunProcesses, ADaemonStartedInTheBackgroundLives) {
    const std::string daemonizer = harness::beside_runner("daemonizer");
    const std::string python =
        "/usr/bin/python3 -c 'import os, sys, json, socket, subprocess\n"
        "if os.fork(): os._exit(0)\n"
        "os.setsid()\n"
        "null = os.open(\"/dev/null\", os.O_RDWR)\n"
        "for fd in (0, 1, 2): os.dup2(null, fd)\n"
        "os.execv(sys.argv[1], [sys.argv[1], \"100\"])' \"$S\" >/dev/null 2>&1 &\n";
    struct Case {
        const char* name;
        std::string start;
    };
    const Case cases[] = {
        {"setsid", "setsid \"$S\" 100 >/dev/null 2>&1 &\n"},
        {"nohup setsid", "nohup setsid \"$S\" 100 >/dev/null 2>&1 &\n"},
        {"setsid in a subshell", "(setsid \"$S\" 100 >/dev/null 2>&1 &)\n"},
        {"a C program that calls daemon(3) at once", fmt::format("'{}' 0 \"$S\" 100 &\n", daemonizer)},
        {"a C program that calls daemon(3) after 30 ms", fmt::format("'{}' 30 \"$S\" 100 &\n", daemonizer)},
        {"a python3 program that forks and starts a session", python},
        // The shell waits for setsid, whose child starts the session: the
        // shell is a leftover, the child is not.
        {"setsid -f in a shell started with &", "sh -c 'setsid -f \"$S\" 100 >/dev/null 2>&1' &\n"},
        {"start-stop-daemon --background",
         "start-stop-daemon --start --background --pidfile \"$S-$$.pid\" --make-pidfile --startas \"$S\" -- 100\n"},
    };
    const auto cells = all_cells(std::span(WRAPPERS, 2));
    std::optional<BusyProcessor> processor;
    for (const auto& cell : cells) {
        if (cell.busy && !processor) processor.emplace();
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, cell_name(cell)));
            HangingTool tool;
            tool.tools.script("systemctl", FAILED_UNIT + c.start);
            for (int i = 0; i < 3; ++i) {
                SCOPED_TRACE(i);
                int session = 0;
                const auto run = run_in_cell(tool, cell, processor ? processor->cpu : -1, &session);
                EXPECT_EQ(run.out, FAILED_UNIT_LINE);
                EXPECT_EQ(run.code, 1);
                const auto daemons = harness::running(tool.marker);
                EXPECT_EQ(daemons.size(), 1U);
                for (int pid : daemons) {
                    EXPECT_NE(getsid(pid), session) << "a daemon in a session of its own";
                    kill(pid, SIGKILL);
                }
            }
        }
    }
}

// What a tool leaves in the run's session (a leftover) ends with the run,
// in every cell: on the busy processor the run, its tool and the leftover
// get a third of it. A leftover is judged by what it did (it sleeps
// waiting after its exec, it runs on a processor, it goes on starting
// copies of itself), not by its age; each case runs several times.
const std::string BUSY_LOOP = "sh -c 'while :; do :; done' \"$S\" &\n";
const std::string BUSY_SUBSHELL = "( while :; do :; done ) &\n";
const std::string SLEEPING_CHILD = "\"$S\" 100 &\nsleep 0.1\n";
const std::string LAST_CHILD = "\"$S\" 100 &\n";
// Each copy sleeps a tenth of a second, starts the next one and exits.
const std::string CHAIN = "f() { \"$S\" 0.1; f & }\nf &\n";

TEST(RunProcesses, AToolsLeftoversEndWithTheRun) {
    struct Leftover {
        const char* name;
        std::string before, after;  // the tool's script around its answer
    };
    const Leftover leftovers[] = {
        {"a sleeping child", SLEEPING_CHILD, ""},
        {"a busy loop", BUSY_LOOP, ""},
        {"a busy subshell", BUSY_SUBSHELL, ""},
        {"a child started as the tool exits", "", LAST_CHILD},
        {"a chain of copies", CHAIN, ""},
    };
    std::optional<BusyProcessor> processor;
    for (const auto& cell : all_cells(WRAPPERS)) {
        if (cell.busy && !processor) processor.emplace();
        for (const auto& leftover : leftovers) {
            SCOPED_TRACE(fmt::format("{}, {}", leftover.name, cell_name(cell)));
            HangingTool tool;
            const double settle = cell.wrapper ? cell.wrapper->settle : 0;
            tool.tools.script("systemctl", leftover.before + (settle > 0 ? fmt::format("sleep {}\n", settle) : "") +
                                               FAILED_UNIT + leftover.after);
            for (int i = 0; i < 3; ++i) {
                SCOPED_TRACE(i);
                const auto run = run_in_cell(tool, cell, processor ? processor->cpu : -1);
                EXPECT_EQ(run.out, FAILED_UNIT_LINE);
                EXPECT_EQ(run.code, 1);
                const auto left = left_behind(tool.folder());
                EXPECT_EQ(left, std::vector<int>{});
                for (int pid : left) kill(pid, SIGKILL);
            }
        }
    }
}

// The run never signals a wrapper's processes, however it ends, and the
// core reads the whole status line. The tool's own processes still go.
TEST(RunProcesses, AWrappersProcessesOutliveTheRunHoweverItEnds) {
    struct End {
        const char* name;
        std::string tool;
        const char* bound;
        bool sigterm;
        std::string out;
        int code;
    };
    const std::string hanging = "\"$S\" 100 &\nexec \"$S\" 101\n";
    const End ends[] = {
        {"a normal end", "sleep 2\n" + FAILED_UNIT, "30", false, FAILED_UNIT_LINE, 1},
        {"the run's deadline", hanging, "1", false,
         "The run was stopped after 1 second while waiting for the command \"systemctl\".\n", 3},
        {"a SIGTERM to the plugin", hanging, "30", true,
         "The run was stopped by SIGTERM while waiting for the command \"systemctl\".\n", 3},
    };
    for (const auto& wrapper : WRAPPERS) {
        for (const auto& end : ends) {
            SCOPED_TRACE(fmt::format("{}, {}", wrapper.name, end.name));
            HangingTool tool;
            tool.tools.script("systemctl", end.tool);
            const std::string own = tool.tools.sleeper(fmt::format("qmp-wrapper-{}", getpid()));
            harness::TempDir dir;
            const std::string log = dir.path() + "/log";
            harness::RunOptions options = tool.options([&](int pid) {
                if (!end.sigterm) return;
                // The tool runs, and the subshell has handed its orphan on.
                bool seen = started(tool.marker, 2) && (!wrapper.marked || started(own, 1));
                nap(0.2);
                if (seen) kill(pid, SIGTERM);
            });
            options.env.insert(options.env.end(), {{"W", own}, {"L", log}, {"QMP_RUN_TIMEOUT", end.bound}});
            const auto run = harness::run("/bin/bash", {"-c", wrapper.script, harness::bin_path("initsys-failures")},
                                          options);
            EXPECT_EQ(run.out, end.out);
            EXPECT_EQ(run.code, end.code);
            if (wrapper.marked) {
                const auto alive = harness::running(own);
                EXPECT_EQ(alive.size(), 1U);
                for (int pid : alive) kill(pid, SIGKILL);
            } else {
                EXPECT_EQ(harness::read_file(log), end.out);
            }
            EXPECT_EQ(harness::running(tool.marker, 5), std::vector<int>{});
        }
    }
}

// Icinga ends a check with a SIGTERM to the plugin and kills its process
// group a tenth of the check's time-out later. The run answers the SIGTERM
// with one line before that, wherever it falls: while its tool keeps
// leaving orphans (a few, or hundreds on a busy processor), and while the
// run waits at its end for a daemon in the making (then with its own line
// and code). It kills what its tool left without waiting for a daemon in
// the making; without a group kill nothing of the tool is left either.
TEST(RunProcesses, ASigtermIsAnsweredBeforeTheCoresGroupKill) {
    const std::string by_signal = "The run was stopped by SIGTERM while waiting for the command \"systemctl\".\n";
    const std::string orphans = "while :; do (\"$S\" 100 &); sleep 0.01; done\n";
    struct Case {
        const char* name;
        std::string tool;
        bool busy;
        std::size_t orphans;  // the SIGTERM comes once this many run, or
        double after_end;     // this long after the tool has ended
        bool group_kill;
        std::string out;
        int code;
        int runs;
        // Killing hundreds of processes on a processor that two busy loops
        // share takes about a tenth of a second (each killed one takes its
        // turn there to end): the group kill may end the run after its line.
        bool killed_after_line = false;
    };
    const Case cases[] = {
        {"a tool that keeps leaving orphans", orphans, false, 3, 0, true, by_signal, 3, 10},
        {"a tool that has left hundreds of orphans, on a busy processor", orphans, true, 300, 0, true, by_signal, 3,
         3, true},
        {"a tool that has left hundreds of orphans, on a busy processor, no group kill", orphans, true, 300, 0, false,
         by_signal, 3, 2},
        {"a tool that keeps leaving orphans, on a busy processor, no group kill", orphans, true, 3, 0, false,
         by_signal, 3, 20},
        {"the run's end, waiting for a daemon in the making",
         FAILED_UNIT + "( while :; do sleep 1; done ) >/dev/null 2>&1 &\necho > \"$S-ended\"\n", false, 0, 0.12, true,
         FAILED_UNIT_LINE, 1, 10},
    };
    std::optional<BusyProcessor> processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HangingTool tool;
        tool.tools.script("systemctl", c.tool);
        if (c.busy && !processor) processor.emplace();
        for (int i = 0; i < c.runs; ++i) {
            SCOPED_TRACE(i);
            std::filesystem::remove(tool.sleeper + "-ended");
            harness::RunOptions options = tool.options([&](int pid) {
                if (c.orphans > 0 && !started(tool.marker, c.orphans)) return;
                if (c.after_end > 0) {
                    for (int wait = 0; wait < 2000 && !std::filesystem::exists(tool.sleeper + "-ended"); ++wait)
                        nap(0.001);
                    nap(c.after_end);
                }
                kill(pid, SIGTERM);
                if (!c.group_kill) return;
                nap(0.1);
                kill(-pid, SIGKILL);
            });
            options.env.emplace_back("QMP_RUN_TIMEOUT", "30");
            if (c.busy) options.cpu = processor->cpu;
            const auto run = harness::run_plugin("initsys-failures", {}, options);
            EXPECT_EQ(run.out, c.out);
            if (!(c.killed_after_line && run.code == 128 + SIGKILL)) EXPECT_EQ(run.code, c.code);
            const auto left = left_behind(tool.folder());
            EXPECT_EQ(left, std::vector<int>{});
            for (int pid : left) kill(pid, SIGKILL);
        }
    }
}

// The status line is the run's last write, and it is bounded like every
// wait: a reader that stopped reading (`plugin | sleep 3`) holds the run
// neither past a SIGTERM nor past the run's bound. The process ends at once
// with the run's own code (dummy's OK).
TEST(RunProcesses, TheLastWriteIsBounded) {
    struct Case {
        const char* name;
        bool sigterm;
        const char* bound;
    };
    const Case cases[] = {
        {"a SIGTERM while the line is written", true, "30"},
        {"the run's bound passes while the line is written", false, "1"},
    };
    const std::string program = harness::bin_path("dummy");
    const std::string message(100'000, 'x');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], 1);
            setenv("QMP_RUN_TIMEOUT", c.bound, 1);
            execl(program.c_str(), "dummy", "--message", message.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The plugin writes until the pipe is full, and nobody reads it.
        int held = 0;
        for (int i = 0; i < 2000 && held < 65536; ++i) {
            nap(0.01);
            if (ioctl(out[0], FIONREAD, &held) != 0) held = 0;
        }
        EXPECT_GE(held, 65536);
        if (c.sigterm) kill(pid, SIGTERM);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 2000 && !ended; ++i) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) nap(0.01);
        }
        EXPECT_TRUE(ended);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        close(out[0]);
    }
}

// A core's SIGTERM that comes as the run reaches its own bound (the default
// check timeout of Nagios and Icinga, 60 s, is the bound of --timeout 20):
// wherever it falls, the run prints exactly one status line and leaves no
// tool running. Runs go five at a time; the offsets count from the
// plugin's start.
TEST(RunProcesses, ASigtermAtTheRunsBoundStillGivesOneLine) {
    const std::string by_deadline = "The run was stopped after 1 second while waiting for the command \"systemctl\".\n";
    const std::string by_signal = "The run was stopped by SIGTERM while waiting for the command \"systemctl\".\n";
    std::vector<double> offsets;
    for (int round = 0; round < 2; ++round)
        for (int ms = -20; ms <= 120; ms += 10) offsets.push_back(1 + ms / 1000.0);
    // Every tool is written before any run starts: a script still open for
    // writing in a fork of another thread cannot be run ("Text file busy").
    std::vector<std::unique_ptr<HangingTool>> tools;
    for (std::size_t i = 0; i < offsets.size(); ++i) tools.push_back(std::make_unique<HangingTool>(int(i) + 1));
    for (std::size_t first = 0; first < offsets.size(); first += 5) {
        std::vector<std::thread> runs;
        for (std::size_t i = first; i < std::min(first + 5, offsets.size()); ++i) {
            runs.emplace_back([&, i] {
                const HangingTool& tool = *tools[i];
                harness::RunOptions options = tool.options([&](int pid) {
                    const auto begun = std::chrono::steady_clock::now();
                    // Not before the tool runs: a signal that comes before
                    // the plugin has taken it (a slow start on a loaded
                    // machine) ends it as it ends any program.
                    (void)started(tool.marker, 1);
                    std::this_thread::sleep_until(begun + std::chrono::duration<double>(offsets[i]));
                    kill(pid, SIGTERM);
                });
                options.env.emplace_back("QMP_RUN_TIMEOUT", "1");
                const auto run = harness::run_plugin("initsys-failures", {}, options);
                SCOPED_TRACE(fmt::format("SIGTERM after {} s", offsets[i]));
                EXPECT_TRUE(run.out == by_deadline || run.out == by_signal) << run.out;
                EXPECT_EQ(run.code, 3);
                EXPECT_EQ(harness::running(tool.marker, 5), std::vector<int>{});
            });
        }
        for (auto& run : runs) run.join();
    }
}

// A plugin started with & by a script (a shell without job control starts
// it with SIGINT ignored) keeps ignoring SIGINT, and so do its tools: a
// SIGINT to the whole group changes nothing.
TEST(RunProcesses, AnInheritedIgnoreOfSigintIsKept) {
    HangingTool tool;
    tool.tools.script("systemctl", "\"$S\" 1\n" + FAILED_UNIT);
    harness::RunOptions options = tool.options([&](int pid) {
        if (started(tool.marker, 1)) kill(-pid, SIGINT);
    });
    options.env.emplace_back("QMP_RUN_TIMEOUT", "30");
    const auto run = harness::run("/bin/bash", {"-c", "trap '' INT; exec \"$0\"", harness::bin_path("initsys-failures")},
                                  options);
    EXPECT_EQ(run.out, FAILED_UNIT_LINE);
    EXPECT_EQ(run.code, 1);
}

// Runs the plugin under a parent that ignores SIGCHLD (collectd's exec
// plugin starts its children so): an ignored signal survives exec. bash's
// trap ignores it (dash's keeps it for itself).
harness::RunResult run_ignoring_sigchld(std::string_view program, std::vector<std::string> args,
                                        const harness::RunOptions& options = {}) {
    args.insert(args.begin(), {"-c", "trap '' CHLD; exec \"$0\" \"$@\"", harness::bin_path(program)});
    return harness::run("/bin/bash", args, options);
}

// Run by hand in a terminal, the plugin's tools share its foreground: a
// tool can ask there (ssh's host key question, sudo's password) and read
// the answer.
TEST(RunProcesses, AToolCanAskOnThePluginsTerminal) {
    harness::FakeTools tools;
    tools.script("systemctl", "printf 'Password: ' > /dev/tty\nread answer < /dev/tty\n[ \"$answer\" = yes ]\n");
    const std::string path = tools.path();
    const std::string program = harness::bin_path("initsys-failures");
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("PATH", path.c_str(), 1);
        setenv("QMP_RUN_TIMEOUT", "20", 1);
        execl(program.c_str(), "initsys-failures", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    bool answered = false;
    for (;;) {
        pollfd p{terminal, POLLIN, 0};
        if (poll(&p, 1, 30'000) <= 0) break;
        char buf[512];
        const ssize_t n = read(terminal, buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        if (!answered && seen.find("Password: ") != std::string::npos) {
            answered = write(terminal, "yes\n", 4) == 4;
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    EXPECT_TRUE(answered);
    EXPECT_EQ(seen, "Password: yes\r\nEverything is ok.|'initsys-failures'=0;1;;0;\r\n");
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A parent that ignores SIGCHLD changes nothing: the tool's exit status is
// read as always.
TEST(RunProcesses, AParentThatIgnoresSigchldChangesNothing) {
    harness::FakeTools tools;
    tools.script("systemctl", "exit 1\n");
    const auto normal = harness::run_plugin("initsys-failures", {}, tools.options());
    EXPECT_EQ(normal.out, "systemctl was unable to return any data.\n");
    EXPECT_EQ(normal.code, 3);
    const auto ignored = run_ignoring_sigchld("initsys-failures", {}, tools.options());
    EXPECT_EQ(ignored.out, normal.out);
    EXPECT_EQ(ignored.code, normal.code);
}

class RunProcessesSshd : public ::testing::Test {
protected:
    harness::Sshd& sshd = harness::Sshd::shared();
    std::vector<std::string> login(std::vector<std::string> more) const {
        std::vector<std::string> args = {"-H", "127.0.0.1", "--port", std::to_string(sshd.port()), "-u",
                                         sshd.user(), "--configfile", sshd.client_config(), "--identity",
                                         sshd.identity()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

TEST_F(RunProcessesSshd, AParentThatIgnoresSigchldKeepsTheRemoteStatus) {
    const auto args = login({"--command", "exit 2", "--severity-retc", "crit"});
    const auto normal = harness::run_plugin("remote-exec", args);
    EXPECT_EQ(summary(normal), "retc: 2 [CRITICAL]; stdout: None");
    EXPECT_EQ(normal.code, 2);
    const auto ignored = run_ignoring_sigchld("remote-exec", args);
    EXPECT_EQ(summary(ignored), summary(normal));
    EXPECT_EQ(ignored.code, 2);
}

// Two checks share one ssh master (ControlMaster=auto, ControlPersist): the
// master that the first one's ssh left in a session of its own outlives
// the first run, and the second run, started while the first runs, goes
// on through it.
TEST_F(RunProcessesSshd, AControlPersistMasterOutlivesTheRunThatStartedIt) {
    harness::TempDir dir;
    const std::string control = dir.path() + "/cm-%C";
    auto shared = [&](std::string command) {
        return login({"--ssh-option", "ControlMaster=auto", "--ssh-option", "ControlPersist=60", "--ssh-option",
                      "ControlPath=" + control, "--command", std::move(command)});
    };
    harness::RunResult first, second;
    std::thread one([&] { first = harness::run_plugin("remote-exec", shared("sleep 1; echo first")); });
    // The second starts once the first's master listens.
    bool listening = false;
    for (int i = 0; i < 2000 && !listening; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("cm-")) listening = true;
        if (!listening) nap(0.01);
    }
    EXPECT_TRUE(listening);
    std::thread two([&] { second = harness::run_plugin("remote-exec", shared("sleep 3; echo second")); });
    one.join();
    two.join();
    EXPECT_EQ(summary(first), "first");
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(summary(second), "second");
    EXPECT_EQ(second.code, 0);
    // The master is still there for the next check; the test ends it.
    const auto masters = harness::running(dir.path());
    EXPECT_EQ(masters.size(), 1U);
    for (int pid : masters) kill(pid, SIGTERM);
}

}  // namespace
