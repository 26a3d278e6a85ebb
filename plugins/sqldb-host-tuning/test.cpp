// sqldb-host-tuning: kernel settings read by the real sysctl from a tree of
// /proc/sys files bound over /proc/sys for the run alone (nothing of the
// host's kernel settings is written), a fake sysctl for what the real one
// cannot be made to answer, and the socket count from a /proc/net fixture.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// Runs the plugin with chosen inputs and compares its text and exit code with what is expected. A
// Host holds the kernel files and turns them into run options; a test may then replace the
// environment in those options or append to it before the run. The tests go from settings read out
// of real files, through a root without sockets and scripted sysctl replies, to a run on the live
// machine, where only loose checks are possible. A Host has to stay alive while the plugin runs,
// since its options refer to its directory by path.
const char* const PLUGIN = "sqldb-host-tuning";

// A /proc/sys of the given files ("vm/swappiness" to its content), bound
// over the real one, and a /proc/net of five sockets.
struct Host {
    explicit Host(const std::map<std::string, std::string>& files) {
        for (const auto& [name, content] : files) sys.write(name, content);
    }
    // The bind covers the whole of /proc/sys, so a key without a file in this Host is absent for
    // the plugin instead of being read from the machine.
    [[nodiscard]] harness::RunOptions options() const {
        return {.env = {{"QMP_TEST_ROOT", harness::fixture(PLUGIN, "sockets")}},
                .binds = {{sys.path(), "/proc/sys"}}};
    }
    // Kept as a member so that the directory lives as long as the Host whose path options() hands
    // out.
    harness::TempDir sys;
};

// Perfdata shared by the cases that run on the tuned files. The count of 5 comes from the sockets
// fixture, the other three values from the files.
const std::string TUNED_ITEMS =
    "|'mysql_opened_ports'=5;;;0; 'mysql_kernel_vm.swappiness'=10%;;;0;100 "
    "'mysql_kernel_sunrpc.tcp_slot_table_entries'=128;;;0; 'mysql_kernel_fs.aio-max-nr'=1048576;;;0;\n";

TEST(SqldbHostTuning, KernelSettingsFromProcSys) {
    struct HostCase {
        std::map<std::string, std::string> files;
        Case run;
    };
    // Each value is on the good side of its limit, so a case built on these files can warn about
    // the sockets alone.
    const std::map<std::string, std::string> tuned = {{"vm/swappiness", "10\n"},
                                                      {"sunrpc/tcp_slot_table_entries", "128\n"},
                                                      {"fs/aio-max-nr", "1048576\n"}};
    // The rows pin both sides of each limit: swappiness 10 passes and 11 warns, 100 slot entries
    // warn and 101 pass, an aio limit of 999999 warns and 1000000 passes. For the sockets, 5 found
    // against 4 allowed warns and 5 against 5 does not. A key that has no file drops out of the
    // perfdata without a warning, while an empty or non-numeric value ends the run with code 3.
    const std::vector<HostCase> cases = {
        {tuned, {"tuned", {}, "Everything is ok." + TUNED_ITEMS, 0}},
        {{{"vm/swappiness", "60\n"}, {"sunrpc/tcp_slot_table_entries", "100\n"}, {"fs/aio-max-nr", "999999\n"}},
         {"distribution defaults",
          {},
          "vm.swappiness is 60, should be <= 10 (use `echo 10 > /proc/sys/vm/swappiness`). "
          "sunrpc.tcp_slot_table_entries is 100, should be > 100 (use `echo 128 > "
          "/proc/sys/sunrpc/tcp_slot_table_entries`). fs.aio-max-nr is 999999, should be > 1M (use `echo 1048576 > "
          "/proc/sys/fs/aio-max-nr`).|'mysql_opened_ports'=5;;;0; 'mysql_kernel_vm.swappiness'=60%;;;0;100 "
          "'mysql_kernel_sunrpc.tcp_slot_table_entries'=100;;;0; 'mysql_kernel_fs.aio-max-nr'=999999;;;0;\n",
          1}},
        {{{"vm/swappiness", "11\n"}, {"sunrpc/tcp_slot_table_entries", "101\n"}, {"fs/aio-max-nr", "1000000\n"}},
         {"the limits themselves",
          {"--always-ok"},
          "vm.swappiness is 11, should be <= 10 (use `echo 10 > /proc/sys/vm/swappiness`). (always ok)"
          "|'mysql_opened_ports'=5;;;0; 'mysql_kernel_vm.swappiness'=11%;;;0;100 "
          "'mysql_kernel_sunrpc.tcp_slot_table_entries'=101;;;0; 'mysql_kernel_fs.aio-max-nr'=1000000;;;0;\n",
          0}},
        {{{"vm/swappiness", "0\n"}},
         {"no SUN RPC module, no aio limit",
          {},
          "Everything is ok.|'mysql_opened_ports'=5;;;0; 'mysql_kernel_vm.swappiness'=0%;;;0;100\n", 0}},
        {tuned, {"too many sockets", {"--maxportsallowed", "4"},
                 "There are too many listening ports: 5 opened > 4 allowed (consider dedicating a server for your "
                 "database installation with less services running on)." + TUNED_ITEMS,
                 1}},
        {tuned, {"as many sockets as allowed", {"--maxportsallowed", "5"}, "Everything is ok." + TUNED_ITEMS, 0}},
        {{{"vm/swappiness", "\n"}, {"fs/aio-max-nr", "1048576\n"}},
         {"swappiness unreadable", {}, "Permission denied reading `vm.swappiness`\n", 3}},
        {{{"vm/swappiness", "10\n"}, {"fs/aio-max-nr", "lots\n"}},
         {"aio limit not a number", {}, "std::runtime_error: fs.aio-max-nr is not a whole number: \"lots\"\n", 3}},
    };
    for (const auto& c : cases) {
        // A new Host for each case keeps the files of one case out of the next; otherwise the case
        // without a SUN RPC file would still find the one written for an earlier case.
        Host host(c.files);
        harness::check_case(PLUGIN, c.run, host.options());
    }
}

