// flasharray-mirror-domains: the HyperMetro domains of a storage array
// behind its deviceManager REST API.
#include <optional>
#include <string_view>

#include "lib/families/huawei.hpp"

namespace {

namespace huawei = lib::huawei;
using huawei::Column;
using huawei::Show;

constexpr const char* DESCRIPTION =
    "Checks the running status of the HyperMetro domains of a Huawei OceanStor Dorado storage system "
    "over its REST API.";

constexpr std::string_view ACCEPTED[] = {"Normal (1)"};
constexpr Column COLUMNS[] = {
    {"UUID", "UUID"},
    {"Name", "NAME"},
    {"QuorumSrv", "CPSNAME"},
    {"QuorumType", "CPTYPE", Show::Decoded, huawei::get_cp_type},
    {"Running", "RUNNINGSTATUS", Show::Marker},
};
// Domains report no health.
constexpr huawei::Row ROW{DESCRIPTION, "hypermetrodomain", "HyperMetro domains",
                            std::nullopt, ACCEPTED, {}, COLUMNS};

}  // namespace

int main(int argc, char** argv) { return huawei::run(ROW, argc, argv); }
