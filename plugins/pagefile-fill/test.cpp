/*
 * Runs the pagefile-fill plugin and checks its exit code and output, first against prepared /proc
 * trees and then against the live kernel. In the fixture tests tree() builds a temporary root and
 * names it to the plugin in QMP_TEST_ROOT, so the figures are fixed and whole outputs can be
 * compared. The live test needs the rights to run mkswap and swapon, and its steps build on each
 * other: a swap file, a small memory cgroup, then a Python process that outgrows it. Its figures
 * vary from run to run, so a regex checks the layout there and only some values are compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/core/human.hpp"
#include "lib/core/txt.hpp"
#include "testing/cgroup.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

// A /proc tree of the checked-in processes with the named meminfo and
// vmstat fixtures.
harness::RunOptions tree(const harness::TempDir& dir, const std::string& meminfo,
                         const std::string& vmstat = "counted") {
    // Only the path of dir goes into the returned options, so the caller's TempDir has to stay in
    // scope until the plugin has run.
    dir.copy_from(harness::fixture("pagefile-fill", "processes"));
    dir.write("proc/meminfo", harness::read_file(harness::fixture("pagefile-fill", "meminfo/" + meminfo)));
    // An empty name leaves the tree without proc/vmstat, which is how UnreadableFiguresAreUnknown
    // provokes a read error.
    if (!vmstat.empty())
        dir.write("proc/vmstat", harness::read_file(harness::fixture("pagefile-fill", "vmstat/" + vmstat)));
    return {.env = {{"QMP_TEST_ROOT", dir.path()}}};
}

// swap-25-percent: 2 GiB of swap, 512 MiB used; 1000 pages swapped in and
// 3000 out.
const std::string SWAP_25_LINES =
    "25.0% - total: 2.0GiB, used: 512.0MiB, free: 1.5GiB\n"
    "swapped in: 3.9MiB, swapped out: 11.7MiB (both cumulative)\n\n";
// The swap of the processes fixture from the status files: the two bash add
// up, pid 600's status file is gone, kthreadd (no VmSwap line) and tmux
// count 0 and stay in walk order.
const std::string TOP_5 =
    "Top 5 processes that use the most swap space:\n"
    "1. mysqld: 400.0MiB\n"
    "2. bash: 3.0MiB\n"
    "3. systemd: 128.0KiB\n"
    "4. cron: 64.0KiB\n"
    "5. kthreadd: 0.0B";
// The same figures as in SWAP_25_LINES, in bytes: 1000 pages of 4096 bytes are 4096000 (3.9MiB)
// and 3000 pages are 12288000 (11.7MiB). The three sizes carry the swap total as their maximum;
// the two cumulative counters have a minimum of 0 and no maximum.
const std::string SWAP_25_SIZES =
    "'total'=2147483648B;;;0;2147483648 'used'=536870912B;;;0;2147483648 "
    "'free'=1610612736B;;;0;2147483648 'sin'=4096000B;;;0; 'sout'=12288000B;;;0;\n";

TEST(PagefileFill, WholeOutputFromFixtureTrees) {
    struct Case {
        const char* meminfo;
        const char* vmstat;
        harness::Case run;
    };
    // With 25.0% in use, the defaults 70/90 give 0, "-w 20" gives 1, and "-c 25" gives 2, because
    // reaching a threshold already counts. "--top 9" lists just six names, as the fixture has no
    // more, and its expected text reuses TOP_5 from "1." on to drop the "Top 5" header.
    const Case cases[] = {
        {"swap-25-percent", "counted",
         {"below the thresholds", {},
          SWAP_25_LINES + TOP_5 + "|'usage_percent'=25.0%;70;90;0;100 " + SWAP_25_SIZES, 0}},
        {"swap-25-percent", "counted",
         {"warning, with no marker in the message", {"-w", "20", "--top", "2"},
          SWAP_25_LINES +
              "Top 2 processes that use the most swap space:\n1. mysqld: 400.0MiB\n2. bash: 3.0MiB"
              "|'usage_percent'=25.0%;20;90;0;100 " + SWAP_25_SIZES,
          1}},
        {"swap-25-percent", "counted",
         {"at the critical threshold", {"--warning", "10", "-c", "25", "--top", "9"},
          SWAP_25_LINES + "Top 9 processes that use the most swap space:\n" + TOP_5.substr(TOP_5.find("1.")) +
              "\n6. tmux: server (1): 0.0B|'usage_percent'=25.0%;10;25;0;100 " + SWAP_25_SIZES,
          2}},
        {"swap-25-percent", "counted",
         {"top 0 is the header alone", {"--top", "0"},
          SWAP_25_LINES + "Top 0 processes that use the most swap space:|'usage_percent'=25.0%;70;90;0;100 " +
              SWAP_25_SIZES,
          0}},
        {"swap-70-percent", "none",
         {"exactly at the warning threshold", {"--top", "1", "--always-ok"},
          "70.0% - total: 976.6MiB, used: 683.6MiB, free: 293.0MiB\n"
          "swapped in: 0.0B, swapped out: 0.0B (both cumulative)\n\n"
          "Top 1 processes that use the most swap space:\n1. mysqld: 400.0MiB (always ok)"
          "|'usage_percent'=70.0%;70;90;0;100 'total'=1024000000B;;;0;1024000000 "
          "'used'=716800000B;;;0;1024000000 'free'=307200000B;;;0;1024000000 'sin'=0B;;;0; 'sout'=0B;;;0;\n",
          0}},
        {"no-swap", "none",
         {"a host without swap has no listing", {},
          "0.0% - total: 0.0B, used: 0.0B, free: 0.0B\n"
          "swapped in: 0.0B, swapped out: 0.0B (both cumulative)"
          "|'usage_percent'=0.0%;70;90;0;100 'total'=0B;;;0;0 'used'=0B;;;0;0 'free'=0B;;;0;0 "
          "'sin'=0B;;;0; 'sout'=0B;;;0;\n",
          0}},
    };
    for (const auto& c : cases) {
        // A new directory for each case keeps one case's meminfo and vmstat out of the next.
        harness::TempDir dir;
        harness::check_case("pagefile-fill", c.run, tree(dir, c.meminfo, c.vmstat));
    }
}

TEST(PagefileFill, UnreadableFiguresAreUnknown) {
    // Both errors below are expected after this same text, with exit code 3.
    const std::string advice =
        "Performance counters may be corrupt or disabled. Rebuild corrupt performance counters; "
        "for disabled ones, make sure that the registry key "
        "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib holds no value \"Disable\", "
        "or one set to 0.\n\n";
    // Two roots, so that the malformed meminfo and the absent vmstat are tested apart; the second
    // message also names its own root.
    harness::TempDir bad, no_vmstat;
    auto r = harness::run_plugin("pagefile-fill", {}, tree(bad, "malformed"));
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, advice + "Cannot read the line \"SwapTotal:             x kB\" of /proc/meminfo: no number of kB\n");
    // The no-swap meminfo is well-formed, which leaves the missing vmstat as the cause of the
    // error.
    r = harness::run_plugin("pagefile-fill", {}, tree(no_vmstat, "no-swap", ""));
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, advice + "Cannot read " + no_vmstat.path() + "/proc/vmstat: No such file or directory\n");
}

// A swap file in `dir`, switched on for the life of the object.
class SwapFile {
public:
    SwapFile(const harness::TempDir& dir, std::size_t mib) {
        // The file is filled with real zero bytes (64 MiB are 64 << 20 = 67108864) because swapon
        // refuses a file with holes. Mode 0600 keeps others from reading what is swapped out, and
        // the swap tools warn about wider modes.
        path_ = dir.write("swapfile", std::string(mib << 20, '\0'), 0600);
        auto made = harness::run("/sbin/mkswap", {"-q", path_});
        error_ = made.err;
        // on_ stays false here and error_ holds what mkswap said, which the test prints when its
        // assertion on on() fails.
        if (made.code != 0) return;
        auto on = harness::run("/sbin/swapon", {path_});
        error_ = on.err;
        on_ = on.code == 0;
    }
    // Swap is switched off only if this object switched it on. The object has to be destroyed
    // before the TempDir that holds the file, so declare it after that directory.
    ~SwapFile() {
        if (on_) (void)harness::run("/sbin/swapoff", {path_});
    }
    // A copy would run swapoff a second time for the same path.
    SwapFile(const SwapFile&) = delete;
    SwapFile& operator=(const SwapFile&) = delete;
    [[nodiscard]] bool on() const { return on_; }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    // error_ is the stderr of the last command that ran, be it mkswap or swapon.
    std::string path_, error_;
    bool on_ = false;
};

// Joins the cgroup whose cgroup.procs file it is given, takes the name
// "qmp-swapper", fills 48 MiB and says "ready" when it has.
constexpr const char* SWAPPER = R"(
import sys, time
open(sys.argv[1], "w").write("0")
open("/proc/self/comm", "w").write("qmp-swapper")
block = bytearray(48 << 20)
for i in range(0, len(block), 4096):
    block[i] = 1
print("ready", flush=True)
time.sleep(3600)
)";

// Reads the number after the first occurrence of key, or gives -1 if key is absent. std::stoll
// skips leading blanks and stops at the unit, so "VmSwap:    32768 kB" gives 32768; it throws if
// no number follows.
long long field_kib(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
}

// Locals are destroyed in reverse order, so the process and its cgroup go before swapoff runs, and
// swapoff runs before the directory goes.
TEST(PagefileFill, RealSwapInUse) {
    harness::TempDir dir;
    SwapFile swap(dir, 64);
    ASSERT_TRUE(swap.on()) << swap.error();
    // The limit is 16 MiB and the process touches 48 MiB, so about 32 MiB have to leave memory;
    // the 64 MiB swap file has room for them.
    harness::MemoryCgroup cgroup(16 << 20, harness::MemoryCgroup::Past::Swap);
    ASSERT_TRUE(cgroup.made());
    harness::Background swapper({"/usr/bin/python3", "-c", SWAPPER, cgroup.procs()});
    // Waiting for "ready" makes sure that the block is filled before VmSwap is read.
    ASSERT_EQ(swapper.first_line(), "ready");
    const std::string status_path = fmt::format("/proc/{}/status", swapper.pid());
    const long long swapped_kib = field_kib(harness::read_file(status_path), "VmSwap:");
    // Without swapped pages the later check of the swapper's line would have nothing to show, so
    // the test stops here.
    ASSERT_GT(swapped_kib, 0) << harness::read_file(status_path);

    // No QMP_TEST_ROOT is set this time, so the plugin reads the host's own /proc. A list of 50
    // leaves room for other processes that use more swap than ours.
    auto r = harness::run_plugin("pagefile-fill", {"--top", "50"});
    EXPECT_EQ(r.err, "");
    // The sizes of the swap areas the kernel lists in /proc/swaps (ours among
    // them), in KiB, after its header line.
    long long total_kib = 0;
    // The third column of /proc/swaps is the size. With 4 KiB pages a 64 MiB file counts as 65532
    // there, since its first page holds the swap header.
    for (const auto& row : lib::txt::mltext2array(harness::read_file("/proc/swaps"), true))
        if (row.size() >= 3) total_kib += std::stoll(row[2]);
    // \A and \z make the regex cover the whole output. Other entries may stand before the
    // swapper's line, and at least one has to follow it before the "|".
    auto layout = lib::txt::compile_regex(
        R"(\A(?<percent>\d+\.\d)% - total: [^,]+, used: [^,]+, free: [^\n]+\n)"
        R"(swapped in: [^,]+, swapped out: \S+ \(both cumulative\)\n\n)"
        R"(Top 50 processes that use the most swap space:\n(\d+\. [^\n]+\n)*)"
        R"(\d+\. qmp-swapper: (?<swapped>[^\n]+))"
        R"(\n(\d+\. [^\n]+\n)*\d+\. [^|]+\|'usage_percent'=\d+\.\d%;70;90;0;100 'total'=(?<total>\d+)B;;;0;\d+ )"
        R"('used'=\d+B;;;0;\d+ 'free'=\d+B;;;0;\d+ 'sin'=\d+B;;;0; 'sout'=\d+B;;;0;\n\z)");
    ASSERT_TRUE(layout.ok) << layout.error;
    const auto m = layout.value.search(r.out);
    ASSERT_TRUE(m) << r.out;
    EXPECT_EQ(m->group("total"), std::to_string(total_kib * 1024));
    // The kernel may move more of the swapper's pages between our reading of
    // its VmSwap and the plugin's: its line shows some swap, never none.
    EXPECT_NE(m->group("swapped"), "0.0B") << r.out;
    const double percent = std::stod(std::string(*m->group("percent")));
    EXPECT_GT(percent, 0.0);
    // The host may have further swap in use, so the expected code is worked out from the printed
    // percentage: 40.0 gives 0, 75.0 gives 1 and 95.0 gives 2.
    EXPECT_EQ(r.code, percent >= 90 ? 2 : percent >= 70 ? 1 : 0) << r.out;
}

}  // namespace
