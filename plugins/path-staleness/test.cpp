/*
 * Runs the path-staleness program on small trees of files with set ages and compares its complete
 * output and exit code with the expected ones. Most tests build an AgedTree, put its path into the
 * arguments and the expected message, and pass both to harness::check_case. Time goes on between
 * making a tree and judging it, so ages are chosen to survive a few seconds in the coarse
 * durations of the message; where exact seconds appear, a TimedCase computes the expected text
 * from the time of the run. The last test reads an SMB share with fixed modification times
 * instead.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "testing/run.hpp"
#include "testing/samba.hpp"

namespace {

// The ages below are chosen around the program's default limits of 30 and 365 days: 31 * DAY is a
// warning and 400 * DAY is critical.
constexpr long long DAY = 86400;

// Files (and directories, names ending in "/") made in a fresh directory,
// each modified the given number of seconds ago (negative: in the future)
// with touch -d.
struct AgedTree {
    harness::TempDir dir;
    // Taken once, before any file exists, so the entries share one reference time. It stays
    // readable because exact ages can only be computed against it.
    long long made = ::time(nullptr);
    // Entries are made and touched in the order given. Adding something to a directory renews that
    // directory's modification time, so a directory whose age matters has to be listed after its
    // contents. Parents that appear only as part of a name, such as "a/b" in "a/b/y.log", keep the
    // time of their creation.
    explicit AgedTree(const std::vector<std::pair<std::string, long long>>& entries) {
        const long long now = made;
        for (const auto& [name, age] : entries) {
            const std::string path = dir.path() + "/" + name;
            if (name.ends_with('/'))
                std::filesystem::create_directories(path);
            else
                dir.write(name, "x");
            // "@" makes touch read the number as seconds since the epoch; a negative age yields a
            // time later than now. The check below is an EXPECT because gtest's ASSERT macros
            // return from the function and cannot be used in a constructor.
            auto touched = harness::run("/usr/bin/touch", {"-d", fmt::format("@{}", now - age), path});
            EXPECT_EQ(touched.code, 0) << touched.err;
        }
    }
    // Returns a string, not a filesystem path, so that the result can be joined to expected
    // messages with +.
    [[nodiscard]] std::string operator/(std::string_view name) const { return dir.path() + "/" + std::string(name); }
};

TEST(PathStaleness, JudgesAgesAndCounts) {
    // future.log lies an extra hour ahead because its distance shrinks while the test runs: at
    // exactly 31 days it would drop below that after one second and no longer show as "1M 1D".
    // Past ages only grow, so they need no such margin. The two largest units are shown, which
    // makes 40 days "1M 1W" and 400 days "1Y 1M".
    AgedTree t({{"new.log", 25 * 3600}, {"month.log", 31 * DAY}, {"month2.log", 32 * DAY}, {"old.log", 400 * DAY},
                {"future.log", -(31 * DAY + 3600)}, {"sub/", 40 * DAY}});
    const std::string p = t.dir.path();
    // Each case holds a name, the arguments, the expected output and the exit code. "*.log"
    // selects five files but not sub; four are past the warning age, among them old.log, which is
    // also the one critical item, so a critical count of 1 lets the run end with 1 instead of 2.
    // new.log is 90000 seconds old: above the 30 of "~:30", but clear of "@0:59", which alerts
    // inside 0 to 59. The blank before the empty line belongs to the message.
    const harness::Case cases[] = {
        {"nothing too old", {"--filename", p + "/new.log"},
         "Everything is ok. 1 item checked, all within the specified count and time range.\n", 0},
        {"a month old: warning",
         {"--filename", p + "/month.log"},
         "1 item outside count range \"0\" and outside \"1M\" time range. 0 items outside count range \"0\" and "
         "outside \"1Y\" time range. 1 item checked. \n\n* " + p + "/month.log: 1M 1D [WARNING]\n",
         1},
        {"over a year old: critical, and counted as a warning item too",
         {"--filename", p + "/old.log"},
         "1 item outside count range \"0\" and outside \"1M\" time range. 1 item outside count range \"0\" and "
         "outside \"1Y\" time range. 1 item checked. \n\n* " + p + "/old.log: 1Y 1M [CRITICAL]\n",
         2},
        {"a modification time in the future counts by its distance",
         {"--filename", p + "/future.log"},
         "1 item outside count range \"0\" and outside \"1M\" time range. 0 items outside count range \"0\" and "
         "outside \"1Y\" time range. 1 item checked. \n\n* " + p + "/future.log: 1M 1D [WARNING]\n",
         1},
        {"the count range allows them",
         {"--filename", p + "/month*.log", "--warning-count", "2"},
         "Everything is ok. 2 items checked. All within the specified count range, but 2 outside \"1M\" time "
         "range, and 0 outside \"1Y\" time range.\n* " + p + "/month.log: 1M 1D [WARNING]\n* " + p +
             "/month2.log: 1M 2D [WARNING]\n",
         0},
        {"the count range is exceeded",
         {"--filename", p + "/*.log", "--warning-count", "2", "--critical-count", "1"},
         "4 items outside count range \"2\" and outside \"1M\" time range. 1 item outside count range \"1\" and "
         "outside \"1Y\" time range. 5 items checked. \n\n* " + p + "/future.log: 1M 1D [WARNING]\n* " + p +
             "/month.log: 1M 1D [WARNING]\n* " + p + "/month2.log: 1M 2D [WARNING]\n* " + p +
             "/old.log: 1Y 1M [CRITICAL]\n",
         1},
        {"ranges that are no whole number are shown as typed",
         {"--filename", p + "/new.log", "-w", "~:30", "-c", "@0:59"},
         "1 item outside count range \"0\" and outside \"~:30\" time range. 0 items outside count range \"0\" and "
         "outside \"@0:59\" time range. 1 item checked. \n\n* " + p + "/new.log: 1D 1h [WARNING]\n",
         1},
        {"only directories", {"--filename", p + "/*", "--only-dirs", "-w", "~:35"},
         "1 item outside count range \"0\" and outside \"~:35\" time range. 0 items outside count range \"0\" and "
         "outside \"1Y\" time range. 1 item checked. \n\n* " + p + "/sub: 1M 1W [WARNING]\n",
         1},
        {"only files, none old", {"--filename", p + "/n*", "--only-files"},
         "Everything is ok. 1 item checked, all within the specified count and time range.\n", 0},
        {"no match", {"--filename", p + "/*.txt"},
         "Everything is ok. 0 items checked, all within the specified count and time range.\n", 0},
        {"always ok", {"--filename", p + "/old.log", "--always-ok"},
         "1 item outside count range \"0\" and outside \"1M\" time range. 1 item outside count range \"0\" and "
         "outside \"1Y\" time range. 1 item checked. \n\n* " + p + "/old.log: 1Y 1M [CRITICAL] (always ok)\n",
         0},
    };
    for (const auto& c : cases) harness::check_case("path-staleness", c);
}

// Covers both sides of the limit: eleven lines are shortened, ten are shown in full.
TEST(PathStaleness, LongListsKeepTheFirstAndLastFive) {
    std::vector<std::pair<std::string, long long>> eleven;
    // The two-digit names make the order by path equal to the order by number; without the zero,
    // f10 would come before f2.
    for (int i = 0; i < 11; ++i) eleven.push_back({fmt::format("f{:02}", i), 31 * DAY});
    AgedTree t(eleven);
    const auto line = [&](int i) { return fmt::format("* {}/f{:02}: 1M 1D [WARNING]\n", t.dir.path(), i); };
    std::string shortened, ten;
    // f05 is the one line left out of eleven. Its place is taken by the marker, although the item
    // is still counted in the message's first line.
    for (int i : {0, 1, 2, 3, 4}) shortened += line(i);
    shortened += "* ...\n";
    for (int i : {6, 7, 8, 9, 10}) shortened += line(i);
    for (int i = 0; i < 10; ++i) ten += line(i);
    const auto head = [](int n) {
        return fmt::format("{0} items outside count range \"0\" and outside \"1M\" time range. 0 items outside "
                           "count range \"0\" and outside \"1Y\" time range. {0} items checked. \n\n",
                           n);
    };
    // "f*" matches the eleven files, while "f0[0-9]" in the next case leaves out f10 and so yields
    // ten from the same tree.
    harness::check_case("path-staleness", {"eleven", {"--filename", t.dir.path() + "/f*"}, head(11) + shortened, 1});
    harness::check_case("path-staleness",
                        {"ten", {"--filename", t.dir.path() + "/f0[0-9]"}, head(10) + ten, 1});
}

TEST(PathStaleness, MeanAndMedianOfTheAges) {
    AgedTree t({{"a", 10}, {"b", 20}, {"c", 30}, {"d", 40}});
    const std::string pattern = t.dir.path() + "/*";
    // The files were made at `made`; the run sees them that much older.
    const long long made = t.made;
    // Has no line break, since the performance data follows directly after a "|"; cases without an
    // aggregate add the break themselves.
    const std::string ok = "Everything is ok. 4 items checked, all within the specified count and time range.";
    // Both aggregates of 10, 20, 30 and 40 are 25, as (20 + 30) / 2 and as 100 / 4, so one
    // expected number serves both modes.
    const std::pair<const char*, const char*> modes[] = {{"median", "median-ages"}, {"mean", "mean-ages"}};
    for (const auto& [mode, label] : modes)
        harness::check_case(
            "path-staleness",
            harness::TimedCase{mode, {"--filename", pattern, "--perfdata-mode", mode},
                               [&, label = label](long long now) {
                                   // The time since the files were made is added to each age alike
                                   // and therefore moves mean and median by the same amount: three
                                   // seconds later both are 28.
                                   return fmt::format("{}|'{}'={}.0s;;;;\n", ok, label, 25 + now - made);
                               },
                               0});
    harness::check_case("path-staleness", {"no aggregate", {"--filename", pattern, "--perfdata-mode", "None"},
                                           ok + "\n", 0});
    // With no ages there is nothing to divide by, so even with a mode set the output ends without
    // a "|" part.
    harness::check_case("path-staleness",
                        {"no items, no aggregate",
                         {"--filename", pattern + ".none", "--perfdata-mode", "mean"},
                         "Everything is ok. 0 items checked, all within the specified count and time range.\n", 0});
}

TEST(PathStaleness, RecursesAndSortsByPath) {
    // The names tell an order by path component from one by plain text. "-" sorts before "/" as a
    // character, so plain text would put a-c/z.log ahead of a/b/y.log; by component "a" comes
    // before "a-c". The entry in .d shows that "**" enters hidden directories too. A warning count
    // of 9 tolerates the four files, so the order is read from a list printed with exit code 0.
    AgedTree t({{"a/x.log", 31 * DAY}, {"a/b/y.log", 31 * DAY}, {"a-c/z.log", 31 * DAY}, {".d/w.log", 31 * DAY}});
    const std::string p = t.dir.path();
    harness::check_case(
        "path-staleness",
        {"recursive", {"--filename", p + "/**/*.log", "--warning-count", "9"},
         fmt::format("Everything is ok. 4 items checked. All within the specified count range, but 4 outside \"1M\" "
                     "time range, and 0 outside \"1Y\" time range.\n* {0}/.d/w.log: 1M 1D [WARNING]\n* {0}/a/b/y.log: "
                     "1M 1D [WARNING]\n* {0}/a/x.log: 1M 1D [WARNING]\n* {0}/a-c/z.log: 1M 1D [WARNING]\n",
                     p),
         0});
}

