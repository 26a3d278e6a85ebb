// mgmtapi-eventlog against a Redfish stand-in: the scripted server over TLS
// with Basic authentication, serving a service root, the managers and their
// event logs under the vendor's log path (fixtures/server), or resources
// the test gives.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/redfish.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using harness::RedfishService;
using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "mgmtapi-eventlog";
constexpr const char* ROOT = "/redfish/v1/";
constexpr const char* MANAGERS = "/redfish/v1/Managers";

json collection(const std::vector<json>& members) { return {{"Members", members}}; }

TEST(MgmtapiEventlog, EntriesOfEveryManager) {
    // The root names no Vendor but an Oem key "Dell": the log is
    // LogServices/Sel. The second manager's log holds only OK entries and
    // adds nothing, though it is counted.
    RedfishService service(harness::fixture(PLUGIN, "server"));
    service.check(PLUGIN, {"server",
                           {},
                           "Checked SEL on 2 members. There are critical errors.\n\n"
                           "/redfish/v1/Managers/iDRAC.Embedded.1\n"
                           "* 2024-03-01T09:12:44-06:00: The system board Fan1 fan has failed. [CRITICAL]\n"
                           "* 2024-03-01T09:15:02-06:00: Log cleared.\n"
                           "* 2024-03-03T14:30:10-06:00: The PS1 voltage is outside of range. [WARNING]\n",
                           2});
}

TEST(MgmtapiEventlog, LogPathByTheVendorOfTheServiceRoot) {
    // Each service has its log under one path only: a wrong choice is a 404.
    const struct {
        const char* name;
        json root;
        const char* path;
    } cases[] = {
        {"Vendor", {{"Vendor", "HPE"}, {"Oem", {{"Dell", json::object()}}}}, "/LogServices/IML/Entries"},
        {"Vendor in any case", {{"Vendor", "Lenovo"}}, "/LogServices/ActiveLog/Entries"},
        {"first Oem key when Vendor is empty", json::parse(R"({"Vendor": "", "Oem": {"Cisco": {}, "Dell": {}}})"),
         "/LogServices/SEL/Entries"},
        {"Oem key of its own", {{"Oem", {{"ts_fujitsu", json::object()}}}}, "/LogServices/SystemEventLog/Entries"},
        {"AMI", {{"Vendor", "AMI"}}, "/LogServices/BIOS/Entries"},
        {"HP", {{"Vendor", nullptr}, {"Oem", {{"Hp", json::object()}}}}, "/LogServices/IML/Entries"},
        {"neither", {{"Name", "Root Service"}, {"Oem", json::object()}}, "/LogServices/Log/Entries"},
        {"a vendor without a path of its own", {{"Vendor", "Contoso"}}, "/LogServices/Log/Entries"},
    };
    const json log = collection({{{"Created", "2024-03-01T10:00:00Z"}, {"Message", "Fan 1 low."}, {"Severity", "Warning"}}});
    for (const auto& c : cases) {
        RedfishService service("", {{ROOT, c.root},
                                    {MANAGERS, collection({{{"@odata.id", "/m/1"}}})},
                                    {std::string("/m/1") + c.path, log}});
        service.check(PLUGIN, {c.name,
                               {},
                               "Checked SEL on 1 member. There are warnings.\n\n/m/1\n"
                               "* 2024-03-01T10:00:00Z: Fan 1 low. [WARNING]\n",
                               1});
    }
}

TEST(MgmtapiEventlog, ManagersAndLogsTheServiceLacks) {
    const json root = {{"Vendor", "Dell"}};
    const struct {
        Case c;
        json resources;
    } cases[] = {
        {{"no managers", {}, "Nothing to check, no Redfish members found.\n", 3},
         {{ROOT, root}, {MANAGERS, collection({})}}},
        {{"log path missing", {},
          "HTTP error \"404 Not Found\" while fetching {url}/m/1/LogServices/Sel/Entries\n", 3},
         {{ROOT, root}, {MANAGERS, collection({{{"@odata.id", "/m/1"}}})}}},
        {{"manager without a link", {}, "lib::jsonpath::Missing: missing \"@odata.id\" in the answer\n", 3},
         {{ROOT, root}, {MANAGERS, collection({{{"Name", "BMC"}}})}}},
        {{"no service root", {},
          "HTTP error \"404 Not Found\" while fetching {url}/redfish/v1/\n", 3},
         {{MANAGERS, collection({{{"@odata.id", "/m/1"}}})}}},
    };
    for (const auto& [c, resources] : cases) RedfishService("", resources).check(PLUGIN, c);
}

}  // namespace
