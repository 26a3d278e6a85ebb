/*
 * Checks the distribution lookup against release files written into a temporary directory, which
 * is passed to facts() as the root. linux_with() builds such a host and decided() builds the facts
 * expected when a release file settles the name; the table test compares the two as whole structs,
 * so a stray value in any field fails the case. Other tests cover systems that are not Linux, the
 * family names and a blank file. The last one reads the real files of the machine it runs on.
 */
#include "lib/frames/distro.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/run.hpp"

namespace {

using lib::distro::DistributionFacts;
using lib::distro::detail::facts;
using lib::distro::detail::System;

// The kernel texts are filled in so the tests can show that Linux results carry "NA" instead. The
// word Debian in the version text must not influence the distribution either.
const System LINUX{"Linux", "6.1.0-18-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1"};

// The facts of a Linux host whose release files are `files`.
DistributionFacts linux_with(const std::vector<std::pair<std::string, std::string>>& files) {
    // The directory has to exist until facts() has returned, as the release files are read during
    // that call.
    harness::TempDir root;
    // Paths are written as on a real host; dropping the leading slash makes them relative to the
    // temporary directory.
    for (const auto& [path, content] : files) root.write(path.substr(1), content);
    return facts(LINUX, root.path());
}

// Expected facts for a host where a release file decided. `path` is the path without the temporary
// root. Pass std::nullopt as `parsed` for probes that go by existence alone.
DistributionFacts decided(std::string name, std::string family, std::string path, std::string variety,
                          std::optional<bool> parsed = true,
                          std::optional<std::string> search = std::nullopt) {
    // The values are matched to the struct's fields by position, so they must follow its order:
    // the family is the second parameter but the last field.
    return {
        std::move(name),  "NA", "NA", "NA", std::move(path), std::move(variety), parsed, std::move(search),
        std::move(family)};
}

constexpr const char* DEBIAN_OS_RELEASE =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nID=debian\n";
constexpr const char* UBUNTU_OS_RELEASE = "NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n";
// Matches through both lines: opensuse-leap contains "suse", and so do the words of ID_LIKE.
constexpr const char* LEAP_OS_RELEASE =
    "NAME=\"openSUSE Leap\"\nID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n";
// The NAME line is what the Arch probe finds, since it looks for "Arch Linux" and not for the ID.
constexpr const char* ARCH_OS_RELEASE = "NAME=\"Arch Linux\"\nID=arch\n";
// Fits none of the os-release tests, so it falls through to the last probe, which accepts any
// content.
constexpr const char* NIXOS_OS_RELEASE = "NAME=NixOS\nID=nixos\n";

TEST(Distro, TheFirstDecidingReleaseFileNamesTheDistribution) {
    // Several cases supply two files to pin the probe order. With oracle-release and
    // redhat-release both present, the former is tried first and gives OracleLinux; a swap in the
    // table would report RedHat. The Ubuntu case likewise shows os-release winning over
    // lsb-release.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        DistributionFacts want;
    } cases[] = {
        {"empty arch-release decides on existence",
         {{"/etc/arch-release", ""}, {"/etc/os-release", DEBIAN_OS_RELEASE}},
         decided("Archlinux", "Archlinux", "/etc/arch-release", "Archlinux", std::nullopt)},
        {"RHEL: the search text",
         {{"/etc/redhat-release", "Red Hat Enterprise Linux release 9.4 (Plow)\n"}},
         decided("RedHat", "RedHat", "/etc/redhat-release", "RedHat", true, "Red Hat")},
        {"Rocky: the first word of redhat-release",
         {{"/etc/redhat-release", "Rocky Linux release 9.3 (Blue Onyx)\n"},
          {"/etc/os-release", "ID=\"rocky\"\n"}},
         decided("Rocky", "RedHat", "/etc/redhat-release", "RedHat")},
        {"quotes around the content do not count",
         {{"/etc/redhat-release", "\"AlmaLinux release 9.3\"\n"}},
         decided("AlmaLinux", "RedHat", "/etc/redhat-release", "RedHat")},
        {"Oracle Linux",
         {{"/etc/oracle-release", "Oracle Linux Server release 8.9\n"},
          {"/etc/redhat-release", "Red Hat Enterprise Linux release 8.9 (Ootpa)\n"}},
         decided("OracleLinux", "RedHat", "/etc/oracle-release", "OracleLinux", true, "Oracle Linux")},
        {"CentOS decides at centos-release",
         {{"/etc/centos-release", "CentOS Linux release 7.9.2009 (Core)\n"},
          {"/etc/redhat-release", "CentOS Linux release 7.9.2009 (Core)\n"}},
         decided("CentOS", "RedHat", "/etc/centos-release", "CentOS")},
        {"an empty centos-release is skipped",
         {{"/etc/centos-release", ""}, {"/etc/redhat-release", "Fedora release 39 (Thirty Nine)\n"}},
         decided("Fedora", "RedHat", "/etc/redhat-release", "RedHat")},
        {"Debian by its os-release",
         {{"/etc/os-release", DEBIAN_OS_RELEASE}},
         decided("Debian", "Debian", "/etc/os-release", "Debian")},
        {"Ubuntu gives Debian",
         {{"/etc/os-release", UBUNTU_OS_RELEASE}, {"/etc/lsb-release", "DISTRIB_ID=Ubuntu\n"}},
         decided("Debian", "Debian", "/etc/os-release", "Debian")},
        {"openSUSE without SuSE-release is SUSE, its own family",
         {{"/etc/os-release", LEAP_OS_RELEASE}},
         decided("SUSE", "SUSE", "/etc/os-release", "SUSE")},
        {"Arch Linux by its os-release",
         {{"/etc/os-release", ARCH_OS_RELEASE}},
         decided("Archlinux", "Archlinux", "/etc/os-release", "Archlinux")},
        {"an os-release of no known distribution",
         {{"/etc/os-release", NIXOS_OS_RELEASE}},
         decided("NA", "NA", "/etc/os-release", "NA")},
        {"lsb-release gives Debian",
         {{"/etc/lsb-release", "DISTRIB_ID=LinuxMint\n"}},
         decided("Debian", "Debian", "/etc/lsb-release", "Debian")},
        {"only /usr/lib/os-release",
         {{"/usr/lib/os-release", "NAME=\"Clear Linux OS\"\n"}},
         decided("ClearLinux", "ClearLinux", "/usr/lib/os-release", "ClearLinux")},
        {"no release file",
         {},
         {"OtherLinux", "NA", "NA", "NA", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          "OtherLinux"}},
    };
    // The case name is printed on failure, because every case shares this one line.
    for (const auto& c : cases) EXPECT_EQ(linux_with(c.files), c.want) << c.name;
}

