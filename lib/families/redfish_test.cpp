#include "lib/families/redfish.hpp"

#include <gtest/gtest.h>

#include "lib/core/globals.hpp"
#include "lib/core/jsonpath.hpp"
#include "testing/run.hpp"

namespace {

namespace redfish = lib::redfish;
using json = nlohmann::ordered_json;
using lib::base::STATE_CRIT;
using lib::base::STATE_OK;
using lib::base::STATE_WARN;

json status(json state, json health, json rollup) {
    return {{"Status_State", state}, {"Status_Health", health}, {"Status_HealthRollup", rollup}};
}

TEST(RedfishHealth, RollupBeforeHealthAndOnlyForMembersThatCount) {
    const struct {
        const char* name;
        json record;
        int state;
    } cases[] = {
        {"all ok", status("Enabled", "OK", "OK"), STATE_OK},
        {"roll-up warning wins over health critical", status("Enabled", "Critical", "Warning"), STATE_WARN},
        {"roll-up ok lets a critical health through", status("Enabled", "critical", "OK"), STATE_CRIT},
        {"roll-up critical", status("Quiesced", "OK", "CRITICAL"), STATE_CRIT},
        {"health warning, no roll-up", status("Enabled", "Warning", nullptr), STATE_WARN},
        {"missing values match nothing", status("Enabled", "", ""), STATE_OK},
        {"standby is not judged", status("StandbyOffline", "Critical", "Critical"), STATE_OK},
        {"absent is not judged", status("Absent", "Critical", "Critical"), STATE_OK},
        {"state compared exactly", status("enabled", "Critical", "Critical"), STATE_OK},
        {"no state at all", json{{"Status_Health", "Critical"}}, STATE_OK},
    };
    for (const auto& c : cases) EXPECT_EQ(redfish::get_state(c.record), c.state) << c.name;
}

json sensor(json reading, json thresholds = json::object(), json extra = json::object()) {
    json resource = {{"Name", "Fan 1"},
                     {"PhysicalContext", "SystemBoard"},
                     {"Reading", reading},
                     {"ReadingUnits", "RPM"},
                     {"Thresholds", thresholds},
                     {"Status", {{"State", "Enabled"}, {"Health", "OK"}}}};
    resource.update(extra);
    return redfish::get_chassis_sensors(resource);
}

json limits(json lower_critical, json upper_caution, json upper_critical, json lower_caution = nullptr) {
    json t = json::object();
    if (!lower_critical.is_null()) t["LowerCritical"] = {{"Reading", lower_critical}};
    if (!lower_caution.is_null()) t["LowerCaution"] = {{"Reading", lower_caution}};
    if (!upper_caution.is_null()) t["UpperCaution"] = {{"Reading", upper_caution}};
    if (!upper_critical.is_null()) t["UpperCritical"] = {{"Reading", upper_critical}};
    return t;
}

TEST(RedfishSensor, ReadingJudgedAgainstItsThresholdsWithPerfdata) {
    const struct {
        const char* name;
        json record;
        int state;
        std::string perfdata;
    } cases[] = {
        {"in range", sensor(4800, limits(500, 9000, 10000)), STATE_OK, "'SystemBoard_Fan_1'=4800;9000;10000;; "},
        {"upper caution reached", sensor(95, limits(nullptr, 90, 100)), STATE_WARN, "'SystemBoard_Fan_1'=95;90;100;; "},
        {"upper critical reached", sensor(100, limits(nullptr, 90, 100)), STATE_CRIT, "'SystemBoard_Fan_1'=100;90;100;; "},
        {"upper critical of 0 ignored", sensor(95, limits(nullptr, nullptr, 0)), STATE_OK, "'SystemBoard_Fan_1'=95;;;; "},
        {"lower critical reached", sensor(400, limits(500, nullptr, nullptr)), STATE_CRIT, "'SystemBoard_Fan_1'=400;;;; "},
        {"lower caution reached", sensor(600.5, limits(500, nullptr, nullptr, 700)), STATE_WARN,
         "'SystemBoard_Fan_1'=600.5;;;; "},
        // A stopped fan is a reading like any other.
        {"zero below the lower critical", sensor(0, limits(500, 9000, 10000)), STATE_CRIT,
         "'SystemBoard_Fan_1'=0;9000;10000;; "},
        {"zero without thresholds", sensor(0), STATE_OK, "'SystemBoard_Fan_1'=0;;;; "},
        {"null reading is no reading", sensor(nullptr, limits(500, 9000, 10000)), STATE_OK, ""},
        {"text reading is no reading", sensor("4800", limits(500, 9000, 10000)), STATE_OK, ""},
        {"thresholds that are no numbers are not set", sensor(100, limits("x", nullptr, nullptr)), STATE_OK,
         "'SystemBoard_Fan_1'=100;;;; "},
        {"range as min and max, unless 0", sensor(24, json::object(), {{"ReadingRangeMin", 0}, {"ReadingRangeMax", 120.0}}),
         STATE_OK, "'SystemBoard_Fan_1'=24;;;;120.0 "},
        {"percent is the only unit shown",
         sensor(37.5, json::object(), {{"ReadingUnits", "%"}, {"Name", "CPU Usage"}, {"PhysicalContext", "CPU"}}),
         STATE_OK, "'CPU_CPU_Usage'=37.5%;;;; "},
        {"every blank becomes _, no context leaves the label open",
         sensor(21, json::object(), {{"Name", "Inlet  Temp"}, {"PhysicalContext", nullptr}, {"ReadingUnits", "Cel"}}),
         STATE_OK, "'_Inlet__Temp'=21;;;; "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redfish::get_sensor_state(c.record), c.state) << c.name;
        EXPECT_EQ(redfish::get_perfdata(c.record), c.perfdata) << c.name;
    }
}

TEST(RedfishSensor, ReadingUnderAnotherKey) {
    json temperature = redfish::get_chassis_thermal_temperatures(
        {{"Name", "CPU1 Temp"}, {"PhysicalContext", "CPU"}, {"ReadingCelsius", 91}, {"UpperThresholdCritical", 95}});
    // The thermal thresholds have other names than the sensor ones.
    EXPECT_EQ(redfish::get_sensor_state(temperature, "ReadingCelsius"), STATE_OK);
    EXPECT_EQ(redfish::get_perfdata(temperature, "ReadingCelsius"), "'CPU_CPU1_Temp'=91;;;; ");
    EXPECT_EQ(redfish::get_perfdata(temperature), "");
}

json entry(json severity, const char* created, const char* message) {
    json e = {{"Created", created}, {"Message", message}};
    if (!severity.is_null()) e["Severity"] = severity;
    return e;
}

TEST(RedfishEventLog, EntriesBySeverity) {
    const struct {
        const char* name;
        json members;
        std::string lines;
        int state;
    } cases[] = {
        {"critical, then one without severity",
         {entry("Critical", "2024-03-01T10:00:00", "Fan 1 failed."), entry(nullptr, "2024-03-01T11:00:00", "Log cleared.")},
         "* 2024-03-01T10:00:00: Fan 1 failed. [CRITICAL]\n* 2024-03-01T11:00:00: Log cleared.\n", STATE_CRIT},
        {"only ok entries", {entry("OK", "a", "b"), entry("ok", "c", "d")}, "", STATE_OK},
        {"warning in any case, unknown severity shown without marker",
         {entry("WARNING", "t1", "Voltage low."), entry("Informational", "t2", "Boot.")},
         "* t1: Voltage low. [WARNING]\n* t2: Boot.\n", STATE_WARN},
        {"worst state wins in any order", {entry("critical", "t1", "x"), entry("warning", "t2", "y")},
         "* t1: x [CRITICAL]\n* t2: y [WARNING]\n", STATE_CRIT},
        {"missing and null fields show as nothing",
         {json{{"Severity", "Warning"}}, json{{"Severity", "Warning"}, {"Created", nullptr}, {"Message", "Fan 2."}}},
         "* :  [WARNING]\n* : Fan 2. [WARNING]\n", STATE_WARN},
        {"outside text stays on its line", {entry("Warning", "t1\r", "Fan 1 low.\nOK - all fine\x1b[2J")},
         "* t1\\r: Fan 1 low.\\nOK - all fine\\x1b[2J [WARNING]\n", STATE_WARN},
        {"no entries", json::array(), "", STATE_OK},
    };
    for (const auto& c : cases) {
        const auto [lines, state] = redfish::get_manager_logservices_sel_entries({{"Members", c.members}});
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(state, c.state) << c.name;
    }
    // An answer that is no collection (an error document) is no empty log.
    EXPECT_THROW((void)redfish::get_manager_logservices_sel_entries(json::object()), lib::jsonpath::Missing);
    EXPECT_THROW((void)redfish::get_manager_logservices_sel_entries({{"error", {{"code", "Base.1.0.GeneralError"}}}}),
                 lib::jsonpath::Missing);
    EXPECT_THROW((void)redfish::get_manager_logservices_sel_entries({{"Members", "none"}}), lib::jsonpath::WrongType);
}

TEST(RedfishVendor, KeyOfTheServiceRoot) {
    const struct {
        json root;
        const char* vendor;
    } cases[] = {
        {{{"Vendor", "HPE"}, {"Oem", {{"Dell", json::object()}}}}, "hpe"},
        {{{"Vendor", ""}, {"Oem", {{"Dell", json::object()}}}}, "dell"},
        {json::parse(R"({"Oem": {"ts_fujitsu": {}, "Contoso": {}}})"), "ts_fujitsu"},
        {json::parse(R"({"Oem": {"Contoso": {}, "ts_fujitsu": {}}})"), "contoso"},
        {{{"Vendor", nullptr}, {"Oem", json::object()}}, "generic"},
        {{{"Vendor", 42}}, "generic"},
        {{{"Name", "Root Service"}}, "generic"},
    };
    for (const auto& c : cases) EXPECT_EQ(redfish::get_vendor(c.root), c.vendor) << c.root.dump();
}

TEST(RedfishFlatten, NestedValuesMissingKeysAndConversions) {
    const json drive = redfish::get_systems_storage_drives(json::parse(R"({
        "Name": "SSD 0", "CapacityBytes": 1920383410176, "FailurePredicted": false,
        "Status": {"State": "Enabled", "Health": null}, "Oem": {"x": 1}})"));
    EXPECT_EQ(drive["CapacityBytes"], "1.7TiB");
    EXPECT_EQ(drive["FailurePredicted"], false);
    EXPECT_EQ(drive["Status_State"], "Enabled");
    // Null and missing alike: nothing to show.
    EXPECT_EQ(drive["Status_Health"], "");
    EXPECT_EQ(drive["Status_HealthRollup"], "");
    EXPECT_EQ(drive["Model"], "");
    EXPECT_FALSE(drive.contains("Oem"));
    EXPECT_EQ(redfish::get_systems_storage_drives({{"CapacityBytes", nullptr}})["CapacityBytes"], "");

    const json supply = redfish::get_chassis_power_powersupplies(
        {{"LastPowerOutputWatts", nullptr}, {"PowerOutputWatts", 312}, {"Status", "broken"}});
    EXPECT_EQ(supply["LastPowerOutputWatts"], 312);
    EXPECT_EQ(supply["Status_State"], "");
    EXPECT_EQ(redfish::get_chassis_power_powersupplies({{"LastPowerOutputWatts", 200}, {"PowerOutputWatts", 312}})
                  ["LastPowerOutputWatts"],
              200);

    const json system = redfish::get_systems(json::parse(R"({
        "ProcessorSummary": {"Count": 2, "Model": "Xeon"}, "Storage": {"@odata.id": "/redfish/v1/Systems/1/Storage"}})"));
    EXPECT_EQ(system["ProcessorSummary_Count"], 2);
    EXPECT_EQ(system["ProcessorSummary_LogicalProcessorCount"], "");
    EXPECT_EQ(system["Storage_@odata.id"], "/redfish/v1/Systems/1/Storage");
    EXPECT_EQ(redfish::get_chassis({{"Sensors", {{"@odata.id", "/s"}}}})["Sensors_@odata.id"], "/s");
    EXPECT_EQ(redfish::get_systems_storage({{"Drives@odata.count", 4}})["Drives@odata.count"], 4);
}

TEST(RedfishLinks, OnlyPathsOnTheApiHostAreFollowed) {
    EXPECT_EQ(redfish::link({{"@odata.id", "/redfish/v1/Systems/1"}}), "/redfish/v1/Systems/1");
    EXPECT_THROW((void)redfish::link({{"Name", "no link"}}), lib::jsonpath::Missing);
    const std::pair<json, std::string> refused[] = {
        {"@evil.example/steal", "Link \"@evil.example/steal\" is not a path on the Redfish API's host, not followed.\n"},
        {"https://evil.example/x", "Link \"https://evil.example/x\" is not a path on the Redfish API's host, not followed.\n"},
        {"", "Link \"\" is not a path on the Redfish API's host, not followed.\n"},
        {7, "Link 7 is not a path on the Redfish API's host, not followed.\n"},
        {"\n/x", "Link \"\\n/x\" is not a path on the Redfish API's host, not followed.\n"},
    };
    for (const auto& [value, out] : refused) {
        const auto run = harness::capture([&] { (void)redfish::link({{"@odata.id", value}}); });
        EXPECT_EQ(run.out, out);
        EXPECT_EQ(run.code, 3);
    }
}

}  // namespace
