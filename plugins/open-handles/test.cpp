/*
 * Runs the built plugin and checks its output and exit code. Most tests point it at a temporary
 * /proc tree through QMP_TEST_ROOT, which makes each figure predictable: the processes come from a
 * checked-in fixture and the test writes file-nr itself. The last test uses the real /proc
 * instead, with a helper process that holds a known number of descriptors, and so matches the
 * output against a pattern.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "lib/core/txt.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

// A /proc tree of the checked-in processes with the given file-nr.
harness::RunOptions tree(const harness::TempDir& dir, const std::string& file_nr) {
    // The copy comes first, so that the file-nr written next is the one the plugin sees.
    dir.copy_from(harness::fixture("open-handles", "processes"));
    dir.write("proc/sys/fs/file-nr", file_nr);
    return {.env = {{"QMP_TEST_ROOT", dir.path()}}};
}

// The descriptors of the processes fixture added up per name: the two bash
// give 6, mysqld and sshd tie at 5 and stay in walk order, the kernel thread
// has none and is left out, pid 600 ended.
const std::string TOP_5 =
    "Top 5 processes opening file descriptors:\n"
    "1. bash: 6 FD\n"
    "2. mysqld: 5 FD\n"
    "3. sshd: 5 FD\n"
    "4. systemd: 4 FD\n"
    "5. tmux: server (1): 1 FD";

// Covers the rounding, the thresholds and the length of the list. 900 of 1000 is exactly 90.0% and
// already a warning, 950 of 1000 is 95.0% and critical, so reaching a threshold is enough.
TEST(OpenHandles, WholeOutputFromFixtureTrees) {
    struct Case {
        const char* file_nr;
        harness::Case run;
    };
    // With --top 7 the heading says 7 but the list ends after the five names that have
    // descriptors; the substr drops the "Top 5" heading from TOP_5 and keeps its entries. With
    // --top 0 the heading stands alone.
    const Case cases[] = {
        {"1581\t0\t2465735\n",
         {"few handles", {}, "0.1% file descriptors used (1.6K/2.5M)\n\n" + TOP_5 + "|'fd'=0.1%;90;95;0;100\n", 0}},
        {"100\t0\t9223372036854775807\n",
         {"a maximum far above the allocated count", {"--top", "2"},
          "0.0% file descriptors used (100.0/9.2E)\n\nTop 2 processes opening file descriptors:\n"
          "1. bash: 6 FD\n2. mysqld: 5 FD|'fd'=0.0%;90;95;0;100\n",
          0}},
        {"900\t12\t1000\n",
         {"exactly at the warning threshold", {"--top", "0"},
          "90.0% file descriptors used (900.0/1.0K)\n\nTop 0 processes opening file descriptors:"
          "|'fd'=90.0%;90;95;0;100\n",
          1}},
        {"950\t0\t1000\n",
         {"at the critical threshold, more entries than names", {"--top", "7"},
          "95.0% file descriptors used (950.0/1.0K)\n\nTop 7 processes opening file descriptors:\n" +
              TOP_5.substr(TOP_5.find("1.")) + "|'fd'=95.0%;90;95;0;100\n",
          2}},
        {"950\t0\t1000\n",
         {"always ok, own thresholds", {"-w", "50", "--critical", "99", "--top", "0", "--always-ok"},
          "95.0% file descriptors used (950.0/1.0K)\n\nTop 0 processes opening file descriptors: (always ok)"
          "|'fd'=95.0%;50;99;0;100\n",
          0}},
    };
    for (const auto& c : cases) {
        // A fresh directory per case, so that no file of the case before is left in the tree.
        harness::TempDir dir;
        harness::check_case("open-handles", c.run, tree(dir, c.file_nr));
    }
}

// Figures that can't be read must end as UNKNOWN, exit code 3, with the reason as the whole
// output.
TEST(OpenHandles, UnreadableFileNrIsUnknown) {
    const std::pair<const char*, const char*> cases[] = {
        {"1581 0 2465735\n",
         "Cannot read the line \"1581 0 2465735\" of /proc/sys/fs/file-nr: not three numbers separated by tabs\n"},
        {"1581\tmany\t2465735\n",
         "Cannot read the line \"1581\tmany\t2465735\" of /proc/sys/fs/file-nr: \"many\" is no number\n"},
    };
    for (const auto& [file_nr, out] : cases) {
        harness::TempDir dir;
        auto r = harness::run_plugin("open-handles", {}, tree(dir, file_nr));
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.out, out);
    }
    // Without the file the message names the full path below the temporary root, whereas the parse
    // errors above name the plain /proc path.
    harness::TempDir empty;
    auto r = harness::run_plugin("open-handles", {}, {.env = {{"QMP_TEST_ROOT", empty.path()}}});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "Cannot read " + empty.path() + "/proc/sys/fs/file-nr: No such file or directory\n");
}

// Takes the name "qmp-fd-holder", opens as many descriptors as it is told
// (raising its soft limit where it must, up to the hard one) and says "ready".
constexpr const char* HOLDER = R"(
import os, resource, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
n = int(sys.argv[1]) if hard == resource.RLIM_INFINITY else min(int(sys.argv[1]), hard - 64)
if soft != resource.RLIM_INFINITY and soft < n + 64:
    resource.setrlimit(resource.RLIMIT_NOFILE, (n + 64, hard))
open("/proc/self/comm", "w").write("qmp-fd-holder")
held = [os.open("/dev/null", os.O_RDONLY) for _ in range(n)]
print("ready", flush=True)
time.sleep(3600)
)";

TEST(OpenHandles, HelperHoldingManyDescriptors) {
    harness::Background holder({"/usr/bin/python3", "-c", HOLDER, "10000"});
    // The helper prints this after its last open, so counting earlier could find too few.
    ASSERT_EQ(holder.first_line(), "ready");
    const auto fd_dir = fmt::format("/proc/{}/fd", holder.pid());
    // Counted from /proc rather than taken as 10000: the interpreter has descriptors of its own,
    // and a low hard limit makes the helper open fewer.
    const auto held = std::distance(std::filesystem::directory_iterator(fd_dir), std::filesystem::directory_iterator{});
    ASSERT_GT(held, 1000);

    // A percentage can't reach 101 here, so the state is OK however busy the host is.
    auto r = harness::run_plugin("open-handles", {"--top", "3", "-w", "101", "-c", "101"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.err, "");
    const std::string count = R"(\d+(\.\d)?[KMGTPE]?)";
    // The helper's line must carry the exact count and come first; the rest depends on the host
    // and is matched by shape only. \A and \z tie the pattern to the whole output.
    auto layout = lib::txt::compile_regex(
        R"(\A\d+\.\d% file descriptors used \()" + count + "/" + count + "\\)\n\n" +
        "Top 3 processes opening file descriptors:\n" + fmt::format("1. qmp-fd-holder: {} FD\n", held) +
        R"(2\. [^\n]+: \d+ FD\n3\. [^\n]+: \d+ FD\|'fd'=\d+\.\d%;101;101;0;100\n\z)");
    ASSERT_TRUE(layout.ok) << layout.error;
    EXPECT_TRUE(layout.value.found_in(r.out)) << r.out;
}

}  // namespace
