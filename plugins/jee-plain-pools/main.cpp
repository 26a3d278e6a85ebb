// jee-plain-pools: the connection pools of a WildFly server's non-XA
// datasources, active and most ever used connections as shares of those
// available.
#include "lib/families/wildfly.hpp"

namespace {

constexpr const char* VERSION = "2024031901";
constexpr const char* DESCRIPTION =
    "Checks the connection pools of the non-XA datasources of a WildFly/JBoss server: active and "
    "maximum used connections as a percentage of the available ones, and the pool counters. Needs "
    "the datasources' statistics enabled. Reads the management API with digest authentication.";

// The counters shown besides the usage.
constexpr const char* STATISTICS[] = {
    "BlockingFailureCount", "CreatedCount", "DestroyedCount", "IdleCount", "InUseCount", "MaxWaitCount",
    "WaitCount"
};
constexpr lib::wildfly::Pools POOLS{.kind = "data-source",
                                    .label_prefix = "non-xa-ds",
                                    .statistics = STATISTICS,
                                    .datasource_help = "The name of a datasource to check."};

}  // namespace

int main(int argc, char** argv) { return lib::wildfly::run_pools(POOLS, DESCRIPTION, VERSION, argc, argv); }
