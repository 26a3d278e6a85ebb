/*
 * Runs the built plugin as a whole and compares its output and exit code. The fixture tests build
 * a temporary /proc tree and point the plugin at it through QMP_TEST_ROOT, so the figures are
 * known to the byte. The remaining two read a real /proc: one inside a PID namespace that holds a
 * process with a hostile name, the other on the running system, where only the layout and the
 * total can be foretold. Thresholds of 101 keep those two at exit code 0, since a percentage
 * cannot reach them.
 */
#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <string>

#include "lib/core/txt.hpp"
#include "testing/run.hpp"

namespace {

// A /proc tree of the checked-in processes with the named meminfo fixture.
harness::RunOptions tree(const harness::TempDir& dir, const std::string& meminfo) {
    // The processes fixture is shared by the cases; only the meminfo file differs from one to the
    // next.
    dir.copy_from(harness::fixture("ram-utilisation", "processes"));
    dir.write("proc/meminfo", harness::read_file(harness::fixture("ram-utilisation", "meminfo/" + meminfo)));
    // The options carry just the path of the tree, so the caller has to keep dir alive until the
    // plugin has run.
    return {.env = {{"QMP_TEST_ROOT", dir.path()}}};
}

// The listing of the processes fixture with a total of 1,024,000,000 bytes:
// per name the resident pages (of 4 KiB) added up (bash: 1000 + 1500), sorted by
// the share; tmux and sshd tie and stay in walk order; pid 600 ended.
const std::string TOP_5 =
    "Top 5 most memory consuming processes:\n"
    "1. mysqld: 195.3MiB (20.0%)\n"
    "2. systemd: 11.7MiB (1.2%)\n"
    "3. bash: 9.8MiB (1.0%)\n"
    "4. tmux: server (1): 7.8MiB (0.8%)\n"
    "5. sshd: 7.8MiB (0.8%)";

// The kB figures of meminfo times 1024: 1000000 kB become 1024000000 bytes. The used figure
// follows from the others, 1000000 - 50000 free - 20000 buffers - 230000 cached = 700000 kB, or
// 716800000 bytes, so the 230000 kB cover page cache and reclaimable slab together.
const std::string AT_90_PERFDATA =
    "'total'=1024000000B;;;0;1024000000 'used'=716800000B;;;0;1024000000 "
    "'available'=102400000B;;;0;1024000000 'free'=51200000B;;;0;1024000000 "
    "'shared'=10240000B;;;0;1024000000 'buffers'=20480000B;;;0;1024000000 "
    "'cached'=235520000B;;;0;1024000000\n";

// The whole text is compared, perfdata and final line break included, so a change of wording,
// rounding or order in the plugin has to be repeated here.
TEST(RamUtilisation, WholeOutputFromFixtureTrees) {
    struct Case {
        // Name of a file in the meminfo directory of the fixtures.
        const char* meminfo;
        // In this order: a description of the case, the arguments, the expected output and the
        // expected exit code.
        harness::Case run;
    };
    // at-90-percent: total 1000000 kB, available 100000 kB; used is total
    // minus free, buffers, cached and reclaimable slab (700000 kB).
    const std::string at_90_lines =
        " - total: 976.6MiB, used: 683.6MiB, available: 97.7MiB, free: 48.8MiB\n"
        "shared: 9.8MiB, buffers: 19.5MiB, cached: 224.6MiB\n\n";
    // The first two cases hold the usage at 90.0% and move the thresholds onto it, which pins that
    // equality already alerts. With --top 9 the header repeats the requested number although only
    // six names exist; kthreadd has no resident memory and comes last. With --always-ok the label
    // [WARNING] stays in the text and only the exit code becomes 0. In the KiB case 600 of 1000
    // KiB are available, hence 40.0%. Without MemAvailable, 270000 of 1000000 kB count as
    // available, hence 73.0%.
    const Case cases[] = {
        {"at-90-percent",
         {"exactly at the warning threshold", {},
          "90.0% [WARNING]" + at_90_lines + TOP_5 + "|'usage_percent'=90.0%;90;95;0;100 " + AT_90_PERFDATA,
          1}},
        {"at-90-percent",
         {"at the critical threshold", {"-w", "80", "--critical", "90"},
          "90.0% [CRITICAL]" + at_90_lines + TOP_5 + "|'usage_percent'=90.0%;80;90;0;100 " + AT_90_PERFDATA,
          2}},
        {"at-90-percent",
         {"below the thresholds, fewer entries", {"-w", "91", "-c", "99", "--top", "2"},
          "90.0%" + at_90_lines +
              "Top 2 most memory consuming processes:\n1. mysqld: 195.3MiB (20.0%)\n"
              "2. systemd: 11.7MiB (1.2%)|'usage_percent'=90.0%;91;99;0;100 " + AT_90_PERFDATA,
          0}},
        {"at-90-percent",
         {"more entries than names", {"--top", "9"},
          "90.0% [WARNING]" + at_90_lines + "Top 9 most memory consuming processes:\n" +
              TOP_5.substr(TOP_5.find("1.")) + "\n6. kthreadd: 0.0B (0.0%)"
              "|'usage_percent'=90.0%;90;95;0;100 " + AT_90_PERFDATA,
          1}},
        {"at-90-percent",
         {"always ok", {"--always-ok", "--top", "0"},
          "90.0% [WARNING]" + at_90_lines + "Top 0 most memory consuming processes: (always ok)"
              "|'usage_percent'=90.0%;90;95;0;100 " + AT_90_PERFDATA,
          0}},
        {"kib-units",
         {"small sizes, top 0 is the header alone", {"--top", "0"},
          "40.0% - total: 1000.0KiB, used: 640.0KiB, available: 600.0KiB, free: 100.0KiB\n"
          "shared: 5.0KiB, buffers: 50.0KiB, cached: 210.0KiB\n\n"
          "Top 0 most memory consuming processes:"
          "|'usage_percent'=40.0%;90;95;0;100 'total'=1024000B;;;0;1024000 'used'=655360B;;;0;1024000 "
          "'available'=614400B;;;0;1024000 'free'=102400B;;;0;1024000 'shared'=5120B;;;0;1024000 "
          "'buffers'=51200B;;;0;1024000 'cached'=215040B;;;0;1024000\n",
          0}},
        // A kernel before 3.14 writes no MemAvailable: free + buffers + cached
        // (270000 kB) stand in for it.
        {"no-available",
         {"no MemAvailable line", {"--top", "0"},
          "73.0% - total: 976.6MiB, used: 712.9MiB, available: 263.7MiB, free: 48.8MiB\n"
          "shared: 9.8MiB, buffers: 19.5MiB, cached: 195.3MiB\n\n"
          "Top 0 most memory consuming processes:"
          "|'usage_percent'=73.0%;90;95;0;100 'total'=1024000000B;;;0;1024000000 "
          "'used'=747520000B;;;0;1024000000 'available'=276480000B;;;0;1024000000 "
          "'free'=51200000B;;;0;1024000000 'shared'=10240000B;;;0;1024000000 "
          "'buffers'=20480000B;;;0;1024000000 'cached'=204800000B;;;0;1024000000\n",
          0}},
    };
    for (const auto& c : cases) {
        // A tree of its own for each case, so no file of an earlier case can influence a later
        // one.
        harness::TempDir dir;
        harness::check_case("ram-utilisation", c.run, tree(dir, c.meminfo));
    }
}

// Memory figures that cannot be read must end in UNKNOWN (3) with the reason, not in a percentage
// built from partial data.
TEST(RamUtilisation, UnreadableMeminfoIsUnknown) {
    harness::TempDir dir;
    // The fixture has a word where the number of MemFree belongs; the message quotes that line
    // unchanged, with its run of blanks.
    auto r = harness::run_plugin("ram-utilisation", {}, tree(dir, "malformed"));
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "Cannot read the line \"MemFree:           lots kB\" of /proc/meminfo: no number of kB\n");

