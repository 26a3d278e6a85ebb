// fwgate-policy-counters against a FortiGate stand-in on loopback (TLS, the
// test CA): each case's token selects the IPv4 and IPv6 policy answers.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/fortios.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;
namespace fortios = harness::fortios;

constexpr const char* PLUGIN = "fwgate-policy-counters";
constexpr const char* V4 = "monitor/firewall/policy/select/";
constexpr const char* V6 = "monitor/firewall/policy6/select/";

// Describes an answer whose body comes from one of this plugin's fixture files.
json file(const char* name) { return {{"body_file", harness::fixture(PLUGIN, name)}}; }

// GoogleTest creates this object anew for each TEST_F, so each test talks to an appliance of its
// own.
class FwgatePolicyCounters : public ::testing::Test {
protected:
    // With tok-v4 the IPv6 answer is HTML instead of JSON, which has to count as a failed request.
    // The tokens tok-none and tok-odd have no IPv6 route at all, so that request gets a 404. The
    // tok-odd answer for IPv4 is valid JSON but has no "results".
    fortios::Appliance fw{{
        fortios::route(V4, "", file("policy.json"), "tok-both"),
        fortios::route(V6, "", file("policy6.json"), "tok-both"),
        fortios::route(V4, "", file("policy.json"), "tok-v4"),
        fortios::route(V6, "", {{"body", "<html>no IPv6</html>"}}, "tok-v4"),
        fortios::route(V4, "", {{"status", 503}}, "tok-none"),
        fortios::route(V4, "", fortios::results(json::array()), "tok-empty"),
        fortios::route(V6, "", fortios::results(json::array()), "tok-empty"),
        fortios::route(V4, "", {{"json", {{"status", "error"}}}}, "tok-odd"),
    }};
    // The address as the plugin's error messages print it. The host is that of the running
    // appliance, so the expected text can only be put together inside a test.
    std::string url(const char* path) { return "https://" + fw.host + "/api/v2/" + path + "?access_token********"; }
};

TEST_F(FwgatePolicyCounters, CountersOfBothFamiliesAddedUp) {
    // Sums over both files. The IPv4 case below shows the first share, the rest is IPv6: 50 + 5
    // sessions, 120 + 7 hits and 1050624.5 + 1024 bytes. The half byte checks that fractions
    // survive the addition.
    const std::string perfdata_v4_v6 =
        "|'total_session_count'=55;;;0; 'total_active_sessions'=6;;;0; 'total_hit_count'=127;;;0; "
        "'total_bytes'=1051648.5B;;;0; 'total_software_bytes'=527360B;;;0; 'total_asic_bytes'=524288B;;;0; "
        "'total_nturbo_bytes'=0B;;;0;\n";
    // When IPv6 fails, only the three IPv4 policies are counted and the exit code stays 0. Without
    // any policy each counter is still printed, as 0, so the set of perfdata labels does not
    // change from run to run.
    const Case cases[] = {
        {"both", fw.args({}, "tok-both"),
         "4 policies, 55 sessions (6 active), 127 hits, 1.0MiB bytes (515.0KiB software, 512.0KiB asic, 0.0B nturbo)" +
             perfdata_v4_v6,
         0},
        {"IPv6 failed: IPv4 alone", fw.args({}, "tok-v4"),
         "3 policies, 50 sessions (5 active), 120 hits, 1.0MiB bytes (514.0KiB software, 512.0KiB asic, 0.0B "
         "nturbo)|'total_session_count'=50;;;0; 'total_active_sessions'=5;;;0; 'total_hit_count'=120;;;0; "
         "'total_bytes'=1050624.5B;;;0; 'total_software_bytes'=526336B;;;0; 'total_asic_bytes'=524288B;;;0; "
         "'total_nturbo_bytes'=0B;;;0;\n",
         0},
        {"no policies", fw.args({"--always-ok"}, "tok-empty"),
         "0 policies, 0 sessions (0 active), 0 hits, 0.0B bytes (0.0B software, 0.0B asic, 0.0B nturbo) (always "
         "ok)|'total_session_count'=0;;;0; 'total_active_sessions'=0;;;0; 'total_hit_count'=0;;;0; "
         "'total_bytes'=0B;;;0; 'total_software_bytes'=0B;;;0; 'total_asic_bytes'=0B;;;0; 'total_nturbo_bytes'=0B;;;0;\n",
         0},
    };
    for (const auto& c : cases) fortios::check(PLUGIN, c);
}

TEST_F(FwgatePolicyCounters, BothRequestsFailed) {
    // The two requests fail in different ways, 503 for IPv4 and 404 for IPv6, so the text also
    // proves that each error is listed under its own family.
    const std::string out = "Both requests for IPv4 and IPv6 policies failed.\n* IPv4: \"HTTP error \"503 Service "
                            "Unavailable\" while fetching " +
                            url(V4) + "\"\n* IPv6: \"HTTP error \"404 Not Found\" while fetching " + url(V6) + "\"\n";
    fortios::check(PLUGIN, {"both failed", fw.args({}, "tok-none"), out, 3});
    // The same output and exit code 3 are expected with the switch as without it.
    fortios::check(PLUGIN, {"not even with --always-ok", fw.args({"--always-ok"}, "tok-none"), out, 3});
    // An answer that came but holds no policies is no failed request.
    fortios::check(PLUGIN, {"answer without results", fw.args({}, "tok-odd"),
                            "lib::jsonpath::Missing: missing \"results\" in the answer\n", 3});
}

}  // namespace
