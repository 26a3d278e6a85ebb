#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/fake_tools.hpp"
#include "testing/http.hpp"
#include "testing/netns.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

using harness::Reply;

// systemd's timers need a running systemd; every other call goes to the
// real systemctl, which reads the unit files of the run's mount namespace.
// Elsewhere the real one alone answers (and lists no timers here).
constexpr const char* SYSTEMCTL = R"SH(
if [ "$*" = list-timers ] && [ -n "$FAKE_TIMERS" ]; then cat "$FAKE_TIMERS"; exit 0; fi
exec /usr/bin/systemctl "$@"
)SH";

// Apache's module list, with mod_qos loaded.
constexpr const char* APACHE2 = R"SH(
[ "$*" = "-t -D DUMP_MODULES" ] || exit 90
printf 'Loaded Modules:\n core_module (static)\n qos_module (shared)\n'
echo "Syntax OK" >&2
)SH";

constexpr const char* RPM = R"SH(#!/bin/sh
[ "$*" = "-qi basesystem" ] || exit 90
printf 'Name        : basesystem\nInstall Date: Wed 07 Feb 2024 10:10:10 AM CET\nGroup       : Unspecified\n'
)SH";

const std::vector<std::string> DNF_NAMES = {"repoquery", "--userinstalled", "--queryformat", "%{name}"};
const std::vector<std::string> DNF_ROWS = {"repoquery", "--userinstalled", "--queryformat",
                                           "%{name};%{version};%{from_repo};%{installtime}"};

struct Disk {
    const char* name;
    int major;
    int minor;
    long long sectors;  // of 512 bytes
};

// What the private namespaces of one run hold besides this host's own files.
struct Host {
    std::string tree;                  // fixture folder laid over /etc, /var and /opt
    std::vector<std::string> enabled;  // units enabled with the real systemctl
    std::vector<Disk> disks;           // block devices lsblk sees
    bool uefi = false;
    std::string devicetree_model;  // as the kernel writes it, NUL-terminated
    std::string usr_bin;           // folder laid over /usr/bin
};

std::string setup_script(const Host& h) {
    const std::string fixtures = harness::fixture("host-profile", "");
    std::string s;
    for (const char* dir : {"etc", "var", "opt"})
        s += fmt::format("[ ! -d {0}{1}/{2} ] || mount -t overlay overlay -o lowerdir={0}{1}/{2}:/{2} /{2}\n",
                         fixtures, h.tree, dir);
    // Folders whose every file counts: only the fixture's files, if any.
    for (const char* dir : {"/etc/cron.d", "/etc/init.d", "/var/spool/cron"})
        s += fmt::format(
            "[ ! -d {2} ] || mount -t tmpfs tmpfs {2}\n[ ! -d {0}{1}{2} ] || cp -a {0}{1}{2}/. {2}/\n",
            fixtures, h.tree, dir);
    if (!h.usr_bin.empty())
        s += fmt::format("mount -t overlay overlay -o lowerdir={}:/usr/bin /usr/bin\n", h.usr_bin);
    s += fmt::format(
        "mount -t tmpfs tmpfs /etc/systemd/system\n"
        "mount -t tmpfs tmpfs /usr/lib/systemd/system\n"
        "cp {0}units/* /usr/lib/systemd/system/\n"
        "/usr/bin/systemctl set-default multi-user.target 2>/dev/null\n",
        fixtures);
    if (!h.enabled.empty())
        s += fmt::format("/usr/bin/systemctl enable {} 2>/dev/null\n", fmt::join(h.enabled, " "));
    s += "mount -t tmpfs tmpfs /sys/block\nmount -t tmpfs tmpfs /sys/dev/block\n";
    for (const Disk& d : h.disks)
        s += fmt::format(
            "mkdir /sys/block/{0}\necho {1}:{2} >/sys/block/{0}/dev\necho {3} >/sys/block/{0}/size\n"
            "ln -s ../../block/{0} /sys/dev/block/{1}:{2}\n",
            d.name, d.major, d.minor, d.sectors);
    s += "mount -t tmpfs tmpfs /sys/firmware\n";
    if (h.uefi) s += "mkdir /sys/firmware/efi\n";
    if (!h.devicetree_model.empty())
        s += fmt::format(
            "mkdir -p /sys/firmware/devicetree/base\nprintf '%s\\0' '{}' "
            ">/sys/firmware/devicetree/base/model\n",
            h.devicetree_model);
    return s;
}

class HostProfile : public ::testing::Test {
protected:
    harness::FakeTools tools;
    harness::RunOptions options;