    // A root without any files: here the message names the full path below the test root, followed
    // by the system's error text.
    harness::TempDir empty;
    r = harness::run_plugin("ram-utilisation", {}, {.env = {{"QMP_TEST_ROOT", empty.path()}}});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "Cannot read " + empty.path() + "/proc/meminfo: No such file or directory\n");
}

// Any user names its processes as it likes (prctl, /proc/self/comm): a name
// with a line break and a terminal sequence stays one visible line of the
// listing. The process lives in a PID namespace of the test's own.
TEST(RamUtilisation, CraftedProcessNameStaysOneVisibleLine) {
    // The Python process renames itself through /proc/self/comm, and only then prints "named". The
    // read blocks until that word arrives, so the plugin cannot list the process under its old
    // name. The new name has 10 bytes and fits the 15 that Linux keeps. The final exec turns the
    // shell into the plugin, whose path bash receives as $0, which leaves two processes in the
    // namespace, both within --top 2.
    const std::string script =
        "coproc NAMED { exec /usr/bin/python3 -c 'import time; open(\"/proc/self/comm\", \"w\")"
        ".write(\"a\\n\\x1b[1mCRIT\"); print(\"named\", flush=True); time.sleep(600)'; }\n"
        "read -r named <&\"${NAMED[0]}\"\n"
        "exec \"$0\" --top 2 -w 101 -c 101\n";
    // --mount-proc gives the namespace its own /proc, so the plugin sees only the processes in it.
    // The plugin runs there as PID 1, and when it ends the kernel kills the sleeping Python
    // process too.
    auto r = harness::run("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "/bin/bash", "-c", script,
                                               harness::bin_path("ram-utilisation")});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // No raw escape byte may reach the output, wherever it would stand.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // The line break and the escape byte must appear as the visible texts \n and \x1b. Either rank
    // is accepted, as the sizes of the two processes vary; the entry ends in a line break, or in
    // the bar before the perfdata if it is the last one.
    auto line = lib::txt::compile_regex(R"(\n[12]\. a\\n\\x1b\[1mCRIT: \d+\.\d(B|KiB|MiB) \(\d+\.\d%\)[\n|])");
    ASSERT_TRUE(line.ok) << line.error;
    EXPECT_TRUE(line.value.found_in(r.out)) << r.out;
}

