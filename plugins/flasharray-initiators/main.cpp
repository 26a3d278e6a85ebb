// flasharray-initiators: the hosts attached to a storage array behind its
// deviceManager REST API.
#include <string_view>

#include "lib/check/thresholds.hpp"
#include "lib/families/huawei.hpp"

namespace {

namespace huawei = lib::huawei;
using huawei::Column;
using huawei::Item;
using huawei::Show;

// Sets up the host check as tables for huawei::run; no value needs code of its own, only the
// operating system is decoded by lib::huawei.
constexpr const char* DESCRIPTION =
    "Checks the health and running status of the hosts attached to a Huawei OceanStor Dorado storage "
    "system over its REST API.";

// A host with running code 2 gets [WARNING].
constexpr std::string_view ACCEPTED[] = {"Normal (1)"};
// The maximum is read from the same host, so it differs by host: 2147483648 allocated of
// 4294967296 prints as 2147483648;;;0;4294967296.
constexpr Item PERFDATA[] = {{.field = "allocatedCapacity", .max_field = "capacity"}};
constexpr Column COLUMNS[] = {
    {"UUID", "UUID"},
    {"Location", "LOCATION"},
    {"Name", "NAME"},
    {"OS", "OPERATIONSYSTEM", Show::Decoded, huawei::get_os},
    {"Health", "HEALTHSTATUS", Show::Marker},
    {"Running", "RUNNINGSTATUS", Show::Marker},
};
constexpr huawei::Row ROW{DESCRIPTION, "host", "hosts", lib::base::STATE_WARN, ACCEPTED, PERFDATA, COLUMNS};

}  // namespace

int main(int argc, char** argv) { return huawei::run(ROW, argc, argv); }
