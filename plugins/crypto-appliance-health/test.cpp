// "normal.txt" and "halted.txt" are "hsm state" answers of the appliance
// shell. The transport runs through fake tools here: sshpass gets the
// password in its environment only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"
#include "testing/ssh.hpp"

#include <fmt/format.h>

namespace {

using harness::Case;

// Builds the arguments of a run that reads a recorded answer instead of calling ssh. The value of
// --test joins the file for the output, the error text and the return code with commas, so
// canned("normal.txt", {}, "", 5) ends in "normal.txt,,5".
std::vector<std::string> canned(const std::string& fixture, std::vector<std::string> more = {},
                                const std::string& err = "", int retc = 0) {
    // The shared options go in front, so the options of a case follow them on the command line.
    // `more` is taken by value, which leaves the caller's vector as it was.
    more.insert(more.begin(), {"-H", "hsm", "-p", "pw", "--test",
                               harness::fixture("crypto-appliance-health", fixture) + "," + err + "," +
                                   std::to_string(retc)});
    return more;
}

// The recorded usage of 85 lies between the defaults 80 and 90 and warns. With -w 86 it is OK, and
// with -c 85 it is critical, so a value equal to a threshold already counts. The halted answer
// shows 12%, below both thresholds: there the mode alone sets the state, and --severity picks
// which. --always-ok changes the exit code and adds a note, but leaves [CRITICAL] in the text.
TEST(CryptoApplianceHealth, JudgesStateAndUsage) {
    const Case cases[] = {
        {"normal mode, usage over warn", canned("normal.txt"),
         "HSM in NORMAL MODE. RESPONDING. Usage Level=85% [WARNING]|'usage_percent'=85%;80;90;0;100\n", 1},
        {"usage under warn", canned("normal.txt", {"-w", "86"}),
         "HSM in NORMAL MODE. RESPONDING. Usage Level=85%|'usage_percent'=85%;86;90;0;100\n", 0},
        {"usage at crit", canned("normal.txt", {"-c", "85"}),
         "HSM in NORMAL MODE. RESPONDING. Usage Level=85% [CRITICAL]|'usage_percent'=85%;80;85;0;100\n", 2},
        {"halted: crit by default", canned("halted.txt"),
         "HSM in HALTED MODE. Usage Level=12% [CRITICAL]|'usage_percent'=12%;80;90;0;100\n", 2},
        {"halted, severity warn", canned("halted.txt", {"--severity", "warn"}),
         "HSM in HALTED MODE. Usage Level=12% [WARNING]|'usage_percent'=12%;80;90;0;100\n", 1},
        {"always ok", canned("halted.txt", {"--always-ok"}),
         "HSM in HALTED MODE. Usage Level=12% [CRITICAL] (always ok)|'usage_percent'=12%;80;90;0;100\n", 0},
        {"sshpass code", canned("normal.txt", {}, "", 5), "sshpass: Invalid/incorrect password\n", 3},
        {"error text", canned("normal.txt", {}, "ssh: connect to host hsm port 22: Connection refused", 255),
         "ssh: connect to host hsm port 22: Connection refused\n", 3},
        // The first line is the status line, the others go to the long
        // output, each a line of its own; nothing in them starts perfdata.
        {"error text of several lines", canned("normal.txt", {}, "\r\nfirst | 'x'=1\r\n\x1b[1msecond\r\n", 255),
         "first ! 'x'=1\n\\x1b[1msecond\n", 3},
    };
    // The cases run on fixtures alone and need neither an ssh client nor a server.
    for (const auto& c : cases) harness::check_case("crypto-appliance-health", c);

    // A usage that is no number has to end UNKNOWN. Reading "lots" as 0 would pass for a healthy
    // appliance.
    harness::TempDir dir;
    // The text after the path stands for an empty error text and the return code 0, so only the
    // content of the file can cause the 3.
    const auto run = harness::run_plugin(
        "crypto-appliance-health",
        {"-H", "hsm", "-p", "pw", "--test", dir.write("o.txt", "HSM in NORMAL MODE. Usage Level=lots%\n") + ",,0"});
    // Only the exit code is fixed here; the output is shown when the check fails.
    EXPECT_EQ(run.code, 3) << run.out;
}

// Runs the plugin without --test, so that it builds the real command line, and then looks at what
// the fake sshpass was given. The blank in the password would show up any splitting on the way.
TEST(CryptoApplianceHealth, PasswordOnlyInTheEnvironment) {
    harness::FakeTools tools;
    // The fake tool answers with the recorded "normal" state, so the expected output is the same
    // as in the first canned case.
    tools.replies("sshpass", {{.out_file = harness::fixture("crypto-appliance-health", "normal.txt"), .any = true}});
    harness::check_case(
        "crypto-appliance-health",
        {"through sshpass", {"-H", "hsm.example.test", "-p", "p4ss word", "-u", "admin", "--timeout", "7"},
         "HSM in NORMAL MODE. RESPONDING. Usage Level=85% [WARNING]|'usage_percent'=85%;80;90;0;100\n", 1},
        tools.options());
    // Stops the test unless there was exactly one call, because the lines below read calls[0].
    const auto calls = tools.calls("sshpass");
    ASSERT_EQ(calls.size(), 1u);
    // The whole argument list is compared, so a password added anywhere in it fails the test. -e
    // tells sshpass to take the password from SSHPASS, --timeout 7 turns into ConnectTimeout=7,
    // and "--" ends the options of ssh, so that a host name with a leading dash is not read as
    // one.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-e", "ssh", "-o", "ConnectTimeout=7", "-T", "--",
                                                       "admin@hsm.example.test", "hsm state"}));
    EXPECT_EQ(calls[0].env.at("SSHPASS"), "p4ss word");
}

}  // namespace