    // sudo refuses to run dmidecode unless a test gives it a dump: this
    // machine has no SMBIOS table and no password-less sudo.
    void SetUp() override {
        sudo({.args = {"dmidecode"}, .err = "sudo: a terminal is required to read the password\n", .code = 1});
        // Nor does the host's own restic count (the backup checks' tests
        // install one): a test that wants it found gives it a reply.
        tools.replies("restic", {});
        options = tools.options();
        options.binds = {{harness::fixture("host-profile", "proc/stat"), "/proc/stat"},
                         {harness::fixture("host-profile", "proc/meminfo"), "/proc/meminfo"}};
    }

    void sudo(const Reply& reply) { tools.replies("sudo", {reply}); }

    void env(const std::string& name, const std::string& value) { options.env.emplace_back(name, value); }

    harness::RunResult run(const Host& host, const std::vector<std::string>& args = {}) {
        options.setup = setup_script(host);
        return harness::run_plugin("host-profile", args, options);
    }
};

// What the real tools of this machine answer.
std::string host_name() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

std::string kernel() {
    utsname u{};
    uname(&u);
    return u.release;
}

std::string virtualization() {
    auto r = harness::run("/usr/bin/systemd-detect-virt", {});
    std::string what = r.out.substr(0, r.out.find('\n'));
    return what == "none" ? "on Bare-Metal, " : fmt::format("virtualized on {}, ", what);
}

