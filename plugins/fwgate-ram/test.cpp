// fwgate-ram against a FortiGate stand-in on loopback (TLS, the test CA):
// each case's token selects its own memory and global-settings answers.
// These tests also cover the request frame every fwgate-* plugin shares.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/fortios.hpp"
#include "testing/run.hpp"
#include "testing/tls.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;
namespace fortios = harness::fortios;

constexpr const char* PLUGIN = "fwgate-ram";
constexpr const char* USAGE = "monitor/system/resource/usage";
constexpr const char* MEM = "resource=mem&interval=1-min";
constexpr const char* GLOBAL = "cmdb/system/global";

// The memory answer and the global settings the appliance gives to `token`.
json appliance(const char* token, const json& usage, const json& global) {
    // A run makes two requests with the same token, so each case needs a pair of routes: usage
    // first, then global settings.
    return {fortios::route(USAGE, MEM, usage, token), fortios::route(GLOBAL, "", global, token)};
}
// The nested braces build a list with one object in it, the shape that "results.mem.0.current"
// walks through. The value is json so that a case can also pass text.
json mem(const json& current) { return fortios::results({{"mem", {{{"current", current}}}}}); }

class FwgateRam : public ::testing::Test {
protected:
    // The route table is built by a lambda called on the spot, because the appliance takes all its
    // routes when it is constructed. GoogleTest makes a new fixture for each test, so no requests
    // carry over between tests.
    fortios::Appliance fw{[] {
        json routes = json::array();
        // appliance() returns an array of two routes. Its elements are inserted one by one to keep
        // the route list flat.
        auto add = [&](const json& more) { routes.insert(routes.end(), more.begin(), more.end()); };
        add(appliance("tok-82", mem(82), fortios::results(json::object())));
        add(appliance("tok-83", mem(83.5), fortios::results({{"hostname", "fw"}})));
        // The usage of 75 lies between the appliance's 70 and 80 but below the 90 and 95 given in
        // the case, so a warning proves whose thresholds were used.
        add(appliance("tok-own", mem(75),
                      fortios::results({{"memory-use-threshold-green", 70}, {"memory-use-threshold-red", 80}})));
        // At 85 the appliance's red of 84 makes the result critical, while the default of 88 would
        // only give a warning.
        add(appliance("tok-red", mem(85), fortios::results({{"memory-use-threshold-red", 84}})));
        add(appliance("tok-no-results", {{"json", {{"status", "success"}}}}, fortios::results(json::object())));
        add(appliance("tok-no-mem", fortios::results({{"cpu", {{{"current", 5}}}}}), fortios::results(json::object())));
        add(appliance("tok-text", mem("high"), fortios::results(json::object())));
        add(appliance("tok-html", {{"body", "<html>login</html>"}}, fortios::results(json::object())));
        // The usage request succeeds here and only the settings request is refused, which shows
        // that an HTTP error there ends the run instead of falling back to the given thresholds.
        add(appliance("tok-no-global", mem(50), {{"status", 403}}));
        // This route expects the token in its percent-encoded form, with %2B for a plus sign and
        // %20 for a blank. It serves the runs that use the default token.
        add({fortios::route(USAGE, MEM, mem(10), "t0k/en%2B%20x"), fortios::route(GLOBAL, "", fortios::results(json::object()))});
        return routes;
    }()};

    Case with(const char* name, const char* token, std::vector<std::string> more, std::string out, int code) {
        return {name, fw.args(std::move(more), token), std::move(out), code};
    }
    std::string url(const std::string& target) { return "https://" + fw.host + "/api/v2/" + target; }
};

