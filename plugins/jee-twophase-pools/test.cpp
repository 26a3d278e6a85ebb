/*
 * Runs the jee-twophase-pools plugin twice against one test server that knows a single request,
 * the recursive read of the XA datasources' pool statistics. The first run checks the full output
 * for a pool at its limit, the second a name that the answer does not contain. The answer has to
 * be registered before the plugin runs, and server.args() supplies the arguments for each run.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"
#include "testing/wildfly.hpp"

namespace {

constexpr const char* PLUGIN = "jee-twophase-pools";

// The XA pools are asked for by their own address, and show the XA counters
// that are above 0.
TEST(JeeTwophasePools, XaPoolsAndCounters) {
    harness::Wildfly server;
    server.answer({{"operation", "read-resource"},
                   {"include-runtime", "true"},
                   {"recursive", "true"},
                   {"address", harness::wildfly_address(
                                   {{"subsystem", "datasources"}, {"xa-data-source", "*"}, {"statistics", "pool"}})}},
                  harness::fixture(PLUGIN, "pools.json"));
    // 6/8 is 75.0%, below the default 80, so it gets no marker; 8/8 is 100.0% and makes the result
    // critical. Counters at 0, such as XAForgetCount, are missing from the text but present in the
    // performance data.
    const std::string out =
        "OrdersXA: 75.0% active used (6/8), 100.0% max used (8/8) [CRITICAL], CreatedCount=6, InUseCount=6, "
        "XACommitCount=120, XAEndCount=121, XAPrepareCount=120, XARecoverCount=1, XARollbackCount=1, "
        "XAStartCount=121|'xa-ds-OrdersXA-available'=8;;;0;8 'xa-ds-OrdersXA-active'=6;;;0;8 "
        "'xa-ds-OrdersXA-active-pct'=75.0%;80;90;0;100 'xa-ds-OrdersXA-maxused'=8;;;0;8 "
        "'xa-ds-OrdersXA-maxused-pct'=100.0%;80;90;0;100 'xa-ds-OrdersXA-blockingfailurecount'=0;;;0; "
        "'xa-ds-OrdersXA-createdcount'=6;;;0; 'xa-ds-OrdersXA-destroyedcount'=0;;;0; "
        "'xa-ds-OrdersXA-idlecount'=0;;;0; 'xa-ds-OrdersXA-inusecount'=6;;;0; 'xa-ds-OrdersXA-maxwaitcount'=0;;;0; "
        "'xa-ds-OrdersXA-waitcount'=0;;;0; 'xa-ds-OrdersXA-xacommitcount'=120;;;0; "
        "'xa-ds-OrdersXA-xaendcount'=121;;;0; 'xa-ds-OrdersXA-xaforgetcount'=0;;;0; "
        "'xa-ds-OrdersXA-xapreparecount'=120;;;0; 'xa-ds-OrdersXA-xarecovercount'=1;;;0; "
        "'xa-ds-OrdersXA-xarollbackcount'=1;;;0; 'xa-ds-OrdersXA-xastartcount'=121;;;0;\n";
    harness::check_case(harness::run_plugin(PLUGIN, server.args()), {"xa", {}, out, 2});
    // The filter works on the same answer as the first run. A name without a match ends with code
    // 3, so a mistyped datasource does not pass as OK.
    harness::check_case(harness::run_plugin(PLUGIN, server.args({"--datasource", "ExampleDS"})),
                        {"only other names", {}, "Datasource \"ExampleDS\" not found in the answer.\n", 3});
}

}  // namespace
