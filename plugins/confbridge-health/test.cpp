/*
 * Checks how confbridge-health turns the status of the health endpoint into text, performance data
 * and exit code. One mock server plays several bridges, told apart by a path prefix in --url,
 * while the canned cases pass the status through --test and need no server. Both ways share the
 * expected texts, so they have to agree on what counts as healthy.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "confbridge-health";

// The value is the state itself, between 0 and 2: 1 for an unhealthy bridge at the default
// severity, 2 with --severity crit.
const std::string HEALTHY = "Everything is ok.|'jitsi-videobridge-state'=0;;;0;2\n";
const std::string UNHEALTHY = "Problems with jitsi-videobridge.|'jitsi-videobridge-state'=1;;;0;2\n";
const std::string UNHEALTHY_CRIT = "Problems with jitsi-videobridge.|'jitsi-videobridge-state'=2;;;0;2\n";

// health("/up", {{"status", 200}}) answers GET /up/about/health. The plugin adds /about/health to
// its --url, so the prefix selects the answer.
nlohmann::ordered_json health(const std::string& base, nlohmann::ordered_json answer) {
    return {{"request", {{"method", "GET"}, {"path", base + "/about/health"}}}, {"answer", std::move(answer)}};
}

// Any answer but 200 is a bridge that is not healthy, 500 (how the bridge
// reports itself unhealthy) as much as other success codes; only a bridge
// that does not answer ends UNKNOWN.
TEST(ConfbridgeHealth, StatusOfTheHealthEndpoint) {
    // The route for /gone closes the connection without an answer, unlike a path with no route,
    // which gets a 404 and so counts as answered.
    harness::HttpServer bridge{{.extra = {health("/up", {{"status", 200}}),
                                          health("/down", {{"status", 500}, {"body", "not healthy"}}),
                                          health("/empty", {{"status", 204}}),
                                          health("/gone", {{"close", true}})}}};
    const std::string base = bridge.url("");
    // With --always-ok the exit code is 0, but the performance data keeps the 1, so a graph still
    // shows the unhealthy bridge.
    const harness::Case cases[] = {
        {"200", {"--url", base + "/up"}, HEALTHY, 0},
        {"500", {"--url", base + "/down"}, UNHEALTHY, 1},
        {"500, crit", {"--url", base + "/down", "--severity", "crit"}, UNHEALTHY_CRIT, 2},
        {"500, always ok", {"--url", base + "/down", "--always-ok"},
         "Problems with jitsi-videobridge. (always ok)|'jitsi-videobridge-state'=1;;;0;2\n", 0},
        {"204", {"--url", base + "/empty"}, UNHEALTHY, 1},
        {"404", {"--url", base + "/elsewhere"}, UNHEALTHY, 1},
        {"no answer", {"--url", base + "/gone"},
         "Unknown error while fetching " + base + "/gone/about/health, maybe timeout or error on webserver\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
    // The first request belongs to the first case and shows that the prefix from --url is kept in
    // front of the endpoint.
    EXPECT_EQ(bridge.requests().front().target, "/up/about/health");
}

// The first field of --test takes the place of the HTTP status here, so 204 must be as unhealthy
// as it is from the server.
TEST(ConfbridgeHealth, CannedStatusCode) {
    const harness::Case cases[] = {
        {"200", {"--test", "200,,0"}, HEALTHY, 0},
        {"204", {"--test", "204,,0"}, UNHEALTHY, 1},
        {"500, crit", {"--test", "500,,0", "--severity", "crit"}, UNHEALTHY_CRIT, 2},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

TEST(ConfbridgeHealth, SendsBasicAuthenticationWhenGivenAUser) {
    // This route answers 200 only to jvb with the password secret, so a healthy result proves that
    // the credentials were sent.
    harness::HttpServer bridge{{.extra = {{{"request", {{"path", "/about/health"}}},
                                           {"auth", {{"basic", "jvb:secret"}}},
                                           {"answer", {{"status", 200}}}}}}};
    harness::check_case(PLUGIN, {"user and password", {"--url", bridge.url(""), "--username", "jvb", "-p", "secret"},
                                 HEALTHY, 0});
    // Refused (401) is an answer too: the bridge is not reported healthy.
    harness::check_case(PLUGIN, {"no user", {"--url", bridge.url("")}, UNHEALTHY, 1});
}

}  // namespace
