// "sel.txt" is ipmitool 1.8.19 "sel elist" output with three entries; each
// line is listed as the tool prints it, its leading blanks included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include <memory>
#include <regex>

#include "testing/bmc.hpp"
#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// The answers come from the --test argument, so this table needs neither ipmitool nor a BMC. The
// notice "SEL has no entries" counts as an empty log on either output stream, while an exit code
// of 0 with no output at all is a warning and not OK.
TEST(BmcEventlog, ListsEntriesNewestFirst) {
    // This is a path, not the file's text. The first field of --test takes either a path or the
    // literal output, as the case with "SEL has no entries\n" shows.
    const std::string sel = harness::fixture("bmc-eventlog", "sel.txt");
    // A --test value is the tool's standard output, standard error and exit code, joined by
    // commas. In "tool fails" the listing is there, but the error text and code 1 win: the entries
    // are dropped and the plugin exits 3.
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
        {"neither entries nor the word that there are none", {"--test", ",,0"},
         "The event log could not be read: ipmitool printed neither entries nor \"SEL has no entries\".\n", 1},
        {"only a notice on standard error", {"--test", ",Get SEL Info command failed,0"},
         "The event log could not be read: ipmitool printed neither entries nor \"SEL has no entries\".\n"
         "Get SEL Info command failed\n",
         1},
    };
    for (const auto& c : cases) harness::check_case("bmc-eventlog", c);
}

// A tool error of several lines keeps them: the first is the status line,
// the others follow as lines of their own, outside text still made harmless.
TEST(BmcEventlog, ToolErrorOfSeveralLines) {
    harness::FakeTools tools;
    // With .any the reply fits whatever arguments the plugin passes. The "|" in the text matters
    // because it would start the performance data in a plugin's output, so the expected text has
    // "!" in its place.
    tools.replies("ipmitool", {{.err = "Activate Session command failed\nError: no session | try again\n",
                                .code = 1, .any = true}});
    harness::check_case("bmc-eventlog",
                        {"two lines", {}, "Activate Session command failed\nError: no session ! try again\n", 3},
                        tools.options());
}

TEST(BmcEventlog, PasswordOnlyInTheEnvironment) {
    harness::FakeTools tools;
    tools.replies("ipmitool", {{.err = "SEL has no entries\n", .any = true}});
    // The password starts with a dash and holds a space, so it has to be joined to its option with
    // "=" to be read as a value.
    harness::check_case("bmc-eventlog",
                        {"remote", {"-H", "bmc", "--password=-P secret", "--port", "6230"}, "Everything is ok.\n", 0},
                        tools.options());
    const auto calls = tools.calls("ipmitool");
    // ASSERT stops the test here, since the next lines index the first call.
    ASSERT_EQ(calls.size(), 1u);
    // The comparison covers the whole command line in order, so a password in any argument would
    // fail it. Only host, port and password were given: NONE, lan, USER and NULL are defaults, and
    // -E makes ipmitool take the password from the environment.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-A", "NONE", "-H", "bmc", "-I", "lan", "-L", "USER", "-p",
                                                       "6230", "-E", "-U", "NULL", "sel", "elist"}));
    EXPECT_EQ(calls[0].env.at("IPMI_PASSWORD"), "-P secret");
}

// The real ipmitool in an IPMI v1.5 LAN session with a BMC simulator on
// loopback, whose event log has two entries or none.
TEST(RealBmcEventlog, ListsTheEventLog) {
    // Missing tools fail the test instead of skipping it, and GTEST_FAIL returns before a
    // simulator is started.
    if (::access("/usr/bin/ipmitool", X_OK) != 0 || ::access("/usr/bin/ipmi_sim", X_OK) != 0)
        GTEST_FAIL() << "needs ipmitool and openipmi (tools/deps test)";
    const auto lan = [](const harness::BmcSim& bmc, const char* password) {
        return std::vector<std::string>{"-H",         "127.0.0.1", "--port",   std::to_string(bmc.port()),
                                        "--username", bmc.USER,    "--password", password,
                                        "--authtype", "MD5",       "--privlevel", "ADMINISTRATOR"};
    };
    {
        // The inner block ends this simulator before the one with the empty log starts.
        const harness::BmcSim bmc;
        // The simulator stamps its entries with its own clock.
        const auto run = harness::run_plugin("bmc-eventlog", lan(bmc, bmc.PASSWORD));
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        // regex_match must cover the whole output, so an additional line fails too. Only the ten
        // digits of the time stamp are left open.
        EXPECT_TRUE(std::regex_match(
            run.out, std::regex("\\*    2 ;  Pre-Init  ;[0-9]{10}; Fan #0x40 ; Lower Non-critical going low  ; "
                                "Asserted\n"
                                "\\*    1 ;  Pre-Init  ;[0-9]{10}; Temperature #0x30 ; Upper Non-critical going high ; "
                                "Asserted\n")))
            << run.out;
        harness::check_case("bmc-eventlog",
                            {"wrong password", lan(bmc, "wrong"),
                             "Activate Session command failed\nError: Unable to establish LAN session\n"
                             "Error: Unable to establish IPMI v1.5 / RMCP session\n",
                             3});
    }
    // The argument 0 asks for a log without entries; the default above gave two.
    const harness::BmcSim empty(0);
    harness::check_case("bmc-eventlog", {"empty log", lan(empty, empty.PASSWORD), "Everything is ok.\n", 0});
}

}  // namespace
