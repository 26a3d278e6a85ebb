// flasharray-mirror-pairs: the HyperMetro pairs of a storage array behind
// its deviceManager REST API, with their link and data states.
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/check/thresholds.hpp"
#include "lib/core/human.hpp"
#include "lib/core/time.hpp"
#include "lib/families/huawei.hpp"

namespace {

namespace huawei = lib::huawei;
using huawei::Column;
using huawei::Item;
using huawei::Show;
using huawei::Test;
using json = nlohmann::ordered_json;

constexpr const char* DESCRIPTION =
    "Checks the health, running status, link and data states of the HyperMetro pairs of a Huawei "
    "OceanStor Dorado storage system over its REST API.";

// ENDTIME is read as epoch seconds and handed over with the current time, so the cell holds the
// moment and its age: an end 7530 seconds back reads "(2h 5m ago)". The unnamed second parameter
// keeps the signature the Computed column takes.
json last_sync(const json& pair, const char*) {
    return lib::time::moment(static_cast<double>(huawei::integer(pair, "ENDTIME")),
                             static_cast<double>(lib::time::now()));
}

// Both stamps become double before the subtraction. A start 3725 seconds before the end gives "1h
// 2m".
json duration(const json& pair, const char*) {
    return lib::human::seconds2human(
        static_cast<double>(huawei::integer(pair, "ENDTIME")) - static_cast<double>(huawei::integer(pair, "STARTTIME")));
}

constexpr std::string_view ACCEPTED[] = {"Normal (1)", "Synchronizing (23)"};
// Here "1" is the one good value. A link status of "2" marks the Link column and makes the plugin
// warn even while health and running status are fine.
constexpr Test TESTS[] = {{"LINKSTATUS", "1"}, {"LOCALDATASTATE", "1"}, {"REMOTEDATASTATE", "1"}};
// Health and running status appear in the output without being listed here. The access states and
// the progress carry a maximum but no threshold.
constexpr Item PERFDATA[] = {
    {.field = "LINKSTATUS", .warn = "2", .max = "2"},
    {.field = "LOCALDATASTATE", .warn = "2", .max = "2"},
    {.field = "LOCALHOSTACCESSSTATE", .max = "3"},
    {.field = "REMOTEDATASTATE", .warn = "2", .max = "2"},
    {.field = "REMOTEHOSTACCESSSTATE", .max = "5"},
    {.field = "SYNCPROGRESS", .unit = "%", .max = "100"},
};
// DataState and Access come up twice, told apart by position alone: the pair after LocalJob is
// local, the pair after RemoteJob remote.
constexpr Column COLUMNS[] = {
    {"UUID", "UUID"},
    {"Link", "LINKSTATUS", Show::Marker},
    {"Last Sync", "ENDTIME", Show::Computed, nullptr, last_sync},
    {"Duration", "STARTTIME", Show::Computed, nullptr, duration},
    {"Progr (%)", "SYNCPROGRESS"},
    {"LocalJob", "LOCALOBJNAME"},
    {"DataState", "LOCALDATASTATE", Show::Marker},
    {"Access", "LOCALHOSTACCESSSTATE", Show::Decoded, huawei::get_host_access_state},
    {"RemoteJob", "REMOTEOBJNAME"},
    {"DataState", "REMOTEDATASTATE", Show::Marker},
    {"Access", "REMOTEHOSTACCESSSTATE", Show::Decoded, huawei::get_host_access_state},
    {"Health", "HEALTHSTATUS", Show::Marker},
    {"Running", "RUNNINGSTATUS", Show::Marker},
};
constexpr huawei::Row ROW{DESCRIPTION, "hypermetropair", "HyperMetro pairs",
                            lib::base::STATE_WARN, ACCEPTED, PERFDATA, COLUMNS, TESTS};

}  // namespace

int main(int argc, char** argv) { return huawei::run(ROW, argc, argv); }
