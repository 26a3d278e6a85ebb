// jee-twophase-pools: the connection pools of a WildFly server's XA
// datasources, active and most ever used connections as shares of those
// available, and the XA transaction counters.
#include "lib/families/wildfly.hpp"

namespace {

constexpr const char* VERSION = "2024031901";
constexpr const char* DESCRIPTION =
    "Checks the connection pools of the XA datasources of a WildFly/JBoss server: active and maximum "
    "used connections as a percentage of the available ones, and the pool and XA counters. Needs the "
    "datasources' statistics enabled. Reads the management API with digest authentication.";

// The counters shown besides the usage.
constexpr const char* STATISTICS[] = {
    "BlockingFailureCount", "CreatedCount", "DestroyedCount", "IdleCount", "InUseCount", "MaxWaitCount",
    "WaitCount", "XACommitCount", "XAEndCount", "XAForgetCount", "XAPrepareCount", "XARecoverCount",
    "XARollbackCount", "XAStartCount"
};
constexpr lib::wildfly::Pools POOLS{.kind = "xa-data-source",
                                    .label_prefix = "xa-ds",
                                    .statistics = STATISTICS,
                                    .datasource_help = "The name of an XA datasource to check."};

}  // namespace

int main(int argc, char** argv) { return lib::wildfly::run_pools(POOLS, DESCRIPTION, VERSION, argc, argv); }
