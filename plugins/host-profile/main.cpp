// host-profile: describes the host in one run: operating system, kernel,
// virtualisation, hardware dimensions, disks, boot mode, tuning profile,
// public address and install date, then sections on hardware, interfaces,
// listening ports, software, users, systemd units and timers, cron jobs and
// a guessed list of monitoring tags. Always OK; the report and its
// performance data are the point.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/table.hpp"
#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/deadline.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"
#include "plugins/host-profile/dmidecode.hpp"
#include "lib/frames/api.hpp"
#include "lib/frames/distro.hpp"
#include "lib/frames/lifecycle.hpp"
#include "lib/io/disk.hpp"
#include "lib/io/shell.hpp"
#include "lib/io/tool_answer.hpp"
#include "lib/net/net.hpp"
#include "lib/os/cpu.hpp"
#include "lib/os/interfaces.hpp"
#include "lib/os/memory.hpp"
#include "lib/os/procfs.hpp"
#include "lib/os/sockets.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2024053101";
constexpr const char* DESCRIPTION =
    "Describes the host: operating system, kernel, virtualisation, hardware, disks, boot mode, "
    "tuning profile, public address and install date, followed by its interfaces, listening "
    "ports, software, users, systemd units and timers, cron jobs and a guessed list of "
    "monitoring tags. Always returns OK.";

constexpr bool DEFAULT_TAGS = false;
constexpr long long DEFAULT_TIMEOUT = 2;

struct Options {
    lib::api::Connection net{.TIMEOUT = DEFAULT_TIMEOUT};
    std::optional<std::string> PUBLIC_IP_URL;
    bool TAGS = DEFAULT_TAGS;
};

Options parse_args(int argc, char** argv) {
    Options o;
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    lib::api::add_options(parser, o.net, {{lib::api::Field::Insecure}, {lib::api::Field::NoProxy}});
    parser.option({"--public-ip-url"}, &o.PUBLIC_IP_URL,
                  "Comma-separated list of URLs of \"what is my IP\" services that answer with the "
                  "caller's address as plain text, for example \"https://ipv4.icanhazip.com\". "
                  "Without it no lookup is made. Default: none");
    parser.flag({"--tags"}, &o.TAGS, "Print only the list of suggested monitoring tags.");
    lib::api::add_options(parser, o.net,
                          {{lib::api::Field::Timeout, {},
                            "Network timeout in seconds for the public address. Default: %(default)s"}});
    // The run is mostly local commands; --timeout bounds the address lookup.
    parser.keep_fixed_run_bound();
    parser.parse(argc, argv);
    return o;
}

// ---------------------------------------------------------------------------
// Command probes

// The PATH of command probes: the plugin's own, then the directories where
// hand-installed tools live.
std::string probe_path() {
    const char* path = std::getenv("PATH");
    return std::string(path && *path ? path : "/usr/bin:/bin") + ":/usr/local/bin:/usr/local/sbin";
}

// Runs a command (through /bin/sh with `shell`). None when it cannot be
// started or returns a code other than 0; else the first line of its output
// (of its standard error when the output is empty), stripped, which is
// empty when it printed nothing.
std::optional<std::string> run_cmd(const std::string& cmd, bool shell = false) {
    auto result = lib::shell::shell_exec(cmd, {.env = {{"PATH", probe_path()}}, .shell = shell});
    if (!result.ok || result.value.retc != 0) return std::nullopt;
    std::string_view text = lib::txt::strip(result.value.out);
    if (text.empty()) text = lib::txt::strip(result.value.err);
    return std::string(lib::txt::strip(text.substr(0, text.find('\n'))));
}

// The stripped first group of the first match, or empty text.
std::string run_regex(std::string_view regex, std::string_view text) {
    auto compiled = lib::base::coe(lib::txt::compile_regex(regex));
    auto match = compiled.search(text);
    if (!match || match->size() < 2) return {};
    return std::string(lib::txt::strip(match->str(1)));
}

// The lines of a text, without their line breaks.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// The fields of a line separated by `separator`.
std::vector<std::string_view> fields_of(std::string_view line, char separator) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const auto end = line.find(separator, start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string_view::npos) return fields;
        start = end + 1;
    }
}

