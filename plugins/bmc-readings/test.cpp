// "sensors.txt" is ipmitool 1.8.19 "sensor list" output of a server board:
// threshold sensors with and without thresholds, one without a reading, a
// discrete one and a percent one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include <memory>

#include "testing/bmc.hpp"
#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// The line must split into exactly ten columns, or the plugin skips it. Counted from 0, columns 7
// and 8 (85.000 and 90.000) become the warning and critical values, and the "na" in columns 4 and
// 9 leaves minimum and maximum empty: 45.000;85.000;90.000;;.
const std::string CPU_OK =
    "CPU Temp         | 45.000     | degrees C  | ok    | na        | na        | na        | 85.000    | 90.000    "
    "| na        \n";

// Builds the value of --test: output, error text and exit code joined by commas. The defaults
// stand for a tool that succeeded without any notice.
std::string canned(const std::string& out, const std::string& err = "", int retc = 0) {
    return out + "," + err + "," + std::to_string(retc);
}

// Swaps the status column of CPU_OK and pads it to the same five characters, so "cr" becomes "cr"
// and three blanks. The status may have at most five characters, because the padding length is an
// unsigned difference.
std::string with_status(const std::string& status) {
    std::string line = CPU_OK;
    return line.replace(line.find("ok   "), 5, status + std::string(5 - status.size(), ' '));
}

TEST(BmcReadings, JudgesThresholdSensors) {
    // The board case covers each rule for the limits. A lower non-recoverable threshold above 0
    // gives the minimum 0 (FAN1), a negative one is kept (-9.000), and a percent sensor gets the
    // maximum 100. The discrete sensor and the one without a reading are not counted. In the case
    // with two sensors the worse state decides the exit code, both lines are still reported, and
    // the extra newline makes an empty line that must be skipped. An unlisted status such as "lnc"
    // is counted but raises nothing. Error text fails the run even when the exit code is 0 and a
    // sensor was listed.
    const Case cases[] = {
        {"board",
         harness::canned("bmc-readings", "sensors.txt"),
         "Everything is ok, checked 5 sensors.|'CPU_Temp'=45.000;85.000;90.000;; "
         "'System_Temp'=30.000;80.000;85.000;-9.000;90.000 'FAN1'=3400.000;25300.000;25400.000;0;25500.000 "
         "'Vcpu'=1.800;2.000;2.100;-0.500;2.200 'Fan_Duty'=35.000;80.000;90.000;;100\n",
         0},
        {"one sensor", {"--test", canned(CPU_OK)},
         "Everything is ok, checked 1 sensor.|'CPU_Temp'=45.000;85.000;90.000;;\n", 0},
        {"critical", {"--test", canned(with_status("cr"))},
         "Checked 1 sensor. There are critical errors.\n* CPU Temp (45.000 C) is above/below a critical "
         "threshold.|'CPU_Temp'=45.000;85.000;90.000;;\n",
         2},
        {"non-critical and non-recoverable",
         {"--test", canned(with_status("nc") + with_status("nr") + "\n")},
         "Checked 2 sensors. There are critical errors.\n"
         "* CPU Temp (45.000 C) is above/below a non-critical threshold.\n"
         "* CPU Temp (45.000 C) is NON-RECOVERABLE. Hardware might be DAMAGED.|'CPU_Temp'=45.000;85.000;90.000;; "
         "'CPU_Temp'=45.000;85.000;90.000;;\n",
         2},
        {"non-critical", {"--test", canned(with_status("nc"))},
         "Checked 1 sensor. There are warnings.\n* CPU Temp (45.000 C) is above/below a non-critical "
         "threshold.|'CPU_Temp'=45.000;85.000;90.000;;\n",
         1},
        {"other status words add nothing", {"--test", canned(with_status("lnc"))},
         "Everything is ok, checked 1 sensor.|'CPU_Temp'=45.000;85.000;90.000;;\n", 0},
        {"tool error text", {"--test", canned(CPU_OK, "Get Device ID command failed")},
         "Get Device ID command failed\n", 3},
        {"failing tool without a text", {"--test", canned("", "", 1)}, "ipmitool exited with code 1.\n", 3},
    };
    for (const auto& c : cases) harness::check_case("bmc-readings", c);
}

