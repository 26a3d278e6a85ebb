// The run of a plugin: the program entry with its catch-all, and the one
// exit path through which oao, coe and cu end a run (an exception that only
// the entry catches, so destructors run: SQLite handles are closed, temporary
// files removed).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/globals.hpp"
#include "lib/core/result.hpp"

namespace lib::base {

inline constexpr const char* VERSION = "2024060301";

#ifdef _WIN32
inline constexpr bool WINDOWS = true;
#else
inline constexpr bool WINDOWS = false;
#endif
#ifdef __linux__
inline constexpr bool LINUX = true;
#else
inline constexpr bool LINUX = false;
#endif
inline constexpr bool X86_64 = SIZE_MAX > 4294967296ULL;

// Thrown to end the run with an exit code. Only run() catches it, so the
// destructors of everything on the way (SQLite handles, temporary files) run.
struct Exit {
    int code;
};

// Ends the run with `code` through the one exit path.
[[noreturn]] void exit(int code);

// Prints the status line and ends the run: the message stripped, every "|"
// turned into "!", " (always ok)" appended with always_ok, then "|" and the
// stripped perfdata when there are any. Exits with the state, or 0.
[[noreturn]] void oao(std::string_view message, int state = STATE_OK,
                      std::string_view perfdata = {}, bool always_ok = false);

// Prints `message` stripped (if given) and, while a failure is being handled,
// an empty line and the failure's report; always exits 3.
[[noreturn]] void cu();
[[noreturn]] void cu(std::string_view message);

namespace detail {
[[noreturn]] void coe_fail(const std::string& error, int state);
}

// Returns the value of a successful result; otherwise prints its error text
// and ends the run with `state`.
template <class T>
T coe(Result<T> result, int state = STATE_UNKNOWN) {
    if (!result.ok) detail::coe_fail(result.error, state);
    return std::move(result.value);
}

namespace detail {
int run(void (*call)(void* main_fn, int argc, char** argv), void* main_fn, int argc, char** argv);
}

// The run's secrets: option values such as --password and --token, and the
// credentials the HTTP client sends. Everything the run prints, on every
// exit, shows each of them as SECRET_MASK, so a server that echoes a request
// cannot make the plugin print its own password. Values shorter than
// MIN_SECRET_LENGTH are not kept: masking them would cut into ordinary words
// and numbers of the output ("admin", a port), and a secret that short is
// guessed in moments anyway. Kept only while a run (run()) is going; the
// registry is emptied when it ends.
inline constexpr std::size_t MIN_SECRET_LENGTH = 6;
inline constexpr const char* SECRET_MASK = "********";
void add_secret(std::string_view value);
// The text with every registered secret replaced by SECRET_MASK, the longer
// secrets first.
[[nodiscard]] std::string hide_secrets(std::string_view text);

// The program entry: calls main_fn(argc, argv) inside the catch-all and
// returns the exit code. An escaping exception ends UNKNOWN with its report,
// never a crash. main_fn is any callable, so a frame hands its row along:
// run([&](int c, char** v) { main_(row, c, v); }, argc, argv).
template <class F>
int run(F&& main_fn, int argc, char** argv) {
    auto call = [&main_fn](int c, char** v) { main_fn(c, v); };
    return detail::run([](void* fn, int c, char** v) { (*static_cast<decltype(call)*>(fn))(c, v); }, &call,
                       argc, argv);
}

}  // namespace lib::base
