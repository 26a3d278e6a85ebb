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
    bool armed = false;     // the watchdog's timer runs
    bool derived = false;   // the bound comes from --timeout
    double started = 0;
    double limit = NONE;
    pthread_t thread{};     // the thread that runs the plugin
    std::string waiting;    // what the run waits for now
};

State& state() {
    static State s;
    return s;
}

// The watchdog's message, built outside the signal handler: two buffers, the
// handler reads the one `current` names, which is switched only after the
// other one is complete. Threads take turns at building it.
constexpr std::size_t MESSAGE_BYTES = 2048;
char messages[2][MESSAGE_BYTES];
std::size_t message_sizes[2];
volatile sig_atomic_t current = 0;
std::mutex message_lock;

// The text a thread other than the run's ended the run with (halt()): set
// once under its lock, then announced by the flag.
std::mutex halted_lock;
std::atomic<bool> is_halted{false};
std::string& halted_text() {
    static std::string text;
    return text;
}

// The commands' process groups (their first processes' ids) that every end
// of the run kills. Lock-free, for the watchdog and for threads alike.
constexpr std::size_t MAX_CHILDREN = 256;
std::atomic<pid_t> children[MAX_CHILDREN];
static_assert(std::atomic<pid_t>::is_always_lock_free);
// Whether any was registered: a run without commands leaves the registry
// untouched.
std::atomic<bool> any_children{false};

// Orphans of the run's commands come to this process (adopt_orphans()):
// whether they do, and the start of that in clock ticks since boot, the unit
// of a process's start time in /proc/<pid>/stat.
std::atomic<bool> adopting{false};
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

// The watchdog's text: a halted run's (`halting`), else the deadline's
// message, which a halted run's keeps out.
void prepare_message(std::string text, bool halting) {
    text = base::hide_secrets(text) + "\n";
    const std::lock_guard lock(message_lock);
    if (!halting && is_halted) return;
    const int next = 1 - current;
    const std::size_t n = std::min(text.size(), MESSAGE_BYTES);
    std::memcpy(messages[next], text.data(), n);
    message_sizes[next] = n;
    current = next;
}

void prepare_message() { prepare_message(message(state().waiting), false); }

