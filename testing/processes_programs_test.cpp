// How a run's processes end when a monitoring core ends the check: Nagios
// kills the check's process group with SIGKILL, Icinga sends SIGTERM to the
// plugin alone, a wrapper may SIGKILL the plugin alone. And what a run
// leaves: a run that ends by itself leaves what its tool left (a child in
// the background, a daemon on its way to a session of its own); a run cut
// short (a signal, its deadline) leaves nothing of its tools but what is in
// a session of its own; a tool's answer counts once the tool has ended,
// whoever still holds its output. The plugins are started as cores start
// them, leading a session and process group of their own.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"
#include "testing/ssh.hpp"

namespace {

void nap(double seconds) {
    timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<double>(static_cast<long>(seconds))) * 1e9)};
    nanosleep(&ts, nullptr);
}

// Waits (up to 60 s) until `count` processes whose command line holds
// `marker` run; whether they did.
bool started(const std::string& marker, std::size_t count) {
    return harness::running_at_least(marker, count).size() >= count;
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
// holds its output: the answer counts at once, and what the tool started is
// its own: it goes on after the run.
TEST(RunProcesses, AToolThatAnswersAndExitsIsDoneWhoeverHoldsItsOutput) {
    struct Case {
        const char* name;
        std::string script;
    };
    const Case cases[] = {
        {"a child in the background", FAILED_UNIT + "\"$S\" 100 &\n"},
        {"a double fork", FAILED_UNIT + "(\"$S\" 100 &)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HangingTool tool;
        tool.tools.script("systemctl", c.script);
        harness::RunOptions options = tool.options({});
        // A run that waited for the holder would end at this bound instead.
        options.env.emplace_back("QMP_RUN_TIMEOUT", "30");
        const auto run = harness::run_plugin("initsys-failures", {}, options);
        EXPECT_EQ(run.out, FAILED_UNIT_LINE);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(harness::running_at_least(tool.marker, 1).size(), 1U);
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
    // The seconds a tool waits before it goes on, so that the wrapper has
    // handed its orphan on by then.
    double settle = 0;
};
const Wrapper WRAPPERS[] = {
    {"a child in the background", "\"$W\" 300 >/dev/null 2>&1 & exec \"$0\"", true},
    {"a relay of the output to a log", "exec > >(tee -a \"$L\"); exec \"$0\"", false},
    {"the orphan of a subshell", "( sleep 0.3; \"$W\" 1000 >/dev/null 2>&1 & ) & exec \"$0\"", true, 0.6},
};

// How a check runs its plugin: `outside` is called with the plugin's
// process id once it runs (as RunOptions::while_running); a core's group
// kill ends the wrapper's processes too, which are then not looked at.
struct Start {
    std::function<void(int pid)> outside;
    bool group_kill = false;
    std::vector<std::pair<std::string, std::string>> env;
};

// Runs initsys-failures with `tool` as its systemctl under `wrapper` (none:
// started by the core itself), bound to `cpu` where it is not -1, leading a
// session of its own. What the wrapper keeps beside the plugin lives
// through the run: that is checked here, and it is ended.
harness::RunResult run_wrapped(const HangingTool& tool, const Wrapper* wrapper, int cpu, const Start& start = {}) {
    harness::RunOptions options = tool.options(start.outside);
    options.env.insert(options.env.end(), start.env.begin(), start.env.end());
    if (std::none_of(start.env.begin(), start.env.end(), [](const auto& entry) { return entry.first == "QMP_RUN_TIMEOUT"; }))
        options.env.emplace_back("QMP_RUN_TIMEOUT", "30");
    options.cpu = cpu;
    if (wrapper == nullptr) return harness::run_plugin("initsys-failures", {}, options);
    harness::TempDir dir;
    const std::string own = dir.path() + "/qmp-wrapper-job";
    std::filesystem::create_symlink("/usr/bin/sleep", own);
    const std::string log = dir.path() + "/log";
    options.env.insert(options.env.end(), {{"W", own}, {"L", log}});
    auto run = harness::run("/bin/bash", {"-c", wrapper->script, harness::bin_path("initsys-failures")}, options);
    const auto alive = wrapper->marked ? harness::running_at_least(own, 1, start.group_kill ? 0 : 10) : std::vector<int>{};
    if (!start.group_kill) {
        if (wrapper->marked)
            EXPECT_EQ(alive.size(), 1U) << "the wrapper's own process";
        else
            EXPECT_EQ(harness::read_file(log), run.out) << "the wrapper's log";
    }
    for (int pid : alive) kill(pid, SIGKILL);
    return run;
}

// No wrapper, then each of `wrappers`.
std::vector<const Wrapper*> no_wrapper_and(std::span<const Wrapper> wrappers) {
    std::vector<const Wrapper*> all{nullptr};
    for (const Wrapper& wrapper : wrappers) all.push_back(&wrapper);
    return all;
}

// Runs that mostly wait go several at a time; on the busy processor, which
// they all share with its two loops, fewer.
unsigned runs_at_once(bool busy) { return busy ? 3 : 8; }

std::string wrapper_name(const Wrapper* wrapper) { return wrapper ? wrapper->name : "no wrapper"; }

// One run of a table: the wrapper (or none), what its tool does, and the
// tool.
template <class Form>
struct Row {
    const Wrapper* wrapper;
    Form form;
    std::unique_ptr<HangingTool> tool;
};

// Two rows for each wrapper and form, each with a tool of its own whose
// "systemctl" runs script(wrapper, form). Every tool is written before any
// run starts: a script still open for writing in a fork of another thread
// cannot be run.
template <class Form, class Script>
std::vector<Row<Form>> two_rows_each(const std::vector<const Wrapper*>& wrappers, const std::vector<Form>& forms,
                                     const Script& script) {
    std::vector<Row<Form>> rows;
    for (const Wrapper* wrapper : wrappers)
        for (const Form& form : forms)
            for (int i = 0; i < 2; ++i) {
                rows.push_back({wrapper, form, std::make_unique<HangingTool>(int(rows.size()))});
                rows.back().tool->tools.script("systemctl", script(wrapper, form));
            }
    return rows;
}

// What a tool that answers and exits leaves running in the background: a
// daemon on its way to a session of its own, however long its start-up
// takes and whatever it waits for there, or a plain leftover in the run's
// session. In "$S"'s command line once it runs (ssh -f: its log; the
// ControlPersist master, which names itself by its socket: the socket).
struct Left {
    const char* name;
    std::string start;
    bool daemon = true;  // ends in a session of its own
};

std::vector<Left> what_tools_leave(const harness::Sshd& sshd) {
    const std::string daemonizer = harness::beside_runner("daemonizer");
    const std::string detach =
        "if os.fork(): os._exit(0)\n"
        "os.setsid()\n"
        "null = os.open(\"/dev/null\", os.O_RDWR)\n"
        "for fd in (0, 1, 2): os.dup2(null, fd)\n"
        "os.execv(sys.argv[1], [sys.argv[1], \"100\"])' \"$S\" >/dev/null 2>&1 &\n";
    const std::string ssh = fmt::format("ssh -F '{}' -i '{}' -p {} -l '{}' -E \"$S-ssh.log\"", sshd.client_config(),
                                        sshd.identity(), sshd.port(), sshd.user());
    return {
        {"setsid", "setsid \"$S\" 100 >/dev/null 2>&1 &\n"},
        {"nohup setsid", "nohup setsid \"$S\" 100 >/dev/null 2>&1 &\n"},
        {"setsid in a subshell", "(setsid \"$S\" 100 >/dev/null 2>&1 &)\n"},
        {"setsid -f in a shell started with &", "sh -c 'setsid -f \"$1\" 100 >/dev/null 2>&1' sh \"$S\" &\n"},
        {"a script that runs a short command, then exec setsid",
         "sh -c 'sleep 0.05; exec setsid \"$1\" 100' sh \"$S\" >/dev/null 2>&1 &\n"},
        {"a C program that calls daemon(3) at once", fmt::format("'{}' 0 \"$S\" 100 &\n", daemonizer)},
        {"a C program that calls daemon(3) after 30 ms of work", fmt::format("'{}' work:30 \"$S\" 100 &\n", daemonizer)},
        {"a C program whose start-up sleeps 20 ms", fmt::format("'{}' sleep:20 \"$S\" 100 &\n", daemonizer)},
        {"a C program whose start-up waits for a worker thread", fmt::format("'{}' thread:20 \"$S\" 100 &\n", daemonizer)},
        {"a python3 program that imports, forks and starts a session",
         "/usr/bin/python3 -c 'import os, sys, json, socket, subprocess, asyncio, email.message, http.client\n" + detach},
        {"a python3 program that waits 50 ms for a local TCP answer first",
         "/usr/bin/python3 -c 'import os, sys, socket\n"
         "server = socket.create_server((\"127.0.0.1\", 0))\n"
         "client = socket.create_connection(server.getsockname())\n"
         "client.settimeout(0.05)\n"
         "try: client.recv(1)\n"
         "except socket.timeout: pass\n" + detach},
        {"start-stop-daemon --background",
         "start-stop-daemon --start --background --pidfile \"$S-$$.pid\" --make-pidfile --startas \"$S\" -- 100\n"},
        {"ssh -f -N started with &", ssh + " -f -N 127.0.0.1 &\n"},
        {"an ssh ControlPersist master started with &",
         ssh + " -o ControlMaster=auto -o ControlPersist=60 -o \"ControlPath=$S-cm\" 127.0.0.1 true "
               ">/dev/null 2>&1 &\n"},
        {"a sleeping child", "\"$S\" 3601 >/dev/null 2>&1 &\n", false},
        {"a busy loop", "sh -c 'while :; do :; done' \"$S\" >/dev/null 2>&1 &\n", false},
    };
}

// The processes whose command line holds `marker` once there is one at
// least and each is in a session other than `session` (`daemon`) or in it:
// a daemon has started its session (up to 60 s).
std::vector<int> settled(const std::string& marker, bool daemon, int session) {
    return harness::running_until(marker, 60, [&](const std::vector<int>& found) {
        return !found.empty() &&
               std::all_of(found.begin(), found.end(), [&](int pid) { return (getsid(pid) != session) == daemon; });
    });
}

// A run that ends by itself touches nothing its tool left: each form lives,
// every time, with no wrapper and under each wrapper that keeps a process
// beside the plugin; on the busy processor the tool's daemon in the making
// sits there too. Runs go several at a time, as a core starts its checks.
class RunProcessesEndingByThemselves : public ::testing::Test {
protected:
    void each_form_lives(bool busy) {
        std::optional<BusyProcessor> processor;
        if (busy) processor.emplace();
        const auto rows = two_rows_each(no_wrapper_and(std::span(WRAPPERS, 2)), what_tools_leave(sshd),
                                        [](const Wrapper*, const Left& left) { return FAILED_UNIT + left.start; });
        harness::at_once(
            rows.size(),
            [&](std::size_t i) {
                const auto& row = rows[i];
                SCOPED_TRACE(fmt::format("{}, {}", row.form.name, wrapper_name(row.wrapper)));
                int session = 0;
                const auto run = run_wrapped(*row.tool, row.wrapper, processor ? processor->cpu : -1,
                                             {.outside = [&](int pid) { session = pid; }});
                EXPECT_EQ(run.out, FAILED_UNIT_LINE);
                EXPECT_EQ(run.code, 1);
                const auto alive = settled(row.tool->marker, row.form.daemon, session);
                EXPECT_EQ(alive.size(), 1U) << (row.form.daemon ? "in a session of its own" : "in the run's session");
                for (int pid : alive) kill(pid, SIGKILL);
            },
            runs_at_once(busy));
    }
    harness::Sshd& sshd = harness::Sshd::shared();
};

TEST_F(RunProcessesEndingByThemselves, WhatTheToolLeftLives) { each_form_lives(false); }
TEST_F(RunProcessesEndingByThemselves, WhatTheToolLeftLivesOnABusyProcessor) { each_form_lives(true); }

// How a run is cut short: a core's SIGTERM alone (Icinga's time-out as
// far as it goes), a SIGTERM and the group kill a tenth of a second later
// (Icinga's whole time-out), and the run's own deadline.
enum class Cut { Sigterm, SigtermAndGroupKill, Deadline };

// What a tool leaves that a run cut short ends; the tool hangs after it
// ("$S" 101). `ready`: how many processes show "$S" once it is all there;
// `links`: how many lines "$S-links" has by then (a chain's copies, which
// show "$S" only while they sleep).
struct Leftover {
    const char* name;
    std::string start;
    std::size_t ready;
    std::size_t links = 0;
};

// Each copy sleeps a tenth of a second, starts the next one and exits.
const std::string CHAIN = "f() { \"$S\" 0.1; echo >> \"$S-links\"; f & }\nf &\n";

// Waits (up to 60 s) until what `tool` leaves is all there; whether it is.
bool ready(const Leftover& leftover, const HangingTool& tool) {
    if (harness::running_at_least(tool.marker, leftover.ready).size() < leftover.ready) return false;
    for (int i = 0; i < 3000; ++i) {
        std::ifstream links(tool.sleeper + "-links");
        const auto lines = std::count(std::istreambuf_iterator<char>(links), {}, '\n');
        if (static_cast<std::size_t>(lines) >= leftover.links) return true;
        nap(0.02);
    }
    return false;
}

std::vector<Leftover> leftovers() {
    return {
        {"a sleeping child", "\"$S\" 100 &\n", 2},
        {"a busy loop", "sh -c 'while :; do :; done' \"$S\" &\n", 2},
        {"a chain of orphans", CHAIN, 1, 3},
        {"a daemon in the making (an orphan that sleeps before it starts its session)",
         "/usr/bin/python3 -c 'import os, time\n"
         "if os.fork(): os._exit(0)\n"
         "time.sleep(60)\n"
         "os.setsid()' \"$S\" &\n",
         2},
        {"an orphan's child that lost the run's mark",
         "(sh -c 'env -i \"$1\" 3650 & exec \"$1\" 3651' sh \"$S\" &)\n", 3},
        {"a nested run of the plugin whose own tool left a child",
         "NESTED=hang \"$PLUGIN\" >/dev/null 2>&1 &\n", 3},
        {"what the tool of a nested run that ended by itself left",
         "NESTED=leave \"$PLUGIN\" >/dev/null 2>&1\n", 2},
    };
}

// Each leftover is ended with the run, with no wrapper and under each
// wrapper: the run prints one line, its own (or none, where the core's
// group kill came first), and nothing of its tool is left; the wrapper's
// processes live (but after the group kill, which ends them too; under the
// relay to a log the core's group kill ends the relay, so that cell is left
// out there). Runs go several at a time.
void leaves_nothing(Cut cut, bool busy) {
    const std::string by_signal = "The run was stopped by SIGTERM while waiting for the command \"systemctl\".\n";
    const std::string by_deadline = "The run was stopped after 2 seconds while waiting for the command \"systemctl\".\n";
    std::optional<BusyProcessor> processor;
    if (busy) processor.emplace();
    std::vector<const Wrapper*> wrappers = no_wrapper_and(WRAPPERS);
    if (cut == Cut::SigtermAndGroupKill)
        std::erase_if(wrappers, [](const Wrapper* wrapper) { return wrapper && !wrapper->marked; });
    const auto rows = two_rows_each(wrappers, leftovers(), [](const Wrapper* wrapper, const Leftover& leftover) {
        return fmt::format("case \"$NESTED\" in\n"
                           "hang) \"$S\" 102 & exec \"$S\" 103;;\n"
                           "leave) \"$S\" 104 >/dev/null 2>&1 & exit 0;;\n"
                           "esac\n"
                           "sleep {}\n{}exec \"$S\" 101\n",
                           wrapper ? wrapper->settle : 0, leftover.start);
    });
    harness::at_once(
        rows.size(),
        [&](std::size_t i) {
            const auto& row = rows[i];
            const HangingTool& tool = *row.tool;
            SCOPED_TRACE(fmt::format("{}, {}", row.form.name, wrapper_name(row.wrapper)));
            Start start{.group_kill = cut == Cut::SigtermAndGroupKill,
                        .env = {{"PLUGIN", harness::bin_path("initsys-failures")}}};
            if (cut == Cut::Deadline) {
                start.env.emplace_back("QMP_RUN_TIMEOUT", "2");
            } else {
                start.outside = [&](int pid) {
                    if (!ready(row.form, tool)) return;
                    kill(pid, SIGTERM);
                    if (cut != Cut::SigtermAndGroupKill) return;
                    nap(0.1);
                    kill(-pid, SIGKILL);
                };
            }
            const auto run = run_wrapped(tool, row.wrapper, processor ? processor->cpu : -1, start);
            // The group kill ends a run that has not answered within the
            // tenth of a second (a busy host), or that is still killing: it
            // wrote its line whole or not at all. That it writes the line
            // before it kills is RunProcesses.ASigtermIsAnsweredBeforeAnyKill.
            if (start.group_kill && run.code == 128 + SIGKILL) {
                EXPECT_TRUE(run.out.empty() || run.out == by_signal) << run.out;
            } else {
                EXPECT_EQ(run.out, cut == Cut::Deadline ? by_deadline : by_signal);
                EXPECT_EQ(run.code, 3);
            }
            const auto left = left_behind(tool.folder());
            EXPECT_EQ(left, std::vector<int>{});
            for (int pid : left) kill(pid, SIGKILL);
        },
        runs_at_once(busy));
}

TEST(RunProcesses, ARunCutShortBySigtermLeavesNothing) { leaves_nothing(Cut::Sigterm, false); }
TEST(RunProcesses, ARunCutShortBySigtermLeavesNothingOnABusyProcessor) { leaves_nothing(Cut::Sigterm, true); }
TEST(RunProcesses, ARunCutShortByTheCoreLeavesNothing) { leaves_nothing(Cut::SigtermAndGroupKill, false); }
TEST(RunProcesses, ARunCutShortByTheCoreLeavesNothingOnABusyProcessor) {
    leaves_nothing(Cut::SigtermAndGroupKill, true);
}
TEST(RunProcesses, ARunCutShortByItsDeadlineLeavesNothing) { leaves_nothing(Cut::Deadline, false); }
TEST(RunProcesses, ARunCutShortByItsDeadlineLeavesNothingOnABusyProcessor) { leaves_nothing(Cut::Deadline, true); }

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

// What a run wrote to its standard output before it first signalled a
// process, whether it signalled one and whether the run is over, read from
// the log of `strace -q -s 4096 -e trace=write,kill` (its "+++" line: the
// traced process has exited or was killed).
struct Trace {
    std::string before_kill;
    bool killed = false;
    bool ended = false;
};

Trace read_trace(const std::string& log) {
    Trace trace;
    std::istringstream lines(harness::read_file(log));
    const std::string_view write = "write(1, \"";
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("+++ ")) {
            trace.ended = true;
        } else if (line.starts_with("kill(")) {
            trace.killed = true;
        } else if (!trace.killed && line.starts_with(write)) {
            for (std::size_t i = write.size(); i < line.size() && line[i] != '"'; ++i) {
                char c = line[i];
                if (c == '\\' && i + 1 < line.size()) {
                    c = line[++i];
                    if (c == 'n') c = '\n';
                }
                trace.before_kill += c;
            }
        }
    }
    return trace;
}

// Icinga ends a check with a SIGTERM to the plugin and kills its process
// group a tenth of the check's time-out later. The run answers the SIGTERM
// with its line before it signals any process, while its tool keeps
// leaving orphans (a few, or hundreds on a busy processor), then kills
// what its tool left. The order is read from a trace of the run's system
// calls, so it holds however busy the host; whether the line also beats
// the group kill is a matter of time (bench/leftovers counts it): a run the
// group kill ended has written its line whole or not at all. Nothing of
// the tool is left either way. The tool gets all the time a busy host may
// take to leave its orphans.
TEST(RunProcesses, ASigtermIsAnsweredBeforeAnyKill) {
    const std::string by_signal = "The run was stopped by SIGTERM while waiting for the command \"systemctl\".\n";
    const std::string orphans = "while :; do (\"$S\" 100 &); sleep 0.01; done\n";
    struct Case {
        const char* name;
        bool busy;
        std::size_t orphans;  // the SIGTERM comes once this many run
        bool group_kill;
        int runs;
    };
    const Case cases[] = {
        {"a tool that keeps leaving orphans", false, 3, true, 10},
        {"a tool that has left hundreds of orphans, on a busy processor", true, 300, true, 3},
        {"a tool that has left hundreds of orphans, on a busy processor, no group kill", true, 300, false, 2},
        {"a tool that keeps leaving orphans, on a busy processor, no group kill", true, 3, false, 20},
    };
    std::optional<BusyProcessor> processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HangingTool tool;
        tool.tools.script("systemctl", orphans);
        if (c.busy && !processor) processor.emplace();
        for (int i = 0; i < c.runs; ++i) {
            SCOPED_TRACE(i);
            bool seen = false;
            harness::RunOptions options = tool.options([&](int pid) {
                seen = harness::running_at_least(tool.marker, c.orphans, 600).size() >= c.orphans;
                kill(pid, SIGTERM);
                if (!c.group_kill) return;
                nap(0.1);
                kill(-pid, SIGKILL);
            });
            options.env.emplace_back("QMP_RUN_TIMEOUT", "900");
            if (c.busy) options.cpu = processor->cpu;
            // The tracer runs in a session of its own (-DDD), out of the
            // run's way; the traced process is the plugin itself.
            harness::TempDir dir;
            const std::string log = dir.path() + "/trace";
            const auto run = harness::run("/usr/bin/strace",
                                          {"-DDD", "-q", "-s", "4096", "-e", "trace=write,kill", "-o", log,
                                           harness::bin_path("initsys-failures")},
                                          options);
            EXPECT_TRUE(seen);
            Trace trace = read_trace(log);
            for (int wait = 0; wait < 60000 && !trace.ended; ++wait) {
                nap(0.01);
                trace = read_trace(log);
            }
            EXPECT_TRUE(trace.ended);
            if (c.group_kill && run.code == 128 + SIGKILL) {
                EXPECT_TRUE(run.out.empty() || run.out == by_signal) << run.out;
                if (trace.killed) {
                    EXPECT_EQ(trace.before_kill, by_signal);
                }
            } else {
                EXPECT_EQ(run.out, by_signal);
                EXPECT_EQ(run.code, 3);
                EXPECT_TRUE(trace.killed);
                EXPECT_EQ(trace.before_kill, by_signal);
            }
            const auto left = left_behind(tool.folder());
            EXPECT_EQ(left, std::vector<int>{});
            for (int pid : left) kill(pid, SIGKILL);
        }
    }
}

