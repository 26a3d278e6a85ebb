// "sel.txt" is ipmitool 1.8.19 "sel elist" output with three entries; each
// line is listed as the tool prints it, its leading blanks included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

TEST(BmcEventlog, ListsEntriesNewestFirst) {
    const std::string sel = harness::fixture("bmc-eventlog", "sel.txt");
    const Case cases[] = {
        {"three entries", {"--test", sel + ",,0"},
         "*    3 ; 12/14/2026 ; 22:01:45 ; Temperature CPU Temp ; Upper Critical going high ; Asserted\n"
         "*    2 ; 11/02/2026 ; 08:15:02 ; Power Supply PS2 Status ; Power Supply AC lost ; Deasserted\n"
         "*    1 ; 11/02/2026 ; 08:14:31 ; Power Supply PS2 Status ; Power Supply AC lost ; Asserted\n",
         1},
        {"empty log", {"--test", ",SEL has no entries,0"}, "Everything is ok.\n", 0},
        {"empty log said on stdout", {"--test", "SEL has no entries\n,,0"}, "Everything is ok.\n", 0},
        {"tool fails", {"--test", sel + ",Error: Unable to establish IPMI v2 / RMCP+ session,1"},
         "Error: Unable to establish IPMI v2 / RMCP+ session\n", 3},
    };
    for (const auto& c : cases) harness::check_case("bmc-eventlog", c);
}

TEST(BmcEventlog, PasswordOnlyInTheEnvironment) {
    harness::FakeTools tools;
    tools.replies("ipmitool", {{.err = "SEL has no entries\n", .any = true}});
    harness::check_case("bmc-eventlog",
                        {"remote", {"-H", "bmc", "--password=-P secret", "--port", "6230"}, "Everything is ok.\n", 0},
                        tools.options());
    const auto calls = tools.calls("ipmitool");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-A", "NONE", "-H", "bmc", "-I", "lan", "-L", "USER", "-p",
                                                       "6230", "-E", "-U", "NULL", "sel", "elist"}));
    EXPECT_EQ(calls[0].env.at("IPMI_PASSWORD"), "-P secret");
}

}  // namespace
