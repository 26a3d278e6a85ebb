#include "lib/os/mounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/run.hpp"

namespace test_lib_os_mounts {

namespace {

namespace mounts = lib::mounts;

TEST(Mounts, MountTableWithEscapes) {
    auto m = mounts::parse_mounts(
        "/dev/vda / ext4 rw,relatime 0 0\n"
        "\n"
        "/dev/sdb1 /media/USB\\040Stick\\011tab vfat rw,uid=1000 0 0\n"
        "/srv/a\\134b /mnt/x\\012y none rw,bind 0 0\n"
        "tmpfs /run tmpfs rw\n"
        "odd /mnt/\\0 ext4 rw 0 0\n");
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_EQ(m.value.size(), 5u);
    EXPECT_EQ(m.value[0].device, "/dev/vda");
    EXPECT_EQ(m.value[0].mountpoint, "/");
    EXPECT_EQ(m.value[0].type, "ext4");
    EXPECT_EQ(m.value[0].options, "rw,relatime");
    EXPECT_EQ(m.value[1].mountpoint, "/media/USB Stick\ttab");
    EXPECT_EQ(m.value[1].options, "rw,uid=1000");
    EXPECT_EQ(m.value[2].device, "/srv/a\\b");
    EXPECT_EQ(m.value[2].mountpoint, "/mnt/x\ny");
    EXPECT_EQ(m.value[3].type, "tmpfs");
    EXPECT_EQ(m.value[4].mountpoint, "/mnt/\\0");  // no escape: left as it is

    EXPECT_EQ(mounts::parse_mounts("/dev/vda / ext4 rw 0 0\n/dev/vdb /x ext4\n").error,
              "Cannot read the line \"/dev/vdb /x ext4\" of /proc/self/mounts: fewer than four fields");
}

TEST(Mounts, KindsThatLiveOnDevices) {
    EXPECT_EQ(mounts::parse_filesystems("nodev\tsysfs\nnodev\ttmpfs\n\text4\n\tvfat\nnodev\tzfs\n"
                                        "\tsquashfs\nfuseblk\n\n"),
              (std::vector<std::string>{"ext4", "vfat", "zfs", "squashfs", "fuseblk"}));
}

TEST(Mounts, PhysicalLeavesOutWhatLivesOnNoDevice) {
    harness::TempDir tree;
    tree.write("proc/filesystems", "nodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\nnodev\tzfs\n");
    tree.write("proc/self/mounts",
               "proc /proc proc rw 0 0\n"
               "/dev/sda1 / ext4 rw 0 0\n"
               "tmpfs /run tmpfs rw 0 0\n"
               "none /mnt/a ext4 rw 0 0\n"
               "tank/home /home zfs rw 0 0\n"
               "/dev/sda2 /boot/efi vfat rw 0 0\n"
               "/dev/sdb1 /mnt/b btrfs rw 0 0\n");
    lib::procfs::Source source({tree.path()});
    auto found = mounts::physical(source);
    ASSERT_TRUE(found.ok) << found.error;
    std::vector<std::string> points;
    for (const auto& m : found.value) points.push_back(m.mountpoint);
    EXPECT_EQ(points, (std::vector<std::string>{"/", "/home", "/boot/efi"}));

    harness::TempDir empty;
    lib::procfs::Source nothing({empty.path()});
    EXPECT_EQ(mounts::physical(nothing).error,
              "Cannot read " + empty.path() + "/proc/filesystems: No such file or directory");
}

TEST(Mounts, UsageFromTheFileSystemStatistics) {
    struct statvfs st {};
    st.f_frsize = 4096;
    st.f_blocks = 1000;
    st.f_bfree = 300;   // 700 used
    st.f_bavail = 250;  // 50 reserved for root
    const auto u = mounts::usage(st);
    EXPECT_EQ(u.total, 4096000u);
    EXPECT_EQ(u.used, 2867200u);
    EXPECT_EQ(u.free, 1024000u);
    EXPECT_EQ(u.percent, 73.7);  // 700 / (700 + 250)

    struct statvfs nothing {};
    const auto empty = mounts::usage(nothing);
    EXPECT_EQ(empty.total, 0u);
    EXPECT_EQ(empty.percent, 0.0);
}

TEST(Mounts, StatisticsOfPathsUnderTheRoot) {
    harness::TempDir tree;
    tree.write("data/file", "x");
    lib::procfs::Source source({tree.path()});
    auto u = mounts::usage(source, "/data");
    ASSERT_TRUE(u.ok) << u.error;
    EXPECT_GT(u.value.total, 0u);
    EXPECT_EQ(mounts::usage(source, "/gone").error,
              "Cannot read the usage of " + tree.path() + "/gone: No such file or directory");

    auto i = mounts::inodes(tree.path());
    ASSERT_TRUE(i.ok) << i.error;
    EXPECT_GT(i.value.total, 0u);
    EXPECT_LT(i.value.free, i.value.total);
    EXPECT_EQ(mounts::inodes(tree.path() + "/gone").error,
              "Cannot read the file-system statistics of " + tree.path() + "/gone: No such file or directory");
}

TEST(Mounts, LiveSystem) {
    lib::procfs::Source source;
    auto found = mounts::physical(source);
    ASSERT_TRUE(found.ok) << found.error;
    const std::string kinds = harness::read_file("/proc/filesystems");
    for (const auto& m : found.value) {
        EXPECT_FALSE(m.device.empty());
        EXPECT_NE(kinds.find("\t" + m.type + "\n"), std::string::npos) << m.type;
        if (m.type != "zfs") {
            EXPECT_EQ(kinds.find("nodev\t" + m.type + "\n"), std::string::npos) << m.type;
        }
        EXPECT_TRUE(mounts::usage(source, m.mountpoint).ok) << m.mountpoint;
    }
}

using lib::mounts::get_real_disks;
using lib::mounts::RealDisk;

constexpr const char* FAKE_UDEVADM = R"(#!/bin/sh
printf '%s|' "$@" >> "$(dirname "$0")/calls"
echo >> "$(dirname "$0")/calls"
[ "$1 $2 $3" = "info --query=property --name" ] || exit 9
case "$4" in
  /dev/mapper/vg-root) printf 'DEVPATH=/devices/virtual/block/dm-0\nDEVNAME=/dev/dm-0\nDM_NAME=vg-root\n' ;;
  /dev/dm-0) printf 'DEVNAME=/dev/dm-0\nDM_NAME=vg-root\n' ;;
  /dev/dm-1) printf 'DEVNAME=/dev/dm-1\nDM_NAME=vg-home=x\n' ;;
  /dev/mapper/gone*) echo "Unknown device" >&2; exit 1 ;;
  *) printf 'DEVNAME=%s\nDEVTYPE=partition\n' "$4" ;;