bool is_directory(std::string_view path) {
    struct stat st;
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(std::string_view path) {
    struct stat st;
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---------------------------------------------------------------------------
// Tag and software tables

enum class Kind { Unit, Directory, File, Command, Shell, Package, Always };

struct Test {
    Kind kind;
    std::string_view arg;
};

constexpr Test unit(std::string_view name) { return {Kind::Unit, name}; }
constexpr Test dir(std::string_view path) { return {Kind::Directory, path}; }
constexpr Test file(std::string_view path) { return {Kind::File, path}; }
constexpr Test command(std::string_view cmd) { return {Kind::Command, cmd}; }
constexpr Test shell(std::string_view cmd) { return {Kind::Shell, cmd}; }
constexpr Test package(std::string_view name) { return {Kind::Package, name}; }

// A name listed when any one of its tests succeeds. The operating-system
// tag has no fixed name: its text is made from the host's facts.
struct Rule {
    std::string_view name;
    std::initializer_list<Test> tests;
};

constexpr std::string_view OS_TAG = {};

// Apache lists its modules by their module names: mod_qos is "qos_module".
std::span<const Rule> tag_rules() {
    static const Rule rules[] = {
        {"acme.sh", {unit("acme-sh.timer")}},
        {"AIDE", {unit("aide-check.timer")}},
        {"Apache httpd", {unit("httpd.service"), unit("apache2.service")}},
        {"Apache Solr", {unit("solr.service")}},
        {"BIND", {unit("named.service")}},
        {"Bonding", {dir("/proc/net/bonding")}},
        {"BorgBackup", {unit("borg-backup-daily.timer")}},
        {"Chronyd", {unit("chronyd.service")}},
        {"ClamAV", {unit("clamd@scan.service")}},
        {"Collabora Online", {unit("coolwsd.service")}},
        {"Composer", {package("composer")}},
        {"coturn", {package("coturn"), unit("coturn.service")}},
        {"Docker", {unit("docker.service")}},
        {"Duplicity", {unit("duba.timer")}},
        {"Elasticsearch", {unit("elasticsearch.service")}},
        {"Exim4", {unit("exim4.service")}},
        {"Fail2Ban", {unit("fail2ban.service")}},
        {"FirewallD", {unit("firewalld.service")}},
        {"FreeIPA Server", {unit("ipa.service")}},
        {"Fwbuilder", {unit("fwb.service")}},
        {"GitLab", {unit("gitlab-runsvdir.service")}},
        {"Gluster Host", {unit("glusterd.service")}},
        {"Grafana", {unit("grafana-server.service")}},
        {"Grav", {unit("grav-selfupgrade.timer")}},
        {"Graylog Server", {unit("graylog-server.service")}},
        {"H-Net eFaktura", {unit("hnet-securesvc.service")}},
        {"HAProxy", {unit("haproxy.service")}},
        {"InfluxDB", {unit("influxdb.service")}},
        {"IPMI", {package("ipmitool")}},
        {"iSCSI", {unit("iscsi.service")}},
        {"JumpCloud Agent", {unit("jcagent.service")}},
        {"Keycloak", {unit("keycloak.service")}},
        {"KVM Host", {unit("libvirtd.service")}},
        {"LibreNMS", {dir("/opt/librenms")}},
        {"Logstash Client", {unit("filebeat.service")}},
        {"Logstash Server", {unit("logstash.service")}},
        {"MariaDB", {unit("mariadb.service")}},
        {"MariaDB Dump", {unit("mariadb-dump.timer")}},
        {"Matomo", {dir("/var/www/matomo"), dir("/var/www/html/matomo"), dir("/var/www/html/piwik")}},
        {"MediaWiki", {dir("/var/www/mediawiki"), dir("/var/www/html/mediawiki")}},
        {"Metabase", {dir("/opt/metabase")}},
        {"mod_qos",
         {package("mod_qos"), file("/usr/lib64/httpd/modules/mod_qos.so"), dir("/var/lib/mod_security"),
          shell("httpd -t -D DUMP_MODULES | grep qos_module"),
          shell("apache2 -t -D DUMP_MODULES | grep qos_module")}},
        {"MongoDB", {unit("mongod.service")}},
        {"mydumper", {package("mydumper"), file("/etc/mydumper.cnf"), file("/usr/bin/mydumper")}},
        {"MySQL", {unit("mysql.service")}},
        {"Nextcloud", {unit("nextcloud-jobs.timer")}},
        {"NFS Server", {unit("nfs-server.service")}},
        {"Nginx", {unit("nginx.service")}},
        {"NodeBB", {dir("/opt/nodebb")}},
        {"NTPd", {unit("ntpd.service")}},
        {"OnlyOffice", {dir("/var/log/onlyoffice")}},
        {"OpenVAS", {unit("gsad.service")}},
        {"OpenVPN Server", {package("openvpn"), unit("openvpn-server@server.service")}},
        {OS_TAG, {{Kind::Always, {}}}},
        {"PHP", {package("php"), file("/etc/php.ini")}},
        {"PHP-FPM", {unit("php-fpm.service")}},
        {"pip", {package("pip3"), package("pip2"), package("python3-pip"), package("python2-pip")}},
        {"Postfix MTA", {unit("postfix.service")}},
        {"PostgreSQL", {unit("postgresql.service")}},
        {"Python", {package("python3"), package("python2")}},
        {"RabbitMQ Server", {unit("rabbitmq-server.service")}},
        {"Redis", {unit("redis.service")}},
        {"restic", {package("restic"), command("restic version")}},
        {"Rocket.Chat", {unit("rocketchat.service")}},
        {"rsyncd", {unit("rsyncd.service")}},
        {"Samba", {unit("smb.service")}},
        {"snmpd", {unit("snmpd.service")}},
        {"Splunk", {unit("splunk.service")}},
        {"strongSwan IPSec", {unit("strongswan.service")}},
        {"syslog-ng", {unit("syslog-ng.service")}},
        {"system update", {unit("notify-and-schedule.timer")}},
        {"Systemd Timesyncd", {unit("systemd-timesyncd.service")}},
        {"Tarifpool v2", {dir("/opt/tarifpool")}},
        {"TuneD", {unit("tuned.service")}},
        {"UPS (Network UPS Tools, nut)", {unit("nut-server.service")}},
        {"vsftpd", {unit("vsftpd.service")}},
        {"Wildfly", {dir("/opt/wildfly")}},
        {"Wordpress",
         {dir("/var/www/html/wordpress"), file("/var/www/html/wp-config.php"), dir("/var/www/wordpress")}},
    };
    return rules;
}

std::span<const Rule> software_rules() {
    static const Rule rules[] = {
        {"Apache Solr", {dir("/opt/apache-solr"), dir("/opt/solr")}},
        {"Apache Tomcat", {dir("/opt/apache-tomcat"), dir("/opt/tomcat")}},
        {"Atlassian Bitbucket", {dir("/opt/atlassian/bitbucket")}},
        {"Atlassian Confluence", {dir("/opt/atlassian/confluence")}},
        {"Atlassian Jira", {dir("/opt/atlassian/jira")}},
        {"Atomicorp", {dir("/opt/atomicorp")}},
        {"Bacchus", {dir("/opt/bacchus")}},
        {"Contao", {dir("/var/www/html/contao")}},
        {"DCM4CHEE", {dir("/opt/dcm4chee")}},
        {"Django", {dir("/opt/django")}},
        {"Grav", {dir("/var/www/html/grav"), dir("/var/www/grav")}},
        {"H-Net eFaktura", {dir("/home/hnet/HnetSecureService")}},
        {"Hostbill", {dir("/home/hostbill")}},
        {"HTMLy", {dir("/var/www/html/htmly")}},
        {"JBoss", {dir("/opt/jboss")}},
        {"JumpCloud Agent", {dir("/opt/jc")}},
        {"KeeWeb", {dir("/opt/KeeWeb")}},
        {"Keycloak", {dir("/opt/keycloak"), dir("/var/log/keycloak")}},
        {"LibreNMS", {dir("/opt/librenms")}},
        {"MariaDB ColumnStore", {dir("/usr/local/mariadb/columnstore")}},
        {"Matomo", {dir("/var/www/matomo"), dir("/var/www/html/matomo"), dir("/var/www/html/piwik")}},
        {"MediaWiki", {dir("/var/www/mediawiki"), dir("/var/www/html/mediawiki")}},
        {"Medidata (eFaktura)", {dir("/opt/MPCommunicator")}},
        {"Metabase", {dir("/opt/metabase")}},
        {"Nextcloud",
         {dir("/var/www/html/nextcloud"), dir("/var/www/nextcloud"), file("/var/www/html/nextcloud/occ")}},
        {"NodeBB", {dir("/opt/nodebb")}},
        {"OnlyOffice", {dir("/var/log/onlyoffice")}},
        {"ownCloud", {dir("/var/www/owncloud"), dir("/var/www/html/owncloud")}},
        {"Rambox", {dir("/opt/Rambox")}},
        {"Rocket.Chat", {dir("/opt/Rocket.Chat"), dir("/opt/rocket.chat")}},
        {"Roundcube", {dir("/var/www/html/roundcubemail")}},
        {"Tarifpool v2", {dir("/opt/tarifpool")}},
        {"VMware Tools", {dir("/etc/vmware-tools")}},
        {"Vtiger", {dir("/var/www/html/vtigercrm")}},
        {"Wildfly", {dir("/opt/wildfly")}},
        {"Wordpress",
         {dir("/var/www/html/wordpress"), file("/var/www/html/wp-config.php"), dir("/var/www/wordpress")}},
        {"Yii2",
         {dir("/var/www/html/yii2"), dir("/var/www/html/yii2-advanced"), dir("/var/www/html/yii2-basic"),
          dir("/var/www/html/yii")}},
        {"Zimbra", {dir("/opt/zimbra")}},
    };
    return rules;
}

// The packages the admin installed, as dnf names them; none without dnf.
std::set<std::string, std::less<>> user_installed_packages() {
    std::set<std::string, std::less<>> names;
    auto result = lib::shell::shell_exec({"dnf", "repoquery", "--userinstalled", "--queryformat", "%{name}"});
    if (!result.ok) return names;
    for (std::string_view line : lines_of(result.value.out))
        if (auto name = lib::txt::strip(line); !name.empty()) names.emplace(name);
    return names;
}

// Runs the command probes side by side (each is a process of its own, most
// of them systemctl, which takes a while to start) and gives whether each
// succeeded. A probe still running at the run's deadline is ended there and
// the run ends naming it, once the probes are back.
std::vector<bool> run_probes(const std::vector<Test>& probes) {
    std::vector<char> succeeded(probes.size(), 0);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < probes.size();) {
            const Test& t = probes[i];
            const std::string cmd =
                t.kind == Kind::Unit ? fmt::format("systemctl is-enabled {}", t.arg) : std::string(t.arg);
            succeeded[i] = run_cmd(cmd, t.kind == Kind::Shell).has_value();
        }
    };
    const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers && w < probes.size(); ++w) pool.emplace_back(work);
    for (auto& t : pool) t.join();
    lib::deadline::check();
    return {succeeded.begin(), succeeded.end()};
}

