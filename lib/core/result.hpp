// The result of every library operation that can fail: a success flag, the
// value, and on failure a complete error text meant for the user. Plugins
// unwrap it with lib::base::coe().
#pragma once

#include <string>
#include <utility>

namespace lib {

template <class T>
struct [[nodiscard]] Result {
    bool ok = false;
    T value{};
    std::string error;
};

template <class T>
[[nodiscard]] Result<std::decay_t<T>> ok(T&& value) {
    return {true, std::forward<T>(value), {}};
}

// The value of a success that has nothing to give.
struct Done {};

[[nodiscard]] inline Result<Done> ok() { return {true, {}, {}}; }

// A failure; converts to a Result of any type.
struct [[nodiscard]] Failure {
    std::string error;
    template <class T>
    operator Result<T>() const& { return {false, T{}, error}; }
    template <class T>
    operator Result<T>() && { return {false, T{}, std::move(error)}; }
};

[[nodiscard]] inline Failure fail(std::string error) { return {std::move(error)}; }

}  // namespace lib
