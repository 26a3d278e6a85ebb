/*
 * Works out the distribution facts from a system name and the release files.
 * get_distribution_facts() asks uname and hands the answer to detail::facts(), which on Linux
 * walks PROBES from the top and stops at the first probe that decides; os_family() then maps the
 * resulting name to its family. The order of PROBES therefore carries meaning: the os-release
 * probe without a test stands last, because placed earlier it would take the file from the probes
 * that do test it. Both tables are constant, so calls share no changing state.
 */
#include "lib/frames/distro.hpp"

#include <sys/utsname.h>

#include <span>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"

namespace lib::distro {

namespace {

// The words of the ID and ID_LIKE lines of an os-release file, lower-cased.
std::vector<std::string> os_release_ids(std::string_view content) {
    // For ID="opensuse-leap" and ID_LIKE="suse opensuse" the result is opensuse-leap, suse,
    // opensuse. Words keep the order of the file and duplicates stay, which is harmless because
    // the callers only look for a match.
    std::vector<std::string> ids;
    for (std::string_view line : txt::split(content, "\n")) {
        line = txt::strip(line);
        // The key must open the line, so VERSION_ID= is not taken for ID=, and an ID_LIKE= line
        // matches only the second key.
        for (std::string_view key : {"ID=", "ID_LIKE="}) {
            if (!line.starts_with(key)) continue;
            std::string value = txt::lower(line.substr(key.size()));
            // Quotes become spaces rather than vanish, so the word split below drops them wherever
            // they stand.
            value = txt::replace_all(txt::replace_all(value, "\"", " "), "'", " ");
            for (std::string_view word : txt::split_words(value)) ids.emplace_back(word);
        }
    }
    return ids;
}

// Derivatives pass through ID_LIKE: a file with ID=ubuntu and ID_LIKE=debian matches on its first
// word already.
bool debian_like(std::string_view content) {
    for (const auto& id : os_release_ids(content))
        if (id == "debian" || id == "ubuntu") return true;
    return false;
}

// The substring test covers names such as opensuse-leap; sles and sled do not contain "suse" and
// need their own exact comparison.
bool suse_like(std::string_view content) {
    for (const auto& id : os_release_ids(content))
        if (id.find("suse") != std::string::npos || id == "sles" || id == "sled") return true;
    return false;
}

bool amazon(std::string_view content) {
    for (const auto& id : os_release_ids(content))
        if (id == "amzn") return true;
    return false;
}

// Unlike the tests above, this one searches the whole text and minds case: NAME="Arch Linux"
// matches, while ID=arch alone does not.
bool arch(std::string_view content) { return content.find("Arch Linux") != std::string_view::npos; }

enum class Decides {
    Exists,   // the file exists, even empty; it is not read
    Content,  // a non-empty file whose content passes `accepts` (none: any)
    Search,   // a non-empty file: the search text, else its first word
};

// One attempt at naming the distribution. `search` must be set for Decides::Search, where it is
// used without a null test, and `accepts` is looked at only for Decides::Content. `name` is always
// reported as the variety, even when the distribution's name comes from the file's first word.
struct Probe {
    const char* path;
    const char* name;
    Decides decides = Decides::Content;
    const char* search = nullptr;
    bool (*accepts)(std::string_view) = nullptr;
};

// The release files in the order they are tried. The probes on os-release
// test its ID and ID_LIKE lines: Debian and its derivatives, SUSE's
// distributions and Amazon's are recognised; any other os-release names
// no known distribution ("NA").
const Probe PROBES[] = {
    {"/etc/alpine-release", "Alpine"},
    {"/etc/altlinux-release", "Altlinux", Decides::Search, "ALT"},
    {"/etc/arch-release", "Archlinux", Decides::Exists},
    {"/etc/centos-release", "CentOS"},
    {"/etc/coreos/update.conf", "Coreos"},
    {"/etc/flatcar/update.conf", "Flatcar"},
    {"/etc/gentoo-release", "Gentoo"},
    {"/etc/openwrt_release", "OpenWrt"},
    {"/etc/oracle-release", "OracleLinux", Decides::Search, "Oracle Linux"},
    {"/etc/redhat-release", "RedHat", Decides::Search, "Red Hat"},
    {"/etc/slackware-version", "Slackware"},
    {"/etc/sourcemage-release", "SMGL", Decides::Search, "Source Mage GNU/Linux"},
    {"/etc/SuSE-release", "SUSE"},
    {"/etc/system-release", "Amazon"},
    {"/etc/vmware-release", "VMwareESX", Decides::Exists},
    {"/etc/os-release", "Debian", Decides::Content, nullptr, debian_like},
    {"/etc/os-release", "SUSE", Decides::Content, nullptr, suse_like},
    {"/etc/os-release", "Amazon", Decides::Content, nullptr, amazon},
    {"/etc/os-release", "Archlinux", Decides::Content, nullptr, arch},
    {"/etc/lsb-release", "Debian"},
    {"/etc/lsb-release", "Mandriva"},
    {"/usr/lib/os-release", "ClearLinux"},
    {"/etc/os-release", "NA"},
};

// A family and the exact distribution names that belong to it.
struct Family {
    const char* family;
    std::initializer_list<std::string_view> names;
};

// Made on first use: a table of lists needs code to build.
std::span<const Family> families() {
    // The table must stay static: the returned span points into it, and the arrays behind the
    // initializer lists live just as long as the table does.
    static const Family table[] = {
        {"RedHat",
         {"RedHat",  "RHEL",        "Fedora",    "CentOS", "Scientific", "SLC",       "Ascendos",  "CloudLinux",
          "PSBM",    "OracleLinux", "OVS",       "OEL",    "Amazon",     "Virtuozzo", "XenServer", "Alibaba",
          "EulerOS", "openEuler",   "AlmaLinux", "Rocky",  "TencentOS",  "EuroLinux"}},
        {"Debian",
         {"Debian", "Ubuntu", "Raspbian", "Neon", "KDE neon", "Linux Mint", "SteamOS", "Devuan", "Kali",
          "Cumulus Linux", "Pop!_OS", "Parrot", "Pardus GNU/Linux", "Uos", "Deepin"}},
        {"Suse",
         {"SuSE", "SLES", "SLED", "openSUSE", "openSUSE Tumbleweed", "SLES_SAP", "SUSE_LINUX", "openSUSE Leap"}},
        {"Archlinux", {"Archlinux", "Antergos", "Manjaro"}},
        {"Mandrake", {"Mandrake", "Mandriva"}},
        {"Solaris", {"Solaris", "Nexenta", "OmniOS", "OpenIndiana", "SmartOS"}},
        {"Slackware", {"Slackware"}},
        {"Altlinux", {"Altlinux"}},
        {"SGML", {"SGML"}},
        {"Gentoo", {"Gentoo", "Funtoo"}},
        {"Alpine", {"Alpine"}},
        {"AIX", {"AIX"}},
        {"HP-UX", {"HPUX"}},
        {"Darwin", {"MacOSX"}},
        {"FreeBSD", {"FreeBSD", "TrueOS"}},
        {"ClearLinux", {"Clear Linux OS", "Clear Linux Mix"}},
        {"DragonFly", {"DragonflyBSD", "DragonFlyBSD", "Gentoo/DragonflyBSD", "Gentoo/DragonFlyBSD"}},
        {"NetBSD", {"NetBSD"}},
    };
    return table;
}

// The content with backslashes and quotes taken off both ends.
std::string_view strip_quotes(std::string_view text) {
    // A backslash, a single quote and a double quote. White space is not among them, so a quote
    // followed by a newline at the end of the text stays.
    constexpr std::string_view quotes = "\\'\"";
    const auto first = text.find_first_not_of(quotes);
    // Text made of nothing but quotes gives an empty view; without this test the subtraction below
    // would work on npos.
    if (first == std::string_view::npos) return {};
    // For '"Rocky"' with both kinds of quotes, first is 2 and the last kept index is 6, so 6 - 2 +
    // 1 = 5 characters remain.
    return text.substr(first, text.find_last_not_of(quotes) - first + 1);
}

}  // namespace

// Scans the families in table order and returns at the first equal name. "SUSE" is not listed in
// that spelling, so it comes back as its own family, whereas "SuSE" gives "Suse".
std::string os_family(std::string_view distribution) {
    for (const Family& f : families())
        for (std::string_view name : f.names)
            if (name == distribution) return f.family;
    return std::string(distribution);
}

namespace detail {

DistributionFacts facts(const System& system, const std::string& root) {
    // Starts with the answer for other systems: the system name stands as the distribution. The
    // Linux branch overwrites all three values.
    DistributionFacts facts{system.name, system.release, system.version};
    if (system.name == "Linux") {
        facts.distribution = "OtherLinux";
        facts.distribution_release = facts.distribution_version = "NA";
        facts.distribution_major_version = "NA";
        for (const Probe& probe : PROBES) {
            // Probe paths begin with a slash, so `root` is given without a trailing one. Only the
            // file access uses the prefixed path; the reported path is the probe's own.
            const std::string file = root + probe.path;
            if (probe.decides == Decides::Exists) {
                // An empty file is enough here, and distribution_file_parsed stays unset because
                // nothing is read.
                if (!disk::file_exists(file, true)) continue;
                facts.distribution = probe.name;
            } else {
                if (!disk::file_exists(file)) continue;
                auto read = disk::read_file(file);
                const std::string_view content = strip_quotes(read.ok ? read.value : read.error);
                if (probe.decides == Decides::Search) {
                    if (content.find(probe.search) != std::string_view::npos) {
                        facts.distribution = probe.name;
                        facts.distribution_file_search_string = probe.search;
                    } else {
                        // Without the search text the file still decides: "Rocky Linux release
                        // 9.3" in redhat-release gives the distribution Rocky with the variety
                        // RedHat.
                        const auto words = txt::split_words(content);
                        if (words.empty())
                            throw std::runtime_error(
                                fmt::format("The release file {} holds no distribution name.", probe.path));
                        facts.distribution = words.front();
                    }
                } else {
                    // A refusal moves on to the next probe, which may test the same file again;
                    // this is how the os-release probes take turns.
                    if (probe.accepts && !probe.accepts(content)) continue;
                    facts.distribution = probe.name;
                }
                facts.distribution_file_parsed = true;
            }
            facts.distribution_file_path = probe.path;
            facts.distribution_file_variety = probe.name;
            break;
        }
    }
    // Runs for every system, after the probes have settled the name, so "OtherLinux" and "NA"
    // become their own families.
    facts.os_family = os_family(facts.distribution);
    return facts;
}

}  // namespace detail

DistributionFacts get_distribution_facts() {
    // Zeroed so that the fields are empty strings should uname leave them unfilled.
    struct utsname u {};
    (void)uname(&u);  // fails only for a bad pointer
    return detail::facts({u.sysname, u.release, u.version}, "");
}

}  // namespace lib::distro
