// jee-runtime: how long the JVM of a WildFly server has been up, against
// thresholds in days.
#include <stdexcept>
#include <string>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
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
// In days, like the command line option; main_ turns 180 into 15552000 seconds before comparing.
constexpr const char* DEFAULT_WARN = "180";
constexpr const char* DEFAULT_CRIT = "366";

// Longer than any uptime, and short enough to count in seconds.
constexpr long long MAX_DAYS = 100000000000LL;

// A threshold in whole days, kept as given.
std::string whole_days(std::string_view text) {
    // Parsing here only checks the text. The text itself is returned, blanks included, so
    // days_in_seconds has to strip and parse it again in the same way.
    const auto value = lib::base::to_integer<long long>(lib::txt::strip(text));
    // The parser turns this exception into its own "invalid int value" message, whereas the text
    // of the ArgumentTypeError below reaches the user as written.
    if (!value) throw std::invalid_argument("not a whole number of days");
    // The limit holds for both signs, so the later multiplication by 86400 gives at most
    // 8640000000000000, well inside a long long.
    if (*value > MAX_DAYS || *value < -MAX_DAYS)
        throw lib::argparse::ArgumentTypeError(fmt::format("{} days is more than this plugin counts", *value));
    return std::string(text);
}

// The "int" beside the function is the type name that appears in the usage error for a value such
// as 1.5.
constexpr lib::wildfly::Features FEATURES{.thresholds = "the uptime, in days",
                                          .warn = DEFAULT_WARN,
                                          .crit = DEFAULT_CRIT,
                                          .threshold_type = {"int", whole_days}};

// A threshold (whole_days) as seconds.
long long days_in_seconds(const std::string& days) { return *lib::base::to_integer<long long>(lib::txt::strip(days)) * 86400; }

void main_(int argc, char** argv) {
    const auto args = lib::wildfly::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    auto status = lib::wildfly::mbean("runtime");
    // The test expects a read with this same name, so the two have to change together.
    status.name = "status";
    const auto result = lib::wildfly::get_data(args, status);
    // The answer gives milliseconds: 172800000 becomes 172800 seconds, shown as 2D. Fractions of a
    // second survive into the performance data.
    const double uptime = lib::jsonpath::number(result, "uptime") / 1000;
    // days_in_seconds dereferences its parse result unchecked, which relies on whole_days having
    // accepted the text while the arguments were parsed.
    const long long warn = days_in_seconds(args.WARN);
    const long long crit = days_in_seconds(args.CRIT);
    // Both sides are in seconds here, and with "ge" an uptime equal to a threshold already counts
    // as reaching it.
    const int state = lib::base::get_state(uptime, warn, crit, "ge");
    lib::base::oao(fmt::format("Up {}", lib::human::seconds2human(uptime)), state,
                   lib::base::get_perfdata("uptime", uptime, "s", warn, crit, 0), args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