// The transport for real: the test sshd (testing/ssh.hpp) with the two
// appliance accounts and a forced command that answers "hsm state", reached
// through the real sshpass and ssh. The runs see a client configuration of
// their own under a tmpfs over /root.
namespace {

// Each test gets a directory, a server and a silent port of its own. SetUp prepares the server
// side, client() makes the options for a run on the client side, and the two meet in the config
// file that SetUp writes.
class RealSshd : public ::testing::Test {
protected:
    // Runs once ahead of the tests. A host without the two programs is reported as a failure
    // rather than a skip, so the real transport can't go untested unnoticed.
    static void SetUpTestSuite() {
        if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/sshpass", X_OK) != 0)
            GTEST_FAIL() << "needs openssh-server and sshpass (tools/deps test)";
    }

    void SetUp() override {
        // sshd runs the forced command under the account that logged in, and that account has to
        // enter this directory to reach the script and state.txt.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const auto& d = dir.path();
        dir.write("state.txt", harness::read_file(harness::fixture("crypto-appliance-health", "normal.txt")));
        // With a forced command, sshd puts what the client asked for into SSH_ORIGINAL_COMMAND.
        // The script compares it as a whole, so a plugin that sends anything but "hsm state" gets
        // an error text and exit code 1 instead of the answer.
        dir.write("hsm-shell",
                  "#!/bin/sh\n"
                  "if [ \"$SSH_ORIGINAL_COMMAND\" = \"hsm state\" ]; then cat " + d + "/state.txt; exit 0; fi\n"
                  "echo \"unknown command: $SSH_ORIGINAL_COMMAND\" >&2\nexit 1\n",
                  0755);
        // The script has to exist by now, since the server is told its path. The port is known
        // only once the server object is there, which is why the client configuration is written
        // last.
        sshd = std::make_unique<harness::Sshd>(harness::Sshd::Options{
            .users = {"pseoperator", "admin"}, .password = "s3cret pw", .force_command = d + "/hsm-shell"});
        port = sshd->port();
        dir.write("config", fmt::format("Host hsm.test\n  HostName 127.0.0.1\n  Port {}\n"
                                        "Host silent.test\n  HostName 127.0.0.1\n  Port {}\n",
                                        port, silent.port()));
    }

    // A run with the client's known hosts (or none) and configuration.
    harness::RunOptions client(bool known = true) const {
        harness::RunOptions o;
        // The mount comes first: it hides the host's /root with its ssh files, and it would hide a
        // .ssh made before it as well. With `known` false the copy of known_hosts is left out, so
        // ssh meets a key it has never seen.
        o.setup = fmt::format("mount -t tmpfs tmpfs /root; mkdir -m 700 /root/.ssh; cp {0}/config /root/.ssh/config;{1}",
                              dir.path(), known ? fmt::format(" cp {} /root/.ssh/known_hosts", sshd->known_hosts())
                                                : std::string());
        return o;
    }

