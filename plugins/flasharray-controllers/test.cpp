// flasharray-controllers: the judgement of its components from a canned answer.
#include <gtest/gtest.h>

#include "testing/flasharray.hpp"
#include "testing/run.hpp"

namespace {

// Runs the controller plugin on a canned answer and compares the complete output and exit code.
// Table, perfdata and state are checked as one text, so a change to a column, an item or their
// order in the plugin needs the same change here.
constexpr const char* PLUGIN = "flasharray-controllers";

// Controller 207:0B has health code 2, which gives [CRITICAL] and exit code 2 although its running
// code 27 is accepted. Its perfdata goes from MEMORYUSAGE straight to VOLTAGE, while 207:0A keeps
// TEMPERATURE at 41.
TEST(FlasharrayControllers, CannedAnswer) {
    // A faulty controller is critical; a temperature of 0 (no sensor) makes
    // no item.
    harness::check_case(
        PLUGIN,
        {"controllers", harness::flasharray::canned(PLUGIN, "controllers.json"),
         "There are critical errors.\n"
         "\n"
         "UUID   ! Location ! Model                                     ! Role      ! Master ! CPU (%) ! Mem (%) ! Volt ! Health     ! Running \n"
         "-------+----------+-------------------------------------------+-----------+--------+---------+---------+------+------------+---------\n"
         "207:0A ! CTE0.A   ! V6R3C00 2U2C low-end NVMe control board   ! Primary   ! x      ! 12      ! 61      ! 12   ! [OK]       ! [OK]    \n"
         "207:0B ! CTE0.B   ! V6R1C00 2U2C mid-range _SAS control board ! Secondary ! -      ! 9       ! 58      ! 12   ! [CRITICAL] ! [OK]    \n"
         "\n"
         "Fetched API 0 times|'207:0A_HEALTHSTATUS'=1;;2;0;2 '207:0A_RUNNINGSTATUS'=27;;;0; '207:0A_CPUUSAGE'=12%;;;0;100 '207:0A_DIRTYDATARATE'=3%;;;0;100 '207:0A_LIGHT_STATUS'=0;;;0;2 '207:0A_MEMORYUSAGE'=61%;;;0;100 '207:0A_TEMPERATURE'=41;;;0; '207:0A_VOLTAGE'=12;;;0; '207:0B_HEALTHSTATUS'=2;;2;0;2 '207:0B_RUNNINGSTATUS'=27;;;0; '207:0B_CPUUSAGE'=9%;;;0;100 '207:0B_DIRTYDATARATE'=2%;;;0;100 '207:0B_LIGHT_STATUS'=1;;;0;2 '207:0B_MEMORYUSAGE'=58%;;;0;100 '207:0B_VOLTAGE'=12;;;0;\n",
         2});
}

}  // namespace
