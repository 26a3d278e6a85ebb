// mgmtapi-storage: the drives and storage controllers of every computer
// system behind a Redfish API.
#include <string>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/run.hpp"
#include "lib/families/redfish.hpp"

namespace {

constexpr const char* VERSION = "2024031401";
constexpr const char* DESCRIPTION =
    "Checks the state of the drives and storage controllers of every computer system behind a "
    "Redfish API (DMTF), walking Systems, Storage and Drives.";

namespace redfish = lib::redfish;
using json = nlohmann::ordered_json;

// "Member: <Manufacturer> <Model>, HostName: ..., Processors: ..., BIOS: ...",
// the parts without a value left out (BIOS is always there).
std::string member_line(const json& system) {
    std::string middle;
    if (const auto v = redfish::text(system, "HostName"); !v.empty()) middle += "HostName: " + v + ", ";
    middle += "Processors: " + redfish::text(system, "ProcessorSummary_Count") + "x";
    if (const auto v = redfish::text(system, "ProcessorSummary_Model"); !v.empty()) middle += " " + v;
    if (const auto v = redfish::text(system, "ProcessorSummary_LogicalProcessorCount"); !v.empty())
        middle += " (" + v + " logical)";
    middle += ", BIOS: " + redfish::text(system, "BiosVersion") + ", ";
    return redfish::member_line(system, middle,
                                {{"PowerState", "Power"}, {"IndicatorLED", "LED"}, {"SKU", "SKU"}, {"SerialNumber", "SerNo"}});
}

void main_(int argc, char** argv) {
    const auto args = redfish::parse_args(argc, argv, DESCRIPTION, VERSION);
    const redfish::Api api(args);

    redfish::Report report;
    int& state = report.state;
    std::string& msg = report.msg;
    for (const auto& member : api.top_members("/redfish/v1/Systems")) {
        const json system = redfish::get_systems(api.follow(member));
        if (!report.member(system, member_line(system))) continue;

        if (redfish::text(system, "Storage_@odata.id").empty()) {
            msg += "\n\n";
            continue;
        }
        lib::base::TableRows drives;
        lib::base::TableRows controllers;
        const json storages = api.get(redfish::checked_path(system["Storage_@odata.id"]));
        for (const auto& storage_member : redfish::members(storages)) {
            const json storage = api.follow(storage_member);
            if (const auto it = storage.find("Drives"); it != storage.end() && it->is_array())
                for (const auto& drive_member : *it) {
                    json drive = redfish::get_systems_storage_drives(api.follow(drive_member));
                    if (redfish::judge(drive, state)) drives.push_back(std::move(drive));
                }
            json controller = redfish::get_systems_storage(storage);
            if (redfish::judge(controller, state)) controllers.push_back(std::move(controller));
        }
        if (!drives.empty())
            msg += "\n\n" + lib::base::get_table(drives,
                                                 {"Name", "MediaType", "Protocol", "Manufacturer", "Model",
                                                  "SerialNumber", "CapacityBytes", "PredictedMediaLifeLeftPercent",
                                                  "State"},
                                                 {"Disk", "Type", "Proto", "Manufacturer", "Model", "SerialNumber",
                                                  "Size", "LifeLeft %", "State"});
        if (!controllers.empty())
            msg += "\n\n" + lib::base::get_table(controllers, {"Id", "Name", "Description", "Drives@odata.count", "State"},
                                                 {"ID", "Name", "Description", "Drives", "State"});
        msg += "\n\n";
    }
    lib::base::oao(report.text("storage"), state, "", args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
