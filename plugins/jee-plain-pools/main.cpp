// jee-plain-pools: the connection pools of a WildFly server's non-XA
// datasources, active and most ever used connections as shares of those
// available.
#include "lib/cli/run.hpp"
#include "lib/families/wildfly.hpp"

namespace {

constexpr const char* VERSION = "2024031901";
constexpr const char* DESCRIPTION =
    "Checks the connection pools of the non-XA datasources of a WildFly/JBoss server: active and "
    "maximum used connections as a percentage of the available ones, and the pool counters. Needs "
    "the datasources' statistics enabled. Reads the management API with digest authentication.";

constexpr lib::wildfly::Features FEATURES{.thresholds = "active and maximum used connections, in percent",
                                          .warn = "80",
                                          .crit = "90",
                                          .filter = "--datasource",
                                          .filter_help = "The name of a datasource to check."};

void main_(int argc, char** argv) {
    const auto args = lib::wildfly::parse_args(argc, argv, DESCRIPTION, VERSION, FEATURES);
    lib::wildfly::check_pools(args, {.kind = "data-source",
                                     .label_prefix = "non-xa-ds",
                                     .statistics = {"BlockingFailureCount", "CreatedCount", "DestroyedCount",
                                                    "IdleCount", "InUseCount", "MaxWaitCount", "WaitCount"}});
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