TEST(RamUtilisation, LiveSystem) {
    auto r = harness::run_plugin("ram-utilisation", {"-w", "101", "-c", "101"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // One decimal and a binary unit, as in the fixture outputs.
    const std::string size = R"(\d+\.\d(B|KiB|MiB|GiB|TiB))";
    // A process name may itself hold blanks and colons, as "tmux: server (1)" does, so anything
    // but a line break is allowed before the size.
    const std::string entry = "\\d\\. [^\n]+: " + size + R"( \(\d+\.\d%\)\n)";
    // Anchored at both ends, so nothing may precede or follow the expected layout. Four entries
    // end in a line break and the fifth runs into the bar of the perfdata, which means the system
    // needs at least five different process names. The group "total" is taken out for the
    // comparison below.
    auto layout = lib::txt::compile_regex(
        "\\A\\d+\\.\\d% - total: " + size + ", used: " + size + ", available: " + size +
        ", free: " + size + "\nshared: " + size + ", buffers: " + size + ", cached: " + size +
        "\n\nTop 5 most memory consuming processes:\n(" + entry + "){4}\\d\\. [^\n]+: " + size +
        R"( \(\d+\.\d%\)\|'usage_percent'=\d+\.\d%;101;101;0;100 'total'=(?<total>\d+)B;;;0;\d+ )"
        R"(('(used|available|free|shared|buffers)'=\d+B;;;0;\d+ ){5}'cached'=\d+B;;;0;\d+\n\z)");
    ASSERT_TRUE(layout.ok) << layout.error;
    const auto m = layout.value.search(r.out);
    ASSERT_TRUE(m) << r.out;
    // The total is the kernel's, as sysinfo(2) reports it too.
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    // totalram counts units of mem_unit bytes. The cast comes before the multiplication, so the
    // product does not overflow where unsigned long has 32 bits.
    EXPECT_EQ(m->group("total"), std::to_string(static_cast<unsigned long long>(info.totalram) * info.mem_unit));
}

}  // namespace
