/*
 * Runs the path-matches plugin and compares its message, performance data and exit code with
 * expected text. Tree sets up entries of known ages, and the local cases count them by pattern,
 * kind and age. Bad input is tested in two groups, because a malformed number is refused by the
 * option parser as a usage error, while other faults end the run with code 3. The last test counts
 * the entries of a Samba share.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/run.hpp"
#include "testing/samba.hpp"

namespace {

// a.log 10 seconds old, b.log two hours, c.log two days, future.log an hour
// ahead, and the directory d.log 10 seconds old; set with touch -d.
struct Tree {
    // dir has to come before p, because p is initialised from it and members are set up in the
    // order of their declaration.
    harness::TempDir dir;
    std::string p = dir.path();
    Tree() {
        // One reading of the clock serves all entries, so their ages differ by exactly the amounts
        // listed.
        const long long now = ::time(nullptr);
        // The ages keep well away from the limits used below: 10 and 7200 seconds on either side
        // of one hour, and 172800 seconds, two days, against one day. A slow run therefore does
        // not move an entry across a limit.
        for (const auto& [name, age] : std::vector<std::pair<const char*, long long>>{
                 {"a.log", 10}, {"b.log", 7200}, {"c.log", 172800}, {"future.log", -3600}, {"d.log", 10}}) {
            const std::string path = p + "/" + name;
            // The string_view makes this a comparison of the text; comparing the two char pointers
            // would compare addresses.
            if (std::string_view(name) == "d.log")
                std::filesystem::create_directory(path);
            else
                dir.write(name, "x");
            // "@" followed by a number is a time in seconds since the epoch. The age of -3600 is
            // subtracted, which puts future.log one hour ahead. This comes after the entry is
            // created, since creating it sets the time to now.
            auto touched = harness::run("/usr/bin/touch", {"-d", fmt::format("@{}", now - age), path});
            // EXPECT_EQ is used because the ASSERT macros return from the function, which a
            // constructor does not allow.
            EXPECT_EQ(touched.code, 0) << touched.err;
        }
    }
};

TEST(PathMatches, CountsAndJudges) {
    Tree t;
    const auto pattern = t.p + "/*.log";
    // The pattern selects four files and one directory, hence 5. "-c 5" is not broken by 5 items
    // but "-w 4" is, so that case is a warning. The last hour holds a.log and d.log; future.log,
    // with its negative age, lies outside "0:3600". Only c.log is older than 86400 seconds, and 1
    // item breaks "-w 0". "1:" asks for at least one item, so 0 items are a warning.
    const harness::Case cases[] = {
        {"all, no thresholds", {"--filename", pattern},
         "Found 5 matching files (thresholds None/None)|'path_matches'=5;;;0;\n", 0},
        {"warning", {"--filename", pattern, "-w", "4", "-c", "5"},
         "Found 5 matching files (thresholds 4/5)|'path_matches'=5;4;5;0;\n", 1},
        {"critical before warning", {"--filename", pattern, "-w", "4", "-c", "@5"},
         "Found 5 matching files (thresholds 4/@5)|'path_matches'=5;4;@5;0;\n", 2},
        {"one match against 0", {"--filename", t.p + "/a.log", "-c", "0"},
         "Found 1 matching file (thresholds None/0)|'path_matches'=1;;0;0;\n", 2},
        {"files only", {"--filename", pattern, "--only-files"},
         "Found 4 matching files (thresholds None/None)|'path_matches'=4;;;0;\n", 0},
        {"directories only", {"--filename", pattern, "--only-dirs"},
         "Found 1 matching file (thresholds None/None)|'path_matches'=1;;;0;\n", 0},
        {"changed within the last hour", {"--filename", pattern, "--timerange", "0:3600"},
         "Found 2 matching files (thresholds None/None)|'path_matches'=2;;;0;\n", 0},
        {"changed in the future: a negative age", {"--filename", pattern, "--timerange", "~:-1"},
         "Found 1 matching file (thresholds None/None)|'path_matches'=1;;;0;\n", 0},
        {"older than a day, recursive", {"--filename", t.p + "/**/*.log", "--timerange", "86400:", "-w", "0"},
         "Found 1 matching file (thresholds 0/None)|'path_matches'=1;0;;0;\n", 1},
        {"nothing matches", {"--filename", t.p + "/*.txt", "-w", "1:"},
         "Found 0 matching files (thresholds 1:/None)|'path_matches'=0;1:;;0;\n", 1},
        {"always ok", {"--filename", pattern, "-c", "1", "--always-ok"},
         "Found 5 matching files (thresholds None/1) (always ok)|'path_matches'=5;;1;0;\n", 0},
    };
    for (const auto& c : cases) harness::check_case("path-matches", c);
}

