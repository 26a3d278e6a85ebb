#include "lib/cli/deadline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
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
    bool handling = false;  // the end signals are taken
    bool armed = false;     // the watchdog's timer runs
    bool derived = false;   // the bound comes from --timeout
    double started = 0;
    double limit = NONE;
    pthread_t thread{};     // the thread that runs the plugin
    std::string waiting;    // what the run waits for now
    struct sigaction saved_actions[3];  // SIGALRM's, SIGTERM's and SIGINT's before the run
};

State& state() {
    static State s;
    return s;
}

// The message of the watchdog and of a signal that ends the run, built
// outside the signal handlers: two buffers, each the deadline's whole
// message (or a halted run's text) and the tail a signal's message ends
// with (" while waiting for ...", or "."). A handler first claims the end
// of the run (`ending`), then reads the buffer `current` names; a new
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
// Set once by whatever ends the run first: a signal handler, or the run
// itself on its way to its output. A handler that comes later leaves the
// end to the first.
std::atomic<bool> ending{false};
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

// What the run's commands leave behind comes to this process
// (prepare_commands()): whether it does, the run's session, and the start
// of the adoption in clock ticks since boot, the unit of a process's start
// time in /proc/<pid>/stat (a process started before it is none of the
// run's commands' leftovers). The session is the one getsid() gives, which
// is 0 for every process of it where its leader cannot be seen: the
// kernel's own session, which an init that never calls setsid() hands on
// to what it starts, or a leader outside this process's pid namespace (a
// container started without a session of its own); -1 before the run's
// first command.
std::atomic<bool> adopting{false};
std::atomic<pid_t> run_session{-1};
unsigned long long adopted_since = 0;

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

// Copies `text`, a line, into `into`; one too long is cut and still ends
// the line. The bytes copied.
template <std::size_t N>
std::size_t copy_into(char (&into)[N], std::string_view text) {
    if (text.size() <= N) {
        std::memcpy(into, text.data(), text.size());
        return text.size();
    }
    std::memcpy(into, text.data(), N - 1);
    into[N - 1] = '\n';
    return N;
}

// The handlers' texts: a halted run's (`halting`), else the deadline's
// message, which a halted run's keeps out; a signal's message ends with
// what the run waits for. Nothing changes once a handler has claimed the
// end of the run.
void prepare_message(std::string text, bool halting) {
    const std::string& waiting = state().waiting;
    const std::string tail =
        base::hide_secrets(waiting.empty() || halting ? std::string(".")
                                                      : fmt::format(" while waiting for {}.", txt::printable(waiting))) +
        "\n";
    text = base::hide_secrets(text) + "\n";
    const std::lock_guard lock(message_lock);
    if (!halting && is_halted) return;
    if (ending) return;
    const int next = 1 - current.load();
    messages[next].text_size = copy_into(messages[next].text, text);
    messages[next].tail_size = copy_into(messages[next].tail, tail);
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

// The ids in a /proc/<pid>/task/<tid>/children file, for each thread of this
// process, handed to `each` (which may be called for a zombie too). Only
// system calls: the signal handlers use it.
template <class F>
void for_each_child(F&& each) {
    const int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return;
    alignas(8) char entries[4096];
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
            for (const char* c = "/children"; *c; ++c) path[len++] = *c;
            path[len] = 0;
            const int file = openat(tasks, path, O_RDONLY | O_CLOEXEC);
            if (file < 0) continue;
            char list[4096];
            const ssize_t got = read(file, list, sizeof list - 1);
            close(file);
            pid_t pid = 0;
            for (ssize_t i = 0; i < got; ++i) {
                if (list[i] >= '0' && list[i] <= '9') {
                    pid = pid * 10 + (list[i] - '0');
                } else {
                    if (pid > 0) each(pid);
                    pid = 0;
                }
            }
            if (pid > 0) each(pid);
        }
    }
    close(tasks);
}

bool registered(pid_t pid) {
    return std::any_of(std::begin(children), std::end(children),
                       [pid](const std::atomic<pid_t>& child) { return child.load() == pid; });
}

// The start of a process in clock ticks since boot; 0 when unknown.
unsigned long long started_at(pid_t pid) {
    const auto stat = fmt::format("/proc/{}/stat", pid);
    const int file = open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    char text[1024];
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    if (got <= 0) return 0;
    const std::string_view line(text, std::size_t(got));
    // After the command's name in parentheses, the start time is field 22.
    std::size_t at = line.rfind(')');
    for (int field = 2; field < 22 && at != std::string_view::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string_view::npos) return 0;
    unsigned long long ticks = 0;
    for (++at; at < line.size() && line[at] >= '0' && line[at] <= '9'; ++at) ticks = ticks * 10 + (line[at] - '0');
    return ticks;
}

unsigned long long ticks_since_boot() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    const long hz = sysconf(_SC_CLK_TCK);
    return static_cast<unsigned long long>(ts.tv_sec) * static_cast<unsigned long long>(hz) +
           static_cast<unsigned long long>(ts.tv_nsec) / (1'000'000'000ULL / static_cast<unsigned long long>(hz));
}