// Which rules have a test that succeeds. Every test is run, also after one
// succeeded.
std::vector<bool> listed(std::span<const Rule> rules, const std::set<std::string, std::less<>>& packages) {
    std::vector<Test> probes;
    for (const Rule& r : rules)
        for (const Test& t : r.tests)
            if (t.kind == Kind::Unit || t.kind == Kind::Command || t.kind == Kind::Shell) probes.push_back(t);
    const std::vector<bool> probed = run_probes(probes);

    std::vector<bool> result;
    std::size_t p = 0;
    for (const Rule& r : rules) {
        bool any = false;
        for (const Test& t : r.tests) {
            bool ok = false;
            switch (t.kind) {
                case Kind::Unit:
                case Kind::Command:
                case Kind::Shell:
                    ok = probed[p++];
                    break;
                case Kind::Directory:
                    ok = is_directory(t.arg);
                    break;
                case Kind::File:
                    ok = is_file(t.arg);
                    break;
                case Kind::Package:
                    ok = packages.contains(t.arg);
                    break;
                case Kind::Always:
                    ok = true;
                    break;
            }
            any = any || ok;
        }
        result.push_back(any);
    }
    return result;
}

// The suggested monitoring tags, one "* <tag>" line each, and a blank line.
std::string get_qvtags(std::string_view os_info) {
    const std::vector<bool> found = listed(tag_rules(), user_installed_packages());
    std::string out = "Quorvane's Icinga Director Tags:\n";
    for (std::size_t i = 0; i < tag_rules().size(); ++i) {
        if (!found[i]) continue;
        if (tag_rules()[i].name == OS_TAG)
            out += fmt::format("* OS - {}, family \"{}\"\n", os_info,
                               lib::distro::get_distribution_facts().os_family);
        else
            out += fmt::format("* {}\n", tag_rules()[i].name);
    }
    return out + "\n";
}