TEST(PathStaleness, RefusedInput) {
    AgedTree t({{"dangling-target", 0}});
    // The link's target is never created, so the pattern finds a name whose status cannot be read.
    // That ends the run with 3 instead of passing the item over.
    std::filesystem::create_symlink(t / "gone", t / "dangling.log");
    // The malformed ranges here have numeric bounds, so they get past the option parser and fail
    // when first matched. They are paired with "*.none", which selects nothing, to pin that ranges
    // are checked even if there is no item to judge.
    const harness::Case cases[] = {
        {"both sources", {"--filename", "/tmp", "-u", "smb://server/share"},
         "The --filename and -u / --url parameter are mutually exclusive. Please only use one.\n", 3},
        {"no source", {}, "One of --filename or -u / --url is required.\n", 3},
        {"no protocol", {"-u", "server/share"}, "Could not parse the protocol of the url \"server/share\".\n", 3},
        {"another protocol", {"-u", "ftp://server/share"}, "The protocol \"ftp\" is not supported.\n", 3},
        {"malformed range", {"--filename", t / "*.none", "-w", "10:5"}, "Start 10 must not be greater than end 5\n", 3},
        {"malformed count range", {"--filename", t / "*.none", "--critical-count", "1:2:3"},
         "Not using range definition correctly\n", 3},
        {"dangling link",
         {"--filename", t / "dangling.log"},
         "std::runtime_error: Cannot read the status of " + (t / "dangling.log") + ": No such file or directory\n",
         3},
    };
    for (const auto& c : cases) harness::check_case("path-staleness", c);
}