    // Members are destroyed in reverse order, so the server goes before the directory that holds
    // its forced command.
    harness::TempDir dir;
    harness::SilentPort silent;
    // Kept apart from the server object because LeavesNothingBehind needs the number after
    // sshd.reset().
    int port = 0;
    std::unique_ptr<harness::Sshd> sshd;
};

// The first run gives no -u, so the plugin's default account has to be one the server knows; the
// second names the other account. Both expect the same output, as the forced command answers alike
// for both.
TEST_F(RealSshd, LogsInWithThePassword) {
    const std::string out = "HSM in NORMAL MODE. RESPONDING. Usage Level=85% [WARNING]|'usage_percent'=85%;80;90;0;100\n";
    harness::check_case("crypto-appliance-health", {"pseoperator", {"-H", "hsm.test", "-p", "s3cret pw"}, out, 1},
                        client());
    harness::check_case("crypto-appliance-health",
                        {"admin", {"-H", "hsm.test", "-p", "s3cret pw", "-u", "admin"}, out, 1}, client());
}

// Both refusals come from sshpass itself and end UNKNOWN, not critical: they tell nothing about
// the appliance.
TEST_F(RealSshd, RefusedLogins) {
    const harness::Case cases[] = {
        {"wrong password", {"-H", "hsm.test", "-p", "wrong"}, "sshpass: Invalid/incorrect password\n", 3},
        {"unknown host key", {"-H", "hsm.test", "-p", "s3cret pw"},
         "sshpass: Host public key is unknown. sshpass exits without confirming the new key.\n", 3},
    };
    // The runs differ in their client options, hence no loop. The second one has the right
    // password, so the unknown host key alone stops it.
    harness::check_case("crypto-appliance-health", cases[0], client());
    harness::check_case("crypto-appliance-health", cases[1], client(false));
}

// The server's traces stay in its namespaces: no login record on the host
// (a refused password is one), no /run/sshd, and once the test is done no
// process listens on its port.
TEST_F(RealSshd, LeavesNothingBehind) {
    // A missing file counts as -1, so a record file that first appears during the test is a
    // difference too, even when it is empty.
    const auto size = [](const char* path) {
        struct stat st {};
        return ::stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
    };
    // btmp takes failed logins, wtmp and lastlog successful ones, which is why the test makes one
    // of each.
    const char* const records[] = {"/var/log/btmp", "/var/log/wtmp", "/var/log/lastlog"};
    std::vector<long long> before;
    for (const char* path : records) before.push_back(size(path));
    // The directory may exist already on a host with an sshd of its own, so the test compares
    // before and after rather than asking for its absence.
    const bool run_sshd = ::access("/run/sshd", F_OK) == 0;

    harness::check_case("crypto-appliance-health",
                        {"wrong password", {"-H", "hsm.test", "-p", "wrong"},
                         "sshpass: Invalid/incorrect password\n", 3},
                        client());
    harness::check_case("crypto-appliance-health",
                        {"login", {"-H", "hsm.test", "-p", "s3cret pw"},
                         "HSM in NORMAL MODE. RESPONDING. Usage Level=85% [WARNING]"
                         "|'usage_percent'=85%;80;90;0;100\n",
                         1},
                        client());
    // Ends the server here instead of at the end of the fixture, so that the checks below see what
    // is left after it.
    sshd.reset();

    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(size(records[i]), before[i]) << records[i];
    EXPECT_EQ(::access("/run/sshd", F_OK) == 0, run_sshd);
    // /dev/tcp is a feature of bash, not a real file: the redirection opens a TCP connection. With
    // a listener left over it would succeed and print nothing, so the refusal has to be found in
    // the error text.
    const auto probe = harness::run("/bin/bash", {"-c", fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}", port)});
    EXPECT_NE(probe.err.find("Connection refused"), std::string::npos) << probe.err;
}

TEST_F(RealSshd, ConnectTimeout) {
    // A listener that takes the connection and never answers: ssh gives up
    // after the connect time-out and says so.
    harness::check_case("crypto-appliance-health",
                        {"silent", {"-H", "silent.test", "-p", "x", "--timeout", "1"},
                         fmt::format("Connection timed out during banner exchange\n"
                                     "Connection to 127.0.0.1 port {} timed out\n",
                                     silent.port()),
                         3},
                        client());
}

}  // namespace
