// The fixtures are `chronyc tracking` answers of chrony 4.3: "stratum-0" and
// "sources-none" (`chronyc sources`) from a chronyd without sources, the
// others written in its format. The real chronyd tests start chronyd -x
// (it never sets the clock) in network namespaces of their own, where
// chronyc finds it on its command port, 127.0.0.1:323.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/netns.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;

std::string fixture(const char* name) { return harness::fixture("clock-offset-modern", name); }

std::string tracking(const char* name) { return harness::read_file(fixture(name)); }

const std::string SYNCED_PERFDATA =
    "|'frequency'=12.318;;;; 'last_offset'=-0.912345ms;800;86400000;; 'residual_freq'=0.005;;;; "
    "'rms_offset'=0.421875ms;;;; 'root_delay'=12.345678000000001ms;;;; "
    "'root_dispersion'=0.8765430000000001ms;;;; 'skew'=0.125;;;; 'stratum'=3;9;;0;\n";

TEST(ClockOffsetModern, JudgesOffsetAndStratum) {
    const std::string synced = tracking("synced");
    const std::string limit = tracking("stratum-9-offset-800");
    std::string negative = synced;
    negative.replace(negative.find("-0.000912345"), 12, "-0.800000000");
    const Case cases[] = {
        {"synchronised",
         harness::canned("clock-offset-modern", "synced"),
         "NTP offset is -0.912ms, Stratum is 3, Leap status is Normal\n\n" +
             synced.substr(0, synced.size() - 1) + SYNCED_PERFDATA,
         0},
        {"800 ms and stratum 9 warn, the leap status is only shown",
         harness::canned("clock-offset-modern", "stratum-9-offset-800"),
         "NTP offset is 800.0ms [WARNING], Stratum is 9 is >= 9 [WARNING], Leap status is Insert "
         "second\n\n" +
             limit.substr(0, limit.size() - 1) +
             "|'frequency'=12.318;;;; 'last_offset'=800.0ms;800;86400000;; 'residual_freq'=0.005;;;; "
             "'rms_offset'=0.421875ms;;;; 'root_delay'=12.345678000000001ms;;;; "
             "'root_dispersion'=0.8765430000000001ms;;;; 'skew'=0.125;;;; 'stratum'=9;9;;0;\n",
         1},
        {"-800 ms warns too", {"--test", negative + ",,0"},
         "NTP offset is -800.0ms [WARNING], Stratum is 3, Leap status is Normal\n\n" +
             negative.substr(0, negative.size() - 1) +
             "|'frequency'=12.318;;;; 'last_offset'=-800.0ms;800;86400000;; 'residual_freq'=0.005;;;; "
             "'rms_offset'=0.421875ms;;;; 'root_delay'=12.345678000000001ms;;;; "
             "'root_dispersion'=0.8765430000000001ms;;;; 'skew'=0.125;;;; 'stratum'=3;9;;0;\n",
         1},
        {"critical at or above its threshold",
         harness::canned("clock-offset-modern", "synced", {"-w", "0", "-c", "0"}),
         "NTP offset is -0.912ms [CRITICAL], Stratum is 3, Leap status is Normal\n\n" +
             synced.substr(0, synced.size() - 1) +
             "|'frequency'=12.318;;;; 'last_offset'=-0.912345ms;0;0;; 'residual_freq'=0.005;;;; "
             "'rms_offset'=0.421875ms;;;; 'root_delay'=12.345678000000001ms;;;; "
             "'root_dispersion'=0.8765430000000001ms;;;; 'skew'=0.125;;;; 'stratum'=3;9;;0;\n",
         2},
        {"stratum 0", harness::canned("clock-offset-modern", "stratum-0"),
         "NTP server not reachable. No NTP server is used.\n", 1},
        {"no stratum line", {"--test", "506 Cannot talk to daemon,,1"},
         "NTP server not reachable. No NTP server is used.\n", 1},
        {"a stratum without the offset",
         {"--test", "Stratum         : 2\nLeap status     : Normal\n,,0"},
         "std::runtime_error: chronyc tracking gave no \"Last offset\" line.\n", 3},
        {"a number that is none",
         {"--test", "Stratum         : 2\nLast offset     : fast seconds\n,,0"},
         "std::invalid_argument: could not convert string to float: 'fast'\n", 3},
        {"standard error", {"--test", ",chronyc: command not allowed,1"},
         "chronyc: command not allowed\n", 3},
    };
    for (const auto& c : cases) harness::check_case("clock-offset-modern", c);
}

