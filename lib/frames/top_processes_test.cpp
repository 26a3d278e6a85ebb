/*
 * Checks the listing text for sums filled by hand and for a walk over a fixture tree. The first
 * two tests fill a Sums directly and compare the whole string that top() returns, so order,
 * rounding and line breaks are all pinned. The last goes through walk_top with a lambda that picks
 * the figures, and covers leaving processes out, skipping the walk and a source that fails.
 */
#include "lib/frames/top_processes.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>

namespace {

namespace tp = lib::top_processes;

TEST(TopProcesses, SumsPerNameSortedLargestFirstTiesInWalkOrder) {
    tp::Sums sums;
    sums.add("bash", {2, 0});
    sums.add("sshd", {5, 0});
    // A sum of 0 is still listed, with nothing after the colon.
    sums.add("cron", {0, 0});
    sums.add("nginx", {4, 0});
    sums.add("bash", {2, 0});  // bash now 4, met before nginx
    sums.add("tmux: a (b)", {90, 0});
    EXPECT_EQ(tp::top(sums, 5, tp::CPU_TIME),
              "\nTop 5 processes using the most cpu time:\n"
              "1. tmux: a (b): 1m 30s\n"
              "2. sshd: 5s\n"
              "3. bash: 4s\n"
              "4. nginx: 4s\n"
              "5. cron: \n");
    EXPECT_EQ(tp::top(sums, 2, tp::CPU_TIME),
              "\nTop 2 processes using the most cpu time:\n1. tmux: a (b): 1m 30s\n2. sshd: 5s\n");
    EXPECT_EQ(tp::top(sums, 0, tp::CPU_TIME), "\nTop 0 processes using the most cpu time:\n");
    // The header shows n as given, even below 0.
    EXPECT_EQ(tp::top(sums, -1, tp::CPU_TIME), "\nTop -1 processes using the most cpu time:\n");
    EXPECT_EQ(tp::top(tp::Sums{}, 3, tp::SWAP), "\nTop 3 processes that use the most swap space:\n");
}

TEST(TopProcesses, TheFamilysHeadersAndFigures) {
    tp::Sums sums;
    sums.add("a", {1.25, 1536});
    sums.add("b", {3.0, 1024});
    sums.add("a", {1.25, 0});
    // a sums to 2.5 and 1536, b holds 3.0 and 1024. By the first figure b leads; IO adds both
    // figures, 1538.5 against 1027, which puts a on top. 1536 / 1024 gives the 1.5KiB, and the
    // cast to an integer cuts 2.5 descriptors to 2.
    const std::pair<const tp::Listing*, const char*> cases[] = {
        {&tp::MEMORY,
         "\nTop 9 most memory consuming processes:\n1. b: 1.0KiB (3.0%)\n2. a: 1.5KiB (2.5%)\n"},
        {&tp::SWAP, "\nTop 9 processes that use the most swap space:\n1. b: 3.0B\n2. a: 2.5B\n"},
        {&tp::FILE_DESCRIPTORS, "\nTop 9 processes opening file descriptors:\n1. b: 3 FD\n2. a: 2 FD\n"},
        // sorted by read plus written
        {&tp::IO,
         "\nTop 9 processes that generate the most I/O traffic:\n1. a: 2.5B/1.5KiB (r/w)\n"
         "2. b: 3.0B/1.0KiB (r/w)\n"},
    };
    for (const auto& [listing, text] : cases) EXPECT_EQ(tp::top(sums, 9, *listing), text);
}

TEST(TopProcesses, WalkOverTheProcessesOfASource) {
    namespace process = lib::process;
    lib::procfs::Source tree({harness::source_dir() + "/lib/os/fixtures/proc-tree"});
    // Open descriptors per name, processes without a count left out.
    auto listed = tp::walk_top(tree, 5, process::Fds, tp::FILE_DESCRIPTORS,
                               [](const process::Process& p) -> std::optional<tp::Figures> {
                                   // Returning none keeps the process out of the sums, whereas
                                   // figures of 0 would list its name with 0 FD.
                                   if (!p.open_fds) return std::nullopt;
                                   return tp::Figures{static_cast<double>(*p.open_fds), 0};
                               });
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed.value,
              "\nTop 5 processes opening file descriptors:\n1. systemd: 4 FD\n2. tmux: server (1): 1 FD\n");

    // No entries to show: no walk, so a source without processes does not fail.
    lib::procfs::Source nothing({"/nonexistent"});
    // This would count any process it is given, so the results below depend on the walk alone: n
    // of 0 never touches the missing directory, n of 1 does and fails.
    auto none = [](const process::Process&) -> std::optional<tp::Figures> { return tp::Figures{}; };
    EXPECT_EQ(tp::walk_top(nothing, 0, process::Stat, tp::SWAP, none).value,
              "\nTop 0 processes that use the most swap space:\n");
    EXPECT_EQ(tp::walk_top(nothing, 1, process::Stat, tp::SWAP, none).error,
              "Cannot read /nonexistent/proc: No such file or directory");
}

}  // namespace
