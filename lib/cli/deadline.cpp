#include "lib/cli/deadline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/cli/run.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"

namespace lib::deadline {

namespace {

constexpr double NONE = NO_LIMIT;

struct State {
    bool active = false;
    bool handling = false;  // the handlers' messages are kept up to date
    bool armed = false;     // the watchdog's timer runs
    bool derived = false;   // the bound comes from --timeout
    double started = 0;
    double limit = NONE;
    pthread_t thread{};     // the thread that runs the plugin
    std::string waiting;    // what the run waits for now
};

// The signals that end a run, each taken by on_end_signal from the run's
// start until the process exits or the next run takes them anew: once the
// last line is written they change nothing, so the process ends with its
// run's code however a signal falls;
// each blocks the others while it is handled. A SIGINT that the run
// inherited ignored (a job started with & by a shell without job control)
// stays ignored, for the run and for its commands.
constexpr int END_SIGNALS[] = {SIGALRM, SIGTERM, SIGINT};

// Which of them the run took, and their dispositions before.
struct TakenSignals {
    bool taken[std::size(END_SIGNALS)] = {};
    struct sigaction saved[std::size(END_SIGNALS)];
};

// The run's state and the signals it took, side by side (a run touches
// both).
struct Shared {
    State state;
    TakenSignals signals;
};

Shared& shared() {
    static Shared s;
    return s;
}

State& state() { return shared().state; }

// The message of the watchdog and of a signal that ends the run, built
// outside the signal handlers: two buffers, each the deadline's whole
// message (or a halted run's text) and the tail a signal's message ends
// with (" while waiting for ...", or "."). A handler first claims the end
// of the run (`line`), then reads the buffer `current` names; a new
// message is written into the other buffer and switched in only while no
// handler has claimed the end, so a handler never reads a buffer that is
// being written. Threads take turns at building it.
// Each buffer is 2 KiB, the two in one page: building one touches no page
// that a run without a wait would not.
constexpr std::size_t MESSAGE_BYTES = 1536;
constexpr std::size_t TAIL_BYTES = 496;
struct Message {
    std::size_t text_size;
    std::size_t tail_size;
    char text[MESSAGE_BYTES];
    char tail[TAIL_BYTES];
};
static_assert(sizeof(Message) == 2048);
alignas(4096) Message messages[2];
std::atomic<int> current{0};
std::mutex message_lock;
// Who writes the run's status line (rule 4): nobody yet, a signal handler
// (the signal's line), or the run itself (its own line, being written,
// then out). Claimed once, by whatever ends the run first; `run_code` is
// the code of the run's own line once the run has claimed it.
enum : int { LINE_FREE, LINE_SIGNAL, LINE_WRITING, LINE_OUT };
std::atomic<int> line{LINE_FREE};
std::atomic<int> run_code{-1};
// Whether an end signal has come: from here on only what can still hand
// children on is waited for.
std::atomic<bool> terminated{false};
// Whether the run is cut short (rule 3): its end kills its orphans too.
std::atomic<bool> cut{false};
// Whether a signal has let the run's own write go on for LINE_WAIT: once
// a run, however many come.
std::atomic<bool> line_waited{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The text a thread other than the run's ended the run with (halt()): set
// once under its lock, then announced by the flag.
std::mutex halted_lock;
std::atomic<bool> is_halted{false};
std::string& halted_text() {
    static std::string text;
    return text;
}

// The run's unreaped commands (process ids; 0 marks a free slot), for
// every end of the run. Changed under commands_lock; read without it by the
// signal handlers, which end the process.
constexpr std::size_t MAX_CHILDREN = 256;
std::atomic<pid_t> children[MAX_CHILDREN];
static_assert(std::atomic<pid_t>::is_always_lock_free);
// Whether any was registered: a run without commands leaves the registry
// untouched.
std::atomic<bool> any_children{false};
std::mutex commands_lock;

// Whether the run takes on what its commands leave behind (prepare_commands()):
// `prepared` once the run has decided for its commands, `adopting` while it
// is the child subreaper of their processes and they alone can have made
// it one's parent, `made_subreaper` when the run made itself one (and so
// unmakes itself at its end).
std::atomic<bool> prepared{false};
std::atomic<bool> adopting{false};
bool made_subreaper = false;

// Seconds to the millisecond, without trailing zeros: 9, 0.3, 1.5.
std::string seconds_text(double seconds) {
    std::string text = fmt::format("{:.3f}", seconds);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

std::string message(std::string_view waiting_for) {
    const State& s = state();
    const std::string limit = seconds_text(s.limit);
    std::string text = fmt::format("The run was stopped after {} second{}", limit, limit == "1" ? "" : "s");
    if (s.derived) text += fmt::format(" ({} times --timeout)", seconds_text(TIMEOUT_FACTOR));
    if (!waiting_for.empty()) text += fmt::format(" while waiting for {}", txt::printable(waiting_for));
    return text + ".";
}

namespace {

// `text` in at most `room` bytes: as it is where it fits, else cut at the
// start of a character and ending with "..." as a field cut to its length
// does (txt::printable), before the text's closing period where it has
// one, so a cut line is still UTF-8 wherever the text was.
std::string fitted(std::string text, std::size_t room) {
    if (text.size() <= room) return text;
    const bool period = text.ends_with('.');
    std::size_t keep = room - (period ? 4 : 3);
    auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    std::size_t start = keep;
    for (int back = 0; back < 3 && start > 0 && continues(start); ++back) --start;
    if (!continues(start)) keep = start;
    text.resize(keep);
    text += period ? "...." : "...";
    return text;
}

// Copies `text` and a line break into `into`, the text fitted to it. The
// bytes copied.
template <std::size_t N>
std::size_t copy_line(char (&into)[N], std::string_view text) {
    const std::string line = fitted(std::string(text), N - 1);
    std::memcpy(into, line.data(), line.size());
    into[line.size()] = '\n';
    return line.size() + 1;
}

// The handlers' texts: a halted run's (`halting`), else the deadline's
// message, which a halted run's keeps out; a signal's message ends with
// what the run waits for. Nothing changes once a handler has claimed the
// end of the run.
void prepare_message(std::string text, bool halting) {
    const std::string& waiting = state().waiting;
    const std::string tail = base::hide_secrets(
        waiting.empty() || halting ? std::string(".") : fmt::format(" while waiting for {}.", txt::printable(waiting)));
    text = base::hide_secrets(text);
    const std::lock_guard lock(message_lock);
    if (!halting && is_halted) return;
    if (line != LINE_FREE) return;
    const int next = 1 - current.load();
    messages[next].text_size = copy_line(messages[next].text, text);
    messages[next].tail_size = copy_line(messages[next].tail, tail);
    current.store(next);
}

void prepare_message() { prepare_message(message(state().waiting), false); }

// Writes all of `text`; async-signal-safe.
void write_all(const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t w = ::write(STDOUT_FILENO, text, size);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        text += w;
        size -= std::size_t(w);
    }
}

// Writes `text` at `at`; the end. Only for the fixed texts below (paths,
// the signal's line), which fit the buffers they are written to.
char* put_text(char* at, const char* text) {
    while (*text) *at++ = *text++;
    return at;
}

// Writes the digits of `n` (above 0) at `at`; the end.
char* put_number(char* at, long long n) {
    char digits[24];
    int count = 0;
    do digits[count++] = static_cast<char>('0' + n % 10);
    while ((n /= 10) > 0);
    while (count > 0) *at++ = digits[--count];
    return at;
}

// "/proc/<pid>" (pid 0: "/proc/self") and `tail`, NUL-terminated, into `path`.
void proc_path(char (&path)[64], pid_t pid, const char* tail) {
    char* at = put_text(path, "/proc/");
    at = pid > 0 ? put_number(at, pid) : put_text(at, "self");
    *put_text(at, tail) = 0;
}

// The ids in the children files of every thread of process `pid` (0: this
// process), handed to `each` (zombies among them). Only system calls: the
// signal handlers use it.
template <class F>
void for_each_child(pid_t pid, F&& each) {
    char dir[64];
    proc_path(dir, pid, "/task");
    const int tasks = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return;
    alignas(8) char entries[2048];
    for (;;) {
        const long n = syscall(SYS_getdents64, tasks, entries, sizeof entries);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            struct Entry {
                unsigned long long ino;
                long long off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(entries + at);
            at += entry->reclen;
            if (entry->name[0] < '0' || entry->name[0] > '9') continue;
            char path[64];
            std::size_t len = 0;
            for (const char* c = entry->name; *c && len < 40; ++c) path[len++] = *c;
            *put_text(path + len, "/children") = 0;
            const int file = openat(tasks, path, O_RDONLY | O_CLOEXEC);
            if (file < 0) continue;
            char list[1024];
            pid_t child = 0;
            for (;;) {
                const ssize_t got = read(file, list, sizeof list);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                for (ssize_t i = 0; i < got; ++i) {
                    if (list[i] >= '0' && list[i] <= '9') {
                        child = child * 10 + (list[i] - '0');
                    } else {
                        if (child > 0) each(child);
                        child = 0;
                    }
                }
            }
            if (child > 0) each(child);
            close(file);
        }
    }
    close(tasks);
}

bool registered(pid_t pid) {
    return std::any_of(std::begin(children), std::end(children),
                       [pid](const std::atomic<pid_t>& child) { return child.load() == pid; });
}

// The start of /proc/<pid>/<tail> (one read, as much as `into` holds);
// empty when it cannot be read. Only system calls.
template <std::size_t N>
std::string_view read_proc(pid_t pid, const char* tail, char (&into)[N]) {
    char path[64];
    proc_path(path, pid, tail);
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return {};
    ssize_t got;
    do got = read(file, into, N);
    while (got < 0 && errno == EINTR);
    close(file);
    return got > 0 ? std::string_view(into, std::size_t(got)) : std::string_view();
}

// The decimal number at `at` in `line`; `at` moves past its digits.
unsigned long long number_at(std::string_view line, std::size_t& at) {
    unsigned long long n = 0;
    for (; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at)
        n = n * 10 + static_cast<unsigned long long>(line[at] - '0');
    return n;
}

// What /proc/<pid>/stat tells of a process: its state letter ('Z' for a
// zombie; 0 when it is gone), its flags (the kernel's PF_*) and its start
// in clock ticks since boot (with the id, which process it is). Only
// system calls.
struct ProcessStat {
    char state = 0;
    unsigned long long flags = 0;
    unsigned long long started = 0;
};

ProcessStat stat_of(pid_t pid) {
    char text[1024];
    const std::string_view line = read_proc(pid, "/stat", text);
    // After the command's name in parentheses: the state (field 3), the
    // flags (9) and the start (22).
    std::size_t at = line.rfind(')');
    if (at == std::string_view::npos || at + 2 >= line.size()) return {};
    ProcessStat stat{line[at + 2]};
    at += 2;
    for (int field = 3; field < 22; ++field) {
        at = line.find(' ', at);
        if (at == std::string_view::npos) return stat;
        const unsigned long long value = number_at(line, ++at);
        if (field + 1 == 9) stat.flags = value;
        if (field + 1 == 22) stat.started = value;
    }
    return stat;
}

// The kernel's flag of a process that is exiting.
constexpr unsigned long long PF_EXITING = 0x4;

// The clock of the kills: monotonic nanoseconds.
using Ns = unsigned long long;
constexpr Ns ns(double seconds) { return static_cast<Ns>(seconds * 1e9); }

Ns now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Ns>(ts.tv_sec) * 1'000'000'000ULL + static_cast<Ns>(ts.tv_nsec);
}

void nap(Ns length) {
    const timespec ts{static_cast<time_t>(length / 1'000'000'000ULL), static_cast<long>(length % 1'000'000'000ULL)};
    nanosleep(&ts, nullptr);
}

// The marks (rule 1): each run draws one, 16 hex digits. The environment
// entry of its commands (and so of everything they start) holds the marks
// of the runs above it that the process inherited, outermost first, then
// its own: "QMP_RUN_MARK=<mark>,<mark>" (a plugin run as another run's
// command, whose tool leaves an orphan that outlives it, leaves it to
// every run above). Written before the run adopts anything.
constexpr std::size_t MARK_DIGITS = 16;
constexpr std::string_view MARK_NAME = MARK_ENV;
char own_mark[MARK_DIGITS];
char mark[MARK_NAME.size() + 1 + MAX_MARKS * (MARK_DIGITS + 1)];
std::atomic<std::size_t> mark_size{0};
// Whether an orphan must carry the mark to be the run's (rule 1): the
// process had children of its own when the run began, whose orphans come
// here too.
std::atomic<bool> need_mark{false};

// Whether /proc/<pid>/environ holds the run's own mark in an entry
// MARK_ENV. An environment that reads empty cannot tell yet: a process in
// the middle of an exec shows none for a moment (and one started with
// none at all for good), nor can one that is exiting or has ended, whose
// environment is gone; one that may not be read (a set-user-ID program)
// never tells. Only system calls.
enum class Mark { Carried, Absent, Unread };

Mark mark_of(pid_t pid) {
    if (mark_size.load() == 0) return Mark::Absent;
    char path[64];
    proc_path(path, pid, "/environ");
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return errno == EACCES || errno == EPERM ? Mark::Absent : Mark::Unread;
    // The entries end with a NUL each, and are read a byte at a time
    // however the reads split them: `at` counts the bytes of the entry's
    // name that match "QMP_RUN_MARK=" (npos once one does not), then those
    // of the mark being read (npos once it is not the run's own).
    constexpr std::size_t NO = std::string_view::npos;
    bool in_marks = false;
    std::size_t at = 0;
    bool found = false;
    bool read_any = false;
    auto mark_ends = [&] { return in_marks && at == MARK_DIGITS; };
    char buf[4096];
    while (!found) {
        ssize_t got;
        do got = read(file, buf, sizeof buf);
        while (got < 0 && errno == EINTR);
        if (got <= 0) break;
        read_any = true;
        for (ssize_t i = 0; i < got && !found; ++i) {
            const char c = buf[i];
            if (c == 0 || (in_marks && c == ',')) {
                found = mark_ends();
                if (c == 0) in_marks = false;
                at = 0;
            } else if (at == NO) {
            } else if (in_marks) {
                at = at < MARK_DIGITS && c == own_mark[at] ? at + 1 : NO;
            } else if (at < MARK_NAME.size()) {
                at = c == MARK_NAME[at] ? at + 1 : NO;
            } else {
                in_marks = c == '=';
                at = in_marks ? 0 : NO;
            }
        }
    }
    // The last entry, should it lack its NUL.
    found = found || mark_ends();
    close(file);
    return found ? Mark::Carried : read_any ? Mark::Absent : Mark::Unread;
}

// The most processes one walk takes.
constexpr std::size_t MAX_TREE = 4096;

// A set of processes the rule keeps for the run (a process is its id and
// its start), each with a flag. Written and read by system calls' callers
// alone (the signal handler too).
template <std::size_t N>
struct ProcessSet {
    struct Entry {
        std::atomic<pid_t> pid{0};
        std::atomic<unsigned long long> started{0};
        std::atomic<bool> flag{false};
    };
    Entry entries[N];
    std::atomic<std::size_t> count{0};

    const Entry* find(pid_t pid, unsigned long long started) const {
        const std::size_t size = std::min(count.load(), N);
        for (std::size_t i = 0; i < size; ++i)
            if (entries[i].pid.load(std::memory_order_relaxed) == pid &&
                entries[i].started.load(std::memory_order_relaxed) == started)
                return &entries[i];
        return nullptr;
    }
    void add(pid_t pid, unsigned long long started, bool flag = false) {
        const std::size_t at = count.fetch_add(1);
        if (at >= N) return;
        entries[at].started.store(started, std::memory_order_relaxed);
        entries[at].flag.store(flag, std::memory_order_relaxed);
        entries[at].pid.store(pid, std::memory_order_relaxed);
    }
};

// The orphans the rule has killed in this run, which later looks pass by
// while they die (a killed one is no new find); the flag: it had children
// when it was killed, which it hands on as it ends.
ProcessSet<MAX_TREE> dying;
// The zombies among the orphans that the run leaves (under a wrapper, one
// it did not kill may be the wrapper's), each seen once.
ProcessSet<MAX_CHILDREN> left_zombies;

// Waits until each of `killed` (ids; 0 for none) is gone: ended, or a
// zombie, which has handed its children on. At most KILLED_WAIT. Only
// system calls.
void await_killed(pid_t* killed, std::size_t count) {
    const Ns until = now_ns() + ns(KILLED_WAIT);
    for (;;) {
        bool all = true;
        for (std::size_t i = 0; i < count; ++i) {
            if (killed[i] <= 0) continue;
            const char state = stat_of(killed[i]).state;
            if (state == 0 || state == 'Z' || state == 'X' || state == 'x')
                killed[i] = 0;
            else
                all = false;
        }
        if (all || now_ns() > until) return;
        nap(ns(0.0005));
    }
}

// The one walker of the rule: kills `roots` (registered commands, orphans)
// and what descends from them in the run's session; a descendant in a
// session of its own is left with what descends from it. Each process is
// stopped before its children are read, so none starts another one unseen
// (a fork fails while a signal is pending). Then it waits for the killed
// (once an end signal has come, only for those that could still hand
// children on: the ones that had some, and the commands) and reaps the
// killed orphans that are gone. `with_children[i]`, where given: whether
// root i had children. Only system calls: the signal handlers use it.
void kill_trees(const pid_t* roots, std::size_t count, bool* with_children = nullptr) {
    if (count == 0) return;
    pid_t tree[MAX_TREE];
    pid_t parents[MAX_TREE];  // the killed that are waited for
    count = std::min(count, MAX_TREE);
    std::size_t size = 0;
    std::size_t awaited = 0;
    for (; size < count; ++size) tree[size] = roots[size];
    const pid_t session = getsid(0);
    for (std::size_t i = 0; i < size; ++i) {
        if ((i >= count && getsid(tree[i]) != session) || kill(tree[i], SIGSTOP) != 0) {
            tree[i] = 0;
            continue;
        }
        const std::size_t before = size;
        for_each_child(tree[i], [&](pid_t child) {
            if (size < MAX_TREE) tree[size++] = child;
        });
        if (i < count && with_children) with_children[i] = size > before;
        if (!terminated || size > before || (i < count && registered(tree[i]))) parents[awaited++] = tree[i];
    }
    for (std::size_t i = 0; i < size; ++i)
        if (tree[i] > 0) kill(tree[i], SIGKILL);
    await_killed(parents, awaited);
    for (std::size_t i = 0; i < count; ++i)
        if (tree[i] > 0 && !registered(tree[i])) (void)waitpid(tree[i], nullptr, WNOHANG);
}

// What one look at the orphans found: how many it killed, whether one
// cannot tell its mark yet (`again`: in the middle of an exec), whether one
// is ending or has ended and hands its children on, maybe after the look
// (`handing_on`).
struct Looked {
    std::size_t killed = 0;
    bool again = false;
    bool handing_on = false;
};

// One look at the run's orphans (rule 1 and 3) while the run adopts: its
// children that are no registered command and are in its session, where
// the process had children of its own only those that carry the mark, and
// of an exiting one (whose mark cannot be read) its children. Kills them
// with what descends from them, and waits for them. Only system calls.
Looked look_and_kill() {
    Looked looked;
    if (!adopting) return looked;
    const pid_t session = getsid(0);
    pid_t found[MAX_CHILDREN];
    unsigned long long started[MAX_CHILDREN];
    std::size_t count = 0;
    // An orphan, or a child an exiting orphan hands on, judged.
    auto judge = [&](pid_t pid, const ProcessStat& stat) {
        if (need_mark) {
            const Mark mark = mark_of(pid);
            if (mark == Mark::Absent) return;
            if (mark == Mark::Unread) {
                // One that began to exit since its state was read has no
                // environment left either: it hands its children on, maybe
                // after this look read the list they would be in. Any other
                // is in the middle of an exec, or never tells (an empty
                // environment): looked at again for a while.
                const ProcessStat later = stat_of(pid);
                if (later.state == 0 || later.state == 'Z' || (later.flags & PF_EXITING) != 0)
                    looked.handing_on = true;
                else
                    looked.again = true;
                return;
            }
        }
        started[count] = stat.started;
        found[count++] = pid;
    };
    for_each_child(0, [&](pid_t pid) {
        if (count >= std::size(found) || registered(pid) || getsid(pid) != session) return;
        const ProcessStat stat = stat_of(pid);
        if (stat.state == 0) return;
        const auto* killed = dying.find(pid, stat.started);
        if (stat.state == 'Z') {
            // It handed its children on as it ended, maybe after this look
            // read the list they would be in: the first sight of a zombie
            // calls for another look. Its environment is gone: under a
            // wrapper the run leaves one it did not kill.
            if (killed || !need_mark) {
                (void)waitpid(pid, nullptr, WNOHANG);
                looked.handing_on = true;
            } else if (!left_zombies.find(pid, stat.started)) {
                left_zombies.add(pid, stat.started);
                looked.handing_on = true;
            }
            return;
        }
        // A killed one without children has nothing to hand on.
        if (killed && !killed->flag) return;
        // One the rule killed with children that has not ended, and one
        // that is exiting (whose mark cannot be read), is about to hand its
        // children on (it can start no more): they are judged now, and
        // looked at again until it has.
        if (killed || (need_mark && (stat.flags & PF_EXITING) != 0)) {
            looked.handing_on = true;
            for_each_child(pid, [&](pid_t child) {
                if (count >= std::size(found) || getsid(child) != session) return;
                const ProcessStat of_child = stat_of(child);
                if (of_child.state != 0 && of_child.state != 'Z' && !dying.find(child, of_child.started))
                    judge(child, of_child);
            });
            return;
        }
        judge(pid, stat);
    });
    bool with_children[MAX_CHILDREN] = {};
    kill_trees(found, count, with_children);
    for (std::size_t i = 0; i < count; ++i) dying.add(found[i], started[i], with_children[i]);
    looked.killed = count;
    return looked;
}

// The most looks of one end: each kill stops the whole tree it takes, so
// a few are all a real run needs.
constexpr int MAX_LOOKS = 100;

// The orphans of a run cut short (rule 3): looked at, killed, looked at
// again until a look finds nothing (one that cannot tell its mark yet is
// looked for during KILLED_WAIT). Only system calls: the signal handlers
// use it.
void end_orphans() {
    const Ns begun = now_ns();
    for (int looks = 0; looks < MAX_LOOKS; ++looks) {
        const Looked looked = look_and_kill();
        if (looked.killed == 0 && !looked.handing_on && !(looked.again && now_ns() - begun < ns(KILLED_WAIT)))
            return;
        if (looked.killed == 0) nap(ns(0.001));
    }
}

// The registered commands, into `into`; their number.
std::size_t registered_commands(pid_t (&into)[MAX_CHILDREN]) {
    std::size_t count = 0;
    for (auto& child : children)
        if (const pid_t pid = child.load(); pid > 0) into[count++] = pid;
    return count;
}

// The run's end: kills the commands that still run with what descends from
// them and reaps them (rule 2); a run cut short kills its orphans too (rule
// 3). The run adopts nothing more.
void end_commands() {
    if (!any_children && !prepared) return;
    const std::lock_guard lock(commands_lock);
    pid_t commands[MAX_CHILDREN];
    kill_trees(commands, registered_commands(commands));
    for (auto& child : children)
        if (const pid_t pid = child.exchange(0); pid > 0) (void)waitpid(pid, nullptr, WNOHANG);
    if (cut) end_orphans();
    if (made_subreaper) prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    made_subreaper = false;
    adopting = false;
    need_mark = false;
    prepared = false;
    dying.count = 0;
    left_zombies.count = 0;
}

// The bound of a run is at most TIMEOUT_FACTOR * MAX_SECONDS (three days),
// which the timer takes as it is.
void set_timer(double seconds) {
    itimerval t{};
    if (seconds > 0) {
        t.it_value.tv_sec = static_cast<time_t>(seconds);
        t.it_value.tv_usec = static_cast<suseconds_t>((seconds - double(t.it_value.tv_sec)) * 1e6);
        if (t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0) t.it_value.tv_usec = 1;
    }
    setitimer(ITIMER_REAL, &t, nullptr);
}

// The line a handler writes (the signal's, the watchdog's), on now_ns()'s
// clock: when it may be let go, and the latest it is let go. `until` is 0
// while none is being written or once whoever ends the process after it
// has taken it: the handler when its write is done, or a SIGALRM past that
// time, on any thread.
std::atomic<Ns> handler_line_until{0};
std::atomic<Ns> handler_line_latest{0};
static_assert(std::atomic<Ns>::is_always_lock_free);

// Writes the handler's line, let go once its output has not taken it for
// LINE_WAIT (rule 4): SIGALRM, which the handlers block, is let through
// for the write, and one past that time ends the process in the writer's
// stead. Whether the writer still ends the process (false: a SIGALRM has
// taken the end, and ends the process on its thread). Only
// async-signal-safe calls.
bool write_handler_line(const char* text, std::size_t size) {
    const Ns begun = now_ns();
    handler_line_latest = begun + ns(WATCHDOG_GRACE);
    handler_line_until = begun + ns(LINE_WAIT);
    set_timer(LINE_WAIT);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    write_all(text, size);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    return handler_line_until.exchange(0) != 0;
}

// Whether standard output takes a write now (or fails it at once): a line
// that has not gone out by then got no processor, and is not held.
bool output_takes() {
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    return poll(&out, 1, 0) != 0;
}

// A SIGALRM while a handler writes its line: whether it takes the end of
// the process, the line being held past LINE_WAIT (a full pipe nobody
// reads, a terminal held with Ctrl-S), or past WATCHDOG_GRACE whatever
// holds it. One that comes before (the watchdog's, due as the handler
// began), or while the output takes the line, sets the timer again.
bool handler_line_over() {
    Ns until = handler_line_until.load();
    if (until == 0) return false;
    const Ns at = now_ns();
    if (at < until) {
        set_timer(double(until - at) / 1e9);
        return false;
    }
    if (at < handler_line_latest.load() && output_takes()) {
        set_timer(LINE_WAIT);
        return false;
    }
    return handler_line_until.compare_exchange_strong(until, 0);
}

// The end of the run by a signal or the watchdog (rule 3 and 4). The
// status line first: where the run has not begun its own, the signal's
// (or the watchdog's), let go once held LINE_WAIT; where the run
// writes its own, the first SIGTERM or SIGINT lets the write go on for
// LINE_WAIT (a later one changes nothing), and the watchdog (or that
// wait) ends it. Then the commands and orphans are killed and the process
// exits, with the run's code where its line is out. A second handler (on
// another thread) leaves the end to the first. Only async-signal-safe
// calls.
extern "C" void on_end_signal(int sig) {
    terminated = true;
    cut = true;
    int expected = LINE_FREE;
    int code = globals::STATE_UNKNOWN;
    if (line.compare_exchange_strong(expected, LINE_SIGNAL)) {
        const Message& m = messages[current.load()];
        bool ends = true;
        if (sig == SIGALRM) {
            ends = write_handler_line(m.text, m.text_size);
        } else {
            // One write, shorter than a pipe's atomic size: a group kill
            // that comes while it is written never leaves half a line.
            char text[sizeof "The run was stopped by a signal" + TAIL_BYTES];
            static_assert(sizeof text <= PIPE_BUF);
            char* end = put_text(text, "The run was stopped by ");
            end = put_text(end, sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "a signal");
            end = std::copy_n(m.tail, m.tail_size, end);
            ends = write_handler_line(text, std::size_t(end - text));
        }
        if (!ends)
            for (;;) pause();
    } else if (expected == LINE_SIGNAL) {
        if (sig != SIGALRM || !handler_line_over()) return;
    } else if (expected == LINE_WRITING && sig != SIGALRM) {
        if (!line_waited.exchange(true)) set_timer(LINE_WAIT);
        return;
    } else {
        code = run_code.load();
    }
    pid_t commands[MAX_CHILDREN];
    kill_trees(commands, registered_commands(commands));
    end_orphans();
    _exit(code);
}

void give_signals_back() {
    for (std::size_t i = 0; i < std::size(END_SIGNALS); ++i) {
        if (shared().signals.taken[i]) sigaction(END_SIGNALS[i], &shared().signals.saved[i], nullptr);
        shared().signals.taken[i] = false;
    }
}

void take_signals() {
    give_signals_back();
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : END_SIGNALS) sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(END_SIGNALS); ++i) {
        if (END_SIGNALS[i] == SIGINT) {
            struct sigaction inherited {};
            if (sigaction(SIGINT, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        }
        shared().signals.taken[i] = sigaction(END_SIGNALS[i], &action, &shared().signals.saved[i]) == 0;
    }
}

// The handlers' message for the run's bound, and the watchdog's timer.
void arm() {
    State& s = state();
    if (!s.active) return;
    prepare_message();
    if (std::isinf(s.limit)) return;
    s.armed = true;
    set_timer(s.started + s.limit + WATCHDOG_GRACE - now());
}

// The run claims its status line for `code` (rule 4), to write it (`as`
// LINE_WRITING) or as written (LINE_OUT): the handlers' messages stay as
// they are, and the watchdog bounds the write and the end after it: it
// fires WATCHDOG_GRACE past the run's bound, or WATCHDOG_GRACE from here
// when that is later. Where a handler on another thread has claimed the
// line, that handler ends the process: the run waits for it.
void claim_line(int code, int as) {
    State& s = state();
    if (line.load() == LINE_FREE) run_code = code;
    int expected = LINE_FREE;
    if (!line.compare_exchange_strong(expected, as)) {
        if (expected == LINE_SIGNAL)
            for (;;) pause();
        if (expected == LINE_WRITING) line = as;
        return;
    }
    s.handling = false;
    if (!s.active || std::isinf(s.limit)) return;
    s.armed = true;
    set_timer(std::max(s.started + s.limit + WATCHDOG_GRACE - now(), WATCHDOG_GRACE));
}

}  // namespace

void start() {
    State& s = state();
    s = State{};
    s.limit = FIXED_SECONDS;
    if (const char* env = std::getenv(FIXED_ENV); env && *env) {
        double seconds = 0;
        try {
            seconds = base::to_float(env);
        } catch (const std::exception&) {
        }
        if (!(seconds > 0 && seconds <= MAX_SECONDS))
            base::oao(fmt::format("{} must be a number of seconds above 0 and at most {}, not \"{}\".", FIXED_ENV,
                                  MAX_SECONDS, txt::printable(env)),
                      globals::STATE_UNKNOWN);
        s.limit = seconds;
    }
    s.active = true;
    s.started = now();
    s.thread = pthread_self();
    line = LINE_FREE;
    run_code = -1;
    terminated = false;
    cut = false;
    line_waited = false;
    handler_line_until = 0;
    arm();
    take_signals();
    s.handling = true;
}

void from_timeout(double seconds) {
    State& s = state();
    if (!s.active || !(seconds > 0) || seconds > MAX_SECONDS) return;
    const double floor = std::min(MIN_SECONDS, s.limit);
    s.derived = seconds * TIMEOUT_FACTOR >= floor;
    s.limit = s.derived ? seconds * TIMEOUT_FACTOR : floor;
    arm();
}

void last_write(int code) { claim_line(code, LINE_WRITING); }

void finish(int code) {
    claim_line(code, LINE_OUT);
    end_commands();
    if (state().armed || line_waited) set_timer(0);
    state() = State{};
    if (!is_halted) return;
    const std::lock_guard lock(halted_lock);
    halted_text().clear();
    is_halted = false;
}

bool active() { return state().active; }

double limit() { return state().active ? state().limit : NONE; }

double left() {
    const State& s = state();
    if (!s.active) return NONE;
    if (is_halted) return 0.0;
    const double rest = s.started + s.limit - now();
    return rest > 0 ? rest : 0.0;
}

double bound(double seconds) {
    const double rest = left();
    if (!(seconds > 0)) return rest;
    return seconds < rest ? seconds : rest;
}

bool passed() { return state().active && left() <= 0; }

void end(std::string_view waiting_for) {
    cut = true;
    std::string text = halted();
    base::oao(text.empty() ? message(waiting_for) : std::move(text), globals::STATE_UNKNOWN);
}

bool on_run_thread() {
    const State& s = state();
    return s.active ? pthread_equal(pthread_self(), s.thread) != 0 : gettid() == getpid();
}

void halt(std::string text) {
    if (!active()) return;
    cut = true;
    if (on_run_thread()) {
        std::string first = halted();
        base::oao(first.empty() ? std::move(text) : std::move(first), globals::STATE_UNKNOWN);
    }
    {
        const std::lock_guard lock(halted_lock);
        if (is_halted) return;
        halted_text() = text;
        is_halted = true;
    }
    prepare_message(std::move(text), true);
}

std::string halted() {
    if (!is_halted) return {};
    const std::lock_guard lock(halted_lock);
    return halted_text();
}

void check(std::string_view waiting_for) {
    if (passed()) end(waiting_for);
}

Label::Label(std::string_view what) {
    State& s = state();
    if (!on_run_thread()) return;
    named_ = true;
    previous_ = std::move(s.waiting);
    s.waiting = std::string(what);
    if (s.handling) prepare_message();
}

Label::~Label() {
    State& s = state();
    if (!named_) return;
    s.waiting = std::move(previous_);
    if (s.handling) prepare_message();
}

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

Wait::Wait(std::string what, double own_seconds)
    : what_(std::move(what)),
      until_(own_seconds > 0 && std::isfinite(own_seconds) ? now() + own_seconds : NO_LIMIT),
      label_(what_) {}

double Wait::left() const {
    const double own = until_ - now();
    const double rest = std::min(own, deadline::left());
    return rest > 0 ? rest : 0.0;
}

bool Wait::run_binds() const { return deadline::left() < until_ - now(); }

bool Wait::time_left_or_end() const {
    if (left() > 0) return true;
    if ((run_binds() || passed()) && active()) {
        if (on_run_thread()) end();
        halt(message(what_));
    }
    return false;
}

void Wait::end_if_run_over() const {
    if (!passed()) return;
    if (on_run_thread()) end();
    halt(message(what_));
}

void Wait::end() const { deadline::end(what_); }

int ready(std::span<pollfd> fds, const Wait& wait) {
    for (;;) {
        // Past the run's deadline the run ends (or, off its thread, is
        // halted); at the wait's own limit a descriptor that is ready by now
        // still counts: a process held off the processor past the limit
        // must not take an answer that has come for a time-out.
        const bool going = wait.time_left_or_end();
        if (!going && passed()) return 0;
        int ms = 0;
        if (going) {
            const double rest = wait.left();
            ms = std::isfinite(rest) ? static_cast<int>(std::min(std::ceil(rest * 1000), 60'000.0)) : -1;
        }
        const int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), ms);
        if (r > 0) return r;
        if (r < 0 && errno != EINTR) {
            // A poll that cannot wait (no memory): every descriptor is
            // handed back, so the next call on it reports what is wrong.
            for (pollfd& p : fds) p.revents = p.events;
            return static_cast<int>(fds.size());
        }
        if (!going && r == 0) return 0;
    }
}

bool ready(int fd, short events, const Wait& wait) {
    pollfd p{fd, events, 0};
    return ready(std::span<pollfd>(&p, 1), wait) > 0;
}

void sleep(double seconds, std::string_view what) {
    if (!(seconds > 0)) return;
    const Wait wait{std::string(what), seconds};
    for (;;) {
        if (!wait.time_left_or_end()) return;
        const double rest = wait.left();
        if (!std::isfinite(rest)) return;
        timespec ts{static_cast<time_t>(rest), static_cast<long>((rest - std::floor(rest)) * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

void prepare_commands() {
    if (!active() || prepared) return;
    const std::lock_guard lock(commands_lock);
    if (prepared) return;
    // An ignored SIGCHLD survives exec: the kernel would reap every child
    // unseen and no exit status could be read.
    struct sigaction old {};
    if (sigaction(SIGCHLD, nullptr, &old) == 0 &&
        (old.sa_handler == SIG_IGN || (old.sa_flags & SA_NOCLDWAIT) != 0)) {
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        sigaction(SIGCHLD, &defaults, nullptr);
    }
    // The run's mark, which its commands and all they start carry, after
    // the marks of the runs above it: those the process inherited that are
    // marks at all, each once, the outermost MAX_MARKS - 1.
    unsigned char random[8] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random)) {
        const unsigned long long seed = now_ns() ^ (static_cast<unsigned long long>(getpid()) << 32);
        std::memcpy(random, &seed, sizeof random);
    }
    for (std::size_t i = 0; i < sizeof random; ++i) {
        own_mark[2 * i] = "0123456789abcdef"[random[i] >> 4];
        own_mark[2 * i + 1] = "0123456789abcdef"[random[i] & 15];
    }
    char* at = put_text(mark, MARK_ENV);
    *at++ = '=';
    const char* const marks = at;
    std::string_view inherited = std::getenv(MARK_ENV) ? std::getenv(MARK_ENV) : "";
    for (std::size_t kept = 0; !inherited.empty() && kept + 1 < MAX_MARKS;) {
        const std::string_view one = inherited.substr(0, inherited.find(','));
        inherited.remove_prefix(std::min(inherited.size(), one.size() + 1));
        if (one.size() != MARK_DIGITS || one.find_first_not_of("0123456789abcdef") != std::string_view::npos ||
            std::string_view(marks, std::size_t(at - marks)).find(one) != std::string_view::npos)
            continue;
        at = std::copy(one.begin(), one.end(), at);
        *at++ = ',';
        ++kept;
    }
    at = std::copy(std::begin(own_mark), std::end(own_mark), at);
    mark_size = std::size_t(at - mark);
    // A child that is none of the run's commands came with the process (a
    // wrapper's `cmd & exec plugin`, the relay of `exec > >(tee log)`): what
    // it and its descendants leave comes here too, so a leftover must carry
    // the run's mark to be one.
    bool strangers = false;
    for_each_child(0, [&](pid_t pid) { strangers = strangers || !registered(pid); });
    need_mark = strangers;
    int already = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &already, 0, 0, 0) == 0 && already == 0)
        made_subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    adopting = already != 0 || made_subreaper;
    prepared = true;
}

std::string_view mark_entry() { return prepared ? std::string_view(mark, mark_size) : std::string_view(); }

std::unique_lock<std::mutex> hold_commands() { return std::unique_lock(commands_lock); }

void add_child(pid_t pid) {
    any_children = true;
    for (auto& child : children) {
        pid_t free = 0;
        if (child.compare_exchange_strong(free, pid)) return;
    }
}

bool has_child(pid_t pid) { return pid > 0 && registered(pid); }

std::optional<int> reap_child(pid_t pid) {
    bool found = false;
    for (auto& child : children) {
        pid_t expected = pid;
        if (child.compare_exchange_strong(expected, 0)) {
            found = true;
            break;
        }
    }
    if (!found) return std::nullopt;
    int status = 0;
    pid_t r;
    do r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r != pid) return std::nullopt;
    return status;
}

void kill_command(pid_t pid) {
    if (pid > 0 && registered(pid)) kill_trees(&pid, 1);
}

void cut_short() { cut = true; }

}  // namespace lib::deadline
