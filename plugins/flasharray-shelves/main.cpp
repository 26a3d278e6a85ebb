// flasharray-shelves: the enclosures of a storage array behind its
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
    "Checks the health and running status of the enclosures of a Huawei OceanStor Dorado storage system "
    "over its REST API.";

constexpr std::string_view ACCEPTED[] = {"Normal (1)", "Running (2)", "Online (27)"};
// The threshold of 2 on the switch status is written into the performance data, as in
// '206:1_SWITCHSTATUS'=2;2;;0;. The temperature goes out without one.
constexpr Item PERFDATA[] = {
    {.field = "SWITCHSTATUS", .warn = "2"},
    {.field = "TEMPERATURE"},
};
// Switch is Decoded, not Marker, so an enclosure that is switched off reads "Off" without any
// state beside it.
constexpr Column COLUMNS[] = {
    {"UUID", "UUID"},
    {"Location", "LOCATION"},
    {"Name", "NAME"},
    {"Model", "MODEL", Show::Decoded, huawei::get_enclosure_model},
    {"SerialNumber", "SERIALNUM"},
    {"Logic", "LOGICTYPE", Show::Decoded, huawei::get_logic_type},
    {"MacAddress", "MACADDRESS"},
    {"Switch", "SWITCHSTATUS", Show::Decoded, huawei::get_switch_status},
    {"Temp", "TEMPERATURE"},
    {"Health", "HEALTHSTATUS", Show::Marker},
    {"Running", "RUNNINGSTATUS", Show::Marker},
};
// Failed health is critical here, while the power and interface modules pass STATE_WARN in the
// same place. Changing it alters the plugin's exit code.
constexpr huawei::Row ROW{DESCRIPTION, "enclosure", "enclosures",
                            lib::base::STATE_CRIT, ACCEPTED, PERFDATA, COLUMNS};

}  // namespace

int main(int argc, char** argv) { return huawei::run(ROW, argc, argv); }
