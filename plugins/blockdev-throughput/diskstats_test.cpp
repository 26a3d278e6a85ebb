/*
 * Checks the parser on made-up lines of each layout and on lines it must refuse, then on the file
 * of the machine that runs the tests. The expected counters are given by position, in the order
 * the fields of Counters are declared.
 */
#include "plugins/blockdev-throughput/diskstats.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using lib::diskstats::Counters;
using lib::diskstats::parse_diskstats;

TEST(Diskstats, ReadsBothLayoutsInBytes) {
    // A 6.x line (discard and flush counters beyond the eleven), a 4.x line,
    // and an old kernel's short partition line.
    const std::string text =
        "   8       0 sda 100 2 800 30 40 5 160 60 0 70 90 1 2 3 4 5 6\n"
        " 253       0 dm-0 1 0 2 3 4 0 8 9 0 10 12\n"
        "   8       1 sda1 7 14 9 18\n";
    auto disks = parse_diskstats(text);
    ASSERT_TRUE(disks.ok) << disks.error;
    ASSERT_EQ(disks.value.size(), 3u);
    EXPECT_EQ(disks.value.at("sda"), (Counters{100, 2, 800 * 512, 30, 40, 5, 160 * 512, 60, 70}));
    EXPECT_EQ(disks.value.at("dm-0"), (Counters{1, 0, 2 * 512, 3, 4, 0, 8 * 512, 9, 10}));
    // The short line has no merges or times, so these stay 0; its 14 sectors become 7168 bytes.
    EXPECT_EQ(disks.value.at("sda1"), (Counters{7, 0, 14 * 512, 0, 9, 0, 18 * 512, 0, 0}));
}

// Twelve words fit neither 7 nor 14. The second line has the right 14 words, so it gets as far as
// the number check and fails there.
TEST(Diskstats, RefusesLinesItCannotRead) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"8 0 sda 1 2 3 4 5 6 7 8 9\n", "Cannot read the line \"8 0 sda 1 2 3 4 5 6 7 8 9\" of /proc/diskstats: 12 fields"},
        {"8 0 sda 1 2 3 -4 5 6 7 8 9 10 11\n",
         "Cannot read the line \"8 0 sda 1 2 3 -4 5 6 7 8 9 10 11\" of /proc/diskstats: \"-4\" is no count"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_diskstats(c.text).error, c.error) << c.text;
    // A blank line is skipped and is no error.
    EXPECT_TRUE(parse_diskstats("\n").ok);
}

// Needs a machine whose kernel lists at least one block device.
TEST(Diskstats, ReadsThisMachinesFile) {
    auto source = lib::procfs::Source();
    auto disks = lib::diskstats::read_diskstats(source);
    ASSERT_TRUE(disks.ok) << disks.error;
    EXPECT_FALSE(disks.value.empty());
}

TEST(Diskstats, KernelNameIsTheLastComponent) {
    EXPECT_EQ(lib::diskstats::kernel_name("/dev/sda1"), "sda1");
    EXPECT_EQ(lib::diskstats::kernel_name("/dev/mapper/vg-root"), "vg-root");
    EXPECT_EQ(lib::diskstats::kernel_name("nvme0n1"), "nvme0n1");
}

}  // namespace
