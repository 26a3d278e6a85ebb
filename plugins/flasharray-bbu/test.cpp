// flasharray-bbu: the judgement of its components from a canned answer.
#include <gtest/gtest.h>

#include "testing/flasharray.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "flasharray-bbu";

TEST(FlasharrayBbu, CannedAnswer) {
    // Charging (48) and charged (49) are fine, Not running (3) is not; the
    // remaining life is in seconds only while there is some, the voltage in
    // tenths of a volt.
    harness::check_case(
        PLUGIN,
        {"bbus", harness::flasharray::canned(PLUGIN, "bbus.json"),
         "There are warnings.\n"
         "\n"
         "UUID     ! Location   ! Produced   ! ControllerID ! #Charged ! Remain ! Volt ! Health ! Running   \n"
         "---------+------------+------------+--------------+----------+--------+------+--------+-----------\n"
         "210:0A.0 ! CTE0.A.BBU ! 2021-03-09 ! 0A           ! 4        ! 2Y 9M  ! 12.3 ! [OK]   ! [OK]      \n"
         "210:0B.0 ! CTE0.B.BBU ! 2021-03-09 ! 0B           ! 5        ! 0      ! 12.0 ! [OK]   ! [OK]      \n"
         "210:0C.0 ! CTE0.C.BBU ! 2019-11-30 ! 0C           ! 17       ! -3     ! 9.8  ! [OK]   ! [WARNING] \n"
         "\n"
         "Fetched API 0 times|'210:0A.0_HEALTHSTATUS'=1;;2;0;2 '210:0A.0_RUNNINGSTATUS'=48;;;0; '210:0A.0_CHARGETIMES'=4;;;0; '210:0A.0_REMAINLIFEDAYS'=86400000s;;;0; '210:0A.0_VOLTAGE'=12.3;;;0; '210:0B.0_HEALTHSTATUS'=1;;2;0;2 '210:0B.0_RUNNINGSTATUS'=49;;;0; '210:0B.0_CHARGETIMES'=5;;;0; '210:0B.0_VOLTAGE'=12.0;;;0; '210:0C.0_HEALTHSTATUS'=1;;2;0;2 '210:0C.0_RUNNINGSTATUS'=3;;;0; '210:0C.0_CHARGETIMES'=17;;;0; '210:0C.0_VOLTAGE'=9.8;;;0;\n",
         1});
}

}  // namespace