esac
)";

constexpr const char* MOUNTS = R"(sysfs /sys sysfs rw,nosuid 0 0
/dev/sda1 / ext4 rw,relatime 0 0
tmpfs /run tmpfs rw 0 0
/dev/mapper/vg-root /srv xfs rw 0 0
/dev/sda1 /var/lib/docker ext4 rw,relatime 0 0
/dev/dm-1 /home ext4 rw 0 0
/dev/mapper/gone /mnt/gone ext4 rw 0 0
/dev/mapper/gone2 /mnt/gone2 ext4 rw 0 0
/dev/dm-0 /mnt/with\040blank ext4 rw 0 0
/dev/sdb
/dev/sd$(touch${IFS}pwned) /mnt/x ext4 rw 0 0
 /dev/sdc /mnt/indented ext4 rw 0 0
)";

TEST(GetRealDisks, MountsWithUdevNames) {
    harness::TempDir dir;
    dir.write("root/proc/mounts", MOUNTS);
    const std::string udevadm = dir.write("bin/udevadm", FAKE_UDEVADM, 0755);

    std::vector<RealDisk> disks = get_real_disks(dir.path() + "/root", udevadm);
    const std::vector<RealDisk> expected = {
        {"/dev/sda1", "", "/ /var/lib/docker"},
        {"/dev/dm-0", "/dev/mapper/vg-root", "/srv /mnt/with\\040blank"},
        {"/dev/dm-1", "/dev/mapper/vg-home=x", "/home"},
        {"", "/dev/mapper/gone", "/mnt/gone"},
        {"", "/dev/mapper/gone2", "/mnt/gone2"},
        {"/dev/sd$(touch${IFS}pwned)", "", "/mnt/x"},
    };
    EXPECT_EQ(disks, expected);
    for (size_t i = 0; i < std::min(disks.size(), expected.size()); ++i)
        EXPECT_EQ(disks[i], expected[i]) << i;

    // One call per device, the device as its own argument, nothing run by a shell.
    EXPECT_EQ(harness::read_file(dir.path() + "/bin/calls"),
              "info|--query=property|--name|/dev/sda1|\n"
              "info|--query=property|--name|/dev/mapper/vg-root|\n"
              "info|--query=property|--name|/dev/dm-1|\n"
              "info|--query=property|--name|/dev/mapper/gone|\n"
              "info|--query=property|--name|/dev/mapper/gone2|\n"
              "info|--query=property|--name|/dev/dm-0|\n"
              "info|--query=property|--name|/dev/sd$(touch${IFS}pwned)|\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(GetRealDisks, WithoutUdevOrMounts) {
    harness::TempDir dir;
    dir.write("root/proc/mounts", "/dev/sda1 / ext4 rw 0 0\n/dev/mapper/x /srv ext4 rw 0 0\n");
    EXPECT_EQ(get_real_disks(dir.path() + "/root", dir.path() + "/no-udevadm"),
              (std::vector<RealDisk>{{"/dev/sda1", "", "/"}, {"", "/dev/mapper/x", "/srv"}}));
    EXPECT_EQ(get_real_disks(dir.path() + "/none"), std::vector<RealDisk>{});
}

TEST(GetRealDisks, ThisMachine) {
    // Every local block device mount of this host's /proc/mounts, once.
    std::string mounts = harness::read_file("/proc/mounts");
    std::vector<std::string> devices;
    size_t pos = 0;
    while (pos < mounts.size()) {
        size_t end = mounts.find('\n', pos);
        std::string line = mounts.substr(pos, end - pos);
        pos = end == std::string::npos ? mounts.size() : end + 1;
        if (line.starts_with("/dev/") && !line.starts_with("/dev/mapper/")) {
            std::string device = line.substr(0, line.find(' '));
            if (std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
        }
    }
    std::vector<std::string> found;
    for (const auto& disk : get_real_disks()) found.push_back(disk.bd);
    for (const auto& device : devices)
        EXPECT_NE(std::find(found.begin(), found.end(), device), found.end()) << device;
}

}  // namespace

}  // namespace test_lib_os_mounts
