#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/run.hpp"
#include "testing/server.hpp"

namespace {

// `sudo dmidecode`: the dump FAKE_DMIDECODE names, or sudo's refusal when
// there is none (no SMBIOS table and no password-less sudo here).
constexpr const char* FAKE_SUDO = R"SH(#!/bin/sh
if [ $# -ne 1 ] || [ "$1" != dmidecode ] || [ "$LC_ALL" != C ]; then
    echo "fake sudo: unexpected call: LC_ALL=$LC_ALL $*" >&2
    exit 90
fi
if [ -n "$FAKE_DMIDECODE" ]; then cat "$FAKE_DMIDECODE"; exit 0; fi
echo "sudo: a terminal is required to read the password" >&2
exit 1
)SH";

// systemd's timers need a running systemd; every other call goes to the
// real systemctl, which reads the unit files of the namespace.
constexpr const char* FAKE_SYSTEMCTL = R"SH(#!/bin/sh
if [ "$*" = list-timers ] && [ -n "$FAKE_TIMERS" ]; then cat "$FAKE_TIMERS"; exit 0; fi
exec /usr/bin/systemctl "$@"
)SH";

// dnf's two queries, answered from the files FAKE_DNF_NAMES and FAKE_DNF_ROWS.
constexpr const char* FAKE_DNF = R"SH(#!/bin/sh
case "$*" in
    "repoquery --userinstalled --queryformat %{name}") cat "$FAKE_DNF_NAMES" ;;
    "repoquery --userinstalled --queryformat %{name};%{version};%{from_repo};%{installtime}")
        cat "$FAKE_DNF_ROWS" ;;
    *) echo "fake dnf: unexpected arguments: $*" >&2; exit 90 ;;
esac
)SH";

constexpr const char* FAKE_TUNED_ADM = R"SH(#!/bin/sh
[ "$*" = active ] || exit 90
echo "Current active profile: throughput-performance"
)SH";

constexpr const char* FAKE_RESTIC = R"SH(#!/bin/sh
[ "$*" = version ] || exit 90
echo "restic 0.16.4 compiled with go1.21.6 on linux/amd64"
)SH";

// Apache's module list, with mod_qos loaded.
constexpr const char* FAKE_APACHE2 = R"SH(#!/bin/sh
[ "$*" = "-t -D DUMP_MODULES" ] || exit 90
printf 'Loaded Modules:\n core_module (static)\n qos_module (shared)\n'
echo "Syntax OK" >&2
)SH";

constexpr const char* FAKE_DETECT_VIRT = R"SH(#!/bin/sh
echo kvm
)SH";

// A root file system that keeps no birth times, as coreutils' stat shows it.
constexpr const char* FAKE_STAT = R"SH(#!/bin/sh
[ "$*" = / ] || exit 90
printf '  File: /\n  Size: 4096\n Birth: -\n'
)SH";

constexpr const char* FAKE_RPM = R"SH(#!/bin/sh
[ "$*" = "-qi basesystem" ] || exit 90
printf 'Name        : basesystem\nInstall Date: Wed 07 Feb 2024 10:10:10 AM CET\nGroup       : Unspecified\n'
)SH";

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
    bool network = false;          // interfaces and listening sockets of a small server
    std::string usr_bin;           // folder laid over /usr/bin
    bool host_network = false;     // this host's network instead of one of its own
};

std::string setup_script(const Host& h) {
    const std::string fixtures = harness::fixture("host-profile", "");
    std::string s = "hostname web01\n";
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
    s += fmt::format("mount --bind {0}proc/stat /proc/stat\nmount --bind {0}proc/meminfo /proc/meminfo\n",
                     fixtures);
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
    if (h.network)
        s += fmt::format(
            "ip link set lo up\n"
            "ip link add eth0 type veth peer name eth1\n"
            "ip addr add 192.0.2.10/24 dev eth0\n"
            "ip addr add 198.51.100.7/25 dev eth0\n"
            "ip -6 addr add 2001:db8::10/64 dev eth0\n"
            "ip addr add 203.0.113.5/32 dev eth1\n"
            "ready=$(mktemp -u /tmp/qmp-ready-XXXXXX)\n"
            "mkfifo $ready\n"
            "/usr/bin/python3 {}listen.py >$ready &\n"
            "read line <$ready\n"
            "rm $ready\n",
            fixtures);
    return s;
}

class HostProfile : public ::testing::Test {
protected:
    harness::TempDir bin;
    harness::RunOptions options;

