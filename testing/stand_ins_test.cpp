// The test helpers and stand-ins other than the HTTP server: fake tools,
// runs with binds, a setup, a time zone or a network namespace of their own,
// the environment guards and the capture of in-process runs.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "lib/cli/run.hpp"
#include "lib/io/shell.hpp"
#include "testing/env.hpp"
#include "testing/fake_tools.hpp"
#include "testing/http.hpp"
#include "testing/netns.hpp"
#include "testing/run.hpp"

namespace {

const std::string FIXTURES = harness::source_dir() + "/testing/fixtures";

// The log is compared with the case table by position, so the calls must run in the order of the
// table. A reply matches the whole argument list: one missing, split or extra argument counts as
// no match.
TEST(FakeTools, RepliesByExactArgumentsAndLogsArgvAndEnvironment) {
    harness::FakeTools tools;
    // The second reply has an apostrophe and blanks inside one argument, and output on both
    // streams with exit code 4, so that quoting, stderr and the code are tried together.
    tools.replies("smartctl", {{.args = {"-a", "/dev/sda"}, .out_file = FIXTURES + "/fake-tools/sdr-list"},
                               {.args = {"-i", "it's a b"}, .out = "info\n", .err = "careful\n", .code = 4},
                               {.args = {}, .out = "no arguments\n"}});
    // PATH leads to the fake by its bare name. SMART_PASSWORD is there to be found again in the
    // log below.
    const lib::shell::ExecOptions with_secret{.env = {{"PATH", tools.path()}, {"SMART_PASSWORD", "hunter2"}}};
    struct Case {
        std::vector<std::string> argv;
        std::string out, err;
        int code;
    };
    // The last two cases have no reply: "it's a b" split into three words, and a known list with
    // "-x" added. The fake then exits 127 and quotes the arguments one by one, so the split can be
    // seen.
    const Case cases[] = {
        {{"smartctl", "-a", "/dev/sda"}, harness::read_file(FIXTURES + "/fake-tools/sdr-list"), "", 0},
        {{"smartctl", "-i", "it's a b"}, "info\n", "careful\n", 4},
        {{"smartctl"}, "no arguments\n", "", 0},
        {{"smartctl", "-i", "it's", "a", "b"}, "",
         "fake smartctl: no reply for the arguments: '-i' 'it's' 'a' 'b'\n", 127},
        {{"smartctl", "-a", "/dev/sda", "-x"}, "", "fake smartctl: no reply for the arguments: '-a' '/dev/sda' '-x'\n",
         127},
    };
    for (const auto& c : cases) {
        auto r = lib::shell::shell_exec(c.argv, with_secret);
        // Exit codes 4 and 127 still count as ok: a program that ran and failed is a result here,
        // not an error of shell_exec.
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value.out, c.out) << c.argv.size();
        EXPECT_EQ(r.value.err, c.err) << c.argv.size();
        EXPECT_EQ(r.value.retc, c.code) << c.argv.size();
    }
    const auto calls = tools.calls("smartctl");
    // Calls without a reply are logged as well, hence five entries. It is an ASSERT because the
    // loop uses one index for both arrays.
    ASSERT_EQ(calls.size(), std::size(cases));
    for (size_t i = 0; i < calls.size(); ++i) {
        // The log leaves out the tool's name, so the expected list starts after argv[0].
        EXPECT_EQ(calls[i].args, std::vector<std::string>(cases[i].argv.begin() + 1, cases[i].argv.end()));
        EXPECT_EQ(calls[i].env.at("SMART_PASSWORD"), "hunter2");
        // with_secret does not set LC_ALL, yet the tool sees it as C.
        EXPECT_EQ(calls[i].env.at("LC_ALL"), "C");
    }
    // A tool that was not installed gives an empty list, not an error.
    EXPECT_TRUE(tools.calls("ipmitool").empty());
}

