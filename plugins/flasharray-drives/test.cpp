// flasharray-drives: the judgement of its components from a canned answer.
#include <gtest/gtest.h>

#include "testing/flasharray.hpp"
#include "testing/run.hpp"

namespace {

// Runs the disk plugin on canned answers: one that yields a full table with a warning, and one
// whose run time cannot be read. Both cases compare the whole output and the exit code, so they
// also fix the wording of the error and the order of the perfdata items.
constexpr const char* PLUGIN = "flasharray-drives";

// Disk 10:1 has health code 1 but running code 2, and that alone makes the result a warning with
// exit code 1. Its 1 day of run time is 86400s in the perfdata and 1D in the table; the 155520000s
// of disk 10:0 are 1800 days.
TEST(FlasharrayDrives, CannedAnswer) {
    // Only Normal and Online are accepted: a disk that reports Running is a
    // warning. Run time and remaining life come in days.
    harness::check_case(
        PLUGIN,
        {"disks", harness::flasharray::canned(PLUGIN, "disks.json"),
         "There are warnings.\n"
         "\n"
         "UUID ! Location ! Manufacturer ! Model            ! SerialNumber         ! Abrasion% ! Progress% ! Runtime ! Temp ! Health ! Running   \n"
         "-----+----------+--------------+------------------+----------------------+-----------+-----------+---------+------+--------+-----------\n"
         "10:0 ! CTE0.0   ! Huawei       ! HSSD-D6223AL7T6N ! 2102353TFR10P7100005 ! 2         ! 0         ! 1Y 1M   ! 34   ! [OK]   ! [OK]      \n"
         "10:1 ! CTE0.1   ! Huawei       ! HSSD-D6223AL7T6N ! 2102353TFR10P7100006 ! 3         ! 0         ! 1D      ! 35   ! [OK]   ! [WARNING] \n"
         "\n"
         "Fetched API 0 times|'10:0_HEALTHSTATUS'=1;;2;0;2 '10:0_RUNNINGSTATUS'=27;;;0; '10:0_ABRASIONRATE'=2%;;;0;100 '10:0_CAPACITYUSAGE'=31%;;;0;100 '10:0_HEALTHMARK'=100;;;0; '10:0_PROGRESS'=0%;;;0;100 '10:0_REMAINLIFE'=155520000s;;;0; '10:0_RUNTIME'=34560000s;;;0; '10:0_TEMPERATURE'=34;;;0; '10:1_HEALTHSTATUS'=1;;2;0;2 '10:1_RUNNINGSTATUS'=2;;;0; '10:1_ABRASIONRATE'=3%;;;0;100 '10:1_CAPACITYUSAGE'=30%;;;0;100 '10:1_HEALTHMARK'=99;;;0; '10:1_PROGRESS'=0%;;;0;100 '10:1_REMAINLIFE'=155433600s;;;0; '10:1_RUNTIME'=86400s;;;0; '10:1_TEMPERATURE'=35;;;0;\n",
         1});
}

// One unreadable value replaces the whole report: no table or perfdata is printed, and the exit
// code is 3.
TEST(FlasharrayDrives, DaysThatAreNoNumber) {
    harness::check_case(PLUGIN, {"text run time", harness::flasharray::canned(PLUGIN, "text-runtime.json"),
                                 "std::invalid_argument: RUNTIME \"n/a\" is no whole number\n", 3});
}

}  // namespace
