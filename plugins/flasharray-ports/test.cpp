// flasharray-ports: the judgement of its components from a canned answer.
#include <gtest/gtest.h>

#include "testing/flasharray.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "flasharray-ports";

TEST(FlasharrayPorts, CannedAnswer) {
    // Powering on (12) is fine, Powered off (13) is not; the model's odd text
    // is the array's own.
    harness::check_case(
        PLUGIN,
        {"modules", harness::flasharray::canned(PLUGIN, "modules.json"),
         "There are warnings.\n"
         "\n"
         "UUID        ! Location    ! Model                                         ! RunMode  ! LED ! Health ! Running   \n"
         "------------+-------------+-----------------------------------------------+----------+-----+--------+-----------\n"
         "209:0A.IOM0 ! CTE0.A.IOM0 ! 4 ports FE 32 Gbit/s Fibre Channel I/O module ! FC       ! Off ! [OK]   ! [OK]      \n"
         "209:0A.IOM1 ! CTE0.A.IOM1 ! 4 ports FE 10  bit/s ETH I/O module           ! Ethernet ! On  ! [OK]   ! [WARNING] \n"
         "\n"
         "Fetched API 0 times|'209:0A.IOM0_HEALTHSTATUS'=1;;2;0;2 '209:0A.IOM0_RUNNINGSTATUS'=12;;;0; '209:0A.IOM1_HEALTHSTATUS'=1;;2;0;2 '209:0A.IOM1_RUNNINGSTATUS'=13;;;0;\n",
         1});
}

}  // namespace
