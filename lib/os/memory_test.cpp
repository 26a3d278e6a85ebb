/*
 * Checks how meminfo and vmstat text becomes byte figures and how the physical and swap summaries
 * are worked out from them. The parsing tests feed literal text, and the tables of edge cases fill
 * the raw structs by hand, so their results do not depend on the machine. A wrong number can
 * therefore be traced either to reading the text or to the arithmetic after it. The last test
 * reads the live /proc through a default Source and compares the result with what sysinfo reports.
 */
#include "lib/os/memory.hpp"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <fmt/format.h>

namespace {

namespace memory = lib::memory;

constexpr std::uint64_t KIB = 1024;

// Several lines are here to be skipped: SwapCached ends in the name of a wanted key,
// HugePages_Total has no unit, and DirectMap2M ends the text without a line break.
const char* const MEMINFO =
    "MemTotal:        1000000 kB\n"
    "MemFree:           50000 kB\n"
    "MemAvailable:     100000 kB\n"
    "Buffers:           20000 kB\n"
    "Cached:           200000 kB\n"
    "SwapCached:            7 kB\n"
    "Shmem:             10000 kB\n"
    "SReclaimable:      30000 kB\n"
    "SwapTotal:       2000000 kB\n"
    "SwapFree:        1500000 kB\n"
    "HugePages_Total:       0\n"
    "DirectMap2M:    1234 kB";

TEST(Meminfo, FiguresInBytes) {
    auto info = memory::parse_meminfo(MEMINFO);
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.value.total, 1000000 * KIB);
    EXPECT_EQ(info.value.free, 50000 * KIB);
    EXPECT_EQ(info.value.available, 100000 * KIB);
    EXPECT_EQ(info.value.buffers, 20000 * KIB);
    EXPECT_EQ(info.value.cached, 200000 * KIB);  // not SwapCached
    EXPECT_EQ(info.value.reclaimable, 30000 * KIB);
    EXPECT_EQ(info.value.shared, 10000 * KIB);
    EXPECT_EQ(info.value.swap_total, 2000000 * KIB);
    EXPECT_EQ(info.value.swap_free, 1500000 * KIB);

    // Without a MemAvailable line the figure stays absent, so that physical can estimate it,
    // whereas missing swap lines simply read as 0.
    auto old = memory::parse_meminfo("MemTotal: 10 kB\nMemFree: 5 kB\n");
    ASSERT_TRUE(old.ok);
    EXPECT_FALSE(old.value.available);
    EXPECT_EQ(old.value.swap_total, 0u);
}

TEST(Meminfo, MalformedLinesAreErrorsQuotingThem) {
    // Each bad line stands between two good ones, so the error must name that line alone. The last
    // value is 2^54, which times 1024 is 2^64, one more than 64 bits can hold; the Buffers value
    // is too large even before the multiplication.
    for (const char* line : {"MemTotal: 10", "MemFree: x kB", "Cached: 10 MB", "SwapFree: -1 kB",
                             "MemAvailable:", "Shmem: 10 kB 20", "Buffers: 99999999999999999999 kB",
                             "SwapTotal: 18014398509481984 kB"}) {
        auto info = memory::parse_meminfo(fmt::format("MemTotal: 1 kB\n{}\nSwapFree: 0 kB\n", line));
        EXPECT_FALSE(info.ok) << line;
        EXPECT_EQ(info.error, fmt::format("Cannot read the line \"{}\" of /proc/meminfo: no number of kB", line));
    }
}

