// fwgate-cluster against a FortiGate stand-in on loopback (TLS, the test
// CA): each case's token selects the HA statistics it gets.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/fortios.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;
namespace fortios = harness::fortios;

constexpr const char* PLUGIN = "fwgate-cluster";
constexpr const char* HA = "monitor/system/ha-statistics/select/";

// Builds one member with fixed counters; its 2048 bytes show up as 2.0KiB in the output. A null
// mem_usage leaves the key out altogether instead of sending a null, which is how the incomplete
// member is made.
json member(const char* name, const json& mem_usage) {
    json m = {{"hostname", name}, {"tbyte", 2048}, {"sessions", 7}, {"net_usage", 1}, {"processor_load", 3}};
    if (!mem_usage.is_null()) m["mem_usage"] = mem_usage;
    return m;
}

TEST(FwgateCluster, MembersAgainstTheExpectedNumber) {
    // In the tok-incomplete answer the first member is complete and the second is not, so the
    // plugin has already collected perfdata when it fails. The expected output holds the error
    // alone, which shows that none of it is printed.
    fortios::Appliance fw{{
        fortios::route(HA, "", {{"body_file", harness::fixture(PLUGIN, "three-members.json")}}, "tok-three"),
        fortios::route(HA, "", fortios::results(json::array({member("solo", 20)})), "tok-one"),
        fortios::route(HA, "", fortios::results(json::array()), "tok-none"),
        fortios::route(HA, "", fortios::results(json::array({member("a", 20), member("b", nullptr)})), "tok-incomplete"),
    }};
    // Shared by the first two cases, because --count changes the state and the sentence but not
    // the perfdata. Members keep the order of the answer, and a fraction such as 38.5 is printed
    // unrounded.
    const std::string three =
        "|'fw-primary_sessions'=120;;;0; 'fw-primary_net_usage'=12%;;;0;100 'fw-primary_tbyte'=1073741824;;;0; "
        "'fw-primary_processor_load'=5%;;;0;100 'fw-primary_mem_usage'=41%;;;0;100 'fw-backup_sessions'=30;;;0; "
        "'fw-backup_net_usage'=3%;;;0;100 'fw-backup_tbyte'=536870912;;;0; 'fw-backup_processor_load'=2%;;;0;100 "
        "'fw-backup_mem_usage'=39%;;;0;100 'fw-spare_sessions'=0;;;0; 'fw-spare_net_usage'=0%;;;0;100 "
        "'fw-spare_tbyte'=0;;;0; 'fw-spare_processor_load'=1%;;;0;100 'fw-spare_mem_usage'=38.5%;;;0;100\n";
    // The same three members give exit code 1 against the default of 2 and 0 with --count 3. The
    // empty cluster has no perfdata, so its line ends without a "|" part; its code is 0 only
    // because of --always-ok, and the warning text remains.
    const Case cases[] = {
        {"one more than expected", fw.args({}, "tok-three"),
         "Found 3 HA cluster members ([WARNING]), which handled 150 sessions and 1.5GiB traffic so far." + three, 1},
        {"as expected", fw.args({"--count", "3"}, "tok-three"),
         "Found 3 HA cluster members, which handled 150 sessions and 1.5GiB traffic so far." + three, 0},
        {"one fewer", fw.args({}, "tok-one"),
         "Found 1 HA cluster member ([WARNING]), which handled 7 sessions and 2.0KiB traffic so far.|"
         "'solo_sessions'=7;;;0; 'solo_net_usage'=1%;;;0;100 'solo_tbyte'=2048;;;0; 'solo_processor_load'=3%;;;0;100 "
         "'solo_mem_usage'=20%;;;0;100\n",
         1},
        {"no cluster at all, always ok", fw.args({"--always-ok"}, "tok-none"),
         "Found 0 HA cluster members ([WARNING]), which handled 0 sessions and 0.0B traffic so far. (always ok)\n", 0},
        {"a member without its memory usage", fw.args({}, "tok-incomplete"),
         "lib::jsonpath::Missing: missing \"results.1.mem_usage\" in the answer\n", 3},
    };
    for (const auto& c : cases) fortios::check(PLUGIN, c);
}

}  // namespace