std::string get_software_found() {
    const std::vector<bool> found = listed(software_rules(), {});
    std::string lines;
    for (std::size_t i = 0; i < software_rules().size(); ++i)
        if (found[i]) lines += fmt::format("* {}\n", software_rules()[i].name);
    if (lines.empty()) return {};
    return "Software found elsewhere (just guessed):\n" + lines + "\n";
}

// ---------------------------------------------------------------------------
// Summary pieces

std::string virtualization() {
    auto result = lib::shell::shell_exec("systemd-detect-virt");
    if (!result.ok) return "virtualized on Unknown, ";
    const std::string_view what = lib::txt::strip(result.value.out);
    if (what == "none") return "on Bare-Metal, ";
    // It exits 1 with "none" on bare metal; a name is its answer whatever
    // the exit status, unless a signal cut it short.
    if (what.empty() || result.value.retc < 0)
        return fmt::format("virtualization unknown ({}), ",
                           result.value.retc != 0 ? lib::tool_answer::failed("systemd-detect-virt", result.value)
                                                  : lib::tool_answer::unrecognised("systemd-detect-virt", what));
    return fmt::format("virtualized on {}, ", lib::txt::printable(what));
}

std::string devicetree_model() {
    auto model = lib::disk::read_file("/sys/firmware/devicetree/base/model");
    if (!model.ok) return {};
    // The kernel ends the text with a NUL byte.
    std::string_view text = lib::txt::strip(std::string_view(model.value).substr(0, model.value.find('\0')));
    return text.empty() ? std::string() : fmt::format("{}, ", lib::txt::printable(text));
}

