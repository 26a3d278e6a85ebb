// flasharray-shelves: the judgement of its components from a canned answer.
#include <gtest/gtest.h>

#include "testing/flasharray.hpp"
#include "testing/run.hpp"

namespace {

// Used for the run and for finding the canned answer, so renaming the plugin means changing it
// here too.
constexpr const char* PLUGIN = "flasharray-shelves";

// Enclosure 206:1 has health 2 but running status 27, which is accepted. The exit code 2 and the
// [CRITICAL] marker therefore come from health alone. Its switch status of 2 reads "Off" and has
// no marker, though it equals the warning value in the performance data. Enclosure 206:0 is fine
// throughout and shows that one bad row decides the result for the whole table.
TEST(FlasharrayShelves, CannedAnswer) {
    // A faulty enclosure is critical.
    harness::check_case(
        PLUGIN,
        {"enclosures", harness::flasharray::canned(PLUGIN, "enclosures.json"),
         "There are critical errors.\n"
         "\n"
         "UUID  ! Location ! Name   ! Model                                                       ! SerialNumber         ! Logic                                ! MacAddress        ! Switch ! Temp ! Health     ! Running \n"
         "------+----------+--------+-------------------------------------------------------------+----------------------+--------------------------------------+-------------------+--------+------+------------+---------\n"
         "206:0 ! SMB0     ! CTE0   ! 2 U 2-controller 25-slot 2.5-inch NVMe controller enclosure ! 2102353GSF10M6000012 ! Controller Enclosure                 ! 00:11:22:33:44:55 ! On     ! 28   ! [OK]       ! [OK]    \n"
         "206:1 ! SMB1     ! DAE010 ! 2 U 36-slot smart NVMe disk enclosure                       ! 2102353GSF10M6000013 ! Expansion Enclosure (Disk Enclosure) ! 00:11:22:33:44:56 ! Off    ! 30   ! [CRITICAL] ! [OK]    \n"
         "\n"
         "Fetched API 0 times|'206:0_HEALTHSTATUS'=1;;2;0;2 '206:0_RUNNINGSTATUS'=27;;;0; '206:0_SWITCHSTATUS'=1;2;;0; '206:0_TEMPERATURE'=28;;;0; '206:1_HEALTHSTATUS'=2;;2;0;2 '206:1_RUNNINGSTATUS'=27;;;0; '206:1_SWITCHSTATUS'=2;2;;0; '206:1_TEMPERATURE'=30;;;0;\n",
         2});
}

}  // namespace
