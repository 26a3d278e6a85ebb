// rpm is a fake tool that answers the listing command.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

// The same arguments in the same order as the command in main.cpp, down to the real line break at
// the end of the format; a change there has to be made here too.
const std::vector<std::string> LISTING = {"--query", "--all", "--queryformat", "%{INSTALLTIME} %{NAME}\n"};
const std::string NO_INFO = "Unable to get rpm info, maybe an update never happened.\n";

TEST(PkgActivityDnf, JudgesRpmsInstallTimes) {
    // 90 days is the default warning threshold itself, so the test also shows that reaching it is
    // enough to warn.
    const long long installed = std::time(nullptr) - 90 * 86400;
    harness::FakeTools tools;
    // Bash is 9000 seconds, two and a half hours, older than kernel, so an age taken from the
    // wrong line would show in the text.
    tools.replies("rpm", {{.args = LISTING, .out = fmt::format("{} bash\n{} kernel\n", installed - 9000, installed)}});
    harness::check_case(
        "pkg-activity-dnf",
        harness::TimedCase{"installed 90 days ago",
                           {},
                           [&](long long now) {
                               return fmt::format("Last package manager activity is {} ago [WARNING] (thresholds 90D/365D).\n",
                                                  lib::human::seconds2human(static_cast<double>(now - installed)));
                           },
                           1},
        tools.options());
    // rpm has to run in the C locale, so that its messages do not depend on the language set on
    // the host.
    EXPECT_EQ(tools.calls("rpm").at(0).env.at("LC_ALL"), "C");
}

TEST(PkgActivityDnf, FailuresAreUnknown) {
    // All three end with exit code 3. The last one has a listing that could be judged, but rpm's
    // standard error is shown in its place.
    const struct {
        const char* name;
        harness::Reply reply;
        std::string out;
    } cases[] = {
        {"a package without its time", {.args = LISTING, .out = "1700000000 bash\n kernel\n"}, NO_INFO},
        {"no packages", {.args = LISTING, .out = "\n"}, NO_INFO},
        {"standard error", {.args = LISTING, .out = "1700000000 bash\n", .err = "error: rpmdb open failed\n", .code = 1},
         "error: rpmdb open failed\n"},
    };
    for (const auto& c : cases) {
        // A new set of tools for each case, so that no reply of the case before can answer.
        harness::FakeTools tools;
        tools.replies("rpm", {c.reply});
        harness::check_case("pkg-activity-dnf", {c.name, {}, c.out, 3}, tools.options());
    }
    harness::FakeTools none;
    // Only the beginning is compared: the error goes on with rpm's arguments, which this test
    // leaves open.
    const auto run = harness::run_plugin("pkg-activity-dnf", {}, none.options(true));
    EXPECT_EQ(run.code, 3);
    EXPECT_TRUE(run.out.starts_with("OS Error \"2 No such file or directory\" calling command \"rpm")) << run.out;
}

}  // namespace
