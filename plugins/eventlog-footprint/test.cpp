// "runtime-8M" is the answer of systemd 252's `journalctl --disk-usage` for a
// fresh runtime journal; the others are written in its format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// Starts with the full stop that closes the sentence before it and ends without a newline, since
// the bar or " (always ok)" follows. It is expected only when the state is not OK.
const std::string HINT =
    ". Remove the oldest archived journal files by using `journalctl --vacuum-size=`, "
    "`--vacuum-time=` and/or `--vacuum-files=`.";

TEST(EventlogFootprint, JudgesTheJournalsSize) {
    // 3.9 GiB is 4187593113.6 bytes, and the fraction is cut off. The 6G case sits exactly on the
    // default threshold and has to warn. With "-w 0" the 8 MiB journal, 8388608 bytes, warns too.
    // The last three cases write the answer straight into --test instead of naming a fixture; the
    // very last leaves the first field empty and fills standard error.
    const Case cases[] = {
        {"below the default", harness::canned("eventlog-footprint", "3.9G"),
         "3.9GiB used (sum of all archived and active journal "
         "files)|'eventlog-footprint'=4187593113B;6442450944;;0;\n",
         0},
        {"exactly the threshold", harness::canned("eventlog-footprint", "6G"),
         "6.0GiB used [WARNING] (sum of all archived and active journal files)" + HINT +
             "|'eventlog-footprint'=6442450944B;6442450944;;0;\n",
         1},
        {"a runtime journal, own threshold", harness::canned("eventlog-footprint", "runtime-8M", {"-w", "0"}),
         "8.0MiB used [WARNING] (sum of all archived and active journal files)" + HINT +
             "|'eventlog-footprint'=8388608B;0;;0;\n",
         1},
        {"always ok", harness::canned("eventlog-footprint", "6G", {"--always-ok"}),
         "6.0GiB used [WARNING] (sum of all archived and active journal files)" + HINT +
             " (always ok)|'eventlog-footprint'=6442450944B;6442450944;;0;\n",
         0},
        {"no size in the answer", {"--test", "No journal files were found.,,0"},
         "Unable to read the journal's disk usage from \"No journal files were found.\".\n", 3},
        {"no number behind take up", {"--test", "Journals take up much.,,0"},
         "Unable to read the journal's disk usage from \"Journals take up much.\".\n", 3},
        {"standard error", {"--test", ",Failed to get disk usage: Permission denied,1"},
         "Failed to get disk usage: Permission denied\n", 3},
    };
    for (const auto& c : cases) harness::check_case("eventlog-footprint", c);
}

TEST(EventlogFootprint, RunsJournalctl) {
    // The cases above feed the answer in through --test; this one proves that the plugin runs
    // journalctl with just "--disk-usage" and gets the same result from it.
    harness::FakeTools tools;
    tools.replies("journalctl", {{.args = {"--disk-usage"},
                                  .out_file = harness::fixture("eventlog-footprint", "3.9G")}});
    harness::check_case("eventlog-footprint",
                        {"journalctl --disk-usage", {},
                         "3.9GiB used (sum of all archived and active journal "
                         "files)|'eventlog-footprint'=4187593113B;6442450944;;0;\n",
                         0},
                        tools.options());
    // The size is found by the English phrase "take up", so the tool must answer in the C locale.
    EXPECT_EQ(tools.calls("journalctl").at(0).env.at("LC_ALL"), "C");
}

}  // namespace
