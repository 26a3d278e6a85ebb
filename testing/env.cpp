/*
 * Changes environment variables of this process and undoes it: set() records the old value, and
 * the destructor writes the records back.
 */
#include "testing/env.hpp"

#include <time.h>

#include <cstdlib>

namespace harness {

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
    bool seen = false;
    for (const auto& [saved, _] : saved_) seen = seen || saved == name;
    // Only the first change is recorded: after TZ is set twice, the saved value still predates
    // both.
    if (!seen) {
        const char* old = std::getenv(name.c_str());
        // nullopt records a variable that was unset, as distinct from an empty one.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
    if (name == "TZ") ::tzset();
}

EnvGuard::~EnvGuard() {
    bool zone = false;
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
        zone = zone || name == "TZ";
    }
    if (zone) ::tzset();
}

TestEnvironment::TestEnvironment(std::string_view tz) {
    env.set("TMPDIR", tmp_.path());
    env.set("TZ", std::string(tz));
}

}  // namespace harness
