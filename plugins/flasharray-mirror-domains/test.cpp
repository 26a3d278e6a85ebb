// flasharray-mirror-domains: the judgement of its components from a canned answer.
#include <gtest/gtest.h>

#include "testing/flasharray.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "flasharray-mirror-domains";

TEST(FlasharrayMirrorDomains, CannedAnswer) {
    // Domains have no health: neither tested, nor shown, nor an item, even
    // where the answer holds one.
    harness::check_case(
        PLUGIN,
        {"domains", harness::flasharray::canned(PLUGIN, "domains.json"),
         "There are warnings.\n"
         "\n"
         "UUID    ! Name    ! QuorumSrv ! QuorumType    ! Running   \n"
         "--------+---------+-----------+---------------+-----------\n"
         "15362:1 ! metro-a ! quorum01  ! Quorum Server ! [OK]      \n"
         "15362:2 ! metro-b !           ! None          ! [WARNING] \n"
         "\n"
         "Fetched API 0 times|'15362:1_RUNNINGSTATUS'=1;;;0; '15362:2_RUNNINGSTATUS'=41;;;0;\n",
         1});
}

}  // namespace
