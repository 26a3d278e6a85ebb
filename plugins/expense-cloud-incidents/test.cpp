/*
 * Runs the plugin on stored answers and against a local HTTP server, and compares its whole output
 * and exit code. The stored answers cover the message for all services, for one service and for a
 * service without a status; wrong arguments must end in UNKNOWN. The server test then checks the
 * query the plugin really sends and the default UTC offset.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "expense-cloud-incidents";

TEST(ExpenseCloudIncidents, Services) {
    // Puts the fixed data center and offset in front of a case's own options, so each case lists
    // only what it is about.
    const auto history = [](std::vector<std::string> more) {
        more.insert(more.begin(), {"--datacenter", "eu", "--utc-offset", "+0100"});
        return harness::canned(PLUGIN, "history.json", more);
    };
    const harness::Case cases[] = {
        // In the order of the service list, whatever the answer's order.
        {"all", history({}),
         "Expense: degradation [WARNING], Mobile: maintenance [UNKNOWN], Travel: disruption [CRITICAL] (@eu, UTC+0100)\n", 2},
        {"one service", history({"--service", "Travel"}), "Travel: disruption (@eu, UTC+0100)\n", 2},
        {"one service, normal", history({"--service", "Invoice", "--always-ok"}),
         "Invoice: normal (@eu, UTC+0100) (always ok)\n", 0},
        {"a service the answer lacks", history({"--service", "Request", "--always-ok"}), "No result for Request@eu.\n", 3},
        {"everything normal",
         harness::canned(PLUGIN, "normal.json", {"--datacenter", "us2", "--utc-offset", "-0500"}),
         "Everything is ok. (@us2, UTC-0500)\n", 0},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);

    // "mars" is not among the choices, and the second call lacks the required --datacenter; both
    // must end in UNKNOWN (3).
    auto r = harness::run_plugin(PLUGIN, {"--datacenter", "mars"});
    EXPECT_EQ(r.code, 3);
    r = harness::run_plugin(PLUGIN, {"--service", "Expense"});
    EXPECT_EQ(r.code, 3);
}

// The offset goes into the query as it is written; the local one by default.
TEST(ExpenseCloudIncidents, AsksTheDashboardSetting) {
    harness::HttpServer server{{.extra = {{{"request", {{"path", "/api/v2/status_history"}}},
                                           {"answer", {{"body_file", harness::fixture(PLUGIN, "normal.json")}}}}}}};
    // In a POSIX TZ value the sign is reversed: "CET-1" lies one hour east of UTC, hence +0100
    // below without any --utc-offset.
    const harness::RunOptions options{.env = {{"QMP_EXPENSE_STATUS_URL", server.url("/")}}, .tz = "CET-1"};
    harness::check_case(PLUGIN, {"fetched", {"--datacenter", "eu"}, "Everything is ok. (@eu, UTC+0100)\n", 0}, options);
    EXPECT_EQ(server.requests().at(0).target, "/api/v2/status_history?data_center=eu&utc_offset=+0100");
}

}  // namespace
