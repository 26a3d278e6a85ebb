// mgmtapi-chassis against a Redfish stand-in: the scripted server over TLS
// with Basic authentication, serving a static tree of Chassis, their Sensors
// and Thermal resources (fixtures/server), or resources the test gives.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/redfish.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using harness::RedfishService;
using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "mgmtapi-chassis";
constexpr const char* CHASSIS = "/redfish/v1/Chassis";

using harness::redfish_collection;

TEST(MgmtapiChassis, SensorsAndThermalRedundancy) {
    // Chassis 1: sensors in and out of their thresholds, a stopped fan, one
    // without a reading, one absent, one in bad health, and its thermal
    // redundancy; chassis 2 has no sensors (and no Thermal resource, which
    // is then not asked for); chassis 3 is absent.
    RedfishService service(harness::fixture(PLUGIN, "server"));
    service.check(PLUGIN, {"server", {}, harness::read_file(harness::fixture(PLUGIN, "server.out")), 2});
    for (const auto& r : service.server().requests()) EXPECT_FALSE(r.path.ends_with("Internal.0-1/Thermal"));
}

TEST(MgmtapiChassis, ChassisWithoutSensorsOrThermal) {
    const json chassis = {{"Manufacturer", "Contoso"},
                          {"Status", {{"State", "Enabled"}, {"Health", "OK"}}},
                          {"Sensors", {{"@odata.id", "/c/1/Sensors"}}}};
    const struct {
        Case c;
        json resources;
    } cases[] = {
        {{"nothing to judge", {}, "Everything is ok, checked sensors on 1 member.\n\nMember: Contoso\n", 0},
         {{CHASSIS, redfish_collection({"/c/1"})},
          {"/c/1", chassis},
          {"/c/1/Sensors", redfish_collection({"/c/1/Sensors/1"})},
          {"/c/1/Sensors/1", {{"Name", "Fan 1"}, {"Reading", 0}, {"Status", {{"State", "Absent"}}}}},
          {"/c/1/Thermal", json::object()}}},
        {{"missing Thermal resource", {},
          "HTTP error \"404 Not Found\" while fetching {url}/c/1/Thermal\n", 3},
         {{CHASSIS, redfish_collection({"/c/1"})}, {"/c/1", chassis}, {"/c/1/Sensors", redfish_collection({})}}},
        {{"no members", {}, "Nothing to check, no Redfish members found.\n", 3}, {{CHASSIS, json::object()}}},
    };
    for (const auto& [c, resources] : cases) RedfishService("", resources).check(PLUGIN, c);
}

}  // namespace