// How long a run may take to end once a signal came while its last write
// blocks: a bound on liveness, not a rate. The write is let go 50 ms after
// the first SIGTERM (the run's own line) or once its output has not taken
// it for 50 ms (a signal's or the watchdog's line), then the tools are
// killed; this bound is far above that on a busy host and far below what
// a run that hangs takes (for good, while SIGTERMs come, or until its own
// bound of 3 s and more).
constexpr double END_BOUND = 1.5;

// The status line is the run's last write, and it is bounded like every
// wait: a reader that stopped reading (`plugin | sleep 3`, a terminal held
// with Ctrl-S, a pipe a wrapper's job filled) holds the run neither past a
// SIGTERM, nor past SIGTERMs that keep coming, nor past the run's bound.
// The run's own line (dummy's) ends the process with the run's own code;
// the line of a SIGTERM or of the watchdog that ends a run waiting for its
// tool, with 3 and nothing of the tool left, on an idle and on a busy
// processor. The watchdog's comes where the run got no processor past its
// bound (stopped, then continued).
TEST(RunProcesses, TheLastWriteIsBounded) {
    struct Case {
        const char* name;
        bool tool;         // initsys-failures waiting for its systemctl, the output full before
        int sigterms;      // sent 10 ms apart while the process lives
        bool stopped;      // stopped past the run's bound, then continued
        const char* bound;
        bool busy = false;
    };
    const Case cases[] = {
        {"a SIGTERM while the line is written", false, 1, false, "30"},
        {"a SIGTERM every 10 ms while the line is written", false, 2000, false, "3"},
        {"the run's bound passes while the line is written", false, 0, false, "1"},
        {"a SIGTERM while the tool runs, the output full", true, 1, false, "3"},
        {"a SIGTERM while the tool runs, the output full, on a busy processor", true, 1, false, "3", true},
        {"a SIGTERM every 10 ms while the tool runs, the output full", true, 2000, false, "3"},
        {"the watchdog while the tool runs, the output full", true, 0, true, "2"},
    };
    const std::string message(100'000, 'x');
    std::optional<BusyProcessor> processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HangingTool tool;
        if (c.busy && !processor) processor.emplace();
        const std::string program = harness::bin_path(c.tool ? "initsys-failures" : "dummy");
        std::vector<std::string> args{program};
        if (!c.tool) args.insert(args.end(), {"--message", message});
        std::vector<std::pair<std::string, std::string>> set = tool.options({}).env;
        set.emplace_back("QMP_RUN_TIMEOUT", c.bound);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry = *e;
            const std::string_view name = entry.substr(0, entry.find('='));
            if (std::none_of(set.begin(), set.end(), [&](const auto& s) { return s.first == name; }))
                env.emplace_back(entry);
        }
        for (const auto& [name, value] : set) env.push_back(name + "=" + value);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        // The run's tool waits for a line the run cannot write: the pipe is
        // full before it starts, and nobody reads it.
        if (c.tool) {
            fcntl(out[1], F_SETFL, O_NONBLOCK);
            const std::string block(4096, 'w');
            while (write(out[1], block.data(), block.size()) > 0) {
            }
            fcntl(out[1], F_SETFL, 0);
        }
        const int cpu = c.busy ? processor->cpu : -1;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], 1);
            setsid();
            if (cpu >= 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                sched_setaffinity(0, sizeof one, &one);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        if (c.tool) {
            EXPECT_TRUE(started(tool.marker, 2));
        } else {
            // The plugin writes until the pipe is full, and nobody reads it.
            int held = 0;
            for (int i = 0; i < 2000 && held < 65536; ++i) {
                nap(0.01);
                if (ioctl(out[0], FIONREAD, &held) != 0) held = 0;
            }
            EXPECT_GE(held, 65536);
        }
        if (c.stopped) {
            kill(pid, SIGSTOP);
            nap(std::atof(c.bound) + 1);
            kill(pid, SIGCONT);
        }
        const auto first = std::chrono::steady_clock::now();
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 2000 && !ended; ++i) {
            if (i < c.sigterms) kill(pid, SIGTERM);
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) nap(0.01);
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - first;
        EXPECT_TRUE(ended);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (c.sigterms > 0 || c.stopped) {
            EXPECT_LT(took.count(), END_BOUND) << "seconds from the first signal";
        }
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.tool ? 3 : 0);
        EXPECT_EQ(harness::running(tool.marker, 5), std::vector<int>{});
        close(out[0]);
    }
}