struct Dimensions {
    std::string text;
    std::string perfdata;
};

Dimensions dimensions(const std::optional<lib::dmidecode::Table>& dmi,
                      lib::procfs::Source& source) {
    using lib::base::get_perfdata;
    namespace dmidecode = lib::dmidecode;
    if (dmi) {
        const long long ram = dmidecode::ram(*dmi);
        return {fmt::format("{} {}, Firmware: {}, SerNo: {}, Proc: {}, #Cores: {}, #Threads: {}, "
                            "Current Speed: {} MHz, {} RAM, ",
                            dmidecode::manufacturer(*dmi), dmidecode::model(*dmi), dmidecode::firmware(*dmi),
                            dmidecode::serno(*dmi), dmidecode::cpu_type(*dmi),
                            dmidecode::cpu_cores_enabled(*dmi), dmidecode::cpu_threads(*dmi),
                            dmidecode::cpu_speed(*dmi), lib::human::bytes2human(static_cast<double>(ram))),
                get_perfdata("cpu_cores_enabled", dmidecode::cpu_cores_enabled(*dmi), "", {}, {}, 0) +
                    get_perfdata("cpu_threads", dmidecode::cpu_threads(*dmi), "", {}, {}, 0) +
                    get_perfdata("cpu_speed", dmidecode::cpu_speed(*dmi), "", {}, {}, 0) +
                    get_perfdata("ram", ram, "B", {}, {}, 0)};
    }
    auto stat = lib::cpu::read_stat(source);
    auto memory = stat.ok ? lib::memory::read_physical(source)
                          : lib::Result<lib::memory::Physical>{};
    if (!stat.ok || !memory.ok)
        return {fmt::format("sys dimensions n/a ({}), ", stat.ok ? memory.error : stat.error), {}};
    const unsigned cpus = stat.value.processors;
    return {
        fmt::format("{} {}, {} RAM, ", cpus, cpus == 1 ? "CPU" : "CPUs",
                    lib::human::bytes2human(static_cast<double>(memory.value.total))),
        get_perfdata("cpu", cpus, "", {}, {}, 0) + get_perfdata("ram", memory.value.total, "B", {}, {}, 0)};
}

// "Disks sda 50G, sdb 100G, " and the number of disks: whole disks of the
// majors 8 (SCSI, SATA), 252 and 259 (NVMe), zram devices left out.
std::pair<std::string, long long> get_disks() {
    auto result =
        lib::shell::shell_exec("lsblk --nodeps --output NAME,SIZE --noheadings --include 8,252,259");
    if (!result.ok) return {{}, 0};
    if (result.value.retc != 0)
        return {fmt::format("disks unknown ({}), ", lib::tool_answer::failed("lsblk", result.value)), 0};
    std::vector<std::string> disks;
    for (std::string_view line : lines_of(result.value.out)) {
        if (line.starts_with("zram") || lib::txt::strip(line).empty()) continue;
        disks.push_back(fmt::format("{}", fmt::join(lib::txt::split_words(line), " ")));
    }
    if (disks.empty()) return {"No disks, ", 0};
    return {fmt::format("{} {}, ", disks.size() == 1 ? "Disk" : "Disks", fmt::join(disks, ", ")),
            static_cast<long long>(disks.size())};
}

