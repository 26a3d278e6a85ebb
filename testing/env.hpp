// The environment of an in-process test: variables set for one test and put
// back afterwards, and a private TMPDIR and time zone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/run.hpp"

namespace harness {

// Sets and removes variables of this process's environment; each goes back
// to the value it had before the first change when the guard goes. Changes
// of TZ take effect at once (tzset), also when they are put back.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    // Sets `name` to `value`, or removes it for none.
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One in-process test's own TMPDIR (a fresh directory, removed afterwards)
// and time zone (a POSIX rule, so no zone files are needed); `env` sets
// further variables. Everything is put back when it goes.
class TestEnvironment {
public:
    explicit TestEnvironment(std::string_view tz = "UTC0");
    [[nodiscard]] const std::string& tmpdir() const { return tmp_.path(); }
    EnvGuard env;

private:
    TempDir tmp_;
};

}  // namespace harness
