// flasharray-ports: the interface modules of a storage array behind its
// deviceManager REST API.
#include <string_view>

#include "lib/check/thresholds.hpp"
#include "lib/families/huawei.hpp"

namespace {

namespace huawei = lib::huawei;
using huawei::Column;
using huawei::Show;

constexpr const char* DESCRIPTION =
    "Checks the health and running status of the interface modules of a Huawei OceanStor Dorado storage "
    "system over its REST API.";

// Each entry joins the decoded text and its code, so both have to fit. Code 12 is accepted and
// shows [OK], while 13 is not in the list and gives [WARNING].
constexpr std::string_view ACCEPTED[] = {"Normal (1)", "Running (2)", "Powering on (12)", "Online (27)"};
constexpr Column COLUMNS[] = {
    {"UUID", "UUID"},
    {"Location", "LOCATION"},
    {"Model", "MODEL", Show::Decoded, huawei::get_interface_model},
    {"RunMode", "RUNMODE", Show::Decoded, huawei::get_interface_runmode},
    {"LED", "LIGHTSTATUS", Show::Decoded, huawei::get_led_status},
    {"Health", "HEALTHSTATUS", Show::Marker},
    {"Running", "RUNNINGSTATUS", Show::Marker},
};
// The empty braces stand for no extra performance data. Health and running status are still
// written for each module, as in '209:0A.IOM0_RUNNINGSTATUS'=12. STATE_WARN is what failed health
// counts as.
constexpr huawei::Row ROW{DESCRIPTION, "intf_module", "interface modules",
                            lib::base::STATE_WARN, ACCEPTED, {}, COLUMNS};

}  // namespace

int main(int argc, char** argv) { return huawei::run(ROW, argc, argv); }