// "born <date>. ": when the root file system was made or, where it keeps no
// birth times, when an RPM-based system installed its base package.
std::string get_birthday() {
    auto birth = lib::shell::shell_exec(R"(stat / | grep "Birth" | sed "s/Birth: //g" | cut -b 2-11)",
                                        {.shell = true});
    if (!birth.ok) return {};
    std::string date(lib::txt::strip(birth.value.out));
    if (date == "-") {
        date.clear();
        if (!lib::disk::file_exists("/usr/bin/pacman", true) &&
            !lib::disk::file_exists("/usr/bin/emerge", true) &&
            lib::disk::file_exists("/usr/bin/rpm", true)) {
            auto installed = lib::shell::shell_exec(
                R"(rpm -qi basesystem | grep "Install Date" | sed "s/Install Date: //g")");
            if (installed.ok) date = lib::txt::strip(installed.value.out);
        }
    }
    return date.empty() ? std::string() : fmt::format("born {}. ", lib::txt::printable(date));
}

// ---------------------------------------------------------------------------
// Sections

// The value of a DMI field as the hardware lines show it.
std::string dmi_value(const lib::dmidecode::Record& r, std::string_view field) {
    return lib::txt::replace_all(r.get(field).value_or("n/a"), "Default string", "n/a");
}

std::string get_hw_info(const std::optional<lib::dmidecode::Table>& dmi) {
    if (!dmi) return {};
    std::string lines;
    for (const auto& r : *dmi) {
        auto v = [&r](std::string_view field) { return dmi_value(r, field); };
        if (r.dminame == "Base Board Information") {
            lines += fmt::format("* Base Board: Type {} {} {}, SerNo {}, Ver {}\n", v("Type"),
                                 v("Manufacturer"), v("Product Name"), v("Serial Number"), v("Version"));
        } else if (r.dminame == "BIOS Information") {
            lines += fmt::format("* BIOS: {}, Ver {} (released {}), ROM {}\n", v("Vendor"), v("Version"),
                                 v("Release Date"), v("ROM Size"));
        } else if (r.dminame == "Chassis Information") {
            lines += fmt::format("* Chassis: {}, Type {}, SKU {}, SerNo {}\n", v("Manufacturer"), v("Type"),
                                 v("SKU"), v("Serial Number"));
            lines += fmt::format("  States: boot-up={}, pwr-supply={}, thermal={}, security={}\n",
                                 v("Boot-up State"), v("Power Supply State"), v("Thermal State"),
                                 v("Security Status"));
        } else if (r.dminame == "Processor Information") {
            const std::string threads = v("Thread Count");
            lines += fmt::format("* Proc: {}, Ver {},\n", v("Manufacturer"), v("Version"));
            lines +=
                fmt::format("  Speed {}/{} max., {}/{} Cores enabled, {} {}, Voltage {}\n",
                            v("Current Speed"), v("Max Speed"), v("Core Enabled"), v("Core Count"), threads,
                            lib::txt::strip(threads) == "1" ? "Thread" : "Threads", v("Voltage"));
        } else if (r.dminame == "System Boot Information") {
            lines += fmt::format("* System Boot: {}\n", v("Status"));
        } else if (r.dminame == "System Information") {
            lines +=
                fmt::format("* SysInfo: {} {}, SerNo {}, SKU {}, Wake-up Type \"{}\",\n", v("Manufacturer"),
                            v("Product Name"), v("Serial Number"), v("SKU"), v("Wake-up Type"));
            lines += fmt::format("  UUID {}\n", v("UUID"));
        }
    }
    return lines.empty() ? std::string() : "Hardware Info:\n" + lines;
}

std::string get_interfaces() {
    auto interfaces = lib::interfaces::read();
    if (!interfaces.ok) return {};
    std::string lines;
    for (const auto& i : interfaces.value) {
        if (i.name == "lo") continue;
        for (const auto& a : i.addresses) {
            if (a.family != AF_INET) continue;
            lines += fmt::format(
                "* {} {}/{}\n", i.name, a.address,
                lib::net::ip_to_cidr(a.netmask.empty() ? std::nullopt
                                                       : std::optional<std::string_view>(a.netmask)));
        }
    }
    return lines.empty() ? std::string() : "Interfaces (IPv4):\n" + lines;
}

std::string get_listening_ports(lib::procfs::Source& source) {
    auto sockets = lib::sockets::read_inet(source);
    if (!sockets.ok) return {};
    // (port, protocol, address) sorts as the lines are ordered.
    std::set<std::tuple<int, std::string, std::string>> ports;
    for (const auto& s : sockets.value) {
        if (s.status != (s.type == SOCK_DGRAM ? "NONE" : "LISTEN")) continue;
        if (s.type != SOCK_STREAM && s.type != SOCK_DGRAM) continue;
        const std::string protocol =
            fmt::format("{}{}", s.type == SOCK_STREAM ? "tcp" : "udp", s.family == AF_INET ? "4" : "6");
        const std::string address =
            s.family == AF_INET ? s.local_address : fmt::format("[{}]", s.local_address);
        ports.emplace(s.local_port, protocol, address);
    }
    std::string lines;
    for (const auto& [port, protocol, address] : ports)
        lines += fmt::format("* {}:{}/{}\n", address, port, protocol);
    return lines.empty() ? std::string() : "Listening TCP/UDP Ports (ordered by port, proto, ip):\n" + lines;
}

std::string get_nondefault_software() {
    auto result = lib::shell::shell_exec({"dnf", "repoquery", "--userinstalled", "--queryformat",
                                          "%{name};%{version};%{from_repo};%{installtime}"});
    if (!result.ok) return {};
    const std::vector<std::string> keys = {"name", "version", "from_repo", "installtime"};
    lib::base::TableRows rows;
    for (std::string_view line : lines_of(result.value.out)) {
        const auto fields = fields_of(line, ';');
        if (fields.size() != keys.size()) continue;
        nlohmann::ordered_json row;
        for (std::size_t i = 0; i < keys.size(); ++i) row[keys[i]] = fields[i];
        rows.push_back(std::move(row));
    }
    if (rows.empty()) return {};
    return "Non-default Software (ordered by name):\n" + lib::base::get_table(rows, keys, keys);
}

constexpr std::string_view DEFAULT_USERS[] = {
    "_apt",
    "_rpc",
    "abrt",
    "adm",
    "avahi",
    "backup",
    "bin",
    "chrony",
    "colord",
    "daemon",
    "dbus",
    "ftp",
    "games",
    "gnats",
    "halt",
    "irc",
    "list",
    "lp",
    "mail",
    "man",
    "messagebus",
    "news",
    "nobody",
    "operator",
    "pi",
    "polkitd",
    "proxy",
    "pulse",
    "rngd",
    "root",
    "rpc",
    "rpcuser",
    "shutdown",
    "sshd",
    "sssd",
    "sync",
    "sys",
    "systemd-coredump",
    "systemd-network",
    "systemd-oom",
    "systemd-resolve",
    "systemd-timesync",
    "tcpdump",
    "tss",
    "unbound",
    "user",
    "uucp",
};

// The accounts that are not among the usual system accounts. Of the
// password field only whether it is "x" (the password lives in the shadow
// file) is shown: anything else may be a password hash.
std::string get_nondefault_users() {
    const std::string passwd = lib::base::coe(lib::disk::read_file("/etc/passwd"));
    const std::vector<std::string> keys = {"user", "pw", "uid", "gid", "comment", "home_dir", "user_shell"};
    lib::base::TableRows rows;
    for (std::string_view line : lines_of(passwd)) {
        const auto fields = fields_of(line, ':');
        if (fields.size() < keys.size()) continue;
        if (std::find(std::begin(DEFAULT_USERS), std::end(DEFAULT_USERS), fields[0]) !=
            std::end(DEFAULT_USERS))
            continue;
        nlohmann::ordered_json row;
        for (std::size_t i = 0; i < keys.size(); ++i) row[keys[i]] = fields[i];
        row["pw"] = fields[1] == "x" ? "x" : "not x";
        rows.push_back(std::move(row));
    }
    if (rows.empty()) return {};
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a["user"].template get_ref<const std::string&>() <
               b["user"].template get_ref<const std::string&>();
    });
    return "Non-default Users:\n" + lib::base::get_table(rows, keys, keys);
}