// "born <date>. " from the birth time of "/" in UTC; empty where the file
// system keeps none (this Debian machine has no RPM database to fall back on).
std::string born() {
    struct statx sx {};
    if (statx(AT_FDCWD, "/", 0, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return {};
    const std::time_t t = sx.stx_btime.tv_sec;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    return fmt::format("born {}. ", date);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string perfdata(const std::string& text) {
    const auto bar = text.rfind('|');
    return bar == std::string::npos ? std::string() : text.substr(bar + 1);
}

TEST_F(HostProfile, ReportsABareMetalServer) {
    const std::string dir = harness::fixture("host-profile", "server/");
    sudo({.args = {"dmidecode"}, .out_file = dir + "dmidecode.txt"});
    tools.replies("tuned-adm", {{.args = {"active"}, .out = "Current active profile: throughput-performance\n"}});
    tools.replies("dnf", {{.args = DNF_NAMES, .out_file = dir + "dnf-names.txt"},
                          {.args = DNF_ROWS, .out_file = dir + "dnf-rows.txt"}});
    tools.script("systemctl", SYSTEMCTL);
    env("FAKE_TIMERS", dir + "list-timers.txt");
    // A network of its own: veth0 of the pair, two more addresses, and the
    // sockets of a small server.
    harness::NetnsPair network;
    options.netns = network.a;
    const harness::Background listeners({"/usr/sbin/ip", "netns", "exec", network.a, "/usr/bin/python3",
                                         harness::fixture("host-profile", "listen.py")});
    ASSERT_EQ(listeners.first_line(), "ready");
    Host host{.tree = "server",
              .enabled = {"httpd.service", "postfix.service", "acme-sh.timer"},
              .disks = {{"sda", 8, 0, 104857600}, {"zram0", 252, 0, 8388608}, {"sdb", 8, 16, 209715200}},
              .uefi = true};

    options.setup = setup_script(host) +
                    "ip address add 198.51.100.7/25 dev veth0\n"
                    "ip link add eth1 type veth peer name eth2\n"
                    "ip address add 203.0.113.5/32 dev eth1\n";
    const auto r = harness::run_plugin("host-profile", {}, options);
    std::string want = harness::read_file(harness::fixture("host-profile", "bare-metal.out"));
    want = fmt::format(fmt::runtime(want), fmt::arg("host", host_name()), fmt::arg("kernel", kernel()),
                       fmt::arg("virt", virtualization()), fmt::arg("born", born()));
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // The password hash of /etc/passwd stays out of the report.
    EXPECT_EQ(r.out.find("$6$"), std::string::npos);
    // The DMI table is read once, with sudo, in the C locale.
    const auto calls = tools.calls("sudo");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].env.at("LC_ALL"), "C");
}

// A probe that failed or told nothing: the summary says which and how,
// never an empty piece; a host without disks of the kinds counted says so.
TEST_F(HostProfile, SaysWhatAProbeFailedToTell) {
    const struct {
        const char* name;
        const char* virt;   // systemd-detect-virt's script
        const char* lsblk;  // lsblk's script
        const char* tuned;  // tuned-adm's script
        std::string pieces;
    } cases[] = {
        {"failed without a word", "exit 1", "exit 1", "echo 'No current active profile.'",
         "virtualization unknown (the command \"systemd-detect-virt\" failed with exit status 1 and wrote nothing), "
         "4 CPUs, 7.6GiB RAM, disks unknown (the command \"lsblk\" failed with exit status 1 and wrote nothing), "
         "BIOS boot, tuned profile unknown (the command \"tuned-adm\" returned nothing we recognise: \"No current "
         "active profile.\"), "},
        {"crashed or said nothing", "kill -SEGV $$", "exit 0", "exit 0",
         "virtualization unknown (the command \"systemd-detect-virt\" was killed by signal 11 (SIGSEGV) and wrote "
         "nothing), 4 CPUs, 7.6GiB RAM, No disks, BIOS boot, tuned profile unknown (the command \"tuned-adm\" "
         "returned nothing), "},
    };
    for (const auto& c : cases) {
        tools.script("systemd-detect-virt", c.virt);
        tools.script("lsblk", c.lsblk);
        tools.script("tuned-adm", c.tuned);
        const auto r = run({.tree = "server"});
        EXPECT_EQ(first_line(r.out), fmt::format("{}: Debian GNU/Linux 12 (bookworm) Kernel {} {}{}Host-profile "
                                                 "v2024053101",
                                                 host_name(), kernel(), c.pieces, born()))
            << c.name;
        EXPECT_EQ(r.code, 0) << c.name;
    }
}

// Without a DMI table (sudo refuses dmidecode, or it finds no table and
// prints no record) the dimensions come from the system statistics, never
// as a table of nothing (0 cores, 0.0B RAM).
TEST_F(HostProfile, FallsBackToTheSystemStatisticsWithoutDmi) {
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "sudo refuses" : "no DMI table");
        if (!refused)
            sudo({.args = {"dmidecode"},
                  .out = "# dmidecode 3.4\nScanning /dev/mem for entry point.\n"
                         "# No SMBIOS nor DMI entry point found, sorry.\n"});
        tools.replies("systemd-detect-virt", {{.out = "kvm\n", .any = true}});
        const Host host{
            .tree = "server", .disks = {{"sda", 8, 0, 104857600}}, .devicetree_model = "linux,dummy-virt"};

        const auto r = run(host);
        EXPECT_EQ(first_line(r.out),
                  fmt::format("{}: Debian GNU/Linux 12 (bookworm) Kernel {} virtualized on kvm, linux,dummy-virt, "
                              "4 CPUs, 7.6GiB RAM, Disk sda 50G, BIOS boot, {}Host-profile v2024053101",
                              host_name(), kernel(), born()));
        EXPECT_EQ(perfdata(r.out), "'osversion'=12;;;; 'cpu'=4;;;0; 'ram'=8192000000B;;;0; 'disks'=1;;;0;\n");
        EXPECT_EQ(r.out.find("Hardware Info:"), std::string::npos);
        // Without dnf only the tests count: no package tags such as "Composer"
        // or "Python"; the directory /var/lib/mod_security alone gives mod_qos.
        EXPECT_NE(r.out.find("\n\nQuorvane's Icinga Director Tags:\n"
                             "* Chronyd\n"
                             "* LibreNMS\n"
                             "* mod_qos\n"
                             "* OS - Debian GNU/Linux 12 (bookworm), family \"Debian\"\n"
                             "* Wordpress|"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.code, 0);
    }
}

TEST_F(HostProfile, NamesTheStatisticsItCannotRead) {
    harness::TempDir empty;
    env("QMP_TEST_ROOT", empty.path());
    const auto r = run({.tree = "server"});
    EXPECT_NE(first_line(r.out).find(fmt::format(
                  ", sys dimensions n/a (Cannot read {}/proc/stat: No such file or directory), ", empty.path())),
              std::string::npos)
        << r.out;
    EXPECT_EQ(perfdata(r.out).find("'cpu'"), std::string::npos);
    EXPECT_EQ(perfdata(r.out).find("'ram'"), std::string::npos);
    EXPECT_EQ(r.code, 0);
}

