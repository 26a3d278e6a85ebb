// flasharray-mirror-pairs: the judgement of HyperMetro pairs from a canned
// answer, with their link and data states and the time of their last sync.
#include <time.h>

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/flasharray.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "flasharray-mirror-pairs";

json pair(const char* id, const char* link, const char* local, const char* remote, const char* running,
          long long end) {
    return {{"TYPE", 15361},
            {"ID", id},
            {"LINKSTATUS", link},
            {"LOCALDATASTATE", local},
            {"REMOTEDATASTATE", remote},
            {"LOCALHOSTACCESSSTATE", "3"},
            {"REMOTEHOSTACCESSSTATE", link == std::string("1") ? "3" : "5"},
            {"SYNCPROGRESS", "45"},
            {"LOCALOBJNAME", "lun-a"},
            {"REMOTEOBJNAME", "lun-b"},
            {"STARTTIME", std::to_string(end - 3725)},
            {"ENDTIME", std::to_string(end)},
            {"HEALTHSTATUS", "1"},
            {"RUNNINGSTATUS", running}};
}

std::string utc(long long epoch) {
    const time_t t = epoch;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

TEST(FlasharrayMirrorPairs, LinkAndDataStates) {
    // Synchronizing is fine; a link or remote data state other than "1" is a
    // warning shown at its own column, while its item carries the raw code.
    // The last sync ended 2h 5m 30s ago and took 1h 2m 5s.
    const long long end = ::time(nullptr) - 7530;
    const json answer = {{"data", {pair("1", "1", "1", "1", "1", end), pair("2", "2", "1", "2", "23", end)}},
                         {"error", {{"code", 0}, {"description", "0"}}}};
    harness::TempDir tmp;
    const std::string file = tmp.write("pairs.json", answer.dump());
    const std::string last = utc(end) + " (2h 5m ago)";
    auto args = harness::flasharray::login();
    args.insert(args.end(), {"--test", file + ",,0"});
    harness::check_case(
        PLUGIN,
        {"pairs", args,
         "There are warnings.\n\n"
         "UUID    ! Link      ! Last Sync                       ! Duration ! Progr (%) ! LocalJob ! DataState ! "
         "Access ! RemoteJob ! DataState ! Access  ! Health ! Running \n"
         "--------+-----------+---------------------------------+----------+-----------+----------+-----------+-"
         "-------+-----------+-----------+---------+--------+---------\n"
         "15361:1 ! [OK]      ! " + last + " ! 1h 2m    ! 45        ! lun-a    ! [OK]      ! "
         "R/W    ! lun-b     ! [OK]      ! R/W     ! [OK]   ! [OK]    \n"
         "15361:2 ! [WARNING] ! " + last + " ! 1h 2m    ! 45        ! lun-a    ! [OK]      ! "
         "R/W    ! lun-b     ! [WARNING] ! Unknown ! [OK]   ! [OK]    \n\n"
         "Fetched API 0 times|'15361:1_HEALTHSTATUS'=1;;2;0;2 '15361:1_RUNNINGSTATUS'=1;;;0; "
         "'15361:1_LINKSTATUS'=1;2;;0;2 '15361:1_LOCALDATASTATE'=1;2;;0;2 '15361:1_LOCALHOSTACCESSSTATE'=3;;;0;3 "
         "'15361:1_REMOTEDATASTATE'=1;2;;0;2 '15361:1_REMOTEHOSTACCESSSTATE'=3;;;0;5 '15361:1_SYNCPROGRESS'=45%;;;0;100 "
         "'15361:2_HEALTHSTATUS'=1;;2;0;2 '15361:2_RUNNINGSTATUS'=23;;;0; "
         "'15361:2_LINKSTATUS'=2;2;;0;2 '15361:2_LOCALDATASTATE'=1;2;;0;2 '15361:2_LOCALHOSTACCESSSTATE'=3;;;0;3 "
         "'15361:2_REMOTEDATASTATE'=2;2;;0;2 '15361:2_REMOTEHOSTACCESSSTATE'=5;;;0;5 '15361:2_SYNCPROGRESS'=45%;;;0;100\n",
         1});
}

}  // namespace
