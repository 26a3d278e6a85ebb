// jee-runtime: how long the JVM of a WildFly server has been up, against
// thresholds in days.
#include <stdexcept>
#include <string>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/wildfly.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031901";
constexpr const char* DESCRIPTION =
    "Checks the uptime of a WildFly/JBoss server's JVM, for example to remind of a restart after "
    "updates. Reads the management API with digest authentication.";
constexpr const char* DEFAULT_WARN = "180";
constexpr const char* DEFAULT_CRIT = "366";

constexpr lib::wildfly::Features FEATURES{.thresholds = "the uptime, in days", .warn = DEFAULT_WARN, .crit = DEFAULT_CRIT};

// A threshold in whole days, as seconds.
long long days_in_seconds(const std::string& days, const char* option) {
    const auto value = lib::base::to_integer<long long>(lib::txt::strip(days));
    if (!value || *value > 100000000000LL || *value < -100000000000LL)
        throw std::invalid_argument(
            fmt::format("{} \"{}\" is no whole number of days", option, lib::txt::printable(days)));
    return *value * 86400;
}

void main_(int argc, char** argv) {
    const auto args = lib::wildfly::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    auto status = lib::wildfly::mbean("runtime");
    status.name = "status";
    const auto result = lib::wildfly::get_data(args, status);
    const double uptime = lib::jsonpath::number(result, "uptime") / 1000;
    const long long warn = days_in_seconds(args.WARN, "--warning");
    const long long crit = days_in_seconds(args.CRIT, "--critical");
    const int state = lib::base::get_state(uptime, warn, crit, "ge");
    lib::base::oao(fmt::format("Up {}", lib::human::seconds2human(uptime)), state,
                   lib::base::get_perfdata("uptime", uptime, "s", warn, crit, 0), args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