// A range whose bound is no number is refused where the option is read: a
// usage error naming it.
TEST(PathStaleness, MalformedRangesAreUsageErrors) {
    // The expected text names an option with its short and long spelling where it has both.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-w", "ten"}, "argument -w/--warning: invalid range value: 'ten'"},
        {{"-c", "10:5.x"}, "argument -c/--critical: invalid range value: '10:5.x'"},
        {{"--warning-count", "x"}, "argument --warning-count: invalid range value: 'x'"},
    };
    for (const auto& [args, error] : cases) {
        // A valid source comes first, so the range is the only thing wrong with the command line.
        std::vector<std::string> all = {"--filename", "/tmp"};
        all.insert(all.end(), args.begin(), args.end());
        harness::check_usage_error(harness::run_plugin("path-staleness", all), "path-staleness", error);
    }
}

TEST(PathStalenessSmb, AgesOfShareEntries) {
    const auto& s = harness::samba();
    const std::vector<std::string> login{"--username", s.user, "--password", s.password};
    // Builds a full command line around the options of a case: the url goes in front, the login at
    // the end. more is taken by value and changed in place, so each call starts from its own list.
    const auto args = [&](std::string rest, std::vector<std::string> more) {
        more.insert(more.begin(), {"-u", "smb://" + s.path(rest)});
        more.insert(more.end(), login.begin(), login.end());
        return more;
    };
    // The share's files were written in 2023: all far older than a year.
    harness::check_case(
        "path-staleness",
        harness::TimedCase{"median age", args("data/reports", {"--pattern", "*.log", "--perfdata-mode", "median"}),
        [](long long now) {
            // 1700000300 is the modification time expected of notes.log. It is the only match, so
            // the median is its own age, which appears once as a duration and once in seconds.
            return fmt::format("1 item outside count range \"0\" and outside \"1M\" time range. 1 item outside count "
                               "range \"0\" and outside \"1Y\" time range. 1 item checked. \n\n* notes.log: {} "
                               "[CRITICAL]|'median-ages'={}.0s;;;;\n",
                               lib::human::seconds2human(static_cast<double>(now - 1700000300)), now - 1700000300);
        },
        2});
    // "1:" has no upper end, so an age of one second or more is within range and the old directory
    // passes as OK.
    harness::check_case(
        "path-staleness",
        harness::Case{"only directories", args("data/reports", {"--only-dirs", "-w", "1:", "-c", "1:"}),
                      "Everything is ok. 1 item checked, all within the specified count and time range.\n", 0});
    // A pattern without a match is an OK with 0 items, while a path that does not exist on the
    // share is an error with exit code 3.
    const harness::Case cases[] = {
        {"no match", args("data/reports", {"--pattern", "*.xlsx"}),
         "Everything is ok. 0 items checked, all within the specified count and time range.\n", 0},
        {"missing path", args("data/missing", {}), "No such file or directory on the smb server.\n", 3},
    };
    for (const auto& c : cases) harness::check_case("path-staleness", c);
    // Runs the plugin directly instead of through args(), which would append the valid login. A
    // refused login must end with 3 and not look like an empty share, which would be OK.
    auto refused = harness::run_plugin("path-staleness", {"-u", "smb://" + s.path("data/reports"), "--username",
                                                          s.user, "--password", "wrong"});
    EXPECT_EQ(refused.out, "Login failed\n");
    EXPECT_EQ(refused.code, 3);
}

}  // namespace
