/*
 * Tests the mount-table and file-system parsers on literal text, the filter for device-backed
 * mounts on a small fixture tree, and the usage arithmetic on hand-filled statvfs structs. Tests
 * that need real statistics use a temporary directory as the root, so the paths in the expected
 * errors carry that root. The last test runs the same chain on the host, from listing the mounts
 * to asking for the usage of each, and checks properties rather than fixed values.
 */
#include "lib/os/mounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/run.hpp"

namespace {

namespace mounts = lib::mounts;

TEST(Mounts, MountTableWithEscapes) {
    // The doubled backslashes put a single one in the text, so the parser sees "\040" just as the
    // kernel writes it. Six lines give five mounts because the empty one is skipped, and the tmpfs
    // line shows that four fields suffice.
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
    // sysfs and tmpfs are dropped for their nodev mark, while zfs is kept despite it. fuseblk
    // shows that the leading tab is not needed, and the empty line adds no kind.
    EXPECT_EQ(mounts::parse_filesystems("nodev\tsysfs\nnodev\ttmpfs\n\text4\n\tvfat\nnodev\tzfs\n"
                                        "\tsquashfs\nfuseblk\n\n"),
              (std::vector<std::string>{"ext4", "vfat", "zfs", "squashfs", "fuseblk"}));
}

TEST(Mounts, PhysicalLeavesOutWhatLivesOnNoDevice) {
    harness::TempDir tree;
    tree.write("proc/filesystems", "nodev\tproc\nnodev\ttmpfs\n\text4\n\tvfat\nnodev\tzfs\n");
    // The entries fall out for different reasons: proc and tmpfs are nodev kinds, "none" is no
    // device although its kind is ext4, and btrfs is not in the list of kinds above. The three
    // that remain keep the order of the table.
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

    // In an empty tree both files are missing; the error names /proc/filesystems because that one
    // is read first.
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
    // Each block count is multiplied by the fragment size: 1000 * 4096 = 4096000, 700 * 4096 =
    // 2867200 and 250 * 4096 = 1024000.
    const auto u = mounts::usage(st);
    EXPECT_EQ(u.total, 4096000u);
    EXPECT_EQ(u.used, 2867200u);
    EXPECT_EQ(u.free, 1024000u);
    EXPECT_EQ(u.percent, 73.7);  // 700 / (700 + 250)

    // With every count at 0, used + free is 0 as well, and the percentage must still be a plain 0.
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

    // inodes gets the full path, unlike usage, which adds the root itself. The temporary directory
    // has to lie on a file system that counts inodes, or the total would be 0 and the check would
    // fail.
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
        // The tab and the line break around the kind make the search match a whole name, so "fuse"
        // is not found inside "fuseblk".
        EXPECT_NE(kinds.find("\t" + m.type + "\n"), std::string::npos) << m.type;
        // zfs is exempt because the kernel lists it as nodev although physical keeps it.
        if (m.type != "zfs") {
            EXPECT_EQ(kinds.find("nodev\t" + m.type + "\n"), std::string::npos) << m.type;
        }
        EXPECT_TRUE(mounts::usage(source, m.mountpoint).ok) << m.mountpoint;
    }
}

}  // namespace