TEST(SqldbHostTuning, NoSocketsFound) {
    harness::TempDir empty;
    // The map type is spelled out because bare braces around a single pair of strings can be read
    // in more than one way.
    Host host(std::map<std::string, std::string>{{"vm/swappiness", "10\n"}});
    auto options = host.options();
    // Assigning the whole list drops the sockets fixture and points the root at an empty
    // directory; the bind over /proc/sys stays in place.
    options.env = {{"QMP_TEST_ROOT", empty.path()}};
    // With a limit set, the missing socket list is mentioned in the message, yet the exit code
    // stays 0 and the count is reported as 0.
    harness::check_case(PLUGIN,
                        Case{"limit on", {"--maxportsallowed", "3"},
                             "No ports checked (/proc/net missing).|'mysql_opened_ports'=0;;;0; "
                             "'mysql_kernel_vm.swappiness'=10%;;;0;100\n",
                             0},
                        options);
    // Without a limit the same empty root gives the plain message, and just the perfdata shows the
    // 0.
    harness::check_case(PLUGIN,
                        Case{"limit off", {},
                             "Everything is ok.|'mysql_opened_ports'=0;;;0; 'mysql_kernel_vm.swappiness'=10%;;;0;100\n",
                             0},
                        options);
}

// What sysctl writes to standard error and its return code do not count;
// each key is one argument after --values.
TEST(SqldbHostTuning, AsksSysctlForEachKey) {
    harness::FakeTools tools;
    // The first reply has leading blanks that must not reach the output, which shows 5%. The
    // second fails with code 255 and an error text, and its 2 is still judged and reported.
    tools.replies("sysctl", {
                                {.args = {"--values", "vm.swappiness"}, .out = "  5\n"},
                                {.args = {"--values", "sunrpc.tcp_slot_table_entries"},
                                 .out = "2\n",
                                 .err = "sysctl: permission denied on key\n",
                                 .code = 255},
                                {.args = {"--values", "fs.aio-max-nr"}, .out = "65536\n"},
                            });
    // These files say 128 and 1048576 while the fake replies 2 and 65536, so the expected output
    // proves that the values come from the tool and not from the files.
    Host host({{"sunrpc/tcp_slot_table_entries", "128\n"}, {"fs/aio-max-nr", "1048576\n"}});
    auto options = host.options();
    const auto path = tools.options().env;
    // Appended rather than assigned, so that the root with the five sockets stays set next to what
    // the fake tools need.
    options.env.insert(options.env.end(), path.begin(), path.end());
    auto r = harness::run_plugin(PLUGIN, {}, options);
    EXPECT_EQ(r.out,
              "sunrpc.tcp_slot_table_entries is 2, should be > 100 (use `echo 128 > "
              "/proc/sys/sunrpc/tcp_slot_table_entries`). fs.aio-max-nr is 65536, should be > 1M (use `echo 1048576 "
              "> /proc/sys/fs/aio-max-nr`).|'mysql_opened_ports'=5;;;0; 'mysql_kernel_vm.swappiness'=5%;;;0;100 "
              "'mysql_kernel_sunrpc.tcp_slot_table_entries'=2;;;0; 'mysql_kernel_fs.aio-max-nr'=65536;;;0;\n");
    EXPECT_EQ(r.code, 1);
    std::vector<std::vector<std::string>> asked;
    for (const auto& call : tools.calls("sysctl")) asked.push_back(call.args);
    // The whole list is compared, so a missing, extra, reordered or combined call fails the test.
    EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"--values", "vm.swappiness"},
                                                            {"--values", "sunrpc.tcp_slot_table_entries"},
                                                            {"--values", "fs.aio-max-nr"}}));
}

// The live host: its own sockets, counted but not judged by default.
TEST(SqldbHostTuning, LiveHost) {
    auto r = harness::run_plugin(PLUGIN, {});
    EXPECT_NE(r.out.find("'mysql_opened_ports'="), std::string::npos) << r.out;
    // This text is part of the message about too many listening ports, which must not appear when
    // no limit is given.
    EXPECT_EQ(r.out.find("ports:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("'mysql_kernel_vm.swappiness'="), std::string::npos) << r.out;
    // The settings of the machine are unknown, so both OK and WARNING are accepted; an error such
    // as code 3 is not.
    EXPECT_TRUE(r.code == 0 || r.code == 1) << r.out;
}

}  // namespace
