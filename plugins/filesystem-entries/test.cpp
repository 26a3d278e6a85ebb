/*
 * Tests the filesystem-entries plugin on file systems whose inode counts the tests fix themselves,
 * so that percentages and states can be predicted exactly. Shell commands passed as the setup of a
 * run mount a tmpfs or a loop image, and the plugin then checks those mount points. Other tests
 * cover refused thresholds and mount points without usable statistics. The last one runs on the
 * live system, where only the layout of the output can be checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/core/txt.hpp"
#include "testing/run.hpp"

namespace {

// Shell commands that mount a tmpfs of 1000 inodes at `dir` and create
// `files` files in it: with its root directory, files + 1 inodes are used.
std::string inodes_used(const std::string& dir, int files) {
    // The files are empty, as only inodes matter. The directory is put between single quotes, so
    // its path must not contain one.
    return fmt::format(
        "mkdir -p '{0}'\nmount -t tmpfs -o nr_inodes=1000 tmpfs '{0}'\n"
        "i=0; while [ $i -lt {1} ]; do : > '{0}'/f$i; i=$((i + 1)); done\n",
        dir, files);
}

TEST(FilesystemEntries, InodesOfSizedFileSystems) {
    harness::TempDir dir;
    const std::string a = dir.path() + "/a", b = dir.path() + "/b", c = dir.path() + "/c";
    // Each tmpfs uses files + 1 of 1000 inodes: 960 give 96.0 %, 900 give exactly the default
    // warning threshold of 90.0 %, and 34 give 3.4 %.
    const std::string setup = inodes_used(a, 959) + inodes_used(b, 899) + inodes_used(c, 33);
    // The blanks around the commas check that list items are trimmed. The second case names c
    // before a to show that the output follows the option. There 3.4 % meets its own threshold
    // exactly, while 96.0 % stays below 96.5 and only warns.
    const harness::Case cases[] = {
        {"critical, warning at the threshold, ok; in the order given", {"--mount", fmt::format("{}, {} ,{}", a, b, c)},
         fmt::format("{0} 96.0% (CRIT), {1} 90.0% (WARN), {2} 3.4%|'{0}'=96.0%;90.0;95.0;0;100 "
                     "'{1}'=90.0%;90.0;95.0;0;100 '{2}'=3.4%;90.0;95.0;0;100\n",
                     a, b, c),
         2},
        {"own thresholds, decimal", {"--mount", c + "," + a, "-w", "3.4", "--critical", "96.5"},
         fmt::format("{0} 3.4% (WARN), {1} 96.0% (WARN)|'{0}'=3.4%;3.4;96.5;0;100 '{1}'=96.0%;3.4;96.5;0;100\n", c, a),
         1},
        {"always ok", {"--mount", a, "--always-ok"},
         fmt::format("{0} 96.0% (CRIT) (always ok)|'{0}'=96.0%;90.0;95.0;0;100\n", a), 0},
    };
    for (const auto& k : cases) harness::check_case("filesystem-entries", k, {.setup = setup});
}

// A threshold no percentage reaches (or every one does) would switch the
// alert off: the option is refused, the run ends UNKNOWN naming it.
TEST(FilesystemEntries, ThresholdsThatAreNoFiniteNumbersAreRefused) {
    // The message names both spellings of the option, whichever was used. 1e999 is written as a
    // number but exceeds the range of a double, so it is refused like "inf".
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-w", "nan", "-c", "nan"}, "argument -w/--warning: invalid float value: 'nan' (not a finite number)"},
        {{"-c", "-nan"}, "argument -c/--critical: invalid float value: '-nan' (not a finite number)"},
        {{"--critical", "inf"}, "argument -c/--critical: invalid float value: 'inf' (not a finite number)"},
        {{"-w", "1e999"}, "argument -w/--warning: invalid float value: '1e999' (not a finite number)"},
    };
    for (const auto& [args, error] : cases)
        harness::check_usage_error(harness::run_plugin("filesystem-entries", args), "filesystem-entries", error);
}

TEST(FilesystemEntries, Ext4WithFewInodes) {
    // 32 inodes, of which ext4 keeps the first 11 (the root directory and
    // lost+found among them): 18 files leave 3 free, 29 of 32 used.
    harness::TempDir dir;
    for (int i = 0; i < 18; ++i) dir.write(fmt::format("src/f{}", i), "x");
    // -N sets the inode count and -d copies the prepared files into the image, so nothing has to
    // be written after mounting.
    auto made = harness::run("/sbin/mkfs.ext4", {"-q", "-F", "-N", "32", "-d", dir.path() + "/src", dir.path() + "/img", "8M"});
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string mnt = dir.path() + "/mnt";
    // The setup also records the total and free inodes, because the image is mounted there; the
    // file lands in the temporary directory, where the test can read it afterwards.
    auto r = harness::run_plugin(
        "filesystem-entries", {"--mount", mnt},
        {.setup = fmt::format("mkdir -p '{0}'\nmount -o loop '{1}/img' '{0}'\nstat -f -c '%c %d' '{0}' > '{1}/inodes'",
                              mnt, dir.path())});
    // Checks the arithmetic's premise separately, so an ext4 layout with other reserved inodes
    // shows up here and not just as a wrong percentage.
    EXPECT_EQ(harness::read_file(dir.path() + "/inodes"), "32 3\n");
    // 29 / 32 = 90.625 is shown as 90.6, between the default thresholds of 90 and 95.
    EXPECT_EQ(r.out, fmt::format("{0} 90.6% (WARN)|'{0}'=90.6%;90.0;95.0;0;100\n", mnt));
    EXPECT_EQ(r.code, 1);
}

TEST(FilesystemEntries, StatisticsThatCannotBeRead) {
    harness::TempDir dir;
    // The first case starts with "/", which can be read: the expected output still holds nothing
    // but the error of the second mount point.
    const std::pair<std::string, std::string> cases[] = {
        {"/, " + dir.path() + "/nonexistent",
         "Cannot read the file-system statistics of " + dir.path() + "/nonexistent: No such file or directory"},
        {"/proc", "The file system of /proc reports no inodes"},
    };
    for (const auto& [mounts, error] : cases) {
        auto r = harness::run_plugin("filesystem-entries", {"--mount", mounts});
        EXPECT_EQ(r.code, 3) << mounts;
        EXPECT_EQ(r.out, "Something seems to be wrong with the input parameter\n\n" + error + "\n");
    }
}

TEST(FilesystemEntries, LiveSystem) {
    auto r = harness::run_plugin("filesystem-entries", {"--mount", "/,/tmp"});
    EXPECT_EQ(r.err, "");
    // The usage of the host is unknown, so digits and state marks stay open while order,
    // thresholds and range are fixed. \A and \z make the pattern cover the whole output. The exit
    // code is not checked, since it depends on the host.
    auto layout = lib::txt::compile_regex(
        R"(\A/ \d+\.\d%( \((WARN|CRIT)\))?, /tmp \d+\.\d%( \((WARN|CRIT)\))?)"
        R"(\|'/'=\d+\.\d%;90\.0;95\.0;0;100 '/tmp'=\d+\.\d%;90\.0;95\.0;0;100\n\z)");
    ASSERT_TRUE(layout.ok) << layout.error;
    EXPECT_TRUE(layout.value.found_in(r.out)) << r.out;
}

}  // namespace