// The Debian os-release is there as bait: were it read, the distribution would come out as Debian.
TEST(Distro, OtherSystemsAreTheirOwnNameAndReadNoFile) {
    harness::TempDir root;
    root.write("etc/os-release", DEBIAN_OS_RELEASE);
    const struct {
        System system;
        const char* family;
    } cases[] = {{{"Darwin", "23.4.0", "Darwin Kernel Version 23.4.0"}, "Darwin"},
                 {{"FreeBSD", "14.0-RELEASE", "FreeBSD 14.0-RELEASE"}, "FreeBSD"},
                 {{"AIX", "3", "7"}, "AIX"}};
    for (const auto& c : cases) {
        // Release and version are passed through, while the major version and the four file fields
        // stay unset. Darwin is not a listed distribution name and so is its own family; FreeBSD
        // and AIX are found in the table.
        const DistributionFacts want{c.system.name, c.system.release, c.system.version,
                                     std::nullopt,  std::nullopt,     std::nullopt,
                                     std::nullopt,  std::nullopt,     c.family};
        EXPECT_EQ(facts(c.system, root.path()), want) << c.system.name;
    }
}

TEST(Distro, FamiliesMatchNamesExactly) {
    // Pairs of name and expected family. "rocky" shows that case matters, "SUSE" and "SMGL" that
    // an unlisted name returns unchanged, and "HPUX" that a family can be spelled differently from
    // its member.
    const std::pair<const char*, const char*> cases[] = {
        {"Rocky", "RedHat"},  {"Pop!_OS", "Debian"}, {"openSUSE Leap", "Suse"},
        {"SUSE", "SUSE"},     {"SMGL", "SMGL"},      {"rocky", "rocky"},
        {"MacOSX", "Darwin"}, {"HPUX", "HP-UX"},     {"Gentoo/DragonFlyBSD", "DragonFly"}};
    for (const auto& [name, family] : cases) EXPECT_EQ(lib::distro::os_family(name), family) << name;
}

TEST(Distro, ABlankReleaseFileWithASearchTextRaises) {
    harness::TempDir root;
    // The file is not empty, so it is read; it lacks the search text and has no first word to fall
    // back on, which leads to the exception.
    root.write("etc/redhat-release", " \n\t\n");
    EXPECT_THROW((void)facts(LINUX, root.path()), std::runtime_error);
}

// Depends on the machine: it passes only where no earlier probe decides and os-release names
// Debian or a derivative such as Ubuntu.
TEST(Distro, ThisHostIsDebian) {
    const DistributionFacts f = lib::distro::get_distribution_facts();
    EXPECT_EQ(f.distribution, "Debian");
    EXPECT_EQ(f.os_family, "Debian");
    EXPECT_EQ(f.distribution_file_path, "/etc/os-release");
}

}  // namespace