// Kills every registered command with its group. Async-signal-safe.
void kill_children() {
    for (auto& child : children) {
        const pid_t pid = child.load();
        if (pid <= 0) continue;
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
}

// The ids in a /proc/<pid>/task/<tid>/children file, for each thread of this
// process, handed to `each` (which may be called for a zombie too). Only
// system calls: the watchdog uses it.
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

// Kills the registered commands and reaps them, then kills and reaps the
// orphans of the run's commands that came to this process, round by round
// (an orphan killed hands its own children on), for at most half a second.
void end_commands() {
    if (!any_children && !adopting) return;
    kill_children();
    // The watchdog is off by now: a killed command still in uninterruptible
    // sleep (a hung disk) is waited for no longer than the orphans below.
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
    if (!adopting) return;
    for (;;) {
        std::vector<pid_t> orphans;
        for_each_child([&](pid_t pid) {
            if (started_at(pid) >= adopted_since) orphans.push_back(pid);
        });
        if (orphans.empty() || now() > until) break;
        for (pid_t pid : orphans) kill_group(pid);
        for (pid_t pid : orphans) {
            int status = 0;
            (void)waitpid(pid, &status, WNOHANG);
        }
        nanosleep(&nap, nullptr);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    adopting = false;
}

extern "C" void on_alarm(int) {
    const int which = current;
    const char* text = messages[which];
    std::size_t left = message_sizes[which];
    while (left > 0) {
        const ssize_t w = ::write(STDOUT_FILENO, text, left);
        if (w <= 0) break;
        text += w;
        left -= std::size_t(w);
    }
    kill_children();
    if (adopting) {
        // The orphans of the run's commands: the process ends, so every
        // child goes, round by round as killed ones hand theirs on.
        for (int round = 0; round < 20; ++round) {
            bool any = false;
            for_each_child([&](pid_t pid) {
                any = true;
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
            });
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            if (!any) break;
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

void arm() {
    State& s = state();
    if (!s.active || std::isinf(s.limit)) return;
    if (!s.armed) {
        struct sigaction action {};
        action.sa_handler = on_alarm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &action, nullptr);
        s.armed = true;
    }
    prepare_message();
    set_timer(s.started + s.limit + WATCHDOG_GRACE - now());
}

void disarm() {
    State& s = state();
    if (!s.armed) return;
    set_timer(0);
    signal(SIGALRM, SIG_DFL);
    s.armed = false;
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
    arm();
}

void from_timeout(double seconds) {
    State& s = state();
    if (!s.active || !(seconds > 0) || seconds > MAX_SECONDS) return;
    const double floor = std::min(MIN_SECONDS, s.limit);
    s.derived = seconds * TIMEOUT_FACTOR >= floor;
    s.limit = s.derived ? seconds * TIMEOUT_FACTOR : floor;
    if (s.armed) arm();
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

Waiting::Waiting(std::string_view what) {
    State& s = state();
    if (!on_run_thread()) return;
    named_ = true;
    previous_ = std::move(s.waiting);
    s.waiting = std::string(what);
    if (s.armed) prepare_message();
}

Waiting::~Waiting() {
    State& s = state();
    if (!named_) return;
    s.waiting = std::move(previous_);
    if (s.armed) prepare_message();
}

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

Wait::Wait(std::string what, double own_seconds)
    : what_(std::move(what)),
      until_(own_seconds > 0 && std::isfinite(own_seconds) ? now() + own_seconds : NO_LIMIT),
      named_(what_) {}

double Wait::left() const {
    const double own = until_ - now();
    const double rest = std::min(own, deadline::left());
    return rest > 0 ? rest : 0.0;
}

bool Wait::run_binds() const { return deadline::left() < until_ - now(); }

bool Wait::go_on() const {
    if (left() > 0) return true;
    if ((run_binds() || passed()) && active()) {
        if (on_run_thread()) end();
        halt(message(what_));
    }
    return false;
}

void Wait::end() const { deadline::end(what_); }

bool ready(int fd, short events, const Wait& wait) {
    for (;;) {
        // Past the run's deadline the run ends (or, off its thread, is
        // halted); at the wait's own limit a descriptor that is ready by now
        // still counts: a process held off the processor past the limit
        // must not take an answer that has come for a time-out.
        const bool going = wait.go_on();
        if (!going && passed()) return false;
        int ms = 0;
        if (going) {
            const double rest = wait.left();
            ms = std::isfinite(rest) ? static_cast<int>(std::min(std::ceil(rest * 1000), 60'000.0)) : -1;
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, ms);
        if (r > 0 || (r < 0 && errno != EINTR)) return true;
        if (!going && r == 0) return false;
    }
}

void sleep(double seconds, std::string_view what) {
    if (!(seconds > 0)) return;
    const Wait wait{std::string(what), seconds};
    for (;;) {
        if (!wait.go_on()) return;
        const double rest = wait.left();
        if (!std::isfinite(rest)) return;
        timespec ts{static_cast<time_t>(rest), static_cast<long>((rest - std::floor(rest)) * 1e9)};
        nanosleep(&ts, nullptr);
    }
}

void add_child(pid_t pid) {
    any_children = true;
    for (auto& child : children) {
        pid_t free = 0;
        if (child.compare_exchange_strong(free, pid)) return;
    }
}

void remove_child(pid_t pid) {
    for (auto& child : children) {
        pid_t registered = pid;
        if (child.compare_exchange_strong(registered, 0)) return;
    }
}

bool has_child(pid_t pid) {
    return pid > 0 && std::any_of(std::begin(children), std::end(children),
                                  [pid](const std::atomic<pid_t>& child) { return child.load() == pid; });
}

void kill_group(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

void adopt_orphans() {
    if (!active() || adopting) return;
    static std::mutex lock;
    const std::lock_guard guard(lock);
    if (adopting) return;
    adopted_since = ticks_since_boot();
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    adopting = true;
}

}  // namespace lib::deadline