// The output of a systemctl command that ran cleanly; none when it could
// not be started, complained, failed or printed nothing.
std::optional<std::string> systemctl(std::string_view cmd) {
    auto result = lib::shell::shell_exec(cmd);
    if (!result.ok || !result.value.err.empty() || result.value.retc != 0 ||
        lib::txt::strip(result.value.out).empty())
        return std::nullopt;
    return std::move(result.value.out);
}

std::string get_default_target() {
    constexpr std::string_view cmd = "systemctl get-default";
    auto out = systemctl(cmd);
    if (!out) return {};
    return fmt::format("{}:\n* {}\n", cmd, lib::txt::strip(*out));
}

// "* <unit>" for each unit a list-unit-files command lists.
std::string get_unit_files(std::string_view cmd) {
    auto out = systemctl(cmd);
    if (!out) return {};
    std::string lines;
    for (std::string_view line : lines_of(*out))
        if (auto words = lib::txt::split_words(line); !words.empty())
            lines += fmt::format("* {}\n", words[0]);
    return fmt::format("{}:\n{}", lib::txt::replace_all(cmd, " --no-legend", ""), lines);
}

std::string get_systemd_timers() {
    auto out = systemctl("systemctl list-timers");
    if (!out) return {};
    const auto lines = lines_of(*out);
    const std::string_view header = lines.front();
    const auto next = header.find("NEXT");
    const auto left = header.find("LEFT");
    const auto unit = header.find("UNIT");
    const auto activates = header.find("ACTIVATES");
    if (next == std::string_view::npos || left == std::string_view::npos || unit == std::string_view::npos ||
        activates == std::string_view::npos || next > left || unit > activates)
        return {};
    auto column = [](std::string_view line, std::size_t from, std::size_t to = std::string_view::npos) {
        if (from >= line.size()) return std::string();
        return std::string(lib::txt::strip(line.substr(from, to == std::string_view::npos ? to : to - from)));
    };
    lib::base::TableRows rows;
    for (std::string_view line : lines) {
        if (line.find(".timer") == std::string_view::npos) continue;
        rows.push_back({{"unit", column(line, unit, activates)},
                        {"activates", column(line, activates)},
                        {"next", column(line, next, left)}});
    }
    if (rows.empty()) return {};
    const std::vector<std::string> keys = {"unit", "activates", "next"};
    return "systemctl list-timers:\n" + lib::base::get_table(rows, keys, keys, true, "unit");
}