TEST(PathMatches, RefusedInput) {
    // "9:1" consists of valid numbers, so it gets past the option parser and is refused for its
    // order, with code 3 and not as a usage error.
    const harness::Case cases[] = {
        {"both sources", {"--filename", "/tmp", "--url", "smb://server/share"},
         "The --filename and -u / --url parameter are mutually exclusive. Please only use one.\n", 3},
        {"no protocol", {"--url", "server"}, "Could not parse the protocol of the url \"server\".\n", 3},
        {"malformed time range", {"--filename", "/tmp", "--timerange", "9:1"},
         "Start 9 must not be greater than end 1\n", 3},
    };
    for (const auto& c : cases) harness::check_case("path-matches", c);
}

// A range whose bound is no number is refused where the option is read: a
// usage error naming it.
TEST(PathMatches, MalformedRangesAreUsageErrors) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-w", "ten"}, "argument -w/--warning: invalid range value: 'ten'"},
        {{"--critical", "1.x:"}, "argument -c/--critical: invalid range value: '1.x:'"},
        {{"--timerange", "9:x"}, "argument --timerange: invalid range value: '9:x'"},
    };
    for (const auto& [args, error] : cases) {
        // A valid --filename goes first, so that the range is the only thing wrong with the
        // command line.
        std::vector<std::string> all = {"--filename", "/tmp"};
        all.insert(all.end(), args.begin(), args.end());
        harness::check_usage_error(harness::run_plugin("path-matches", all), "path-matches", error);
    }
}

TEST(PathMatchesSmb, CountsShareEntries) {
    const auto& s = harness::samba();
    // Adds the share's URL and the login before a case's own options; the vector is a copy, so the
    // insertion stays within this call.
    const auto args = [&](std::string rest, std::vector<std::string> more) {
        more.insert(more.begin(), {"-u", "smb://" + s.path(rest), "--username", s.user, "--password", s.password});
        return more;
    };
    // The reports directory holds four entries, one of them a directory and two of them CSV files.
    // None was changed within the last day, and a count of 0 without thresholds is still OK; with
    // "-c 1:" it is critical. A missing path is an error and not a count of 0.
    const harness::Case cases[] = {
        {"a directory", args("data/reports", {}), "Found 4 matching files (thresholds None/None)|'path_matches'=4;;;0;\n",
         0},
        {"a pattern, letters in either case", args("data/reports", {"--pattern", "*.csv", "-w", "1"}),
         "Found 2 matching files (thresholds 1/None)|'path_matches'=2;1;;0;\n", 1},
        {"directories only", args("data/reports", {"--only-dirs"}),
         "Found 1 matching file (thresholds None/None)|'path_matches'=1;;;0;\n", 0},
        {"changed within the last day: none", args("data/reports", {"--timerange", "0:86400"}),
         "Found 0 matching files (thresholds None/None)|'path_matches'=0;;;0;\n", 0},
        {"no match", args("data/reports", {"--pattern", "*.xlsx", "-c", "1:"}),
         "Found 0 matching files (thresholds None/1:)|'path_matches'=0;;1:;0;\n", 2},
        {"missing path", args("data/missing", {}), "No such file or directory on the smb server.\n", 3},
        {"login refused", {"-u", "smb://" + s.path("data"), "--username", "nobody", "--password", "x"},
         "Login failed\n", 3},
    };
    for (const auto& c : cases) harness::check_case("path-matches", c);
}

}  // namespace
