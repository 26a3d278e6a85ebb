// mgmtapi-chassis: the sensors (readings against their own thresholds) and
// the thermal redundancy of every chassis behind a Redfish API.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/families/redfish.hpp"

namespace {

constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION =
    "Checks the sensors (their readings against their own thresholds) and the thermal redundancy of "
    "every chassis behind a Redfish API (DMTF), walking Chassis, Sensors and Thermal.";

namespace redfish = lib::redfish;
using json = nlohmann::ordered_json;

// "Member: <Manufacturer> <Model>, Power: ..., SerNo: ...", the parts without
// a value left out.
std::string member_line(const json& chassis) {
    return redfish::member_line(chassis, "",
                                {{"PowerState", "Power"}, {"IndicatorLED", "LED"}, {"SKU", "SKU"},
                                 {"SerialNumber", "SerNo"}, {"PartNumber", "PartNumber"}});
}

void main_(int argc, char** argv) {
    const auto args = redfish::parse_args(argc, argv, DESCRIPTION, VERSION);
    const redfish::Api api(args);

    redfish::Report report;
    int& state = report.state;
    std::string& msg = report.msg;
    std::string perfdata;
    for (const auto& member : api.top_members("/redfish/v1/Chassis")) {
        const std::string path = redfish::link(member);
        const json chassis = redfish::get_chassis(api.get(path));
        if (!report.member(chassis, member_line(chassis))) continue;

        if (redfish::text(chassis, "Sensors_@odata.id").empty()) {
            msg += "\n\n";
            continue;
        }
        lib::base::TableRows sensors;
        const json collection = api.get(redfish::checked_path(chassis["Sensors_@odata.id"]));
        for (const auto& sensor_member : redfish::members(collection)) {
            json sensor = redfish::get_chassis_sensors(api.follow(sensor_member));
            if (!redfish::counts(sensor)) continue;
            perfdata += redfish::get_perfdata(sensor);
            const int reading = redfish::get_sensor_state(sensor);
            const int health = redfish::get_state(sensor);
            state = lib::base::get_worst(state, lib::base::get_worst(reading, health));
            sensor["Value"] = lib::base::state2str(reading, false);
            sensor["State"] = lib::base::state2str(health, false);
            sensors.push_back(std::move(sensor));
        }
        msg += "\n\n" + lib::base::get_table(sensors, {"Name", "PhysicalContext", "Reading", "ReadingUnits", "Value", "State"},
                                             {"Sensor", "Location", "Reading", "Unit", "Value", "State"});

        lib::base::TableRows redundancies;
        const json thermal = api.get(path + "/Thermal");
        if (const auto it = thermal.find("Redundancy"); it != thermal.end() && it->is_array())
            for (const auto& entry : *it) {
                json redundancy = redfish::get_chassis_thermal_redundancy(entry);
                if (redfish::judge(redundancy, state)) redundancies.push_back(std::move(redundancy));
            }
        msg += "\n\n" + lib::base::get_table(redundancies, {"Name", "Mode", "State"}, {"Redundancy", "Mode", "State"});
        msg += "\n\n";
    }
    lib::base::oao(report.text("sensors"), state, perfdata, args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