TEST(FakeTools, ScriptsOfTheTestAndAFolderOfFixtureTools) {
    harness::FakeTools tools;
    // The script's $1 is expanded when the tool runs, not here: "hostname 7" prints node-7.
    tools.install(FIXTURES + "/fake-tools/bin").script("hostname", "echo \"node-$1\"\n");
    // Alone on PATH: the tools must not need anything else from it.
    auto r = harness::run("/bin/sh", {"-c", "ipmitool sdr list && hostname 7 && ipmitool sensor"}, tools.options(true));
    EXPECT_EQ(r.out, harness::read_file(FIXTURES + "/fake-tools/sdr-list") + "node-7\n");
    EXPECT_EQ(r.err, "ipmitool: unexpected arguments: sensor\n");
    // The third command fails, and as the last of the && chain it gives the shell its exit code.
    EXPECT_EQ(r.code, 1);
    // Without a name, calls() returns the calls of the different tools in one list, in the order
    // they ran.
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].tool, "ipmitool");
    EXPECT_EQ(calls[1].tool, "hostname");
    EXPECT_EQ(calls[1].args, std::vector<std::string>{"7"});
    EXPECT_EQ(calls[2].args, std::vector<std::string>{"sensor"});
    EXPECT_EQ(calls[2].env.at("PATH"), tools.bin());
}

