// The Debian branch with needrestart as a fake tool (every kind of line it
// writes), with the real needrestart judging kernel images the test lays
// into /boot, and with the reboot marker when needrestart is missing; the
// RedHat branch with an /etc/redhat-release laid over /etc and fake
// needs-restarting and rpm. Every view of /boot, /run and /etc is the run's
// own mount namespace.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

const std::string NOTHING = "No system or service restart needed.\n";
const std::string REBOOT = "A system reboot may be required.\n";

std::string b_output(const std::string& lines) { return "NEEDRESTART-VER: 3.6\n" + lines; }

TEST(StaleProcesses, DebianNeedrestartLines) {
    const struct {
        const char* name;
        std::string out;
        std::string expected;
        int code;
    } cases[] = {
        {"newer kernel installed",
         b_output("NEEDRESTART-KCUR: 5.10.0-20-amd64\nNEEDRESTART-KEXP: 5.10.0-21-amd64\nNEEDRESTART-KSTA: 3\n"),
         "A system reboot may be required. Running Kernel 5.10.0-20-amd64 != Installed Kernel 5.10.0-21-amd64 "
         "(Version upgrade pending)\n",
         1},
        {"ABI compatible upgrade",
         b_output("NEEDRESTART-KCUR: 5.10.0-21-amd64\nNEEDRESTART-KEXP: 5.10.0-21-amd64\nNEEDRESTART-KSTA: 2\n"),
         "A system reboot may be required. (ABI compatible upgrade pending)\n", 1},
        {"two services",
         b_output("NEEDRESTART-KCUR: 5.10.0-21-amd64\nNEEDRESTART-KEXP: 5.10.0-21-amd64\nNEEDRESTART-KSTA: 1\n"
                  "NEEDRESTART-SVC: cron.service\nNEEDRESTART-SVC: ssh.service\n"),
         "A system reboot may be required. Found 2 running processes that have been updated and may need a "
         "restart:\n* cron.service\n* ssh.service\n",
         1},
        {"one service and a newer kernel of unknown state",
         b_output("NEEDRESTART-KCUR: 6.1.0-1\nNEEDRESTART-KEXP: 6.1.0-2\nNEEDRESTART-KSTA: 0\n"
                  "NEEDRESTART-SVC: nginx.service\n"),
         "A system reboot may be required. Running Kernel 6.1.0-1 != Installed Kernel 6.1.0-2 (Unknown or "
         "failed to detect). Found 1 running process that has been updated and may need a restart:\n"
         "* nginx.service\n",
         1},
        {"kernel current, no services",
         b_output("NEEDRESTART-KCUR: 6.1.0-2\nNEEDRESTART-KEXP: 6.1.0-2\nNEEDRESTART-KSTA: 1\n"), NOTHING, 0},
        {"no kernel image to compare with",
         b_output("NEEDRESTART-KCUR: 6.1.0-2\nNEEDRESTART-KSTA: 0\n"),
         "A system reboot may be required. (Unknown or failed to detect)\n", 1},
        {"a service name that would add lines",
         b_output("NEEDRESTART-KCUR: 1\nNEEDRESTART-KEXP: 1\nNEEDRESTART-KSTA: 1\nNEEDRESTART-SVC: a\rb\n"),
         "A system reboot may be required. Found 1 running process that has been updated and may need a "
         "restart:\n* a\\rb\n",
         1},
    };
    for (const auto& c : cases) {
        harness::FakeTools tools;
        tools.replies("needrestart", {{.args = {"-b"}, .out = c.out}});
        harness::check_case("stale-processes", {c.name, {}, c.expected, c.code}, tools.options());
    }

    harness::FakeTools failing;
    failing.replies("needrestart", {{.args = {"-b"}, .err = "Error: cannot read /proc\n", .code = 255}});
    harness::check_case("stale-processes",
                        {"needrestart fails", {}, "needrestart -b failed with exit code 255: Error: cannot read /proc\n", 3},
                        failing.options());
}

TEST(StaleProcesses, DebianRebootMarkerWithoutNeedrestart) {
    harness::FakeTools none;  // nothing on PATH: needrestart cannot start
    auto options = none.options(true);
    options.setup = "/bin/mount -t tmpfs tmpfs /run";
    harness::check_case("stale-processes", {"no marker", {}, NOTHING, 0}, options);
    options.setup += "; /usr/bin/touch /run/reboot-required";
    harness::check_case("stale-processes", {"an empty marker", {}, REBOOT, 1}, options);
}

// Kernel images for the real needrestart: tmpfs over /boot, filled by
// kernel-image.py with version strings relative to the running kernel.
std::string boot_with(const std::vector<std::pair<std::string, std::string>>& images) {
    std::string setup = "/bin/mount -t tmpfs tmpfs /boot";
    for (const auto& [file, version] : images)
        setup += fmt::format("; /usr/bin/python3 {} /boot/{} \"{}\"",
                             harness::fixture("stale-processes", "kernel-image.py"), file, version);
    return setup;
}

