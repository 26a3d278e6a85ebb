// The judgement itself is tested in lib/frames/pkg_activity_test.cpp; here
// the program: canned listings, dpkg-query's own errors, and the real
// dpkg-query reading a package database of the test's own.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

// The doubled backslash leaves a visible \n in the message, for the user to copy into a shell,
// where the command the plugin runs has a real line break.
const std::string MISSING =
    "Missing \"Last-Modified\" timestamp for one or more packages. Check the output of "
    "`dpkg-query --show --showformat='${db-fsys:Last-Modified} ${Package}\\n'`. It is likely that "
    "some files have been deleted. The best thing to do is to reinstall these packages.\n";

// The whole output under the default thresholds. The marker brings its own leading blank, as in "
// [WARNING]", and stays empty for an OK result.
std::string activity(long long age, const char* marker = "") {
    return fmt::format("Last package manager activity is {} ago{} (thresholds 90D/365D).\n",
                       lib::human::seconds2human(static_cast<double>(age)), marker);
}

TEST(PkgActivityApt, CannedListings) {
    harness::TempDir tmp;
    // 100 days lie between the default thresholds of 90 and 365 days, hence the warning below.
    const long long changed = std::time(nullptr) - 100 * 86400;
    // The two times are 50 seconds apart, enough to tell in the output which of them was taken:
    // the newest has to decide.
    const auto listing = tmp.write("listing", fmt::format("{} libc6\n{} zlib1g\n", changed - 50, changed));
    // The age grows while the test runs, so a TimedCase has a function in place of a fixed text,
    // which builds the expected output from the time it is given.
    harness::check_case("pkg-activity-apt",
                        harness::TimedCase{"newest of two, 100 days", {"--test", listing + ",,0"},
                                           [&](long long now) { return activity(now - changed, " [WARNING]"); }, 1});
    // The same 100 days are below a warning threshold of 200, so the marker goes and the exit code
    // is 0. The thresholds appear in the text with the unit D, though they were given without one.
    harness::check_case("pkg-activity-apt",
                        harness::TimedCase{"own thresholds", {"--test", listing + ",,0", "-w", "200", "-c", "300"},
                                           [&](long long now) {
                                               return fmt::format(
                                                   "Last package manager activity is {} ago (thresholds 200D/300D).\n",
                                                   lib::human::seconds2human(static_cast<double>(now - changed)));
                                           },
                                           0});
    // In the first case the second line begins with the blank that should follow its time, and
    // that one gap outweighs the good line before it. In the last case standard error and exit
    // code 2 win over a listing that could have been judged.
    const harness::Case cases[] = {
        {"one package without its time", {"--test", tmp.write("gap", "1700000000 libc6\n zlib1g\n") + ",,0"}, MISSING, 1},
        {"nothing listed", {"--test", ",,0"}, "Unable to get dpkg-query info, maybe an update never happened.\n", 3},
        {"standard error", {"--test", "1700000000 libc6,dpkg-query: error: cannot read status file,2"},
         "dpkg-query: error: cannot read status file\n", 3},
    };
    for (const auto& c : cases) harness::check_case("pkg-activity-apt", c);
}

// A package database with two packages, their file lists touched to known
// times, bound over /var/lib/dpkg for the run.
struct PackageDatabase {
    harness::TempDir dir;
    // Each package is entered as installed in the status file. Its time, in seconds since the
    // epoch, becomes that of its file list; std::nullopt stands for a list that was deleted.
    explicit PackageDatabase(const std::vector<std::pair<std::string, std::optional<long long>>>& packages) {
        std::string status;
        for (const auto& [name, changed] : packages) {
            status += fmt::format("Package: {}\nStatus: install ok installed\nArchitecture: all\nVersion: 1.0\n"
                                  "Maintainer: Test <test@example.org>\nDescription: test package\n\n",
                                  name);
            // The package stays in the status file but gets no list, which leaves dpkg-query
            // without a Last-Modified time to print for it.
            if (!changed) continue;
            const auto list = dir.write("info/" + name + ".list", "/usr/share/doc/" + name + "\n");
            // The time printed for ${db-fsys:Last-Modified} is that of the .list file, so touch
            // sets it; the @ marks seconds since the epoch. A touch that fails is reported here
            // and not as a wrong age later.
            EXPECT_EQ(std::system(fmt::format("touch -d @{} '{}'", *changed, list).c_str()), 0);
        }
        dir.write("status", status);
        dir.write("available", "");
        // Written for the sake of its directory: updates/ has to be there, and write() is given a
        // file to put in it.
        dir.write("updates/.keep", "");
    }
    // Lays this directory over dpkg's own for the run, so that the real dpkg-query reads it at its
    // usual path and the host's packages have no influence.
    [[nodiscard]] harness::RunOptions options() const { return {.binds = {{dir.path(), "/var/lib/dpkg"}}}; }
};

TEST(PkgActivityApt, RealDpkgQuery) {
    const long long now = std::time(nullptr);
    const long long recent = now - 3 * 86400;
    // Alpha alone would be critical with its 400 days. That the result is OK shows that beta, 3
    // days old, decides.
    const PackageDatabase fresh({{"alpha", now - 400 * 86400}, {"beta", recent}});
    harness::check_case("pkg-activity-apt",
                        harness::TimedCase{"newest of two", {}, [&](long long t) { return activity(t - recent); }, 0},
                        fresh.options());

    // Without beta, the same 400 days pass the critical threshold of 365.
    const PackageDatabase stale({{"alpha", now - 400 * 86400}});
    harness::check_case("pkg-activity-apt",
                        harness::TimedCase{"over a year", {}, [&](long long t) { return activity(t - (now - 400 * 86400), " [CRITICAL]"); }, 2},
                        stale.options());

    // One list that is gone is enough for the warning, even though alpha's time is recent and
    // would be OK.
    const PackageDatabase lost({{"alpha", recent}, {"beta", std::nullopt}});
    harness::check_case("pkg-activity-apt", {"a file list deleted", {}, MISSING, 1}, lost.options());

    // No reply is set up, so the plugin finds no dpkg-query to start. The line break at the end of
    // the format is shown as \n in the error, which keeps the message on one line.
    harness::FakeTools none;
    harness::check_case("pkg-activity-apt",
                        {"no dpkg-query",
                         {},
                         "OS Error \"2 No such file or directory\" calling command \"dpkg-query --show "
                         "--showformat=${db-fsys:Last-Modified} ${Package}\\n\"\n",
                         3},
                        none.options(true));

    // dpkg-query's error text of several lines keeps them, each line harmless.
    harness::FakeTools failing;
    // The second line holds a "|", the character that starts the performance data in a plugin's
    // output. It has to come out as "!", or the rest of the line would be taken for figures.
    failing.replies("dpkg-query", {{.err = "dpkg-query: error: parsing file '/var/lib/dpkg/status'\n"
                                           "Use --help for help | about querying packages.\n",
                                    .code = 2, .any = true}});
    harness::check_case("pkg-activity-apt",
                        {"dpkg-query fails with two lines", {},
                         "dpkg-query: error: parsing file '/var/lib/dpkg/status'\n"
                         "Use --help for help ! about querying packages.\n",
                         3},
                        failing.options());
}

}  // namespace
