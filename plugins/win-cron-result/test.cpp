// A fake schtasks on PATH answers the listing with the fixtures: "tasks.csv"
// lists tasks of several folders (CRLF line ends, a blank line between
// folders, a name with a comma), "short-row.csv" a row without its status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// Drives the plugin against a fake schtasks and compares its text and exit code with the expected
// ones. The first test sends a table of cases through one listing and then inspects the recorded
// call; the second sets up a separate fake tool for each way the listing can fail. These arguments
// serve both as the command the fake answers and as the one the recorded call must match, so a
// change to the plugin's query has to be made here too.
const std::vector<std::string> QUERY = {"/query", "/fo", "csv", "/nh"};

void listing(const harness::FakeTools& tools, const std::string& fixture) {
    tools.replies("schtasks", {{.args = QUERY, .out_file = harness::fixture("win-cron-result", fixture)}});
}

TEST(WinCronResult, JudgesTheTaskStatus) {
    harness::FakeTools tools;
    listing(tools, "tasks.csv");
    // The expected texts show how --status works on the Disabled \MyTask: Queued joins the default
    // pair and gives Ready, Running, Queued, while Disabled makes the run end with 0.
    const Case cases[] = {
        {"disabled, default list", {"--task", "\\MyTask"},
         "\\MyTask is Disabled, but supposed to be ['Ready', 'Running']\n", 1},
        {"disabled is accepted", {"--task", "\\MyTask", "--status", "Disabled"}, "\\MyTask is Disabled\n", 0},
        {"critical severity", {"--task", "\\MyTask", "--status", "Queued", "--severity", "crit"},
         "\\MyTask is Disabled, but supposed to be ['Ready', 'Running', 'Queued']\n", 2},
        {"running, exact name", {"--task", "\\MyTask2"}, "\\MyTask2 is Running\n", 0},
        {"name with a comma", {"--task", "\\Backup, nightly"},
         "\\Backup, nightly is Queued, but supposed to be ['Ready', 'Running']\n", 1},
        {"folder path belongs to the name", {"--task", "ScheduledDefrag"}, "Scheduled Task ScheduledDefrag not found\n",
         3},
    };
    for (const auto& c : cases) harness::check_case("win-cron-result", c, tools.options());
    // Stops the test when no call was recorded, because the next line reads element 0.
    ASSERT_FALSE(tools.calls("schtasks").empty());
    EXPECT_EQ(tools.calls("schtasks")[0].args, QUERY);
}

TEST(WinCronResult, SchtasksFailures) {
    harness::FakeTools failing;
    failing.replies("schtasks", {{.args = QUERY, .err = "ERROR: Access is denied.\r\n", .code = 1}});
    harness::check_case("win-cron-result", {"error text", {"--task", "\\MyTask"}, "ERROR: Access is denied.\n", 3},
                        failing.options());

    harness::FakeTools silent;
    silent.replies("schtasks", {{.args = QUERY, .code = 5}});
    harness::check_case("win-cron-result", {"exit code alone", {"--task", "\\MyTask"},
                                                   "schtasks ended with exit code 5 and no error text.\n", 3}, silent.options());

    harness::FakeTools none;
    const auto missing = harness::run_plugin("win-cron-result", {"--task", "\\MyTask"}, none.options(true));
    EXPECT_EQ(missing.code, 3);
    EXPECT_TRUE(missing.out.starts_with("OS Error")) << missing.out;

    harness::FakeTools tools;
    listing(tools, "short-row.csv");
    // The short row belongs to \Broken while \Other is asked for: a row with 2 fields ends the run
    // even when it is another task's.
    const auto broken = harness::run_plugin("win-cron-result", {"--task", "\\Other"}, tools.options());
    EXPECT_EQ(broken.code, 3);
    EXPECT_NE(broken.out.find("schtasks listed a row with 2 fields instead of 3: \\Broken,N/A"), std::string::npos)
        << broken.out;
}

}  // namespace
