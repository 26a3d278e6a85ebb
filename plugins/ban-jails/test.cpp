// Canned answers (fixtures <prefix>-ping, <prefix>-status and
// <prefix>-status-<jail>), failing calls from a fake fail2ban-client, and a
// real fail2ban server started by the test (fail2ban.sh in a PID namespace
// of its own) whose configuration is bound over /etc/fail2ban for the run.
#include <gtest/gtest.h>

#include <string>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Case;

// Builds "--test <prefix>,,0": no stderr file and return code 0 for each call. Further options
// follow behind it.
std::vector<std::string> canned(const std::string& prefix, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--test", harness::fixture("ban-jails", prefix) + ",,0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(BanJails, CannedAnswers) {
    // The "two" fixtures hold 2600 and 3 bans. With -w 3 and -c 2600 both counts sit exactly on a
    // limit, which shows that the limits are inclusive; "edge" does the same for the defaults 2500
    // and 10000. The last case reuses "two" with code 255, so the ping already fails.
    const Case cases[] = {
        {"one jail over the warning", canned("two"),
         "IPs banned - sshd: 2600 [WARNING], postfix: 3|'sshd'=2600;2500;10000;0; 'postfix'=3;2500;10000;0;\n", 1},
        {"always ok", canned("two", {"--always-ok"}),
         "IPs banned - sshd: 2600 [WARNING], postfix: 3 (always ok)|'sshd'=2600;2500;10000;0; "
         "'postfix'=3;2500;10000;0;\n",
         0},
        {"own thresholds", canned("two", {"-w", "3", "-c", "2600"}),
         "IPs banned - sshd: 2600 [CRITICAL], postfix: 3 [WARNING]|'sshd'=2600;3;2600;0; 'postfix'=3;3;2600;0;\n", 2},
        {"at the limits, and a jail without a count", canned("edge"),
         "IPs banned - at-limit: 2500 [WARNING], no-count: 0, critical: 10000 [CRITICAL]|'at-limit'=2500;2500;10000;0; "
         "'no-count'=0;2500;10000;0; 'critical'=10000;2500;10000;0;\n",
         2},
        {"no jails", canned("none"), "No jails found.\n", 3},
        {"the server does not answer", {"--test", harness::fixture("ban-jails", "two") + ",,255"},
         "Problem while testing if the ban-jails server is alive.\n", 3},
    };
    for (const auto& c : cases) harness::check_case("ban-jails", c);
}

// A --test value carries one return code for all calls, so it cannot let the ping succeed and a
// later call fail. The fake command can, as it answers by argument list.
TEST(BanJails, FailingCalls) {
    // The list comes from the same fixture as above; its first jail is sshd, so the run stops
    // there and needs no reply for postfix.
    const std::string status = harness::read_file(harness::fixture("ban-jails", "two-status"));
    const struct {
        const char* name;
        // A reply that sets no code stands for a successful call, and main_ does not look at the
        // text of the ping.
        std::vector<harness::Reply> replies;
        std::string out;
    } cases[] = {
        {"status fails",
         {{.args = {"ping"}, .out = "Server replied: pong\n"}, {.args = {"status"}, .code = 255}},
         "Problem while testing the status of the ban-jails server.\n"},
        {"a jail's status fails",
         {{.args = {"ping"}}, {.args = {"status"}, .out = status},
          {.args = {"status", "sshd"}, .err = "Sorry but the jail 'sshd' does not exist\n", .code = 255}},
         "Problem while testing the status of the jail \"sshd\" on the ban-jails server.\n"},
        {"a count that is no number",
         {{.args = {"ping"}}, {.args = {"status"}, .out = status},
          {.args = {"status", "sshd"}, .out = "`- Actions\n   |- Currently banned:\tmany\n"}},
         "The jail \"sshd\" reports no number of banned addresses: \"many\"\n"},
    };
    for (const auto& c : cases) {
        harness::FakeTools tools;
        tools.replies("fail2ban-client", c.replies);
        // No options are passed, so the plugin takes the path through shell_exec; each of these
        // failures must end as UNKNOWN (3).
        harness::check_case("ban-jails", {c.name, {}, c.out, 3}, tools.options());
    }
    // Here the command cannot be started at all. The text therefore comes from coe() in client()
    // and not from the check of the ping's return code.
    harness::FakeTools none;
    harness::check_case(
        "ban-jails",
        {"no fail2ban-client", {}, "OS Error \"2 No such file or directory\" calling command \"fail2ban-client ping\"\n", 3},
        none.options(true));
}

TEST(BanJails, RealFail2ban) {
    // Declared before the server, so it is destroyed after it: the folder exists as long as the
    // server runs.
    harness::TempDir dir;
    // The shell is the first process of the new PID namespace. When unshare ends, the shell gets
    // SIGTERM, and once it is gone the kernel ends whatever else runs in that namespace.
    const harness::Background server({"/usr/bin/unshare", "--pid", "--fork", "--kill-child=SIGTERM", "/bin/sh",
                                      harness::fixture("ban-jails", "fail2ban.sh"), dir.path()});
    // Waits for the script's first line before the plugin asks anything; on another text the test
    // stops here, since the cases below need the running server.
    ASSERT_EQ(server.first_line(), "ready");
    harness::FakeTools tools;  // PATH with the sbin folders
    auto options = tools.options();
    options.binds = {{dir.path() + "/conf", "/etc/fail2ban"}};
    // recidive holds exactly 2500 bans, the default warning limit, so it alone raises the state.
    harness::check_case("ban-jails",
                        {"three jails",
                         {},
                         "IPs banned - postfix: 0, recidive: 2500 [WARNING], sshd: 3|'postfix'=0;2500;10000;0; "
                         "'recidive'=2500;2500;10000;0; 'sshd'=3;2500;10000;0;\n",
                         1},
                        options);
    // With a critical limit of 3000 recidive stays at WARNING, and sshd joins it because its 3
    // bans meet -w 3. The worst state, and so the exit code, remains 1.
    harness::check_case("ban-jails",
                        {"own thresholds", {"-w", "3", "-c", "3000"},
                         "IPs banned - postfix: 0, recidive: 2500 [WARNING], sshd: 3 [WARNING]|'postfix'=0;3;3000;0; "
                         "'recidive'=2500;3;3000;0; 'sshd'=3;3;3000;0;\n",
                         1},
                        options);
}

}  // namespace
