/*
 * Runs the jee-plain-pools plugin against stored management answers and compares its whole output
 * line and exit code with the expected ones. The cases share one request and mostly one fixture,
 * and differ in the options given. Their expected lines are put together from constants holding
 * the text and the performance data of a datasource, so a change of output format is made in the
 * constants and in the cases that spell their line out.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"
#include "testing/wildfly.hpp"

namespace {

constexpr const char* PLUGIN = "jee-plain-pools";

// The request is the same for each case and asks for the pools of all datasources by wildcard, so
// --datasource has to pick from the answer rather than change the address.
harness::RunResult pools(const char* fixture, std::vector<std::string> more = {}) {
    return harness::run_wildfly(PLUGIN, harness::wildfly_read({{"subsystem", "datasources"}, {"data-source", "*"}, {"statistics", "pool"}}, true), fixture, std::move(more));
}

// 2/20 is 10.0% and 17/20 is 85.0%, which lies between the default 80 and 90 and so warns. The
// text names counters above 0 only, while the performance data below also lists those at 0.
const std::string EXAMPLE =
    "ExampleDS: 10.0% active used (2/20), 85.0% max used (17/20) [WARNING], CreatedCount=5, DestroyedCount=3, "
    "IdleCount=2";
const std::string EXAMPLE_PERF =
    "'non-xa-ds-ExampleDS-available'=20;;;0;20 'non-xa-ds-ExampleDS-active'=2;;;0;20 "
    "'non-xa-ds-ExampleDS-active-pct'=10.0%;80;90;0;100 'non-xa-ds-ExampleDS-maxused'=17;;;0;20 "
    "'non-xa-ds-ExampleDS-maxused-pct'=85.0%;80;90;0;100 'non-xa-ds-ExampleDS-blockingfailurecount'=0;;;0; "
    "'non-xa-ds-ExampleDS-createdcount'=5;;;0; 'non-xa-ds-ExampleDS-destroyedcount'=3;;;0; "
    "'non-xa-ds-ExampleDS-idlecount'=2;;;0; 'non-xa-ds-ExampleDS-inusecount'=0;;;0; "
    "'non-xa-ds-ExampleDS-maxwaitcount'=0;;;0; 'non-xa-ds-ExampleDS-waitcount'=0;;;0;";
// A datasource without statistics contributes this text but no performance data, and it leaves the
// state at OK.
const std::string LEGACY = "Statistics are not enabled for data source LegacyDS";
// 29/30 is 96.67%, shown as 96.7%, and passes the default critical threshold of 90.
const std::string APP = "AppDS: 10.0% active used (3/30), 96.7% max used (29/30) [CRITICAL], InUseCount=3, WaitCount=1";
const std::string APP_PERF =
    "'non-xa-ds-AppDS-available'=30;;;0;30 'non-xa-ds-AppDS-active'=3;;;0;30 "
    "'non-xa-ds-AppDS-active-pct'=10.0%;80;90;0;100 'non-xa-ds-AppDS-maxused'=29;;;0;30 "
    "'non-xa-ds-AppDS-maxused-pct'=96.7%;80;90;0;100 'non-xa-ds-AppDS-inusecount'=3;;;0; "
    "'non-xa-ds-AppDS-waitcount'=1;;;0;";

TEST(JeePlainPools, SharesOfTheAvailableConnections) {
    // Several datasources are joined with "; " and the worst state sets the exit code. With
    // thresholds 5 and 97, both 10.0% and 96.7% warn, as 96.7 stays below 97. In "two of three"
    // LegacyDS comes first although AppDS was asked for first.
    const harness::WildflyCase cases[] = {
        {"all", "pools.json", {}, EXAMPLE + "; " + LEGACY + "; " + APP + "|" + EXAMPLE_PERF + " " + APP_PERF + "\n", 2},
        // Many connections once, few now: only "max used" warns.
        {"one datasource", "pools.json", {"--datasource", "ExampleDS"}, EXAMPLE + "|" + EXAMPLE_PERF + "\n", 1},
        {"always ok", "pools.json", {"--datasource", "ExampleDS", "--always-ok"},
         EXAMPLE + " (always ok)|" + EXAMPLE_PERF + "\n", 0},
        {"thresholds", "pools.json", {"--datasource", "AppDS", "--warning", "5", "--critical", "97"},
         "AppDS: 10.0% active used (3/30) [WARNING], 96.7% max used (29/30) [WARNING], InUseCount=3, WaitCount=1"
         "|'non-xa-ds-AppDS-available'=30;;;0;30 'non-xa-ds-AppDS-active'=3;;;0;30 "
         "'non-xa-ds-AppDS-active-pct'=10.0%;5;97;0;100 'non-xa-ds-AppDS-maxused'=29;;;0;30 "
         "'non-xa-ds-AppDS-maxused-pct'=96.7%;5;97;0;100 'non-xa-ds-AppDS-inusecount'=3;;;0; "
         "'non-xa-ds-AppDS-waitcount'=1;;;0;\n",
         1},
        {"statistics off", "pools.json", {"--datasource", "LegacyDS"}, LEGACY + "\n", 0},
        {"two of three", "pools.json", {"--datasource", "AppDS", "--datasource", "LegacyDS"},
         LEGACY + "; " + APP + "|" + APP_PERF + "\n", 2},
        // Asked for by name and not there: nothing was checked.
        {"filtered out", "pools.json", {"--datasource", "OtherDS", "--always-ok"},
         "Datasource \"OtherDS\" not found in the answer.\n", 3},
        {"none", "none.json", {}, "No datasources found.\n", 0},
    };
    for (const auto& c : cases) harness::check_case(pools(c.fixture, c.args), {c.name, {}, c.out, c.code});
}

}  // namespace