TEST(Run, BindsSetupZoneAndTmpdirAreTheRunsAlone) {
    harness::TempDir dir;
    const std::string os_release = dir.write("os-release", "NAME=\"Fixture Linux\"\n");
    const std::string logs = dir.write("log/syslog", "line\n");
    // Read before the run and compared after it, to show that the bind did not reach the test
    // process's own view.
    const std::string before = harness::read_file("/etc/os-release");
    // One line of output for each thing under test: the bound file, the bound folder, the size of
    // the tmpfs that the setup mounts, the hour in the run's zone, and whether TMPDIR is the
    // harness's own.
    const std::string script =
        "cat /etc/os-release; ls /var/log; df --output=size -k /mnt | tail -1 | tr -d ' '; "
        "date -d @0 +%H; echo \"$TMPDIR\" | grep -c qmp-test";
    auto r = harness::run("/bin/sh", {"-c", script},
                          {.tz = "EST5",
                           .binds = {{os_release, "/etc/os-release"}, {std::filesystem::path(logs).parent_path(), "/var/log"}},
                           .setup = "mount -t tmpfs -o size=1m tmpfs /mnt"});
    // 1m is 1024 blocks of 1 KiB. EST5 lies five hours behind UTC, so the epoch's 00:00 reads as
    // 19. The final 1 is grep's count of matching lines.
    EXPECT_EQ(r.out, "NAME=\"Fixture Linux\"\nsyslog\n1024\n19\n1\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(harness::read_file("/etc/os-release"), before);
    EXPECT_EQ(harness::run("/bin/date", {"-d", "@0", "+%H"}).out, "00\n") << "UTC unless asked";

    // /bin/true would exit 0, so 125 and the message come from the harness, which gives up when
    // the source of a bind does not exist.
    auto missing = harness::run("/bin/true", {}, {.binds = {{dir.path() + "/none", "/etc/os-release"}}});
    EXPECT_EQ(missing.code, 125);
    EXPECT_EQ(missing.err, "cannot bind " + dir.path() + "/none over /etc/os-release: No such file or directory\n");
    // A failing setup ends the run with its own exit code and stderr; /bin/true would have given
    // 0.
    auto failing = harness::run("/bin/true", {}, {.setup = "echo set-up failed >&2; exit 7"});
    EXPECT_EQ(failing.code, 7);
    EXPECT_EQ(failing.err, "set-up failed\n");
}

TEST(Run, CheckCaseTakesAnyRunResult) {
    auto r = harness::capture([] {
        std::fputs("to stderr\n", stderr);
        lib::base::oao("all well", lib::base::STATE_WARN);
    });
    EXPECT_EQ(r.err, "to stderr\n");
    // The case passed to check_case states the output and the code but no stderr, so that text is
    // checked above and then cleared.
    r.err.clear();
    harness::check_case(r, {"captured", {}, "all well\n", 1});
    // -1 marks a function that returned without exiting; it cannot be mistaken for an exit code,
    // which lies between 0 and 255.
    EXPECT_EQ(harness::capture([] { std::puts("returned"); }).code, -1);
}

TEST(EnvGuard, PutsEveryVariableBackAsItWas) {
    ::setenv("QMP_GUARDED", "before", 1);
    ::unsetenv("QMP_ABSENT");
    const time_t epoch = 0;
    tm local{};
    {
        harness::EnvGuard env;
        // Set twice on purpose: the guard has to bring back "before", the value from ahead of the
        // first set(), not "first".
        env.set("QMP_GUARDED", "first");
        env.set("QMP_GUARDED", std::nullopt);
        // Unset beforehand, so it has to be unset again afterwards, not left as an empty string.
        env.set("QMP_ABSENT", "now here");
        env.set("TZ", "JST-9");
        EXPECT_EQ(std::getenv("QMP_GUARDED"), nullptr);
        EXPECT_STREQ(std::getenv("QMP_ABSENT"), "now here");
        // POSIX zone strings count westwards, so JST-9 is nine hours ahead of UTC. localtime_r
        // need not reread TZ by itself, so set() has to apply the zone.
        EXPECT_EQ(::localtime_r(&epoch, &local)->tm_hour, 9) << "the zone holds at once";
    }
    EXPECT_STREQ(std::getenv("QMP_GUARDED"), "before");
    EXPECT_EQ(std::getenv("QMP_ABSENT"), nullptr);
    // Hour 0 holds only if the test process itself runs in UTC.
    EXPECT_EQ(::localtime_r(&epoch, &local)->tm_hour, 0) << "and is put back at once";
    ::unsetenv("QMP_GUARDED");

    std::string tmpdir;
    {
        harness::TestEnvironment test("EST5");
        tmpdir = test.tmpdir();
        EXPECT_EQ(std::getenv("TMPDIR"), tmpdir);
        EXPECT_TRUE(std::filesystem::is_directory(tmpdir));
        EXPECT_EQ(::localtime_r(&epoch, &local)->tm_hour, 19);
    }
    EXPECT_FALSE(std::filesystem::exists(tmpdir));
    // An unset TMPDIR counts as an empty string here, since a std::string cannot be built from a
    // null pointer.
    EXPECT_NE(std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "", tmpdir);
}

TEST(NetnsPair, JoinsTwoNamespacesOverTheirOwnAddresses) {
    std::string names;
    {
        harness::NetnsPair pair;
        // A second pair alive at the same time shows that the namespace names do not collide.
        harness::NetnsPair other;
        EXPECT_NE(pair.a, other.a);
        // Kept outside the block so that the namespace's removal can be checked once the pair is
        // gone.
        names = pair.a;
        for (const char* address : {harness::NetnsPair::B_V4, harness::NetnsPair::B_V6}) {
            harness::HttpServer server(
                {.extra = {{"request", {{"path", "/"}}}, {"answer", {{"body", "from b"}}}}, .address = address, .netns = pair.b});
            // Bash's /dev/tcp makes the connection from namespace a. tail prints once the server
            // closes the connection, and its last 6 bytes are exactly the body "from b".
            auto r = harness::run("/bin/bash",
                                  {"-c", "exec 3<>/dev/tcp/" + std::string(address) + "/" + std::to_string(server.port()) +
                                             " && printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3 && tail -c 6 <&3; "
                                             "cat /sys/class/net/veth0/operstate"},
                                  {.netns = pair.a});
            // The body has no newline, so the "up" of the interface state follows it directly.
            EXPECT_EQ(r.out, "from bup\n") << address << r.err;
            ASSERT_EQ(server.requests().size(), 1u) << address;
            EXPECT_EQ(server.requests()[0].path, "/");
        }
        EXPECT_TRUE(std::filesystem::exists("/run/netns/" + names));
    }
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + names));
}

}  // namespace
