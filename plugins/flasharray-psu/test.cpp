// flasharray-psu: the judgement of its components from a canned answer.
#include <gtest/gtest.h>

#include "testing/flasharray.hpp"
#include "testing/run.hpp"

namespace {

// Names both the plugin to run and the place its canned answer is taken from, so the two have to
// stay the same.
constexpr const char* PLUGIN = "flasharray-psu";

// Module 209:0B reports health 11 and running status 28, neither of them good, hence two markers
// and exit code 1. Its voltages of 0 show up with empty threshold fields. Module 209:0A, with
// health 1 and status 27, is the counterpart that stays fine. The API count is 0 because the
// answer is a canned one.
TEST(FlasharrayPsu, CannedAnswer) {
    // A power module without input is a warning, by health and by running state.
    harness::check_case(
        PLUGIN,
        {"power", harness::flasharray::canned(PLUGIN, "power.json"),
         "There are warnings.\n"
         "\n"
         "UUID   ! Location   ! Manufacturer ! Model        ! SerialNumber         ! Produced   ! In (MV) ! Out (MV) ! Temp ! Health    ! Running   \n"
         "-------+------------+--------------+--------------+----------------------+------------+---------+----------+------+-----------+-----------\n"
         "209:0A ! CTE0.PSU 0 ! Huawei       ! PAC900S12-T1 ! 2102312LAT10M7000101 ! 2021-05-17 ! 230     ! 12       ! 33   ! [OK]      ! [OK]      \n"
         "209:0B ! CTE0.PSU 1 ! Huawei       ! PAC900S12-T1 ! 2102312LAT10M7000102 ! 2021-05-17 ! 0       ! 0        ! 25   ! [WARNING] ! [WARNING] \n"
         "\n"
         "Fetched API 0 times|'209:0A_HEALTHSTATUS'=1;;2;0;2 '209:0A_RUNNINGSTATUS'=27;;;0; '209:0A_INPUTVOLTAGE'=230;;;0; '209:0A_OUTPUTVOLTAGE'=12;;;0; '209:0A_TEMPERATURE'=33;;;0; '209:0B_HEALTHSTATUS'=11;;2;0;2 '209:0B_RUNNINGSTATUS'=28;;;0; '209:0B_INPUTVOLTAGE'=0;;;0; '209:0B_OUTPUTVOLTAGE'=0;;;0; '209:0B_TEMPERATURE'=25;;;0;\n",
         1});
}

}  // namespace
