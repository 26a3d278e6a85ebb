// flasharray-controllers: the controllers of a storage array behind its
// deviceManager REST API.
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/families/huawei.hpp"

namespace {

namespace huawei = lib::huawei;
using huawei::Column;
using huawei::Item;
using huawei::Show;
using json = nlohmann::ordered_json;

// Sets up the controller check as constant tables that main passes to huawei::run, which does the
// fetching, judging and printing. Two fields need code of their own: temperature can withhold its
// perfdata item, and master turns a flag into a table mark. The other fields are passed through as
// reported or decoded by lib::huawei.
constexpr const char* DESCRIPTION =
    "Checks the health and running status of the controllers of a Huawei OceanStor Dorado storage system "
    "over its REST API.";

// Controllers without a sensor report 0 or less.
json temperature(const json& controller, const char* field) {
    const long long degrees = huawei::integer(controller, field);
    // Null leaves the item out, so a missing sensor is not graphed as 0 degrees; 41 is passed on
    // as 41.
    return degrees > 0 ? json(degrees) : json(nullptr);
}

json master(const json& controller, const char* field) {
    const json& value = lib::jsonpath::get(controller, field);
    // The flag is accepted as the text "true" or as a JSON boolean; any other value shows as "-".
    return value == "true" || value == true ? "x" : "-";
}

constexpr std::string_view ACCEPTED[] = {"Normal (1)", "Running (2)", "Online (27)"};
constexpr Item PERFDATA[] = {
    {.field = "CPUUSAGE", .unit = "%", .max = "100"},
    {.field = "DIRTYDATARATE", .unit = "%", .max = "100"},
    {.field = "LIGHT_STATUS", .max = "2"},
    {.field = "MEMORYUSAGE", .unit = "%", .max = "100"},
    {.field = "TEMPERATURE", .value = temperature},
    {.field = "VOLTAGE"},
};
// Decoded columns put their function in the fourth place, Computed ones in the fifth, so nullptr
// has to fill the gap.
constexpr Column COLUMNS[] = {
    {"UUID", "UUID"},
    {"Location", "LOCATION"},
    {"Model", "MODEL", Show::Decoded, huawei::get_controller_model},
    {"Role", "ROLE", Show::Decoded, huawei::get_role},
    {"Master", "ISMASTER", Show::Computed, nullptr, master},
    {"CPU (%)", "CPUUSAGE"},
    {"Mem (%)", "MEMORYUSAGE"},
    {"Volt", "VOLTAGE"},
    {"Health", "HEALTHSTATUS", Show::Marker},
    {"Running", "RUNNINGSTATUS", Show::Marker},
};
// STATE_CRIT makes a failed controller exit with 2, where the fan and disk checks only warn.
constexpr huawei::Row ROW{DESCRIPTION, "controller", "controllers",
                            lib::base::STATE_CRIT, ACCEPTED, PERFDATA, COLUMNS};

}  // namespace

int main(int argc, char** argv) { return huawei::run(ROW, argc, argv); }