// The first two cases pin the strict comparison from both sides: 82 against 82 is OK, 83.5 warns.
// The last one repeats the critical case before it and shows that --always-ok changes the exit
// code and adds a remark, but leaves the performance data alone.
TEST_F(FwgateRam, UsageAgainstTheAppliancesOwnThresholdsOrTheGivenOnes) {
    const Case cases[] = {
        with("equal to the warning threshold is ok", "tok-82", {}, "82%|'usage_percent'=82%;82;88;0;100\n", 0),
        with("above it warns", "tok-83", {}, "83.5%|'usage_percent'=83.5%;82;88;0;100\n", 1),
        with("the appliance's thresholds win", "tok-own", {"-w", "90", "-c", "95"},
             "75%|'usage_percent'=75%;70;80;0;100\n", 1),
        with("only the red one from the appliance", "tok-red", {}, "85%|'usage_percent'=85%;82;84;0;100\n", 2),
        with("always ok", "tok-red", {"--always-ok"}, "85% (always ok)|'usage_percent'=85%;82;84;0;100\n", 0),
    };
    for (const auto& c : cases) fortios::check(PLUGIN, c);
}

// Exit code 3 is UNKNOWN. The messages name the path down to where it breaks: just "results" if
// that is absent, the whole path if something below it is. No route knows "tok-wrong", hence the
// 404.
TEST_F(FwgateRam, AnswersThatCannotBeReadEndUnknown) {
    const Case cases[] = {
        with("no results", "tok-no-results", {}, "lib::jsonpath::Missing: missing \"results\" in the answer\n", 3),
        with("no mem list", "tok-no-mem", {}, "lib::jsonpath::Missing: missing \"results.mem.0.current\" in the answer\n",
             3),
        with("no number", "tok-text", {},
             "lib::jsonpath::WrongType: \"results.mem.0.current\" is no number in the answer: high\n", 3),
        with("not JSON", "tok-html", {}, "ValueError: No JSON object could be decoded\n", 3),
        with("refused token", "tok-wrong", {},
             "HTTP error \"404 Not Found\" while fetching " + url("monitor/system/resource/usage?resource=mem&"
                                                                   "interval=1-min&access_token********\n"),
             3),
        with("second request refused", "tok-no-global", {},
             "HTTP error \"403 Forbidden\" while fetching " + url("cmdb/system/global?access_token********\n"), 3),
    };
    for (const auto& c : cases) fortios::check(PLUGIN, c);
}

// The token goes out percent-encoded ("/" kept) and shows only masked.
TEST_F(FwgateRam, CertificateVerifiedUnlessInsecure) {
    // The arguments are spelled out because the list from fw.args() also works without the test
    // CA, as the last run here shows, and so could not prove that the certificate is verified.
    const std::vector<std::string> secure{"-H", fw.host, "--password", fortios::TOKEN, "--timeout", "30"};
    auto refused = harness::run_plugin(PLUGIN, secure);
    // The run's own output is passed as the expected one, so this call really checks the exit
    // code. The text is then compared only at its start and end, which leaves the wording between
    // them open.
    fortios::check_run(refused, {"untrusted", secure, refused.out, 3});
    EXPECT_TRUE(refused.out.starts_with("URL error \"SSL certificate problem")) << refused.out;
    EXPECT_TRUE(refused.out.ends_with(
        url("monitor/system/resource/usage?resource=mem&interval=1-min&access_token********\n")))
        << refused.out;

    // These are the same arguments as in the refused run. Only the bind of the test CA differs, so
    // it alone turns the failure into a result.
    fortios::check(PLUGIN, {"trusted", secure, "10%|'usage_percent'=10%;82;88;0;100\n", 0},
                   {.binds = {harness::TestCa::shared().trusted()}});
    fortios::check(PLUGIN, {"insecure", fw.args(), "10%|'usage_percent'=10%;82;88;0;100\n", 0});
    // The last request of a run is the one for the settings. Comparing the whole target shows both
    // the encoding of the token and that nothing follows it.
    EXPECT_EQ(fw.server.requests().back().target,
              "/api/v2/cmdb/system/global?access_token=" + std::string(fortios::SENT_TOKEN));
}

}  // namespace
