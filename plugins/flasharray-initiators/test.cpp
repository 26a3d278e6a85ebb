// flasharray-initiators: the judgement of its components from a canned answer.
#include <gtest/gtest.h>

#include "testing/flasharray.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "flasharray-initiators";

TEST(FlasharrayInitiators, CannedAnswer) {
    // Only Normal is accepted; the allocated capacity's maximum is the host's
    // capacity.
    harness::check_case(
        PLUGIN,
        {"hosts", harness::flasharray::canned(PLUGIN, "hosts.json"),
         "There are warnings.\n"
         "\n"
         "UUID ! Location ! Name  ! OS         ! Health ! Running   \n"
         "-----+----------+-------+------------+--------+-----------\n"
         "21:0 !          ! esx01 ! VMware ESX ! [OK]   ! [OK]      \n"
         "21:1 ! rack 4   ! db01  ! Linux      ! [OK]   ! [WARNING] \n"
         "\n"
         "Fetched API 0 times|'21:0_HEALTHSTATUS'=1;;2;0;2 '21:0_RUNNINGSTATUS'=1;;;0; '21:0_allocatedCapacity'=2147483648;;;0;4294967296 '21:1_HEALTHSTATUS'=1;;2;0;2 '21:1_RUNNINGSTATUS'=2;;;0; '21:1_allocatedCapacity'=0;;;0;1073741824\n",
         1});
}

}  // namespace
