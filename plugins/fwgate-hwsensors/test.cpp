// fwgate-hwsensors against a FortiGate stand-in on loopback (TLS, the test
// CA): each case's token selects the sensor list it gets.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/fortios.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;
namespace fortios = harness::fortios;

constexpr const char* PLUGIN = "fwgate-hwsensors";
constexpr const char* SENSORS = "monitor/system/sensor-info/select";

// The fixed members show up in the expected output: id 7 is the perfdata label, and the type
// temperature turns into the unit C.
json sensor(const json& value, const json& thresholds) {
    return {{"id", 7}, {"name", "PSU Temp"}, {"type", "temperature"}, {"value", value}, {"thresholds", thresholds}};
}

TEST(FwgateHwsensors, SensorsAgainstTheirOwnThresholds) {
    // Only upper thresholds are given, so the lower comparison is skipped and the perfdata minimum
    // falls back to 0, while 90 becomes the maximum.
    const json upper = {{"upper_non_critical", 70}, {"upper_critical", 80.5}, {"upper_non_recoverable", 90}};
    // The sensor without a name has a reading of 900 on purpose: without one the plugin would skip
    // it before asking for the name, and the error would not appear.
    fortios::Appliance fw{{
        fortios::route(SENSORS, "", {{"body_file", harness::fixture(PLUGIN, "sensors.json")}}, "tok-mixed"),
        fortios::route(SENSORS, "", fortios::results(json::array({sensor(40, upper)})), "tok-ok"),
        fortios::route(SENSORS, "", fortios::results(json::array({sensor(70, upper)})), "tok-warn"),
        fortios::route(SENSORS, "", fortios::results(json::array()), "tok-none"),
        fortios::route(SENSORS, "", fortios::results(json::array({{{"id", 9}, {"type", "fan"}, {"value", 900}}})),
                       "tok-nameless"),
    }};
    // A fan that stopped reads 0 and is judged against its lower thresholds;
    // sensors without a reading (null or none) are left out.
    const std::string mixed =
        "Checked 4 sensors. There are critical errors.\n"
        "* FAN1 (0 RPM) is less or equal to a certain threshold (600/300)\n"
        "* +12V (12.96 V) is greater or equal to a certain threshold (12.6/13.2)";
    // Kept apart from the text because " (always ok)" is inserted between the two. The four
    // entries are the four judged sensors; '6' has no thresholds and is counted all the same.
    const std::string mixed_perfdata = "|'1'=52;85;95;0;100 '2'=0;;;0; '3'=12.96;12.6;13.2;0; '6'=40;;;0;\n";
    // A reading of exactly 70 against a warning threshold of 70 must already warn, because the
    // upper comparison includes equality. Without --always-ok the mixed list exits with 2, the
    // worst of its sensors, although one of the two alerts is only a warning.
    const Case cases[] = {
        {"mixed", fw.args({}, "tok-mixed"), mixed + mixed_perfdata, 2},
        {"mixed, always ok", fw.args({"--always-ok"}, "tok-mixed"), mixed + " (always ok)" + mixed_perfdata, 0},
        {"all ok", fw.args({}, "tok-ok"), "Checked 1 sensor, all are ok.|'7'=40;70;80.5;0;90\n", 0},
        {"at the upper warning threshold", fw.args({}, "tok-warn"),
         "Checked 1 sensor. There are warnings.\n* PSU Temp (70 C) is greater or equal to a certain threshold "
         "(70/80.5)|'7'=70;70;80.5;0;90\n",
         1},
        {"no sensors", fw.args({}, "tok-none"), "Checked 0 sensors, all are ok.\n", 0},
        {"a sensor without a name", fw.args({}, "tok-nameless"),
         "lib::jsonpath::Missing: missing \"results.0.name\" in the answer\n", 3},
    };
    for (const auto& c : cases) fortios::check(PLUGIN, c);
}

}  // namespace