// The command line: the LAN options before the subcommand, the password
// only in the environment.
TEST(BmcReadings, RunsIpmitool) {
    harness::FakeTools tools;
    // One reply serves both runs below, so they can differ only in command line and environment.
    tools.replies("ipmitool", {{.out = CPU_OK, .any = true}});
    const std::string out = "Everything is ok, checked 1 sensor.|'CPU_Temp'=45.000;85.000;90.000;;\n";
    harness::check_case("bmc-readings", {"local", {}, out, 0}, tools.options());
    harness::check_case("bmc-readings",
                        {"remote",
                         {"-H", "bmc.test", "--interface", "lanplus", "--password", "pa ss", "--username", "admin"},
                         out,
                         0},
                        tools.options());
    const auto calls = tools.calls("ipmitool");
    // The calls are indexed below in the order of the runs: first local, then remote.
    ASSERT_EQ(calls.size(), 2u);
    // Without a host no LAN option is passed at all, not even a default.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"sensor", "list"}));
    EXPECT_EQ(calls[0].env.count("IPMI_PASSWORD"), 0u);
    // Level USER and port 623 are defaults, as neither was given. The subcommand has to come after
    // all options.
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-H", "bmc.test", "-I", "lanplus", "-L", "USER", "-p", "623",
                                                       "-E", "-U", "admin", "sensor", "list"}));
    EXPECT_EQ(calls[1].env.at("IPMI_PASSWORD"), "pa ss");
    // The C locale keeps the tool's words and decimal points in the form that the plugin parses.
    EXPECT_EQ(calls[1].env.at("LC_ALL"), "C");
}

// A tool error of several lines keeps them: the first is the status line,
// the others follow as lines of their own, outside text still made harmless.
TEST(BmcReadings, ToolErrorOfSeveralLines) {
    harness::FakeTools tools;
    // The text holds a real escape byte and a "|". The expected output spells the byte out as the
    // four characters \x1b and turns the bar into "!", so neither a terminal nor a performance
    // data parser acts on them.
    tools.replies("ipmitool", {{.err = "Could not open device\nError: no BMC | \x1b[31mgone\n", .code = 1, .any = true}});
    harness::check_case("bmc-readings",
                        {"two lines", {}, "Could not open device\nError: no BMC ! \\x1b[31mgone\n", 3}, tools.options());
}

// The real ipmitool in an IPMI v1.5 LAN session with a BMC simulator on
// loopback: the password reaches the BMC through IPMI_PASSWORD, and the
// tool's own notices on standard error make the run UNKNOWN.
class RealBmcReadings : public ::testing::Test {
protected:
    // Runs once for the suite, so its tests share one simulator. It must have set bmc before lan()
    // is called, which reads the port from it.
    static void SetUpTestSuite() {
        if (::access("/usr/bin/ipmitool", X_OK) != 0 || ::access("/usr/bin/ipmi_sim", X_OK) != 0)
            GTEST_FAIL() << "needs ipmitool and openipmi (tools/deps test)";
        bmc = std::make_unique<harness::BmcSim>();
    }
    // Ends the simulator with the suite instead of leaving it to the destruction of statics at
    // program exit.
    static void TearDownTestSuite() { bmc.reset(); }

    // Sets only address, port and user. Password, authentication type and privilege level come
    // from the caller, because the cases differ in just these.
    static std::vector<std::string> lan(const std::vector<std::string>& more) {
        std::vector<std::string> args = {"-H", "127.0.0.1", "--port", std::to_string(bmc->port()), "--username",
                                         harness::BmcSim::USER};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    static inline std::unique_ptr<harness::BmcSim> bmc;
};

TEST_F(RealBmcReadings, ReadsTheSensors) {
    // The two minimums show both branches of the plugin's rule: a threshold of 0.000 is not above
    // 0 and stays as printed, while the fan's positive one becomes a plain 0. The fan alone is
    // critical, which makes the exit code 2.
    const std::string sensors =
        "Checked 2 sensors. There are critical errors.\n"
        "* Fan 1 (400.000 RPM) is above/below a critical threshold."
        "|'CPU_Temp'=45.000;85.000;90.000;0.000;95.000 'Fan_1'=400.000;8000.000;9000.000;0;10000.000\n";
    // Both authentication types must lead to the same report. The last case leaves out --privlevel
    // and so falls back to USER; the notice on standard error then replaces the whole report.
    const Case cases[] = {
        {"MD5", lan({"--password", harness::BmcSim::PASSWORD, "--authtype", "MD5", "--privlevel", "ADMINISTRATOR"}),
         sensors, 2},
        {"straight password", lan({"--password", harness::BmcSim::PASSWORD, "--authtype", "PASSWORD", "--privlevel",
                                   "ADMINISTRATOR"}),
         sensors, 2},
        {"wrong password", lan({"--password", "wrong", "--authtype", "MD5", "--privlevel", "ADMINISTRATOR"}),
         "Activate Session command failed\nError: Unable to establish LAN session\n"
         "Error: Unable to establish IPMI v1.5 / RMCP session\n",
         3},
        // Below the administrator level the BMC refuses ipmitool's
        // capability probe, and the tool says so on standard error.
        {"user level", lan({"--password", harness::BmcSim::PASSWORD, "--authtype", "MD5"}),
         "Get HPM.x Capabilities request failed, compcode = d4\n", 3},
    };
    for (const auto& c : cases) harness::check_case("bmc-readings", c);
}

}  // namespace
