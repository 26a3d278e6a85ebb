// Bonding files from --test, and fixture trees standing for "/"
// (QMP_TEST_ROOT) with /proc/net/bonding holding one or two interfaces: an
// 802.3ad bond whose switch sends no LACP and one of whose slaves is down,
// and an active-backup bond in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/run.hpp"

namespace {

using harness::Case;

// The partner line stands before the slave's line because the partner address comes ahead of the
// slave sections in the file. The final newline lets another bond's text follow; where this text
// comes last, the tests cut that newline off.
const std::string LACP =
    "* [WARNING] bond0 (IEEE 802.3ad Dynamic link aggregation)\n"
    "    * Could not detect the MAC Address of the switch. This could indicate that LACP is not configured "
    "properly.\n"
    "    * eth1 is down with 3 link failures.\n";
// Both slaves are listed although only eth1 is named in the text: the counter is written for a
// slave whatever its link status.
const std::string LACP_PERF = "'bond0_eth0_link_failure_count'=0;1;;0; 'bond0_eth1_link_failure_count'=3;1;;0;";
const std::string BACKUP = "* bond1 (fault-tolerance (active-backup))\n";
// eth2 has one failure in its past and yet the bond is OK, as the link status decides and not the
// counter.
const std::string BACKUP_PERF = "'bond1_eth2_link_failure_count'=1;1;;0; 'bond1_eth3_link_failure_count'=0;1;;0;";

// Picks a bonding file out of a fixture tree, so that --test reads the same files as the runs over
// a whole tree.
std::string file(const char* tree, const char* bond) {
    return harness::fixture("nic-aggregation", std::string(tree) + "/proc/net/bonding/" + bond);
}

TEST(NicAggregation, OneFile) {
    // The file of bond1 is reported as bond0 here, since --test sets the name. The one-failure
    // case pins the singular "failure" and the absence of the partner warning once an address is
    // given.
    const Case cases[] = {
        {"802.3ad without partner, a slave down", {"--test", file("lacp", "bond0")},
         "One or more errors.\n\n" + LACP.substr(0, LACP.size() - 1) + "|" + LACP_PERF + "\n", 1},
        {"always ok", {"--test", file("lacp", "bond0"), "--always-ok"},
         "One or more errors.\n\n" + LACP.substr(0, LACP.size() - 1) + " (always ok)|" + LACP_PERF + "\n", 0},
        {"read as bond0, in order", {"--test", file("backup", "bond1")},
         "Everything is ok.\n\n* bond0 (fault-tolerance (active-backup))|'bond0_eth2_link_failure_count'=1;1;;0; "
         "'bond0_eth3_link_failure_count'=0;1;;0;\n",
         0},
        {"one failure, a status other than down, a partner", {"--test", harness::fixture("nic-aggregation", "one-failure")},
         "One or more errors.\n\n* [WARNING] bond0 (IEEE 802.3ad Dynamic link aggregation)\n"
         "    * eth1 is going back with 1 link failure.|'bond0_eth0_link_failure_count'=0;1;;0; "
         "'bond0_eth1_link_failure_count'=1;1;;0;\n",
         1},
        {"a line with two separators", {"--test", harness::fixture("nic-aggregation", "two-separators")},
         "std::runtime_error: Unexpected line in /proc/net/bonding/bond0: \"MII Status: up: really\"\n", 3},
    };
    for (const auto& c : cases) harness::check_case("nic-aggregation", c);

    // Only the path is looked for, so the wording of the read error is left open.
    const auto missing = harness::run_plugin("nic-aggregation", {"--test", "/nonexistent/bond0"});
    EXPECT_EQ(missing.code, 3);
    EXPECT_NE(missing.out.find("/nonexistent/bond0"), std::string::npos) << missing.out;
}

harness::RunOptions tree(const std::string& name) {
    return {.env = {{"QMP_TEST_ROOT", harness::fixture("nic-aggregation", name)}}};
}

TEST(NicAggregation, EveryInterfaceOfTheHost) {
    harness::check_case("nic-aggregation",
                        {"one bond", {}, "Everything is ok.\n\n" + BACKUP.substr(0, BACKUP.size() - 1) + "|" + BACKUP_PERF + "\n", 0},
                        tree("backup"));
    // An existing but empty directory and a tree that does not exist take different paths in
    // main_, a listing without names and a failed listing, and must end with the same message.
    harness::TempDir empty;
    std::filesystem::create_directories(empty.path() + "/proc/net/bonding");
    harness::check_case("nic-aggregation", {"no bonds", {}, "No bonding interfaces found.\n", 3},
                        {.env = {{"QMP_TEST_ROOT", empty.path()}}});
    harness::check_case("nic-aggregation", {"no bonding driver", {}, "No bonding interfaces found.\n", 3},
                        tree("no-such-tree"));

    // Two bonds in the order the directory lists them.
    const auto run = harness::run_plugin("nic-aggregation", {}, tree("lacp"));
    EXPECT_EQ(run.code, 1);
    // The performance data follows the same order as the text, so both are swapped together; a mix
    // of the two orders fails.
    const std::string bond0_first =
        "One or more errors.\n\n" + LACP + BACKUP.substr(0, BACKUP.size() - 1) + "|" + LACP_PERF + " " + BACKUP_PERF + "\n";
    const std::string bond1_first =
        "One or more errors.\n\n" + BACKUP + LACP.substr(0, LACP.size() - 1) + "|" + BACKUP_PERF + " " + LACP_PERF + "\n";
    EXPECT_TRUE(run.out == bond0_first || run.out == bond1_first) << run.out;
}

}  // namespace
