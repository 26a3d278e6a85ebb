#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/core/txt.hpp"
#include "testing/fake_tools.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"
#include "testing/ssh.hpp"

namespace {

using Args = std::vector<std::string>;

// The run with its perfdata checked and cut off: the elapsed seconds vary.
harness::RunResult run_remote(const Args& args, const harness::RunOptions& options = {}) {
    auto r = harness::run_plugin("remote-exec", args, options);
    static const auto runtime = lib::txt::compile_regex(R"(\|'remote_runtime'=\d+(\.\d+)?(e-\d+)?s;;;;\n\z)").value;
    auto found = runtime.search(r.out);
    EXPECT_TRUE(found) << r.out;
    if (found) r.out = r.out.substr(0, found->start()) + "\n";
    return r;
}

void check(const harness::Case& c, const harness::RunOptions& options = {}) {
    auto r = run_remote(c.args, options);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
}

Args canned(const std::string& out, const std::string& err, int retc, Args more = {}) {
    Args args = {"-H", "db1", "--command", "uptime", "--test", out + "," + err + "," + std::to_string(retc)};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

TEST(RemoteExec, JudgesWhatComesBack) {
    harness::TempDir dir;
    const std::string lines = dir.write("lines", "l1\nl2\nl3\nl4\n");
    const std::string noise = dir.write("noise", "motd\nbanner\n");
    const harness::Case cases[] = {
        {"one line, return code 0", canned("up 3 days", "", 0), "up 3 days\n", 0},
        {"standard error and a return code", canned("", "no such file", 1),
         "retc: 1 [WARNING]; stderr: no such file [WARNING]; stdout: None\n", 1},
        {"no connection", canned("", "", 255),
         "retc: 255; stderr: ssh: Could not connect. The full command used was: "
         "`ssh -p 22 -- root@db1 uptime`; stdout: None\n",
         3},
        {"no connection, own severity", canned("", "", 255, {"--severity-timeout", "crit", "--port", "2222"}),
         "retc: 255; stderr: ssh: Could not connect. The full command used was: "
         "`ssh -p 2222 -- root@db1 uptime`; stdout: None\n",
         2},
        {"255 with output is the command's own", canned("", "refused", 255),
         "retc: 255 [WARNING]; stderr: refused [WARNING]; stdout: None\n", 1},
        {"critical pattern wins over warning pattern, any case",
         canned("Disk FULL; load High", "", 0, {"--warning-pattern", "HIGH", "--critical-pattern", "full"}),
         "Disk FULL; load High [CRITICAL]\n", 2},
        {"regular expressions search the lower-cased output",
         canned("Disk FULL; load High", "", 0, {"--warning-regex", "lo+ad\\s+h", "--critical-regex", "FULL"}),
         "Disk FULL; load High [WARNING]\n", 1},
        {"output severity beside a warning pattern",
         canned("load high", "", 0, {"--severity-stdout", "crit", "--warning-pattern", "high"}),
         "load high [WARNING]\n", 2},
        {"skips", canned(lines, noise, 0, {"--skip-stdout", "2", "--skip-stderr", "0"}), "l3\nl4\n", 0},
        {"a skip of 1 on standard error", canned(lines, noise, 0, {"--skip-stderr", "1"}),
         "stderr: banner [WARNING]; l1\nl2\nl3\nl4\n", 1},
        {"own severities", canned("x", "y", 4, {"--severity-retc", "ok", "--severity-stderr", "crit"}),
         "retc: 4; stderr: y [CRITICAL]; x\n", 2},
        {"sshpass code with a password", canned("", "ssh noise", 5, {"--password", "p"}),
         "retc: 5 [WARNING]; stderr: sshpass: Invalid/incorrect password [WARNING]; stdout: None\n", 1},
        {"other code with a password", canned("", "own text", 42, {"--password", "p"}),
         "retc: 42 [WARNING]; stderr: own text [WARNING]; stdout: None\n", 1},
        {"sshpass codes need a password", canned("", "own text", 5),
         "retc: 5 [WARNING]; stderr: own text [WARNING]; stdout: None\n", 1},
        {"a bar in the output", canned("a|b", "", 0), "a!b\n", 0},
        {"always ok", canned("", "boom", 1, {"--always-ok"}),
         "retc: 1 [WARNING]; stderr: boom [WARNING]; stdout: None (always ok)\n", 0},
    };
    for (const auto& c : cases) check(c);
}

TEST(RemoteExec, RefusedInput) {
    auto r = harness::run_plugin("remote-exec", canned("x", "", 0, {"--warning-regex", "(open"}));
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.out.find("(open"), std::string::npos) << r.out;
    r = harness::run_plugin("remote-exec", canned("x", "", 0, {"--severity-retc", "fatal"}));
    EXPECT_EQ(r.code, 3);
    r = harness::run_plugin("remote-exec", {"-H", "db1"});
    EXPECT_EQ(r.code, 3);
}

// ssh gets every value as one argument of its own, and the password only in
// its environment: nothing is split, collapsed or run by a local shell.
TEST(RemoteExec, CommandLineOfSsh) {
    harness::TempDir dir;
    const std::string marker = dir.path() + "/ran-locally";
    harness::FakeTools tools;
    tools.replies("ssh", {{.out = "fine\n", .any = true}});
    tools.script("sshpass", "shift; exec \"$@\"");
    const std::string command = "grep \"a  b\" /etc/x | wc -l; echo '$HOME'";
    const std::string host = "db1';touch " + marker + ";'";
    const std::string password = "p w 'q' \"d\" $HOME";
    for (bool shell : {false, true}) {
        Args args = {"-H", host, "--command", command, "-u", "mon", "--port", "2222", "--ipv4", "--ipv6",
                     "--configfile", "/etc/c f", "--identity", "/k1", "--identity", "/k 2", "--ssh-option",
                     "ConnectTimeout=5", "--ssh-option", "BatchMode=no", "--quiet", "--disable-pseudo-terminal",
                     "--password", password};
        if (shell) args.emplace_back("--shell");
        check({"options", args, "fine\n", 0}, tools.options());
    }
    const Args expected = {"-4", "-6", "-F", "/etc/c f", "-i", "/k1", "-i", "/k 2", "-o", "ConnectTimeout=5",
                           "-o", "BatchMode=no", "-p", "2222", "-q", "-T", "--", "mon@" + host, command};
    const auto ssh = tools.calls("ssh");
    ASSERT_EQ(ssh.size(), 2U);
    for (const auto& call : ssh) {
        EXPECT_EQ(call.args, expected);
        EXPECT_EQ(call.env.at("SSHPASS"), password);
    }
    const auto sshpass = tools.calls("sshpass");
    ASSERT_EQ(sshpass.size(), 2U);
    EXPECT_EQ(sshpass[0].args.at(0), "-e");
    for (const auto& call : sshpass)
        for (const auto& arg : call.args) EXPECT_EQ(arg.find("p w"), std::string::npos) << arg;
    EXPECT_FALSE(std::filesystem::exists(marker));

    tools.replies("ssh", {{.code = 255, .any = true}});
    check({"the shown command is quoted",
           {"-H", "db1", "--command", "echo 'it''s'  |  wc", "--identity", "/k 2"},
           "retc: 255; stderr: ssh: Could not connect. The full command used was: `ssh -i '/k 2' -p 22 -- "
           "root@db1 'echo '\"'\"'it'\"'\"''\"'\"'s'\"'\"'  !  wc'`; stdout: None\n",
           3},
          tools.options());
    auto missing = harness::run_plugin("remote-exec", {"-H", "db1", "--command", "true"},
                                       {.env = {{"PATH", dir.path()}}});
    EXPECT_EQ(missing.code, 3);
    EXPECT_EQ(missing.out.substr(0, 8), "OS Error") << missing.out;
}

// Against a real sshd on loopback, with the real ssh and sshpass.
class RemoteExecSshd : public ::testing::Test {
protected:
    harness::Sshd& sshd = harness::Sshd::shared();
    Args login(Args more) const {
        Args args = {"-H", "127.0.0.1", "--port", std::to_string(sshd.port()), "-u", sshd.user(),
                     "--configfile", sshd.client_config()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

TEST_F(RemoteExecSshd, KeyLoginRunsTheCommandAsWritten) {
    const harness::Case cases[] = {
        {"bar and double blanks arrive unchanged",
         login({"--identity", sshd.identity(), "--command", "printf '%s\\n' \"a  b\" | tr a A"}), "A  b\n", 0},
        {"the remote shell's quoting and failures",
         login({"--identity", sshd.identity(), "--command", "echo 'it'\\''s'; echo bad >&2; exit 3"}),
         "retc: 3 [WARNING]; stderr: bad [WARNING]; it's\n", 1},
        {"password with blanks, quotes and $",
         login({"--password", sshd.password(), "--command", "id -un"}), sshd.user() + "\n", 0},
    };
    for (const auto& c : cases) check(c);
}

TEST_F(RemoteExecSshd, LoginFailures) {
    const int closed = harness::closed_port();
    const std::string config = sshd.client_config();
    const harness::Case cases[] = {
        {"wrong password", login({"--password", "wrong", "--command", "true"}),
         "retc: 5 [WARNING]; stderr: sshpass: Invalid/incorrect password [WARNING]; stdout: None\n", 1},
        {"unknown host key",
         {"-H", "127.0.0.1", "--port", std::to_string(sshd.port()), "-u", sshd.user(), "--configfile",
          sshd.unknown_host_config(), "--password", sshd.password(), "--command", "true"},
         "retc: 6 [WARNING]; stderr: sshpass: Host public key is unknown. sshpass exits without confirming "
         "the new key. [WARNING]; stdout: None\n",
         1},
        {"closed port",
         {"-H", "127.0.0.1", "--port", std::to_string(closed), "--configfile", config, "--quiet", "--command",
          "true"},
         "retc: 255; stderr: ssh: Could not connect. The full command used was: `ssh -F " + config + " -p " +
             std::to_string(closed) + " -q -- root@127.0.0.1 true`; stdout: None\n",
         3},
        {"closed port, ssh's own words",
         {"-H", "127.0.0.1", "--port", std::to_string(closed), "--configfile", config, "--command", "true"},
         "retc: 255 [WARNING]; stderr: ssh: connect to host 127.0.0.1 port " + std::to_string(closed) +
             ": Connection refused [WARNING]; stdout: None\n",
         1},
    };
    for (const auto& c : cases) check(c);
}

}  // namespace
