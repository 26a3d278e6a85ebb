/*
 * Checks get_real_disks in three settings: a made-up root tree with a shell script in place of
 * udevadm, the same kind of tree without the tool or without the mounts file, and the host the
 * tests run on. The script writes its arguments to a file beside itself, so the first test can
 * compare both the returned disks and the exact calls that led to them. The host test only checks
 * that known devices turn up, since its mounts cannot be fixed in advance.
 */
#include "plugins/blockdev-throughput/real_disks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/run.hpp"

namespace {

using lib::real_disks::get_real_disks;
using lib::real_disks::RealDisk;

// Appends its arguments to "calls" in its own directory, each ended by a bar, so a device split
// into two arguments would show. Other options than the expected ones exit with 9. The name
// vg-home=x holds a second equals sign, so a property has to be split at the first one only.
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

// /dev/mapper/vg-root and /dev/dm-0 are one device under two names and must end up in one entry.
// The line with no mount point and the line starting with a blank yield no disk. In this raw
// string \040 stays four characters, as in the kernel's file.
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
    // Repeats the comparison by element so that a failure names the index; the smaller size keeps
    // it in bounds when the counts differ.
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
    // A shell given the device name would run touch and create this file; ${IFS} stands for the
    // blank that a mounts field cannot hold. Both the temporary directory and the working
    // directory are looked at.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(GetRealDisks, WithoutUdevOrMounts) {
    harness::TempDir dir;
    // With no tool to ask, the path itself decides: /dev/sda1 lands in bd, while /dev/mapper/x
    // lands in dmd and leaves bd empty.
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
        // Mapper paths are left out because get_real_disks reports such a disk under the DEVNAME
        // udev gives, for example /dev/dm-0, so the path from the mounts file need not appear in
        // bd.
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
