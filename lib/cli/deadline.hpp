// The one deadline of a run. The run skeleton (lib::base::run) starts it; a
// plugin with a --timeout option gets a bound derived from that option (the
// option parser sets it), every other run a fixed bound. Every wait of the
// library (a request, a read, a child process, a pause between tries) takes
// at most the time left, and a wait that reaches the deadline ends the run
// UNKNOWN through end(), naming what it waited for.
//
// Behind the waits stands a watchdog (a timer signal, two system calls at
// start): a run that is still going shortly after its deadline, in a
// computation or in a call that cannot take a time-out, is ended there, with
// the same message and its child processes killed.
//
// The run's processes, in one rule, which every end of a run follows; the
// command runner (lib/io/shell.hpp) and the documentation point here. The
// code names its parts; it is said here only.
// 1. Whom a run signals: its commands, wherever they went (a command that
//    calls setsid() itself is still one), what descends from them in its
//    session and the orphans that came to it (it is the child subreaper of
//    its commands' processes). Never its process group (`plugin | tee log`
//    shares it), never another process in a session of its own (a daemon,
//    sshpass's ssh) nor what descends from it, never what the process had
//    as children when its first command started (a wrapper's `cmd & exec
//    plugin`, the relay of `exec > >(tee -a log)`) nor their orphans: where
//    it has such children, an orphan is the run's only while it carries the
//    run's mark in MARK_ENV. Every command gets that entry, with the marks
//    of the runs above that the process inherited kept before the run's
//    own, so what a nested run's tool left is known to every run above it;
//    where the run cannot tell (a set-user-ID program, an empty
//    environment), it kills less.
// 2. A run that ends by itself (its own line, its own code) kills the
//    commands it started that still run (an earlier stage of a pipeline, a
//    probe's command) with what descends from them, and touches nothing
//    else: what a tool that ended by itself left (a child in the
//    background, a daemon on its way to a session of its own) is the
//    tool's. No look at orphans, no wait.
// 3. A run cut short (its deadline or watchdog, a command's time-out or
//    output past its bound, a SIGTERM or SIGINT) writes its line first,
//    then kills its commands and every orphan with what descends from
//    them, waits for the killed (KILLED_WAIT: a killed process has handed
//    its children on once it is gone) and looks again until a look finds
//    nothing. A command cut short is killed at once; its run goes on and
//    kills its orphans at its end.
// 4. Signals: SIGTERM and SIGINT stay handled from the run's start until
//    the process exits, so every run prints exactly one status line: the
//    signal's UNKNOWN line, or the run's own with its code where that is
//    being written or out. The run's own write that blocks is let go on
//    LINE_WAIT after the first signal and no longer, and the watchdog
//    bounds it too (last_write()); the signal's line (and the watchdog's)
//    is let go once its output has not taken it for LINE_WAIT (a full pipe
//    nobody reads, a terminal held with Ctrl-S), at the latest
//    WATCHDOG_GRACE after its write began, however many signals come; then
//    the kills, then the exit. A core's SIGKILL to the run's process group
//    reaches every command still running; a SIGKILL to the plugin alone the
//    commands it started itself (a parent-death signal, which a set-user-ID
//    or file-capability tool loses at exec). A SIGINT the run inherited
//    ignored (a job started with & by a shell without job control) stays
//    ignored, for the run and for its commands.
//
// Threads: the run belongs to the thread that started it. Another thread
// (a plugin that probes in parallel) waits within the same deadline, but a
// wait of its own that reaches it cannot end the run there: it hands its
// text to halt(), gives up, and the run's thread ends the run with that text
// at its next wait or exit.
//
// The messages:
//   The run was stopped after 24 seconds (3 times --timeout) while waiting
//   for the answer of https://host/api.
//   The run was stopped after 50 seconds while waiting for the command "ssh".
//   The run was stopped after 50 seconds.               (no wait named)
//   The run was stopped by SIGTERM while waiting for the command "ssh".
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lib::deadline {

inline constexpr const char* VERSION = "2026121801";

// A plugin with --timeout T: the whole run ends after TIMEOUT_FACTOR * T,
// but not before MIN_SECONDS (or the fixed bound, when that is shorter), so
// that a run of several quick steps is not cut on a busy host.
inline constexpr double TIMEOUT_FACTOR = 3;
inline constexpr double MIN_SECONDS = 10;
// A plugin without --timeout: the whole run ends after FIXED_SECONDS, or
// after the seconds set in FIXED_ENV.
inline constexpr double FIXED_SECONDS = 50;
inline constexpr const char* FIXED_ENV = "QMP_RUN_TIMEOUT";
// The most seconds --timeout and FIXED_ENV take: a day. Monitoring cores end
// a check after a minute or so by default, after a few minutes where an
// admin raised it; a bound beyond a day is no bound that anybody waits for,
// so a larger value is refused instead of being kept as given.
inline constexpr double MAX_SECONDS = 86400;
// How long after its deadline the watchdog ends a run that has not noticed.
inline constexpr double WATCHDOG_GRACE = 0.5;

// How long a kill waits for the killed (rule 3), in seconds.
inline constexpr double KILLED_WAIT = 0.1;
// How long the run's own write of its status line goes on after a SIGTERM
// or SIGINT, and how long a handler's write of the signal's or the
// watchdog's line waits for an output that does not take it (rule 4), in
// seconds.
inline constexpr double LINE_WAIT = 0.05;

// The run skeleton: takes the start time and the fixed bound, arms the
// watchdog and takes SIGTERM and SIGINT (each ends the run UNKNOWN naming
// the signal, its commands killed; an ignored SIGINT stays ignored). A FIXED_ENV that is not a number of
// seconds above 0 and at most MAX_SECONDS ends the run UNKNOWN (through
// lib::base::oao) naming it:
//   QMP_RUN_TIMEOUT must be a number of seconds above 0 and at most 86400,
//   not "3s".
void start();
// The option parser: the bound of a run whose --timeout is `seconds`, above
// 0 and at most MAX_SECONDS (plugins whose --timeout bounds one step only, a
// connect or a side request, keep the fixed bound:
// argparse::Parser::keep_fixed_run_bound).
void from_timeout(double seconds);
// The output path, before it writes the status line of a run that ends
// with `code`: the watchdog now bounds the write (it fires at the run's
// bound plus WATCHDOG_GRACE, or WATCHDOG_GRACE from here when that is
// later), and from here on SIGTERM, SIGINT and the watchdog end the process
// with `code`, the run cut short.
void last_write(int code);
// The output path once the status line is out, and the run skeleton once
// the run returns (with its `code`, where last_write() was not called):
// the run's processes are ended by the rule (2, or 3 for a run cut short:
// end(), halt(), cut_short(), a signal), the watchdog
// is disarmed and the deadline forgotten. SIGTERM and SIGINT stay taken
// until the process exits (it returns from main at once), so a signal that
// falls after the line cannot turn the run's exit code into a death by
// signal; the next start() takes them anew.
void finish(int code);

// Whether a run's deadline is in force (false outside lib::base::run).
[[nodiscard]] bool active();
// The whole run's bound in seconds (infinity when none is in force).
[[nodiscard]] double limit();
// Seconds until the deadline, never below 0 (infinity when none is in force);
// 0 once a thread has halted the run.
[[nodiscard]] double left();
// The shorter of `seconds` and the time left; `seconds` of 0 or less (no
// limit of the caller's own) gives the time left.
[[nodiscard]] double bound(double seconds);
// True when the deadline is reached.
[[nodiscard]] bool passed();

// Ends the run UNKNOWN with the message above; `waiting_for` names what the
// run waited for ("the answer of <url>", the masked URL) and may be empty.
// The run is cut short (rule 3). A
// run that another thread halted ends with that thread's text instead.
[[noreturn]] void end(std::string_view waiting_for = {});

// Ends the run through end() when the deadline is reached.
void check(std::string_view waiting_for = {});

// The message end() prints for a wait of `waiting_for`.
[[nodiscard]] std::string message(std::string_view waiting_for);

// Whether the caller is the thread that runs the plugin (outside a run: the
// process's first thread).
[[nodiscard]] bool on_run_thread();

// Ends the run UNKNOWN with `text`, a whole message, from any thread; the
// run is cut short (rule 3). On the run's thread it is
// lib::base::oao(text, UNKNOWN). On another thread the first text given is kept, the watchdog
// prints it should it come to that, the time left becomes 0 for every wait
// and the call returns; the run's thread ends with the text at its next
// wait or at its exit, whatever it was about to print.
void halt(std::string text);
// The text a thread gave halt(); empty while none did.
[[nodiscard]] std::string halted();

// Names what the run waits for while it lives, for the message of the
// watchdog and of a signal that ends the run; it bounds nothing (Wait below
// does, and holds one). Nested labels restore the outer one. Off the run's
// thread it names nothing.
class Label {
public:
    explicit Label(std::string_view what);
    ~Label();
    Label(const Label&) = delete;
    Label& operator=(const Label&) = delete;

private:
    std::string previous_;
    bool named_ = false;
};

// The one clock of every wait: monotonic seconds.
[[nodiscard]] double now();

inline constexpr double NO_LIMIT = std::numeric_limits<double>::infinity();

// A named wait of the run: the one way the library waits. It merges the
// caller's own limit (seconds from its start; NO_LIMIT or 0 and less for
// none) with the run's time left, and names what the run waits for while it
// lives (for the watchdog's message). A wait that reaches the run's deadline
// before its own limit ends the run through end(), naming it; one that
// reaches its own limit first tells the caller, which reports its own
// time-out ("Socket timed out.").
//
//   deadline::Wait wait(fmt::format("the answer of {}", peer), timeout);
//   while (...) {
//       if (!deadline::ready(fd, POLLIN, wait)) return fail("Socket timed out.");
//       ...read...
//   }
class Wait {
public:
    explicit Wait(std::string what, double own_seconds = NO_LIMIT);
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    // Seconds this wait may still take: the shorter of the rest of its own
    // limit and the run's time left, never below 0.
    [[nodiscard]] double left() const;
    // True while neither limit has passed; false once the wait's own limit
    // has; past the run's deadline (when that came first) the run ends (off
    // the run's thread: the run is halted naming this wait, and false).
    [[nodiscard]] bool time_left_or_end() const;
    // Ends the run naming this wait when the run's deadline has passed (off
    // the run's thread: halts it); nothing otherwise. For a call that failed
    // and may have failed for want of time.
    void end_if_run_over() const;
    // Whether the run's deadline, not the wait's own limit, is the nearer.
    [[nodiscard]] bool run_binds() const;
    // Ends the run naming this wait.
    [[noreturn]] void end() const;
    [[nodiscard]] const std::string& what() const { return what_; }

private:
    std::string what_;
    double until_;  // the wait's own end on now()'s clock; NO_LIMIT for none
    Label label_;
};

// Waits until `fd` is ready for `events` (poll's events): true when it is
// (or has an error that the next call on it reports), false when the wait's
// own limit passed first and it is not ready even then. Past the run's
// deadline the run ends, naming the wait (off the run's thread: halted, and
// false).
[[nodiscard]] bool ready(int fd, short events, const Wait& wait);
// The same over several descriptors: the number of them ready (their
// revents set), 0 when the wait's own limit passed first and none is ready
// even then.
[[nodiscard]] int ready(std::span<pollfd> fds, const Wait& wait);

// Sleeps `seconds` (a pause between tries, a sampling interval), no longer
// than the run's time left: past the deadline the run ends naming `what`.
void sleep(double seconds, std::string_view what);

// The run's commands, for the command runner (lib::shell). Every process it
// starts is registered while it is unreaped (the registry holds 256 at
// once), so every end of the run kills it; the runner starts, kills and
// reaps them holding hold_commands(), and so does every end of the run but
// the signal handlers, which end the process. Safe on any thread.

// The environment entry that marks a run's commands (the rule above): the
// marks of the runs above and the run's own, 16 hex digits each, joined by
// ",", at most MAX_MARKS of them (a deeper nesting keeps the outermost).
inline constexpr const char* MARK_ENV = "QMP_RUN_MARK";
inline constexpr std::size_t MAX_MARKS = 16;

// Before every command of a run (the first one decides): SIGCHLD goes back
// to its default (a parent that ignored it would have every child reaped
// unseen), the run draws its mark, and it becomes the child subreaper of
// its commands' processes (what a command leaves behind comes to it, to be
// killed by the rule; with children of the process's own, what carries
// the mark). Outside a run nothing is adopted.
void prepare_commands();
// "QMP_RUN_MARK=<marks>", the entry every command of the run gets, once
// prepare_commands() has drawn its mark; empty outside a run.
[[nodiscard]] std::string_view mark_entry();
// The run's processes stay as they are while the returned lock is held.
[[nodiscard]] std::unique_lock<std::mutex> hold_commands();
// Registers a started process (holding hold_commands()).
void add_child(pid_t pid);
// Whether `pid` is registered (an end of the run may have reaped it since).
[[nodiscard]] bool has_child(pid_t pid);
// Takes `pid` off the registry and reaps it (holding hold_commands()): its
// wait status, or none when an end of the run has taken it or its status
// cannot be read. A process that has not ended is waited for.
[[nodiscard]] std::optional<int> reap_child(pid_t pid);
// Kills the registered process `pid` and what descends from it by the rule
// (holding hold_commands()); nothing once it is no longer registered.
void kill_command(pid_t pid);
// A command was cut short (its time-out, its output past the bound): the
// run is, too, and its end kills its orphans (rule 3).
void cut_short();

}  // namespace lib::deadline