TEST(Meminfo, PhysicalAsFreeShowsIt) {
    auto info = memory::parse_meminfo(MEMINFO);
    ASSERT_TRUE(info.ok);
    // Cached includes reclaimable slab: 200000 + 30000 = 230000. Used is 1000000 - 50000 - 20000 -
    // 230000 = 700000, while the percentage comes from the available figure: (1000000 - 100000) /
    // 1000000 = 90.
    const auto p = memory::physical(info.value);
    EXPECT_EQ(p.total, 1000000 * KIB);
    EXPECT_EQ(p.available, 100000 * KIB);
    EXPECT_EQ(p.cached, 230000 * KIB);
    EXPECT_EQ(p.used, 700000 * KIB);
    EXPECT_EQ(p.percent, 90.0);

    struct Case {
        const char* name;
        memory::Meminfo info;
        std::uint64_t available, used;
        double percent;
    };
    // In the first case available is estimated as 100 + 50 + 200 + 10 = 360, and used is the
    // remaining 640. In the second, (3000 - 1999) / 3000 is 33.37 percent, rounded to 33.4. Where
    // caches exceed total - free, used falls back to 1000 - 100 = 900 instead of wrapping below
    // zero. An available figure above the total is reported unchanged, but the percentage stops at
    // 0.
    const Case cases[] = {
        {"no MemAvailable: free + buffers + cached", {1000, 100, std::nullopt, 50, 200, 10, 0, 0, 0}, 360, 640, 64.0},
        {"rounded to one decimal", {3000, 1000, 1999, 0, 0, 0, 0, 0, 0}, 1999, 2000, 33.4},
        {"caches above total - free", {1000, 100, 500, 500, 600, 0, 0, 0, 0}, 500, 900, 50.0},
        {"nothing at all", {}, 0, 0, 0.0},
        {"available above total", {1000, 100, 2000, 0, 0, 0, 0, 0, 0}, 2000, 900, 0.0},
    };
    for (const auto& c : cases) {
        const auto q = memory::physical(c.info);
        EXPECT_EQ(q.available, c.available) << c.name;
        EXPECT_EQ(q.used, c.used) << c.name;
        EXPECT_EQ(q.percent, c.percent) << c.name;
    }
}

TEST(Meminfo, SwapAndCountersSinceBoot) {
    // pswpout_zero begins with a wanted key, so matching by prefix would replace the 20 with 3.
    auto vmstat = memory::parse_vmstat("nr_free_pages 1\npswpin 10\npswpout 20\npswpout_zero 3\n");
    ASSERT_TRUE(vmstat.ok) << vmstat.error;
    EXPECT_EQ(vmstat.value.swapped_in_pages, 10u);
    EXPECT_EQ(vmstat.value.swapped_out_pages, 20u);
    // Used is 3000 - 1000 = 2000, and 2000 / 3000 rounds to 66.7. The counters are pages and need
    // the host's page size to become bytes.
    const auto s = memory::swap({.swap_total = 3000, .swap_free = 1000}, vmstat.value);
    EXPECT_EQ(s.total, 3000u);
    EXPECT_EQ(s.used, 2000u);
    EXPECT_EQ(s.free, 1000u);
    EXPECT_EQ(s.percent, 66.7);
    EXPECT_EQ(s.swapped_in_bytes, 10u * lib::procfs::page_size());
    EXPECT_EQ(s.swapped_out_bytes, 20u * lib::procfs::page_size());

    // A host without swap has a total of 0, and the percentage must be 0 rather than the result of
    // 0 / 0.
    const auto none = memory::swap({}, {});
    EXPECT_EQ(none.percent, 0.0);
    EXPECT_EQ(none.used, 0u);
    // An absent counter counts as 0, but one that is present and malformed is an error.
    auto missing = memory::parse_vmstat("nr_free_pages 1\n");
    ASSERT_TRUE(missing.ok);
    EXPECT_EQ(missing.value.swapped_out_pages, 0u);
    EXPECT_EQ(memory::parse_vmstat("pswpin 1\npswpout x\n").error,
              "Cannot read the line \"pswpout x\" of /proc/vmstat: no number of pages");
}

TEST(Meminfo, LiveSystemAgreesWithSysinfo) {
    lib::procfs::Source source;
    auto p = memory::read_physical(source);
    ASSERT_TRUE(p.ok) << p.error;
    auto s = memory::read_swap(source);
    ASSERT_TRUE(s.ok) << s.error;
    // The word struct is required, because the function of the same name hides the type.
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    // sysinfo counts in units of mem_unit bytes, and the cast makes the product 64 bits wide. Only
    // the totals are compared exactly; the other figures move between two reads, so they are
    // merely held within bounds.
    EXPECT_EQ(p.value.total, static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
    EXPECT_EQ(s.value.total, static_cast<std::uint64_t>(info.totalswap) * info.mem_unit);
    EXPECT_GT(p.value.available, 0u);
    EXPECT_LE(p.value.available, p.value.total);
    EXPECT_LE(p.value.used + p.value.free, p.value.total);
    EXPECT_GT(p.value.percent, 0.0);
    EXPECT_LT(p.value.percent, 100.0);
}

}  // namespace