// Without --test: chronyc tracking, and chronyc sources when no server is used.
TEST(ClockOffsetModern, RunsChronyc) {
    harness::FakeTools tools;
    tools.replies("chronyc", {{.args = {"tracking"}, .out_file = fixture("stratum-0")},
                              {.args = {"sources"}, .out_file = fixture("sources-none")}});
    harness::check_case("clock-offset-modern",
                        {"stratum 0 lists the sources", {},
                         "NTP server not reachable. No NTP server is used.\n\n" +
                             tracking("sources-none"),
                         1},
                        tools.options());
    const auto calls = tools.calls("chronyc");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].env.at("LC_ALL"), "C");

    harness::FakeTools none;
    harness::check_case("clock-offset-modern",
                        {"chronyc not installed", {},
                         "OS Error \"2 No such file or directory\" calling command \"chronyc "
                         "tracking\"\n",
                         3},
                        none.options(true));
}

// A chronyd of the test's own, run in a network namespace, answering chronyc
// on 127.0.0.1:323 there; its files lie in a temporary directory. Made only
// once it answers: before, chronyc says "506 Cannot talk to daemon", which
// the plugin reports as a server that is not reachable.
class Chronyd {
public:
    Chronyd(const std::string& netns, const std::string& config) {
        const std::string conf = dir_.write("chrony.conf", config + "\nbindcmdaddress " + dir_.path() +
                                                                "/chronyd.sock\npidfile " + dir_.path() +
                                                                "/chronyd.pid\n");
        daemon_ = std::make_unique<harness::Background>(std::vector<std::string>{
            "/bin/sh", "-c", "echo started; exec \"$@\"", "sh", "/usr/sbin/ip", "netns", "exec", netns,
            "/usr/sbin/chronyd", "-d", "-L", "2", "-x", "-u", "root", "-f", conf});
        harness::RunResult asked;
        for (int i = 0; i < 200; ++i) {
            asked = harness::run("/usr/bin/chronyc", {"-h", "127.0.0.1", "tracking"}, {.netns = netns});
            if (asked.code == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "chronyd in " << netns << " does not answer: " << asked.out << asked.err;
    }

private:
    harness::TempDir dir_;
    std::unique_ptr<harness::Background> daemon_;
};

// Runs the plugin until its output holds `wanted` (chronyd needs a moment to
// open its port and to take a few samples), at most 20 seconds.
harness::RunResult run_until(const std::string& netns, const std::string& wanted) {
    harness::RunOptions options;
    options.netns = netns;
    // No command socket of the host's own chronyd can answer here.
    options.setup = "mount -t tmpfs qmp-run /run";
    harness::RunResult run;
    for (int i = 0; i < 200; ++i) {
        run = harness::run_plugin("clock-offset-modern", {}, options);
        if (run.out.find(wanted) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return run;
}

TEST(ClockOffsetModern, RealChronyd) {
    harness::NetnsPair net;
    {
        // No sources at all: stratum 0.
        Chronyd alone(net.a, "port 0");
        const auto run = run_until(net.a, "NTP server not reachable");
        EXPECT_EQ(run.out,
                  "NTP server not reachable. No NTP server is used.\n\n"
                  "MS Name/IP address         Stratum Poll Reach LastRx Last sample               \n"
                  "===============================================================================\n");
        EXPECT_EQ(run.code, 1);
    }
    // The local clock as stratum 10, serving the other namespace.
    Chronyd server(net.b, std::string("local stratum 10\nallow ") + harness::NetnsPair::A_V4);
    auto run = run_until(net.b, "NTP offset is");
    EXPECT_EQ(run.out.substr(0, run.out.find("\n\n")),
              "NTP offset is 0.0ms, Stratum is 10 is >= 9 [WARNING], Leap status is Normal");
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("Stratum         : 10\n"), std::string::npos);

    // A client of it: stratum 11, with a measured offset far below 800 ms.
    Chronyd client(net.a, std::string("port 0\nserver ") + harness::NetnsPair::B_V4 +
                              " iburst minpoll -6 maxpoll -6");
    run = run_until(net.a, "Stratum is 11");
    EXPECT_NE(run.out.find(", Stratum is 11 is >= 9 [WARNING], Leap status is Normal\n\n"
                           "Reference ID    : C0000202 (192.0.2.2)\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("ms [WARNING], Stratum"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("'last_offset'="), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("'stratum'=11;9;;0;"), std::string::npos) << run.out;
    EXPECT_EQ(run.code, 1);
}

}  // namespace