    void SetUp() override {
        bin.write("sudo", FAKE_SUDO, 0755);
        bin.write("systemctl", FAKE_SYSTEMCTL, 0755);
        const char* path = std::getenv("PATH");
        options.env = {{"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")}, {"TZ", "UTC"}};
    }

    void env(const std::string& name, const std::string& value) { options.env.emplace_back(name, value); }

    harness::RunResult run(const Host& host, const std::vector<std::string>& args = {}) {
        std::vector<std::string> flags = {"-u", "-p", "--fork", "--mount-proc"};
        if (!host.host_network) flags.push_back("-n");
        return harness::run_plugin_unshared("host-profile", setup_script(host), args, options, flags);
    }
};

// What the real tools of this machine answer.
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
    bin.write("tuned-adm", FAKE_TUNED_ADM, 0755);
    bin.write("dnf", FAKE_DNF, 0755);
    env("FAKE_DMIDECODE", dir + "dmidecode.txt");
    env("FAKE_TIMERS", dir + "list-timers.txt");
    env("FAKE_DNF_NAMES", dir + "dnf-names.txt");
    env("FAKE_DNF_ROWS", dir + "dnf-rows.txt");
    const Host host{
        .tree = "server",
        .enabled = {"httpd.service", "postfix.service", "acme-sh.timer"},
        .disks = {{"sda", 8, 0, 104857600}, {"zram0", 252, 0, 8388608}, {"sdb", 8, 16, 209715200}},
        .uefi = true,
        .network = true};

    const auto r = run(host);
    std::string want = harness::read_file(harness::fixture("host-profile", "bare-metal.out"));
    want = fmt::format(fmt::runtime(want), fmt::arg("kernel", kernel()), fmt::arg("virt", virtualization()),
                       fmt::arg("born", born()));
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // The password hash of /etc/passwd stays out of the report.
    EXPECT_EQ(r.out.find("$6$"), std::string::npos);
}

TEST_F(HostProfile, FallsBackToTheSystemStatisticsWithoutDmi) {
    bin.write("systemd-detect-virt", FAKE_DETECT_VIRT, 0755);
    const Host host{
        .tree = "server", .disks = {{"sda", 8, 0, 104857600}}, .devicetree_model = "linux,dummy-virt"};

    const auto r = run(host);
    EXPECT_EQ(
        first_line(r.out),
        fmt::format("web01: Debian GNU/Linux 12 (bookworm) Kernel {} virtualized on kvm, linux,dummy-virt, "
                    "4 CPUs, 7.6GiB RAM, Disk sda 50G, BIOS boot, {}Host-profile v2024053101",
                    kernel(), born()));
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
    EXPECT_EQ(perfdata(r.out), "'osversion'=12;;;; 'cpu'=4;;;0; 'ram'=8192000000B;;;0; 'disks'=1;;;0;\n");
    EXPECT_EQ(r.out.find("Hardware Info:"), std::string::npos);
    EXPECT_EQ(r.out.find("Interfaces (IPv4):"), std::string::npos);  // only "lo" here
    EXPECT_EQ(r.code, 0);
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
    bin.write("dnf", FAKE_DNF, 0755);
    bin.write("restic", FAKE_RESTIC, 0755);
    bin.write("apache2", FAKE_APACHE2, 0755);
    env("FAKE_DNF_NAMES", harness::fixture("host-profile", "rocky/dnf-names.txt"));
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
    bin.write("stat", FAKE_STAT, 0755);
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
        for (const auto& tool : c.tools) usr_bin.write(tool, tool == "rpm" ? FAKE_RPM : "#!/bin/sh\n", 0755);
        const auto r = run({.tree = "server", .usr_bin = usr_bin.path()});
        EXPECT_EQ(first_line(r.out),
                  fmt::format("web01: Debian GNU/Linux 12 (bookworm) Kernel {} {}4 CPUs, 7.6GiB RAM, Disks , "
                              "BIOS boot, {}Host-profile v2024053101",
                              kernel(), virtualization(), c.piece))
            << c.name;
    }
}

TEST_F(HostProfile, UnreadableUserTableIsUnknown) {
    const auto r = run({.tree = "no-passwd"});
    EXPECT_EQ(r.out, "I/O error \"Is a directory\" while opening or reading /etc/passwd\n");
    EXPECT_EQ(r.code, 3);
}

TEST_F(HostProfile, PublicAddressFromTheFirstServiceThatKnowsIt) {
    harness::TempDir dir;
    const std::string routes = dir.write("routes.json", R"({"/empty": {"body": ""},
        "/ip": {"body": "  203.0.113.9\n"}, "/gone": {"status": 404}})");
    harness::Server server(harness::httpd({"--routes", routes}));
    const auto r =
        run({.tree = "server", .host_network = true},
            {"--public-ip-url", server.url("/empty") + "," + server.url("/ip") + "," + server.url("/gone")});
    // The services are asked in random order until one gives an address.
    EXPECT_NE(first_line(r.out).find(", Public IP 203.0.113.9, "), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 0);
}

}  // namespace