// The cron jobs of the system tables and the users' crontabs, without
// comment lines, blank lines and variable settings.
std::string get_crontab() {
    auto result = lib::shell::shell_exec({"grep", "--dereference-recursive", "--no-filename",
                                          "--invert-match", R"(^\s*#)", "/etc/crontab", "/etc/cron.d/",
                                          "/etc/anacrontab", "/var/spool/cron"});
    if (!result.ok) return {};
    std::string lines;
    for (std::string_view line : lines_of(result.value.out)) {
        line = lib::txt::strip(line);
        if (line.empty()) continue;
        const auto equals = line.find('=');
        if (equals != std::string_view::npos && equals > 0 &&
            line.substr(0, equals).find_first_of(lib::txt::WHITESPACE) == std::string_view::npos)
            continue;
        lines += fmt::format("{}\n", line);
    }
    return lines.empty() ? std::string() : "crontab:\n" + lines;
}

// The first run of digits and dots in the operating-system text as one
// number ("Rocky Linux 8.9" gives 89).
std::string osversion_perfdata(std::string_view os_info) {
    const std::string digits = lib::txt::replace_all(run_regex(R"((\d[\d.]*))", os_info), ".", "");
    const auto value = lib::base::to_integer<long long>(digits);
    if (!value) return {};
    return lib::base::get_perfdata("osversion", *value);
}

void append_section(std::string& msg, const std::string& section) {
    if (section.empty()) return;
    msg += section;
    if (!section.ends_with("\n\n")) msg += '\n';
}

void main_(int argc, char** argv) {
    const Options args = parse_args(argc, argv);
    const std::string os_info = lib::lifecycle::get_os_info();

    const std::string tags = get_qvtags(os_info);
    if (args.TAGS) lib::base::oao(tags);

    auto source = lib::procfs::Source::system();
    const std::optional<lib::dmidecode::Table> dmi = [] {
        auto table = lib::dmidecode::get_data();
        return table && !table->empty() ? table : std::nullopt;
    }();

    char host[HOST_NAME_MAX + 1] = "";
    (void)gethostname(host, sizeof host);
    std::string msg = fmt::format("{}: ", host);
    if (!os_info.empty()) msg += os_info + " ";
    if (auto kernel = run_cmd("uname -r"); kernel && !kernel->empty())
        msg += fmt::format("Kernel {} ", *kernel);
    msg += virtualization();
    msg += devicetree_model();
    const Dimensions dims = dimensions(dmi, source);
    msg += dims.text;
    const auto [disks, disk_count] = get_disks();
    msg += disks;
    msg += is_directory("/sys/firmware/efi") ? "UEFI boot, " : "BIOS boot, ";
    if (auto tuned = run_cmd("tuned-adm active")) {
        const std::string profile = lib::txt::replace_all(run_regex(": (.*)", *tuned), "* ", "");
        msg += profile.empty()
                   ? fmt::format("tuned profile unknown ({}), ", lib::tool_answer::unrecognised("tuned-adm", *tuned))
                   : fmt::format("tuned profile \"{}\", ", profile);
    }
    if (args.PUBLIC_IP_URL) {
        auto address =
            lib::net::get_public_ip(*args.PUBLIC_IP_URL, args.net.INSECURE, args.net.NO_PROXY, args.net.TIMEOUT);
        if (address.ok) msg += fmt::format("Public IP {}, ", lib::txt::printable(address.value));
    }
    msg += get_birthday();
    msg += fmt::format("Host-profile v{}\n\n", VERSION);

    append_section(msg, get_hw_info(dmi));
    append_section(msg, get_interfaces());
    append_section(msg, get_listening_ports(source));
    append_section(msg, get_nondefault_software());
    append_section(msg, get_software_found());
    append_section(msg, get_nondefault_users());
    append_section(msg, get_default_target());
    append_section(msg,
                   get_unit_files("systemctl list-unit-files --type=service --state=enabled --no-legend"));
    append_section(
        msg, get_unit_files(
                 "systemctl list-unit-files --type=mount --state=static --state=generated --no-legend"));
    append_section(
        msg, get_unit_files(
                 "systemctl list-unit-files --type=automount --state=enabled --state=static --no-legend"));
    append_section(msg, get_systemd_timers());
    append_section(msg, get_crontab());
    append_section(msg, tags);

    const std::string perfdata = osversion_perfdata(os_info) + dims.perfdata +
                                 lib::base::get_perfdata("disks", disk_count, "", {}, {}, 0);
    lib::base::oao(msg, lib::base::STATE_OK, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
