/*
 * Tests the LibreNMS helpers in two ways. The functions without input or output run over tables of
 * cases, where a row holds the arguments and the expected result. The request function runs
 * against an HTTP server that the fixture sets up with canned answers, inside a capture of output
 * and exit code, because a failed request ends the run instead of returning.
 */
#include "lib/families/librenms.hpp"

#include <gtest/gtest.h>

#include "lib/check/thresholds.hpp"
#include "testing/env.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

namespace nms = lib::librenms;
using json = nlohmann::ordered_json;

// Severity matters for state 1: it gives CRIT with "crit" and WARN with "warn". Values outside 0
// to 2 are UNKNOWN, and so is the string "1", because a state has to be a number to count.
TEST(Librenms, GetStateOfAlertStates) {
    struct Case {
        json state;
        const char* severity;
        int expected;
    };
    const Case cases[] = {
        {nullptr, "crit", lib::base::STATE_OK},    {0, "crit", lib::base::STATE_OK},
        {1, "crit", lib::base::STATE_CRIT},        {1, "warn", lib::base::STATE_WARN},
        {2, "crit", lib::base::STATE_OK},          {3, "crit", lib::base::STATE_UNKNOWN},
        {-1, "warn", lib::base::STATE_UNKNOWN},    {"1", "crit", lib::base::STATE_UNKNOWN},
    };
    for (const auto& c : cases) EXPECT_EQ(nms::get_state(c.state, c.severity), c.expected) << c.state.dump();
}

// A missing property and a null one both become "", so a caller of get_prop can't tell them apart.
TEST(Librenms, GetPropGivesTextOrNothing) {
    const json record = {{"name", "core-sw"}, {"ports", 48}, {"up", true}, {"branch", nullptr}};
    EXPECT_EQ(nms::get_prop(record, "name"), "core-sw");
    EXPECT_EQ(nms::get_prop(record, "ports"), "48");
    // A boolean prints with a capital letter, "True", unlike the lower-case true of JSON.
    EXPECT_EQ(nms::get_prop(record, "up"), "True");
    EXPECT_EQ(nms::get_prop(record, "branch"), "");
    EXPECT_EQ(nms::get_prop(record, "missing"), "");
    EXPECT_EQ(nms::get_prop_value(record, "ports"), json(48));
    EXPECT_TRUE(nms::get_prop_value(record, "missing").is_null());
    // A record that is an array has no named properties; the lookup must give null there instead
    // of throwing.
    EXPECT_TRUE(nms::get_prop_value(json::array(), "name").is_null());
}

TEST(Librenms, FiltersAreConditionsWithBoundValues) {
    // The base already ends in a condition, so each filter can be appended as " AND ...".
    constexpr const char* BASE = "SELECT d.hostname FROM devices AS d WHERE disable_notify = 0";
    // The expected text is compared to the last blank: a condition starts and ends with a space,
    // which is why two of them in a row have two spaces between them.
    constexpr const char* GROUP =
        " AND EXISTS (SELECT 1 FROM device_group_device AS dgd JOIN device_groups AS dg ON "
        "dgd.device_group_id = dg.id WHERE dgd.device_id = d.device_id AND dg.name LIKE %s) ";
    struct Case {
        const char* name;
        nms::DbOptions options;
        std::string sql;
        lib::db_mysql::Params params;
    };
    auto options = [](std::optional<std::string> group, std::vector<std::string> hosts,
                      std::vector<std::string> types) {
        nms::DbOptions o;
        o.DEVICE_GROUP = std::move(group);
        o.DEVICE_HOSTNAME = std::move(hosts);
        o.DEVICE_TYPE = std::move(types);
        return o;
    };
    // Quotes and SQL text inside a value must turn up in params and leave the statement text
    // unchanged. The last row fixes the order group, host names, types: its four %s match four
    // parameters in that same order, since placeholders are filled by position.
    const Case cases[] = {
        {"none", options({}, {}, {}), BASE, {}},
        {"group", options("Core%", {}, {}), std::string(BASE) + GROUP, {"Core%"}},
        {"two types", options({}, {}, {"server", "firewall"}), std::string(BASE) + " AND d.type IN (%s, %s) ",
         {"server", "firewall"}},
        {"all, in order", options("x'y", {"a.example", "b'; DROP TABLE devices; --"}, {"power"}),
         std::string(BASE) + GROUP + " AND d.hostname IN (%s, %s)  AND d.type IN (%s) ",
         {"x'y", "a.example", "b'; DROP TABLE devices; --", "power"}},
    };
    for (const auto& c : cases) {
        const auto statement = nms::filtered(BASE, c.options);
        EXPECT_EQ(statement.sql, c.sql) << c.name;
        EXPECT_EQ(statement.params, c.params) << c.name;
    }
}

