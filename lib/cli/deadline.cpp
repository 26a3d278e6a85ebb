#include "lib/cli/deadline.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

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
    std::string waiting;    // what the run waits for now
};

State& state() {
    static State s;
    return s;
}

// The watchdog's message, built outside the signal handler: two buffers, the
// handler reads the one `current` names, which is switched only after the
// other one is complete.
constexpr std::size_t MESSAGE_BYTES = 2048;
char messages[2][MESSAGE_BYTES];
std::size_t message_sizes[2];
volatile sig_atomic_t current = 0;

// Children the watchdog kills.
constexpr std::size_t MAX_CHILDREN = 64;
volatile pid_t children[MAX_CHILDREN];

// Seconds to the millisecond, without trailing zeros: 9, 0.3, 1.5.
std::string seconds_text(double seconds) {
    std::string text = fmt::format("{:.3f}", seconds);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

std::string message(std::string_view waiting_for) {
    const State& s = state();
    const std::string limit = seconds_text(s.limit);
    std::string text = fmt::format("The run was stopped after {} second{}", limit, limit == "1" ? "" : "s");
    if (s.derived) text += fmt::format(" ({} times --timeout)", seconds_text(TIMEOUT_FACTOR));
    if (!waiting_for.empty()) text += fmt::format(" while waiting for {}", txt::printable(waiting_for));
    return text + ".";
}

void prepare_message() {
    std::string text = base::hide_secrets(message(state().waiting)) + "\n";
    const int next = 1 - current;
    const std::size_t n = std::min(text.size(), MESSAGE_BYTES);
    std::memcpy(messages[next], text.data(), n);
    message_sizes[next] = n;
    current = next;
}

void kill_children() {
    for (std::size_t i = 0; i < MAX_CHILDREN; ++i) {
        const pid_t pid = children[i];
        if (pid > 0) kill(pid, SIGKILL);
    }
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
    _exit(globals::STATE_UNKNOWN);
}

void set_timer(double seconds) {
    itimerval t{};
    if (seconds > 0) {
        if (seconds > 1e8) seconds = 1e8;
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

}  // namespace

void start() {
    State& s = state();
    s = State{};
    s.active = true;
    s.started = now();
    s.limit = FIXED_SECONDS;
    if (const char* env = std::getenv(FIXED_ENV); env && *env) {
        try {
            const double seconds = base::to_float(env);
            if (seconds > 0 && std::isfinite(seconds)) s.limit = seconds;
        } catch (const std::exception&) {
        }
    }
    arm();
}

void from_timeout(double seconds) {
    State& s = state();
    if (!s.active || !(seconds > 0) || !std::isfinite(seconds)) return;
    const double floor = std::min(MIN_SECONDS, s.limit);
    s.derived = seconds * TIMEOUT_FACTOR >= floor;
    s.limit = s.derived ? seconds * TIMEOUT_FACTOR : floor;
    if (s.armed) arm();
}

void stop() {
    disarm();
    state() = State{};
    for (auto& child : children) child = 0;
}

bool active() { return state().active; }

double limit() { return state().active ? state().limit : NONE; }

double left() {
    const State& s = state();
    if (!s.active) return NONE;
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
    disarm();
    kill_children();
    for (auto& child : children) {
        const pid_t pid = child;
        if (pid <= 0) continue;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child = 0;
    }
    std::string text = message(waiting_for);
    state() = State{};
    base::oao(text, globals::STATE_UNKNOWN);
}

void check(std::string_view waiting_for) {
    if (passed()) end(waiting_for);
}

Waiting::Waiting(std::string_view what) {
    State& s = state();
    previous_ = std::move(s.waiting);
    s.waiting = std::string(what);
    if (s.armed) prepare_message();
}

Waiting::~Waiting() {
    State& s = state();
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
    if (run_binds() || passed()) {
        if (active()) end();
    }
    return false;
}

void Wait::end() const { deadline::end(what_); }

bool ready(int fd, short events, const Wait& wait) {
    for (;;) {
        if (!wait.go_on()) return false;
        const double rest = wait.left();
        int ms = -1;
        if (std::isfinite(rest)) ms = static_cast<int>(std::min(std::ceil(rest * 1000), 60'000.0));
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, ms);
        if (r > 0 || (r < 0 && errno != EINTR)) return true;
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
    for (auto& child : children)
        if (child == 0) {
            child = pid;
            return;
        }
}

void remove_child(pid_t pid) {
    for (auto& child : children)
        if (child == pid) child = 0;
}

}  // namespace lib::deadline
