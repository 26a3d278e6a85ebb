// Appliances, hardware and PBXs whose answer lacks what the check reads: a
// missing section, list or key, an empty answer, a list that is no list.
// Whatever the device left out, the run prints one status line that names
// what is missing, and never OK: a check that got nothing to judge has not
// found its service well. One row per plugin of the group that reads a
// section, list or key (a few with a second shape of answer); the devices
// are canned answers or stand-ins on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/flasharray.hpp"
#include "testing/fortios.hpp"
#include "testing/grassfish.hpp"
#include "testing/qts.hpp"
#include "testing/redfish.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;

// Gives each plugin an answer that lacks what it reads, and checks the first line of its output,
// its exit code and its standard error. Every row carries a function that prepares the answer, as
// a --test value, a local server or a fake system directory, runs the plugin and returns the
// result; the loop at the end judges all rows alike. Servers and temporary directories created by
// the helpers are local to them and so last until the plugin has ended. The expected line is
// passed by reference because a server's port is known only once it runs.
struct Row {
    const char* plugin;
    const char* answer;  // what the device sent, for the failure report
    // Runs the plugin against that answer; `line` may hold "{port}" for the
    // port of a stand-in it started.
    std::function<harness::RunResult(std::string& line)> run;
    std::string line;  // the status line (without performance data)
    // The table expects 3 for most rows, 2 for one and 1 for two; the loop also refuses 0 on its
    // own.
    int code;
};

// Builds the --test value from three fields separated by commas: output, error text and exit code.
// An out of "{}" becomes "{},,0", a command that printed {} and ended with 0. A comma inside out
// would shift the fields, which is what canned_file is for. The further options are taken by
// value, since the function appends to them.
harness::RunResult canned(const char* plugin, const std::string& out, std::vector<std::string> more = {}) {
    more.insert(more.end(), {"--test", out + ",,0"});
    return harness::run_plugin(plugin, more);
}

// A --test answer read from a file, for answers that hold commas.
harness::RunResult canned_file(const char* plugin, const std::string& content, std::vector<std::string> more = {}) {
    const harness::TempDir dir;
    // The value holds the path of the file instead of its content. The directory is destroyed only
    // after the return expression is evaluated, so the file is still there while the plugin reads
    // it.
    return canned(plugin, dir.write("answer", content), std::move(more));
}

std::string no_section(const char* name) { return fmt::format("The PBX's answer has no section \"{}\".", name); }

// The path names the keys from the outside in, and a number in it is a position in a list:
// "results.cpu.0.current" is the key "current" of the first element of "cpu". Expected lines built
// here have to match the plugin's error text letter for letter, type name included.
std::string missing(const char* path) {
    return fmt::format("lib::jsonpath::Missing: missing \"{}\" in the answer", path);
}

// A flasharray plugin on an answer whose error code is 0 and that has no data.
Row flasharray(const char* plugin) {
    return {plugin, "no data",
            [plugin](std::string&) {
                // The lambda holds a copy of the plugin pointer, as it is called from the loop
                // long after flasharray() has returned; a captured reference to the parameter
                // would dangle by then.
                const harness::TempDir dir;
                auto args = harness::flasharray::login();
                // The error code of 0 leaves the absent "data" as the thing to report, in place of
                // an error told by the device. The login options are given along with the canned
                // answer.
                args.insert(args.end(), {"--test", dir.write("answer.json", R"({"error": {"code": 0}})") + ",,0"});
                return harness::run_plugin(plugin, args);
            },
            missing("data"), 3};
}

harness::RunResult nas_run(const char* plugin, const std::vector<json>& routes) {
    namespace qts = harness::qts;
    // The login route comes first and is added for every run, so the rows list only the routes
    // they are about. json::array fixes the type, because nlohmann reads a braced list as an
    // object when its elements look like pairs of key and value.
    json all = json::array({qts::login()});
    for (const auto& r : routes) all.push_back(r);
    // The server is a local variable and answers until the function returns, which is after the
    // plugin has ended; the URL handed over below is valid only that long.
    harness::HttpServer server({.extra = all});
    return harness::run_plugin(plugin, {"--url", server.url("/"), "--password", qts::PASSWORD});
}

