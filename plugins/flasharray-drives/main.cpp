// flasharray-drives: the disks of a storage array behind its deviceManager
// REST API.
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/core/human.hpp"
#include "lib/families/huawei.hpp"

namespace {

namespace huawei = lib::huawei;
using huawei::Column;
using huawei::Item;
using huawei::Show;
using json = nlohmann::ordered_json;

// Declares the disk check as tables for huawei::run, which fetches, judges and prints. Times come
// as days and take two forms: seconds for the perfdata, readable text for the table. Both go
// through huawei::days_in_seconds, so a value that is no whole number ends the check with an
// error.
constexpr const char* DESCRIPTION =
    "Checks the health and running status of the disks of a Huawei OceanStor Dorado storage system "
    "over its REST API.";

// Zero and negative days are not filtered here, unlike the remaining life of the backup power
// modules.
json seconds(const json& disk, const char* field) { return huawei::days_in_seconds(disk, field); }

// 400 days are 34560000 seconds and read 1Y 1M; 1 day reads 1D.
json runtime(const json& disk, const char* field) {
    return lib::human::seconds2human(static_cast<double>(huawei::days_in_seconds(disk, field)));
}

// Running (2) is left out on purpose of the judgement: a disk with code 2 gets [WARNING], while a
// fan with it passes.
constexpr std::string_view ACCEPTED[] = {"Normal (1)", "Online (27)"};
constexpr Item PERFDATA[] = {
    {.field = "ABRASIONRATE", .unit = "%", .max = "100"},
    {.field = "CAPACITYUSAGE", .unit = "%", .max = "100"},
    {.field = "HEALTHMARK"},
    {.field = "PROGRESS", .unit = "%", .max = "100"},
    {.field = "REMAINLIFE", .unit = "s", .value = seconds},
    {.field = "RUNTIME", .unit = "s", .value = seconds},
    {.field = "TEMPERATURE"},
};
constexpr Column COLUMNS[] = {
    {"UUID", "UUID"},
    {"Location", "LOCATION"},
    {"Manufacturer", "MANUFACTURER"},
    {"Model", "MODEL"},
    {"SerialNumber", "SERIALNUMBER"},
    {"Abrasion%", "ABRASIONRATE"},
    {"Progress%", "PROGRESS"},
    {"Runtime", "RUNTIME", Show::Computed, nullptr, runtime},
    {"Temp", "TEMPERATURE"},
    {"Health", "HEALTHSTATUS", Show::Marker},
    {"Running", "RUNNINGSTATUS", Show::Marker},
};
constexpr huawei::Row ROW{DESCRIPTION, "disk", "disks", lib::base::STATE_WARN, ACCEPTED, PERFDATA, COLUMNS};

}  // namespace

int main(int argc, char** argv) { return huawei::run(ROW, argc, argv); }
