// A plugin whose local tool fails or answers nonsense: a tool that exits 1
// without a word, one that a signal ends, one that prints an HTML error page
// and exits 0. Whatever the tool did, the run prints one status line that
// says something, never OK for a tool that failed, naming the command and how
// it ended; an answer that is not the tool's kind of answer is no "all is
// well". The tools are stand-ins first on PATH.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* SILENT = "exit 1\n";
constexpr const char* CRASH = "kill -SEGV $$\n";
constexpr const char* GARBAGE = "echo '<html>502 Bad Gateway</html>'\n";
constexpr const char* NOTHING = "exit 0\n";

struct Case {
    const char* plugin;
    std::vector<std::string> args;
    const char* tool;    // none: the arguments carry canned output
    std::string script;  // the tool's body
    std::string line;    // the status line (without performance data)
    int code;
};

// A tool that answers its first call (by those arguments) well and behaves
// as `then` on the next: the call whose answer is judged here.
std::string after(const char* first_call, const std::string& answer, const std::string& then) {
    return "if [ \"$*\" = '" + std::string(first_call) + "' ]; then " + answer + "; exit 0; fi\n" + then;
}

std::string failed(const char* command, const char* how = "failed with exit status 1") {
    return "The command \"" + std::string(command) + "\" " + how + " and wrote nothing.";
}

std::string crashed(const char* command) { return failed(command, "was killed by signal 11 (SIGSEGV)"); }

std::string unrecognised(const char* command) {
    return "The command \"" + std::string(command) +
           "\" returned nothing we recognise: \"<html>502 Bad Gateway</html>\".";
}

TEST(ToolFailures, NeverOkAndAlwaysNamed) {
    harness::TempDir venv;
    const std::string activate = venv.write("activate", "true\n");
    const std::string scan = "/dev/sda -d sat # /dev/sda, ATA device";
    const std::vector<std::string> hsm = {"-H", "127.0.0.1", "-p", "hsm-secret"};
    const Case cases[] = {
        {"mta-queue", {}, "mailq", SILENT, failed("mailq"), 3},
        {"mta-queue", {}, "mailq", CRASH, crashed("mailq"), 3},
        {"mta-queue", {}, "mailq", GARBAGE, unrecognised("mailq"), 3},
        {"eventlog-search", {}, "journalctl", SILENT, failed("journalctl"), 3},
        {"eventlog-search", {}, "journalctl", CRASH, crashed("journalctl"), 3},
        {"eventlog-search", {}, "journalctl", GARBAGE,
         "Unable to interpret journald event: <html>502 Bad Gateway</html>", 3},
        {"eventlog-footprint", {}, "journalctl", SILENT, failed("journalctl"), 3},
        {"wintime-sync", {}, "w32tm", SILENT, failed("w32tm"), 3},
        {"wintime-sync", {}, "w32tm", CRASH, crashed("w32tm"), 3},
        {"wintime-sync", {}, "w32tm", GARBAGE, unrecognised("w32tm"), 3},
        {"clock-settings", {}, "timedatectl", SILENT, failed("timedatectl"), 3},
        {"clock-settings", {}, "timedatectl", CRASH, crashed("timedatectl"), 3},
        {"clock-settings", {}, "timedatectl", GARBAGE, unrecognised("timedatectl"), 3},
        {"container-engine", {}, "podman", SILENT, failed("podman"), 2},
        {"container-engine", {}, "podman", CRASH, crashed("podman"), 2},
        {"container-engine", {}, "podman", GARBAGE, unrecognised("podman"), 3},
        {"container-top", {}, "docker", SILENT, failed("docker info"), 2},
        {"container-top", {}, "docker", CRASH, crashed("docker info"), 2},
        {"container-top", {}, "docker", after("info", "echo 'CPUs: 2'", SILENT), failed("docker stats"), 3},
        {"container-top", {}, "docker", after("info", "echo 'CPUs: 2'", CRASH), crashed("docker stats"), 3},
        {"container-top", {}, "docker", after("info", "echo 'CPUs: 2'", GARBAGE), unrecognised("docker stats"), 3},
        {"kvstore-info", {}, "redis-cli", SILENT, failed("redis-cli"), 3},
        {"kvstore-info", {}, "redis-cli", CRASH, crashed("redis-cli"), 3},
        {"kvstore-info", {}, "redis-cli", NOTHING, "The command \"redis-cli\" returned nothing.", 3},
        {"module-upgrades-pending", {}, "pip3", SILENT, failed("pip3"), 3},
        {"module-upgrades-pending", {}, "pip3", CRASH, crashed("pip3"), 3},
        {"module-upgrades-pending", {"--virtualenv", activate}, "pip3", CRASH, crashed("pip3"), 3},
        {"hypervisor-guests", {}, "virsh", SILENT, failed("virsh"), 1},
        {"hypervisor-guests", {}, "virsh", CRASH, crashed("virsh"), 1},
        {"hypervisor-guests", {}, "virsh", GARBAGE, unrecognised("virsh"), 3},
        {"drive-health", {}, "smartctl", after("--scan-open", "echo '" + scan + "'", CRASH), crashed("smartctl"), 3},
        {"drive-health", {}, "smartctl", after("--scan-open", "echo '" + scan + "'", GARBAGE),
         unrecognised("smartctl"), 3},
        {"drive-health", {}, "smartctl", after("--scan-open", "echo '" + scan + "'", NOTHING),
         "The command \"smartctl\" returned nothing.", 3},
        {"crypto-appliance-health", hsm, "sshpass", "exit 255\n",
         failed("sshpass", "failed with exit status 255") + " [CRITICAL]", 2},
        {"crypto-appliance-health", hsm, "sshpass", CRASH, crashed("sshpass") + " [CRITICAL]", 2},
        {"stale-processes", {}, "needrestart", SILENT, failed("needrestart"), 3},
        {"stale-processes", {}, "needrestart", GARBAGE, unrecognised("needrestart"), 3},
        {"pkg-activity-apt", {}, "dpkg-query", CRASH, crashed("dpkg-query"), 3},
        {"webscript-config-audit", {}, "php", SILENT, failed("php"), 3},
        {"bmc-readings", {"--test", "<html>502 Bad Gateway</html>,,0"}, nullptr, "", unrecognised("ipmitool"), 3},
        {"addrpool-fill", {"--test", ",,1"}, nullptr, "",
         failed("Get-DhcpServerv4ScopeStatistics"), 1},
        {"addrpool-fill", {"--test", "<html>502 Bad Gateway</html>,,0"}, nullptr, "",
         unrecognised("Get-DhcpServerv4ScopeStatistics"), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.plugin) + " " + (c.tool ? c.tool : "--test") + ": " + c.script);
        harness::FakeTools tools;
        if (c.tool) tools.script(c.tool, c.script);
        const auto r = harness::run_plugin(c.plugin, c.args, tools.options());
        const std::string line = r.out.substr(0, r.out.find('\n'));
        EXPECT_EQ(line.substr(0, line.find('|')), c.line) << r.out;
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_EQ(r.err, "");
        if (c.tool) EXPECT_FALSE(tools.calls(c.tool).empty());
    }
}

}  // namespace
