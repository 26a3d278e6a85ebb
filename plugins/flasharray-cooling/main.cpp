// flasharray-cooling: the fans of a storage array behind its deviceManager
// REST API.
#include <string_view>

#include "lib/check/thresholds.hpp"
#include "lib/families/huawei.hpp"

namespace {

namespace huawei = lib::huawei;
using huawei::Column;
using huawei::Item;
using huawei::Show;

// Defines the fan check purely as data: accepted states, one perfdata item and the table columns,
// all handed to huawei::run.
constexpr const char* DESCRIPTION =
    "Checks the health and running status of the fans of a Huawei OceanStor Dorado storage system "
    "over its REST API.";

constexpr std::string_view ACCEPTED[] = {"Normal (1)", "Running (2)", "Online (27)"};
// The limits appear in the perfdata as text, so run level 1 prints as 1;2;;0;2.
constexpr Item PERFDATA[] = {{.field = "RUNLEVEL", .warn = "2", .max = "2"}};
constexpr Column COLUMNS[] = {
    {"UUID", "UUID"},
    {"Location", "LOCATION"},
    {"Runlevel", "RUNLEVEL", Show::Decoded, huawei::get_runlevel},
    {"Health", "HEALTHSTATUS", Show::Marker},
    {"Running", "RUNNINGSTATUS", Show::Marker},
};
// "fan" is the last part of the REST path that is requested, "fans" the word used in messages such
// as "The array lists no fans."
constexpr huawei::Row ROW{DESCRIPTION, "fan", "fans", lib::base::STATE_WARN, ACCEPTED, PERFDATA, COLUMNS};

}  // namespace

int main(int argc, char** argv) { return huawei::run(ROW, argc, argv); }
