// flasharray-psu: the power modules of a storage array behind its
// deviceManager REST API.
#include <string_view>

#include "lib/check/thresholds.hpp"
#include "lib/families/huawei.hpp"

namespace {

namespace huawei = lib::huawei;
using huawei::Column;
using huawei::Item;
using huawei::Show;

constexpr const char* DESCRIPTION =
    "Checks the health and running status of the power modules of a Huawei OceanStor Dorado storage system "
    "over its REST API.";

constexpr std::string_view ACCEPTED[] = {"Normal (1)", "Running (2)", "Online (27)"};
// No thresholds here: an input voltage of 0 is only recorded. The alert for a module without power
// comes from its health and running status.
constexpr Item PERFDATA[] = {
    {.field = "INPUTVOLTAGE"},
    {.field = "OUTPUTVOLTAGE"},
    {.field = "TEMPERATURE"},
};
// The three readings are plain columns without a marker, so a 0 in them stands unmarked and the
// reader has to look at Health and Running.
constexpr Column COLUMNS[] = {
    {"UUID", "UUID"},
    {"Location", "LOCATION"},
    {"Manufacturer", "MANUFACTURER"},
    {"Model", "MODEL"},
    {"SerialNumber", "SERIALNUMBER"},
    {"Produced", "PRODUCEDATE"},
    {"In (MV)", "INPUTVOLTAGE"},
    {"Out (MV)", "OUTPUTVOLTAGE"},
    {"Temp", "TEMPERATURE"},
    {"Health", "HEALTHSTATUS", Show::Marker},
    {"Running", "RUNNINGSTATUS", Show::Marker},
};
// STATE_WARN caps what failed health leads to: a module with health 11 ends in a warning, not in a
// critical state.
constexpr huawei::Row ROW{DESCRIPTION, "power", "power modules",
                            lib::base::STATE_WARN, ACCEPTED, PERFDATA, COLUMNS};

}  // namespace

int main(int argc, char** argv) { return huawei::run(ROW, argc, argv); }