TEST(StaleProcesses, DebianRealNeedrestart) {
    if (std::system("command -v needrestart >/dev/null 2>&1 || test -x /usr/sbin/needrestart") != 0)
        GTEST_SKIP() << "needrestart is not installed";
    const std::string release = harness::run("/bin/uname", {"-r"}).out;
    const std::string running(release.substr(0, release.find('\n')));
    const std::string build = "$(uname -v)";
    harness::FakeTools tools;  // PATH with the sbin folders

    auto options = tools.options();
    options.setup = boot_with({{"vmlinuz-" + running, running + " (test@build) " + build}});
    harness::check_case("stale-processes", {"the running kernel is the newest", {}, NOTHING, 0}, options);

    options.setup = boot_with({{"vmlinuz-" + running, running + " (test@build) " + build},
                               {"vmlinuz-999.1.0-test", "999.1.0-test (test@build) #1 SMP"}});
    harness::check_case("stale-processes",
                        {"a newer kernel installed",
                         {},
                         fmt::format("A system reboot may be required. Running Kernel {} != Installed Kernel "
                                     "999.1.0-test (Version upgrade pending)\n",
                                     running),
                         1},
                        options);

    options.setup = boot_with({{"vmlinuz-" + running, running + " (test@build) #2 SMP rebuilt"}});
    harness::check_case("stale-processes",
                        {"the same release rebuilt", {}, "A system reboot may be required. (ABI compatible upgrade pending)\n", 1},
                        options);
}

// /etc seen by the run with a redhat-release file added (a read-only
// overlay of a folder with that file over the real /etc).
harness::RunOptions redhat(const harness::FakeTools& tools, const harness::TempDir& etc) {
    etc.write("redhat-release", "Red Hat Enterprise Linux release 9.3 (Plow)\n");
    auto options = tools.options();
    options.setup = fmt::format("/bin/mount -t overlay overlay -o lowerdir={}:/etc /etc", etc.path());
    return options;
}

TEST(StaleProcesses, RedHatNeedsRestarting) {
    const struct {
        const char* name;
        harness::Reply hint;
        std::string processes;
        std::string expected;
        int code;
    } cases[] = {
        {"reboot needed", {.args = {"--reboothint"}, .out = "Reboot is required\n", .code = 1}, "", REBOOT, 1},
        {"nothing", {.args = {"--reboothint"}, .out = "No core libraries or services have been updated.\n"}, "",
         NOTHING, 0},
        {"two processes",
         {.args = {"--reboothint"}},
         "1234 : /usr/sbin/sshd -D\n5678 : /usr/sbin/crond -n\n",
         "Found 2 running processes that have been updated and may need a restart:\n1234 : /usr/sbin/sshd "
         "-D\n5678 : /usr/sbin/crond -n\n",
         1},
        {"one process",
         {.args = {"--reboothint"}},
         "1234 : /usr/sbin/sshd -D\n",
         "Found 1 running process that has been updated and may need a restart:\n1234 : /usr/sbin/sshd -D\n", 1},
        {"a note on standard error",
         {.args = {"--reboothint"}, .err = "Updating Subscription Management repositories.\n"},
         "",
         "No system or service restart needed, but Updating Subscription Management repositories.\n", 0},
        {"the hint fails",
         {.args = {"--reboothint"}, .err = "Error: This command has to be run with superuser privileges\n", .code = 2},
         "",
         "needs-restarting --reboothint failed with exit code 2: Error: This command has to be run with "
         "superuser privileges\n",
         3},
    };
    for (const auto& c : cases) {
        harness::FakeTools tools;
        tools.replies("needs-restarting", {c.hint, {.args = {}, .out = c.processes}});
        tools.replies("rpm", {{.any = true}});
        harness::TempDir etc;
        harness::check_case("stale-processes", {c.name, {}, c.expected, c.code}, redhat(tools, etc));
    }

    harness::FakeTools none;
    harness::TempDir etc;
    auto options = redhat(none, etc);
    options.env = {{"PATH", none.path(true)}};
    harness::check_case("stale-processes",
                        {"needs-restarting missing",
                         {},
                         "OS Error \"2 No such file or directory\" calling command \"needs-restarting --reboothint\"\n",
                         3},
                        options);
}

TEST(StaleProcesses, OtherFamiliesAreNotSupported) {
    harness::TempDir dir;
    const auto os_release = dir.write("os-release", "NAME=\"openSUSE Leap\"\nID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n");
    harness::check_case("stale-processes", {"SUSE", {}, "OS not supported.\n", 3},
                        {.binds = {{os_release, "/etc/os-release"}}});
}

}  // namespace