// Kills and reaps the leftovers of the run's commands, round by round (a
// killed one hands its own children on), until none is left or `until`
// (now()'s clock) has passed. Holding commands_lock.
void kill_leftovers(double until) {
    if (!adopting) return;
    const timespec nap{0, 1'000'000};
    for (;;) {
        std::vector<pid_t> found;
        for_each_child([&](pid_t pid) {
            if (!registered(pid) && in_run_session(pid) && started_at(pid) >= adopted_since) found.push_back(pid);
        });
        if (found.empty()) return;
        for (pid_t pid : found) kill(pid, SIGKILL);
        for (pid_t pid : found) {
            int status = 0;
            (void)waitpid(pid, &status, WNOHANG);
        }
        if (now() > until) return;
        nanosleep(&nap, nullptr);
    }
}

// Kills the registered commands and reaps them, then what they left in the
// run's session, for at most half a second: a killed command still in
// uninterruptible sleep (a hung disk) is not waited for longer.
void end_commands() {
    if (!any_children && !adopting) return;
    const std::lock_guard lock(commands_lock);
    for (auto& child : children)
        if (const pid_t pid = child.load(); pid > 0) kill(pid, SIGKILL);
    const double until = now() + 0.5;
    const timespec nap{0, 1'000'000};
    for (auto& child : children) {
        const pid_t pid = child.exchange(0);
        if (pid <= 0) continue;
        for (;;) {
            const pid_t reaped = waitpid(pid, nullptr, WNOHANG);
            if (reaped > 0 || (reaped < 0 && errno != EINTR) || now() > until) break;
            nanosleep(&nap, nullptr);
        }
    }
    kill_leftovers(until);
    if (!adopting) return;
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    adopting = false;
}

// The end of the run by a signal: the message, then every command and
// every child of this process in the run's session is killed, round by
// round as killed ones hand theirs on; the process ends. Only
// async-signal-safe calls. A handler that comes after the run has begun to
// end (its output, end(), another handler) leaves it to that.
extern "C" void on_end_signal(int sig) {
    if (ending.exchange(true)) return;
    const Message& m = messages[current.load()];
    if (sig == SIGALRM) {
        write_all(m.text, m.text_size);
    } else {
        constexpr std::string_view head = "The run was stopped by ";
        const char* name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "a signal";
        write_all(head.data(), head.size());
        write_all(name, std::strlen(name));
        write_all(m.tail, m.tail_size);
    }
    for (auto& child : children)
        if (const pid_t pid = child.load(); pid > 0) kill(pid, SIGKILL);
    if (adopting) {
        // Rounds for at most half a second, as at the run's end: a loaded
        // machine may take a while to end a killed command, and only then
        // do its children come here.
        const pid_t session = run_session;
        const double until = now() + 0.5;
        for (;;) {
            bool any = false;
            for_each_child([&](pid_t pid) {
                if (getsid(pid) != session) return;
                any = true;
                kill(pid, SIGKILL);
            });
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            if (!any || now() > until) break;
            const timespec nap{0, 1'000'000};
            nanosleep(&nap, nullptr);
        }
    }
    _exit(globals::STATE_UNKNOWN);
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

// The signals that end a run, each taken by on_end_signal while a run goes;
// each blocks the others while it is handled.
constexpr int END_SIGNALS[] = {SIGALRM, SIGTERM, SIGINT};

void take_signals() {
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : END_SIGNALS) sigaddset(&action.sa_mask, sig);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(END_SIGNALS); ++i)
        sigaction(END_SIGNALS[i], &action, &state().saved_actions[i]);
}

void give_signals_back() {
    for (std::size_t i = 0; i < std::size(END_SIGNALS); ++i)
        sigaction(END_SIGNALS[i], &state().saved_actions[i], nullptr);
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

// The run begins to end: the handlers stay quiet from here on, the timer
// is off and the signals get their dispositions back.
void disarm() {
    State& s = state();
    ending = true;
    if (s.armed) set_timer(0);
    if (s.handling) give_signals_back();
    s.armed = false;
    s.handling = false;
}

// Ends the run UNKNOWN with `text`, its commands killed.
[[noreturn]] void finish_run(std::string text) {
    disarm();
    end_commands();
    state() = State{};
    base::oao(text, globals::STATE_UNKNOWN);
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
    ending = false;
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

void stop() {
    disarm();
    end_commands();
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
    std::string text = halted();
    finish_run(text.empty() ? message(waiting_for) : std::move(text));
}

bool on_run_thread() {
    const State& s = state();
    return s.active ? pthread_equal(pthread_self(), s.thread) != 0 : gettid() == getpid();
}

void halt(std::string text) {
    if (!active()) return;
    if (on_run_thread()) {
        std::string first = halted();
        finish_run(first.empty() ? std::move(text) : std::move(first));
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
    if (!active() || adopting) return;
    const std::lock_guard lock(commands_lock);
    if (adopting) return;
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
    run_session = getsid(0);
    adopted_since = ticks_since_boot();
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    adopting = true;
}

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

void end_leftovers() { kill_leftovers(now() + 0.5); }

bool in_run_session(pid_t pid) {
    const pid_t session = run_session;
    return session >= 0 && getsid(pid) == session;
}

}  // namespace lib::deadline