TEST_F(HostProfile, TagsOnly) {
    tools.replies("dnf", {{.args = DNF_NAMES, .out_file = harness::fixture("host-profile", "rocky/dnf-names.txt")}});
    tools.replies("restic", {{.args = {"version"}, .out = "restic 0.16.4 compiled with go1.21.6 on linux/amd64\n"}});
    tools.script("apache2", APACHE2);
    // nginx.service is installed but not enabled; chronyd.service is static,
    // which systemctl counts as enabled.
    const Host host{.tree = "rocky",
                    .enabled = {"httpd.service", "fail2ban.service", "clamd@scan.service",
                                "openvpn-server@server.service", "acme-sh.timer"}};
    const auto r = run(host, {"--tags"});
    EXPECT_EQ(r.out,
              "Quorvane's Icinga Director Tags:\n"
              "* acme.sh\n"
              "* Apache httpd\n"
              "* Chronyd\n"
              "* ClamAV\n"
              "* Composer\n"
              "* Fail2Ban\n"
              "* IPMI\n"
              "* LibreNMS\n"
              "* mod_qos\n"
              "* OpenVPN Server\n"
              "* OS - Rocky Linux 8.9 (Green Obsidian), family \"RedHat\"\n"
              "* Python\n"
              "* restic\n"
              "* Wordpress\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(HostProfile, InstallDateOfAFileSystemWithoutBirthTimes) {
    tools.replies("stat", {{.args = {"/"}, .out = "  File: /\n  Size: 4096\n Birth: -\n"}});
    const struct {
        const char* name;
        std::vector<std::string> tools;  // laid into /usr/bin
        std::string piece;
    } cases[] = {
        {"RPM-based host: the base system's install date", {"rpm"}, "born Wed 07 Feb 2024 10:10:10 AM CET. "},
        {"pacman host: no date", {"rpm", "pacman"}, ""},
    };
    for (const auto& c : cases) {
        harness::TempDir usr_bin;
        for (const auto& tool : c.tools) usr_bin.write(tool, tool == "rpm" ? RPM : "#!/bin/sh\n", 0755);
        const auto r = run({.tree = "server", .usr_bin = usr_bin.path()});
        EXPECT_EQ(first_line(r.out),
                  fmt::format("{}: Debian GNU/Linux 12 (bookworm) Kernel {} {}4 CPUs, 7.6GiB RAM, No disks, "
                              "BIOS boot, {}Host-profile v2024053101",
                              host_name(), kernel(), virtualization(), c.piece))
            << c.name;
    }
}

// The probes run on threads of their own: a systemctl that hangs is ended at
// the run's deadline, the run ends naming it, and no probe is left running.
TEST_F(HostProfile, AHangingProbeEndsTheRunNamingIt) {
    const std::string hang = tools.sleeper(fmt::format("qmp-hanging-systemctl-{}", getpid()));
    tools.script("systemctl", fmt::format("[ \"$1\" = is-enabled ] && exec {} 60\n"
                                          "exec /usr/bin/systemctl \"$@\"\n",
                                          hang));
    env("QMP_RUN_TIMEOUT", "3");
    const auto r = run({.tree = "server"});
    EXPECT_EQ(r.out, "The run was stopped after 3 seconds while waiting for the command \"systemctl\".\n");
    EXPECT_EQ(r.code, 3);
    const auto left = harness::running(hang, 2);
    EXPECT_EQ(left, std::vector<int>{});
    for (int pid : left) kill(pid, SIGKILL);
}

TEST_F(HostProfile, UnreadableUserTableIsUnknown) {
    const auto r = run({.tree = "no-passwd"});
    EXPECT_EQ(r.out, "I/O error \"Is a directory\" while opening or reading /etc/passwd\n");
    EXPECT_EQ(r.code, 3);
}

TEST_F(HostProfile, PublicAddressOnlyWhenAsked) {
    harness::HttpServer server({.extra = nlohmann::ordered_json::parse(R"([
        {"request": {"path": "/empty"}, "answer": {"body": ""}},
        {"request": {"path": "/ip"}, "answer": {"body": "  203.0.113.9\n"}},
        {"request": {"path": "/two-lines"}, "answer": {"body": "203.0.113.9\nHost-profile v1\n"}}])")});
    const Host host{.tree = "server"};

    auto r = run(host);
    EXPECT_EQ(r.out.find("Public IP"), std::string::npos);
    EXPECT_TRUE(server.requests().empty());

    // The services are asked in random order until one gives an address;
    // /gone answers 404.
    r = run(host, {"--public-ip-url", server.url("/empty") + "," + server.url("/ip") + "," + server.url("/gone")});
    EXPECT_NE(first_line(r.out).find(", Public IP 203.0.113.9, "), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(server.requests().empty());

    // An answer of several lines stays in the first line, written visibly.
    r = run(host, {"--public-ip-url", server.url("/two-lines")});
    EXPECT_NE(first_line(r.out).find(", Public IP 203.0.113.9\\nHost-profile v1, "), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 0);
}

}  // namespace