// A run that a SIGTERM or the watchdog ends names what it waits for, the
// answer of a URL; where that is too long for the line, it is cut at the
// start of a character and shows "...." (a cut field's "..." and the
// sentence's period), so the line is UTF-8 however long the URL and
// whatever its characters (each row moves the cut by a byte). The
// watchdog's line comes where the run got no processor past its bound
// (stopped, then continued). Runs go all at once, each with a peer that
// takes the request and never answers.
TEST(RunProcesses, ALongUrlInTheLineOfASignalOrTheWatchdogIsCutAtACharacter) {
    struct End {
        const char* name;
        bool watchdog;
        std::string head;  // the line up to the URL
    };
    const End ends[] = {
        {"a SIGTERM", false, "The run was stopped by SIGTERM while waiting for the answer of "},
        {"the watchdog", true,
         "The run was stopped after 3 seconds (3 times --timeout) while waiting for the answer of "},
    };
    // Characters of four bytes each, so that the cut falls in one for
    // three of the four rows of each end, and the text is too long for
    // the watchdog's line too.
    std::string path;
    for (int i = 0; i < 500; ++i) path += "𠮷";
    struct Row {
        const End* end;
        std::size_t pad;
        std::atomic<bool> asked{false};
        harness::RawPeer peer{[this](int fd) {
            (void)harness::read_head(fd);
            asked = true;
            char byte;
            while (read(fd, &byte, 1) > 0) {
            }
        }};
        Row(const End* e, std::size_t p) : end(e), pad(p) {}
    };
    std::vector<std::unique_ptr<Row>> rows;
    for (const End& end : ends)
        for (std::size_t pad = 0; pad < 4; ++pad) rows.push_back(std::make_unique<Row>(&end, pad));
    harness::at_once(
        rows.size(),
        [&](std::size_t i) {
            Row& row = *rows[i];
            SCOPED_TRACE(fmt::format("{}, {} more bytes before the cut", row.end->name, row.pad));
            const std::string url = row.peer.url("/" + std::string(row.pad, 'x') + path);
            harness::RunOptions options;
            options.env.emplace_back("QMP_RUN_TIMEOUT", "1");
            options.own_session = true;
            options.while_running = [&](int pid) {
                for (int wait = 0; wait < 6000 && !row.asked; ++wait) nap(0.01);
                if (!row.end->watchdog) {
                    kill(pid, SIGTERM);
                    return;
                }
                // Past the run's bound and the watchdog's grace.
                kill(pid, SIGSTOP);
                nap(4.5);
                kill(pid, SIGCONT);
            };
            std::vector<std::string> args{"--url", url};
            if (row.end->watchdog) args.insert(args.end(), {"--timeout", "1"});
            const auto run = harness::run_plugin("feed", args, options);
            EXPECT_TRUE(row.asked);
            EXPECT_EQ(run.code, 3);
            harness::check_cut_line(run.out, row.end->head + url,
                                    row.end->head.size() + row.peer.url("/").size() + row.pad);
        },
        unsigned(rows.size()));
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
