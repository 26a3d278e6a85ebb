// jee-workers: the daemon threads of a WildFly server's JVM as a share of
// all its threads.
#include <stdexcept>
#include <string>

#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/families/wildfly.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024031901";
constexpr const char* DESCRIPTION =
    "Checks the daemon threads of a WildFly/JBoss server's JVM as a percentage of all its threads. "
    "Reads the management API with digest authentication.";

// These percentages are handed on unchanged to the state and the performance data, unlike
// thresholds that need converting first.
constexpr lib::wildfly::Features FEATURES{
    .thresholds = "daemon threads, in percent of all threads", .warn = "80", .crit = "90"};

void main_(int argc, char** argv) {
    const auto args = lib::wildfly::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    const auto result = lib::wildfly::get_data(args, lib::wildfly::mbean("threading"));
    // Whole numbers make the counts print as "45/60" without decimals.
    const auto daemon = static_cast<long long>(lib::jsonpath::number(result, "daemon-thread-count"));
    const auto all = static_cast<long long>(lib::jsonpath::number(result, "thread-count"));
    // Starting from a whole 0 makes a server without daemon threads print "0%", while a calculated
    // share keeps its decimal, as in "75.0%".
    lib::base::Value percent = 0;
    // With no daemon threads the division is skipped, so a thread count of 0 is accepted then.
    // Daemon threads among 0 threads contradict each other, and the exception ends the run with
    // code 3.
    if (daemon != 0) {
        if (all == 0) throw std::domain_error("\"thread-count\" is 0 in the answer, with daemon threads");
        // The conversion to double comes before the division; in whole numbers 45/60 would be 0
        // instead of 75.0%.
        percent = lib::base::round1(double(daemon) / double(all) * 100);
    }
    const int state = lib::base::get_state(percent, args.WARN, args.CRIT, "ge");
    std::string perfdata = lib::base::get_perfdata("thread-pct", percent, "%", args.WARN, args.CRIT, 0, 100);
    // The value under this label is the number of daemon threads; the number of all threads
    // appears as its maximum, as in 45;;;0;60.
    perfdata += lib::base::get_perfdata("thread-count", daemon, "", {}, {}, 0, all);
    lib::base::oao(fmt::format("{}% used ({}/{} threads)", percent.text(), daemon, all), state, perfdata,
                   args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
