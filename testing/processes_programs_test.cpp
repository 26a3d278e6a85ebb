// How a run's processes end when a monitoring core ends the check: Nagios
// kills the check's process group with SIGKILL, Icinga sends SIGTERM to the
// plugin alone, a wrapper may SIGKILL the plugin alone. And what a run
// leaves: a tool's deliberate daemon (a session of its own: an ssh
// ControlPersist master) stays, what a tool left in the run's session goes,
// and a tool's answer counts once the tool has ended, whoever still holds
// its output. The plugins are started as cores start them, leading a
// session and process group of their own.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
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
// the tool exits after starting it (each such case runs several times, the
// daemons of every run alive at the end).
TEST(RunProcesses, AToolThatAnswersAndExitsIsDoneWhoeverHoldsItsOutput) {
    struct Case {
        const char* name;
        std::string script;
        std::size_t left;  // per run
        int runs;
        // Its daemons show only once they have run (up to 20 s later): only
        // then does a command line hold the marker.
        bool late = false;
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
        // The same on a busy host: a real-time spinner holds the processor
        // the daemon in the making is bound to for 0.7 s, so it waits that
        // long before it starts its session. Waiting makes it no older.
        {"a daemon that waits for a processor before it starts its session",
         FAILED_UNIT +
             "/usr/bin/python3 -c 'import os, time\n"
             "if os.fork(): os._exit(0)\n"
             "os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n"
             "if os.fork() == 0:\n"
             "    os.setsid()\n"
             "    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))\n"
             "    end = time.monotonic() + 0.7\n"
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HangingTool tool;
        tool.tools.script("systemctl", c.script);
        harness::RunOptions options = tool.options({});
        // A run that waited for the holder would end at this bound instead.
        options.env.emplace_back("QMP_RUN_TIMEOUT", "30");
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

// Wrappers that admins put around a plugin leave a process of their own
// beside it, as its child: a child in the background, the relay of the
// plugin's output to a log, the orphan of a subshell that ends while the
// plugin runs. The run never signals them, however it ends, and the core
// reads the whole status line. The tool's own processes still go.
TEST(RunProcesses, AWrappersProcessesOutliveTheRunHoweverItEnds) {
    struct Wrapper {
        const char* name;
        std::string script;  // "$0": the plugin; "$W": the wrapper's marked process; "$L": a log
        bool marked;
    };
    const Wrapper wrappers[] = {
        {"a child in the background", "\"$W\" 300 >/dev/null 2>&1 & exec \"$0\"", true},
        {"a relay of the output to a log", "exec > >(tee -a \"$L\"); exec \"$0\"", false},
        {"the orphan of a subshell", "( sleep 0.5; \"$W\" 1000 >/dev/null 2>&1 & ) & exec \"$0\"", true},
    };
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
    for (const auto& wrapper : wrappers) {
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
