// flasharray-bbu: the backup power modules of a storage array behind its
// deviceManager REST API.
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/core/human.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "lib/families/huawei.hpp"

namespace {

namespace huawei = lib::huawei;
using huawei::Column;
using huawei::Item;
using huawei::Show;
using json = nlohmann::ordered_json;

// Describes the backup power check as constant tables and hands them to huawei::run, which prints
// the table and perfdata and supplies the exit code. The functions below are plugged into those
// tables: remain_seconds and volt give perfdata values, remain and volt give table cells. A module
// with no life left therefore drops out of the perfdata but keeps its figure in the table.
constexpr const char* DESCRIPTION =
    "Checks the health and running status of the backup power modules of a Huawei OceanStor Dorado "
    "storage system over its REST API.";

// The remaining life in seconds; none while the module reports no days left.
json remain_seconds(const json& bbu, const char* field) {
    // Null makes the item vanish: a module with 0 or -3 days has no REMAINLIFEDAYS in the
    // perfdata.
    if (huawei::integer(bbu, field) <= 0) return nullptr;
    return huawei::days_in_seconds(bbu, field);
}

// Zero or negative days stay a bare number for the table; 1000 days become 86400000 seconds and
// read 2Y 9M.
json remain(const json& bbu, const char* field) {
    const long long days = huawei::integer(bbu, field);
    if (days <= 0) return days;
    return lib::human::seconds2human(static_cast<double>(huawei::days_in_seconds(bbu, field)));
}

// The voltage comes in tenths of a volt.
json volt(const json& bbu, const char* field) {
    // The field may be a JSON number or text, hence two ways to a double; 123 gives 12.3 either
    // way.
    const json& value = lib::jsonpath::get(bbu, field);
    const double tenths = value.is_number() ? value.get<double>() : lib::base::to_float(lib::txt::json2str(value));
    return tenths / 10;
}

// Without codes 48 and 49 a module would warn during and after charging.
constexpr std::string_view ACCEPTED[] = {"Normal (1)", "Running (2)", "Online (27)", "Charging (48)",
                                         "Charging completed (49)"};
constexpr Item PERFDATA[] = {
    {.field = "CHARGETIMES"},
    {.field = "REMAINLIFEDAYS", .unit = "s", .value = remain_seconds},
    {.field = "VOLTAGE", .value = volt},
};
constexpr Column COLUMNS[] = {
    {"UUID", "UUID"},
    {"Location", "LOCATION"},
    {"Produced", "MANUFACTUREDDATE"},
    {"ControllerID", "CONTROLLERID"},
    {"#Charged", "CHARGETIMES"},
    {"Remain", "REMAINLIFEDAYS", Show::Computed, nullptr, remain},
    {"Volt", "VOLTAGE", Show::Computed, nullptr, volt},
    {"Health", "HEALTHSTATUS", Show::Marker},
    {"Running", "RUNNINGSTATUS", Show::Marker},
};
constexpr huawei::Row ROW{DESCRIPTION, "backup_power", "backup power modules",
                            lib::base::STATE_WARN, ACCEPTED, PERFDATA, COLUMNS};

}  // namespace

int main(int argc, char** argv) { return huawei::run(ROW, argc, argv); }