// Only the authPassed element is put into the document, with no func element beside it. Every
// value the NAS rows look for lies under func.ownContent.root, so each lookup fails while the
// login itself is accepted.
const std::string BARE_NAS = harness::qts::doc("<authPassed><![CDATA[1]]></authPassed>");

harness::RunResult fortigate_run(const char* plugin, const std::vector<json>& routes) {
    namespace fortios = harness::fortios;
    // The conversion in parentheses turns the vector of routes into one JSON array. The appliance
    // has to outlive the run below, as fw.args() tells the plugin how to reach it.
    fortios::Appliance fw{json(routes)};
    return harness::run_plugin(plugin, fw.args());
}

harness::RunResult grassfish_run(const char* plugin, const char* function, const json& answer, std::string& line) {
    namespace gf = harness::grassfish;
    harness::HttpServer server({.extra = gf::route(function, answer), .tls = true});
    line = fmt::format(fmt::runtime(line), fmt::arg("port", server.port()));
    return harness::run_plugin(plugin, gf::args(server), gf::options());
}

harness::RunResult redfish_run(const char* plugin, const json& resources) {
    // The resources are one JSON object with the path as key and the body to answer as value. The
    // service stays alive until the plugin has ended.
    const harness::RedfishService service("", resources);
    return harness::run_plugin(plugin, service.args(), harness::RedfishService::trusting());
}