TEST(Librenms, Summary) {
    struct Case {
        long long count;
        const char* noun;
        long long alerts;
        int state;
        const char* expected;
    };
    // The noun gets an "s" for 0 and 3 but not for 1. The alert sentence depends on the state and
    // not on the number of alerts.
    const Case cases[] = {
        {0, "sensor", 0, lib::base::STATE_OK, "Checked 0 sensors.\n\n"},
        {1, "device", 0, lib::base::STATE_OK, "Checked 1 device.\n\n"},
        {3, "sensor", 1, lib::base::STATE_CRIT, "Checked 3 sensors. There is 1 alert.\n\n"},
        {3, "device", 2, lib::base::STATE_WARN, "Checked 3 devices. There are 2 alerts.\n\n"},
        // An UNKNOWN row is no alert, yet the state is not OK.
        {1, "sensor", 0, lib::base::STATE_UNKNOWN, "Checked 1 sensor. There are 0 alerts.\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(nms::summary(c.count, c.noun, c.alerts, c.state), c.expected);
}

class LibrenmsApi : public ::testing::Test {
protected:
    harness::EnvGuard env;
    // The "OK" in capitals shows that the status is compared without regard to case. The error
    // message carries a pipe and a newline to test how the output is escaped, and the list answer
    // has no "status" at all.
    harness::HttpServer server{{.extra = {
                                    {{"request", {{"path", "/api/v0/ok"}}},
                                     {"auth", {{"header", {{"X-Auth-Token", "t0k"}}}}},
                                     {"answer", {{"json", {{"status", "OK"}, {"count", 1}}}}}},
                                    {{"request", {{"path", "/api/v0/fails"}}},
                                     {"answer", {{"json", {{"status", "error"}, {"message", "No | route\n"}}}}}},
                                    {{"request", {{"path", "/api/v0/list"}}}, {"answer", {{"json", {1, 2}}}}},
                                }}};

    // Proxy settings of the machine running the tests could send the requests elsewhere, so they
    // are unset before each test.
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.set(name, std::nullopt);
    }
    lib::api::Connection options(std::string url) { return {.TOKEN = "t0k", .URL = std::move(url)}; }
};

TEST_F(LibrenmsApi, OneSlashBetweenUrlAndPath) {
    for (const char* path : {"/api/v0/ok", "api/v0/ok"}) {
        // The connection is built anew for each path because get_data changes its URL; a reused
        // one would start the second round without the trailing slash.
        auto o = options(server.url("/"));
        json answer;
        auto run = harness::capture([&] { answer = nms::get_data(o, path); });
        // The code -1 stands for a function that returned normally, without ending the run.
        EXPECT_EQ(run.code, -1) << run.out;
        EXPECT_EQ(answer["count"], 1);
        EXPECT_EQ(o.URL, server.url(""));
    }
    // Both spellings of the path must reach the server as the same target, with neither a doubled
    // nor a missing slash.
    for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/api/v0/ok");
}

TEST_F(LibrenmsApi, FailuresEndUnknownUnlessAlwaysOk) {
    struct Case {
        const char* path;
        bool always_ok;
        std::string out;
        int code;
    };
    // In plugin output a pipe starts the performance data, so "No | route" is printed with "!"
    // instead, and the newline appears as a backslash and an n. The missing path fails at the HTTP
    // level, before any status is looked at, and so has a different message.
    const Case cases[] = {
        {"/api/v0/fails", false, "Error fetching data: \"{'status': 'error', 'message': 'No ! route\\n'}\"\n", 3},
        {"/api/v0/fails", true,
         "Error fetching data: \"{'status': 'error', 'message': 'No ! route\\n'}\" (always ok)\n", 0},
        {"/api/v0/list", false, "Error fetching data: \"[1, 2]\"\n", 3},
        {"/api/v0/missing", false, "HTTP error \"404 Not Found\" while fetching " + server.url("/api/v0/missing") + "\n",
         3},
    };
    for (const auto& c : cases) {
        auto o = options(server.url(""));
        o.ALWAYS_OK = c.always_ok;
        auto run = harness::capture([&] { (void)nms::get_data(o, c.path); });
        EXPECT_EQ(run.out, c.out) << c.path;
        EXPECT_EQ(run.code, c.code) << c.path;
    }
}

}  // namespace
