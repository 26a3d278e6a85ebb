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
    std::string line = "Member:";
    for (const char* key : {"Manufacturer", "Model"})
        if (const auto v = redfish::text(system, key); !v.empty()) line += " " + v;
    line += ", ";
    if (const auto v = redfish::text(system, "HostName"); !v.empty()) line += "HostName: " + v + ", ";
    line += "Processors: " + redfish::text(system, "ProcessorSummary_Count") + "x";
    if (const auto v = redfish::text(system, "ProcessorSummary_Model"); !v.empty()) line += " " + v;
    if (const auto v = redfish::text(system, "ProcessorSummary_LogicalProcessorCount"); !v.empty())
        line += " (" + v + " logical)";
    line += ", BIOS: " + redfish::text(system, "BiosVersion") + ", ";
    for (const auto& [key, name] : {std::pair{"PowerState", "Power"}, {"IndicatorLED", "LED"}, {"SKU", "SKU"},
                                    {"SerialNumber", "SerNo"}})
        if (const auto v = redfish::text(system, key); !v.empty()) line += std::string(name) + ": " + v + ", ";
    line.resize(line.size() - 2);
    return line;
}

// Judges a record that counts into the state and gives it its State cell.
bool judge(json& record, int& state) {
    if (!redfish::counts(record)) return false;
    const int own = redfish::get_state(record);
    state = lib::base::get_worst(state, own);
    record["State"] = lib::base::state2str(own, false);
    return true;
}

void main_(int argc, char** argv) {
    const auto args = redfish::parse_args(argc, argv, DESCRIPTION, VERSION);
    const redfish::Api api(args);

    int state = lib::base::STATE_OK;
    long long checked = 0;
    std::string msg;
    for (const auto& member : api.top_members("/redfish/v1/Systems")) {
        const json system = redfish::get_systems(api.follow(member));
        if (!redfish::counts(system)) continue;
        ++checked;
        const int own = redfish::get_state(system);
        state = lib::base::get_worst(state, own);
        msg += member_line(system) + lib::base::state2str(own, true, " ");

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
                    if (judge(drive, state)) drives.push_back(std::move(drive));
                }
            json controller = redfish::get_systems_storage(storage);
            if (judge(controller, state)) controllers.push_back(std::move(controller));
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
    lib::base::oao(redfish::summary("storage", checked, state) + msg, state, "", args.ALWAYS_OK);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