TEST(AnswersWithoutData, AppliancesNameWhatIsMissingAndAreNeverOk) {
    namespace fortios = harness::fortios;
    namespace qts = harness::qts;
    using harness::redfish_collection;
    // A healthy status for the systems and chassis below, so that the collection without Members
    // is what the run stumbles over. The lambdas take it by reference, which holds because the
    // loop calls them within this test.
    const json enabled = {{"State", "Enabled"}, {"Health", "OK"}};
    // The lambdas only describe the runs; nothing starts until the loop below calls them. A row
    // therefore depends on no other row, and a plugin may have several, one for each shape of
    // answer. Rows that take auto& leave the expected line as it stands.
    const Row rows[] = {
        // The PBX: the plugin's section is missing, or there and empty.
        {"pbx-health", "<<<check_mk>>>", [](auto&) { return canned("pbx-health", "<<<check_mk>>>"); },
         no_section("starface"), 3},
        {"pbx-health", "an empty section", [](auto&) { return canned("pbx-health", "<<<starface>>>\n"); },
         "The PBX's answer has no appliance_type, starface_version, raid_diagnosis, blacklisted_hosts, "
         "sip_status_localhost or online_phones line in section \"starface\".",
         3},
        {"pbx-health", "only the lines of the second line of the message",
         [](auto&) { return canned("pbx-health", "<<<starface>>>\nowner \"ACME\"\n"); },
         "The PBX's answer has no appliance_type, starface_version, raid_diagnosis, blacklisted_hosts, "
         "sip_status_localhost or online_phones line in section \"starface\".",
         3},
        {"pbx-jvm-heap", "<<<starface>>>", [](auto&) { return canned("pbx-jvm-heap", "<<<starface>>>"); },
         no_section("starface_java"), 3},
        {"pbx-jvm-heap", "an empty section", [](auto&) { return canned("pbx-jvm-heap", "<<<starface_java>>>\n"); },
         "The PBX's answer has no \"java_heap_memory\" or \"java_non_heap_memory\" line in section "
         "\"starface_java\".",
         3},
        {"pbx-backups", "<<<starface>>>", [](auto&) { return canned("pbx-backups", "<<<starface>>>"); },
         no_section("starface_backups"), 3},
        {"pbx-dbpool", "<<<starface>>>", [](auto&) { return canned("pbx-dbpool", "<<<starface>>>"); },
         no_section("starface_database"), 3},
        {"pbx-dbpool", "an empty section",
         [](auto&) { return canned("pbx-dbpool", "<<<starface_database>>>\n<<<starface>>>\n"); },
         "The PBX's answer has no connection counter in section \"starface_database\".", 3},
        {"pbx-endpoints", "<<<starface>>>", [](auto&) { return canned("pbx-endpoints", "<<<starface>>>"); },
         no_section("starface_peers"), 3},
        {"pbx-lines", "<<<starface>>>", [](auto&) { return canned("pbx-lines", "<<<starface>>>"); },
         no_section("starface_channels"), 3},
        {"pbx-users", "<<<starface>>>", [](auto&) { return canned("pbx-users", "<<<starface>>>"); },
         no_section("starface_accounts"), 3},

        // The storage array: an answer without its list of components.
        flasharray("flasharray-bbu"),
        flasharray("flasharray-controllers"),
        flasharray("flasharray-cooling"),
        flasharray("flasharray-drives"),
        flasharray("flasharray-initiators"),
        flasharray("flasharray-mirror-domains"),
        flasharray("flasharray-mirror-pairs"),
        flasharray("flasharray-ports"),
        flasharray("flasharray-psu"),
        flasharray("flasharray-shelves"),

        // The NAS: system information, disk data and firmware answers
        // without their elements.
        {"nas-processor", "bare system information",
         [](auto&) { return nas_run("nas-processor", {qts::route(qts::SYSINFO, qts::xml_answer(BARE_NAS))}); },
         missing("func.ownContent.root.processor_load"), 3},
        {"nas-ram", "bare system information",
         [](auto&) { return nas_run("nas-ram", {qts::route(qts::SYSINFO, qts::xml_answer(BARE_NAS))}); },
         missing("func.ownContent.root.total_memory"), 3},
        {"nas-running-time", "bare system information",
         [](auto&) { return nas_run("nas-running-time", {qts::route(qts::SYSINFO, qts::xml_answer(BARE_NAS))}); },
         missing("func.ownContent.root.uptime_day"), 3},
        {"nas-thermal", "bare system information",
         [](auto&) { return nas_run("nas-thermal", {qts::route(qts::SYSINFO, qts::xml_answer(BARE_NAS))}); },
         missing("func.ownContent.root.sys_tempc"), 3},
        {"nas-drive-health", "bare disk data",
         [](auto&) {
             // The system information is built by the normal helper here and only the disk data is
             // bare, so the expected line is about the disks and not about a key of the system
             // information.
             return nas_run("nas-drive-health", {qts::route(qts::DISKS, qts::xml_answer(BARE_NAS)),
                                                 qts::route(qts::SYSINFO, qts::xml_answer(qts::sysinfo({})))});
         },
         "Did not find any disk.", 3},
        {"nas-firmware-release", "an empty installed version",
         [](auto&) {
             // Here the key for the installed version exists but is empty, which has its own
             // message, unlike an absent key. The update answer is filled in, so it cannot be the
             // cause.
             return nas_run("nas-firmware-release",
                            {qts::route(qts::SYSINFO, qts::xml_answer(qts::sysinfo({}, ""))),
                             qts::route(qts::FIRMWARE, qts::xml_answer(qts::doc("<func><ownContent><newVersion>"
                                                                                "none</newVersion></ownContent>"
                                                                                "</func>")))});
         },
         "The NAS's answer has an empty \"firmware.version\".", 3},
        {"nas-firmware-release", "a bare firmware-update answer",
         [](auto&) {
             // The reverse of the row before: the installed version is there, and the answer about
             // updates has none of its elements.
             return nas_run("nas-firmware-release", {qts::route(qts::SYSINFO, qts::xml_answer(qts::sysinfo({}))),
                                                     qts::route(qts::FIRMWARE, qts::xml_answer(BARE_NAS))});
         },
         "Version information cannot be determined.", 3},

        // The management controller: a collection without its Members (an
        // error document in its place), below the top collection.
        {"mgmtapi-storage", "a storage collection without Members",
         [&](auto&) {
             // The plugin gets from the list of systems to /s/1 and from its Storage link to
             // /s/1/Storage. The first two steps are answered properly and only the last lacks
             // Members, so the row proves that an error document deeper down is not taken for an
             // empty list.
             return redfish_run("mgmtapi-storage",
                                {{"/redfish/v1/Systems", redfish_collection({"/s/1"})},
                                 {"/s/1", {{"Status", enabled}, {"Storage", {{"@odata.id", "/s/1/Storage"}}}}},
                                 {"/s/1/Storage", {{"error", {{"code", "Base.1.0.GeneralError"}}}}}});
         },
         missing("Members"), 3},
        {"mgmtapi-chassis", "a sensor collection without Members",
         [&](auto&) {
             // Sensors and Thermal are both empty objects. The expected line names Members, the
             // key a collection must have, so the absent sensor list is reported and not passed
             // over as a chassis without sensors.
             return redfish_run("mgmtapi-chassis",
                                {{"/redfish/v1/Chassis", redfish_collection({"/c/1"})},
                                 {"/c/1", {{"Status", enabled}, {"Sensors", {{"@odata.id", "/c/1/Sensors"}}}}},
                                 {"/c/1/Sensors", json::object()},
                                 {"/c/1/Thermal", json::object()}});
         },
         missing("Members"), 3},
        {"mgmtapi-eventlog", "an event log that is an error document",
         [](auto&) {
             // No body is given for /m/1 itself, only for the entries of its log, and the expected
             // line still names the Members of those entries.
             return redfish_run("mgmtapi-eventlog",
                                {{"/redfish/v1/", {{"Vendor", "Dell"}}},
                                 {"/redfish/v1/Managers", redfish_collection({"/m/1"})},
                                 {"/m/1/LogServices/Sel/Entries", {{"error", {{"code", "Base.1.0.GeneralError"}}}}}});
         },
         missing("Members"), 3},

        // The firewall: answers without their results, or with none in them.
        {"fwgate-processor", "empty results",
         [](auto&) {
             // The answer has "results", but nothing in it. The message gives the complete path
             // that was looked up, down to "current", although the lookup already fails at "cpu".
             return fortigate_run("fwgate-processor", {fortios::route("monitor/system/resource/usage",
                                                                      "resource=cpu&interval=1-min",
                                                                      fortios::results(json::object()))});
         },
         missing("results.cpu.0.current"), 3},
        {"fwgate-ram", "empty results",
         [](auto&) {
             return fortigate_run("fwgate-ram", {fortios::route("monitor/system/resource/usage",
                                                                "resource=mem&interval=1-min",
                                                                fortios::results(json::object()))});
         },
         missing("results.mem.0.current"), 3},
        {"fwgate-policy-counters", "no results",
         [](auto&) {
             // Both policy lists, for IPv4 and for IPv6, answer with an empty object, so the
             // outcome does not depend on which is read first. Unlike
             // fortios::results(json::object()), this body has no "results" key at all.
             return fortigate_run("fwgate-policy-counters",
                                  {fortios::route("monitor/firewall/policy/select/", "", {{"json", json::object()}}),
                                   fortios::route("monitor/firewall/policy6/select/", "", {{"json", json::object()}})});
         },
         missing("results"), 3},
        {"fwgate-cluster", "no results",
         [](auto&) {
             return fortigate_run("fwgate-cluster", {fortios::route("monitor/system/ha-statistics/select/", "",
                                                                    {{"json", json::object()}})});
         },
         missing("results"), 3},
        {"fwgate-hwsensors", "no results",
         [](auto&) {
             return fortigate_run("fwgate-hwsensors", {fortios::route("monitor/system/sensor-info/select", "",
                                                                      {{"json", json::object()}})});
         },
         missing("results"), 3},
        {"fwgate-traffic", "no interfaces",
         [](auto&) {
             // Here "results" is present and empty, which the plugin reports in words of its own
             // instead of naming a path.
             return fortigate_run("fwgate-traffic", {fortios::route("monitor/system/interface/select", "",
                                                                    fortios::results(json::object()))});
         },
         "The appliance lists no interfaces.", 3},

        // The load balancer: a list without its Data.
        {"adc-virtual-listeners", "Success without Data",
         [](auto&) {
             // The response reports success with code "ok" and its Success element is there but
             // empty. The line must therefore name the absent Data instead of a failed request.
             return canned_file("adc-virtual-listeners",
                                "<Response stat=\"200\" code=\"ok\"><Success></Success></Response>\n",
                                {"-H", "lb", "-u", "u", "--password", "p"});
         },
         "The LoadMaster's answer has no Data in its Success element.", 3},

        // The web sensor, the signage server and the video bridge.
        {"websensor-channels", "an empty object",
         [](auto&) { return canned("websensor-channels", "{}", {"-u", "http://sensor/values.json"}); },
         "Malformed Comet System Web Sensors status file.", 3},
        {"signage-clients", "an empty object",
         [](std::string& line) { return grassfish_run("signage-clients", "Players", json::object(), line); },
         "There was no result from https://localhost:{port}/gv2/webservices/API/v1.12/Players.", 3},
        {"signage-displays", "an empty object",
         [](std::string& line) { return grassfish_run("signage-displays", "Players", json::object(), line); },
         "There was no result from https://localhost:{port}/gv2/webservices/API/v1.12/Players.", 3},
        {"signage-seats", "an empty object",
         [](std::string& line) { return grassfish_run("signage-seats", "Licenses", json::object(), line); },
         "There was no result from https://localhost:{port}/gv2/webservices/API/v1.12/Licenses.", 3},
        {"confbridge-metrics", "an empty object", [](auto&) { return canned("confbridge-metrics", "{}"); },
         missing("bit_rate_download"), 3},
        {"confbridge-health", "no status", [](auto&) { return canned("confbridge-health", ""); },
         "Problems with jitsi-videobridge.", 1},

        // The HAProxy statistics, the HSM and the BMC.
        {"loadbalancer-metrics", "an empty answer", [](auto&) { return canned("loadbalancer-metrics", ""); },
         "Got an empty answer from http://localhost/server-status;csv.", 3},
        {"crypto-appliance-health", "no output",
         [](auto&) { return canned("crypto-appliance-health", "", {"-H", "hsm", "-p", "secret"}); },
         "The command \"sshpass\" returned nothing. [CRITICAL]", 2},
        {"bmc-readings", "no output", [](auto&) { return canned("bmc-readings", ""); },
         "The command \"ipmitool\" returned nothing.", 3},
        {"bmc-eventlog", "no output", [](auto&) { return canned("bmc-eventlog", ""); },
         "The event log could not be read: ipmitool printed neither entries nor \"SEL has no entries\".", 1},

        // The host's battery: there, but telling no charge.
        {"power-cell", "a battery without charge files",
         [](auto&) {
             // The keys are files below the power_supply directory. The type makes BAT0 a battery
             // and a status is given, but none of the energy, charge or capacity files exists, so
             // no charge can be worked out.
             return harness::run_with_sys_class("power-cell", "power_supply",
                                                {{"BAT0/type", "Battery"}, {"BAT0/status", "Discharging"}});
         },
         "The battery BAT0 tells no charge: neither energy_now and energy_full, charge_now and charge_full nor "
         "capacity can be read.",
         3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.plugin) + " on " + row.answer);
        // A copy, because the rows are const and the run may write the port into the line.
        std::string line = row.line;
        // Has to come before the comparisons: only after this call does the line hold the port in
        // place of "{port}".
        const auto r = row.run(line);
        // Output without a line break is taken whole, since find() then gives npos and substr()
        // runs to the end.
        const std::string first = r.out.substr(0, r.out.find('\n'));
        // Cuts the performance data off: "No data.|'a'=1" is compared as "No data.". A line
        // without "|" stays whole.
        EXPECT_EQ(first.substr(0, first.find('|')), line) << r.out;
        EXPECT_EQ(r.code, row.code) << r.out;
        // Stands apart from the check above so that a row entered with code 0 fails as well.
        EXPECT_NE(r.code, 0) << r.out;
        // Whatever goes wrong has to be told on standard output, where the status line is; text on
        // standard error fails the row.
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
