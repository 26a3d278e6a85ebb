/*
 * Runs the forum-memcache plugin on canned pages and compares the complete output, table and
 * performance data, with literal text. The expected performance data is kept apart from the
 * tables, because several cases share a fixture and differ only in thresholds or severity. Cases
 * with a broken page expect an error line and exit code 3. A change to a label, a column or the
 * rounding in the plugin therefore shows up in several places here.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "testing/forum.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "forum-memcache";

// The performance data of the fixtures, with the thresholds filled in.
std::string healthy_perfdata(int warn, int crit) {
    // Only the percentFull entries carry thresholds, so {0} and {1} are reused once for each of
    // the four caches. The other figures belong to healthy.json and stay the same whatever
    // thresholds are given. Hits and misses appear as bare digits, since the plugin strips the
    // separators, while 52.60 keeps its final zero because the text is passed on as sent.
    return fmt::format(
        "'cache_postCache_hitRatio'=90.9%;;;0;100 'cache_postCache_hits'=12345c;;;0; "
        "'cache_postCache_itemCount'=3561;;;0; 'cache_postCache_length'=3561;;;0;10000 "
        "'cache_postCache_misses'=1234c;;;0; 'cache_postCache_percentFull'=35.61%;{0};{1};0;100 "
        "'cache_groupCache_hitRatio'=99.7%;;;0;100 'cache_groupCache_hits'=1234567c;;;0; "
        "'cache_groupCache_itemCount'=812;;;0; 'cache_groupCache_length'=812;;;0;40000 "
        "'cache_groupCache_misses'=4321c;;;0; 'cache_groupCache_percentFull'=2.03%;{0};{1};0;100 "
        "'cache_localCache_hitRatio'=99.7%;;;0;100 'cache_localCache_hits'=98765c;;;0; "
        "'cache_localCache_itemCount'=92;;;0; 'cache_localCache_length'=92;;;0;40000 "
        "'cache_localCache_misses'=321c;;;0; 'cache_localCache_percentFull'=0.23%;{0};{1};0;100 "
        "'cache_objectCache_hitRatio'=98.7%;;;0;100 'cache_objectCache_hits'=7654321c;;;0; "
        "'cache_objectCache_itemCount'=21040;;;0; 'cache_objectCache_length'=21040;;;0;40000 "
        "'cache_objectCache_misses'=98765c;;;0; 'cache_objectCache_percentFull'=52.60%;{0};{1};0;100\n",
        warn, crit);
}

// The thresholds are written out as 80 and 90 because the cases that use this text run with the
// defaults. The severity option changes the table and the exit code but nothing in here, so both
// strained cases can share it.
const std::string STRAINED_PERFDATA =
    "'cache_postCache_hitRatio'=100.0%;;;0;100 'cache_postCache_hits'=999c;;;0; "
    "'cache_postCache_itemCount'=3561;;;0; 'cache_postCache_length'=3561;;;0;10000 "
    "'cache_postCache_misses'=0c;;;0; 'cache_postCache_percentFull'=35.61%;80;90;0;100 "
    "'cache_groupCache_hitRatio'=99.7%;;;0;100 'cache_groupCache_hits'=1234567c;;;0; "
    "'cache_groupCache_itemCount'=812;;;0; 'cache_groupCache_length'=812;;;0;40000 "
    "'cache_groupCache_misses'=4321c;;;0; 'cache_groupCache_percentFull'=2.03%;80;90;0;100 "
    "'cache_localCache_hitRatio'=0.0%;;;0;100 'cache_localCache_hits'=0c;;;0; "
    "'cache_localCache_itemCount'=0;;;0; 'cache_localCache_length'=0;;;0;40000 "
    "'cache_localCache_misses'=0c;;;0; 'cache_localCache_percentFull'=0.00%;80;90;0;100 "
    "'cache_objectCache_hitRatio'=15.4%;;;0;100 'cache_objectCache_hits'=2468c;;;0; "
    "'cache_objectCache_itemCount'=32000;;;0; 'cache_objectCache_length'=32000;;;0;40000 "
    "'cache_objectCache_misses'=13579c;;;0; 'cache_objectCache_percentFull'=80.00%;80;90;0;100\n";

// With -w 30 -c 35 the levels 35.61 and 52.60 are critical, while 2.03 and 0.23 stay unmarked. In
// strained.json the objectCache holds 32000 of 40000 entries, exactly 80.00%, which shows that
// reaching the threshold is enough for a warning. Raising the severity turns only the marker of
// the disabled localCache into [CRITICAL]; the objectCache keeps its [WARNING], and the worse of
// the two gives exit code 2.
TEST(ForumMemcache, CachesJudgedByFillLevelAndState) {
    // Each case holds a name, the plugin arguments, the expected output and the exit code. Cells
    // are padded to the widest entry of their column, so a longer marker widens the header and the
    // rule as well: [CRITICAL] needs one character more than [WARNING]. The last row ends without
    // padding, directly followed by the bar that opens the performance data. In the case with a
    // line break, the expected text holds a backslash and an n, not a real break, so the forged
    // second line stays inside the error message.
    const harness::Case cases[] = {
        // Counters with thousands separators as text, figures as text
        {"healthy", harness::canned_page(PLUGIN, "healthy.json"),
         "Everything is ok.\n\n"
         "Cache       ! Enabled ! Usage  ! Size          ! Hits  ! Misses ! HitRatio \n"
         "------------+---------+--------+---------------+-------+--------+----------\n"
         "postCache   ! True    ! 35.61% ! 3.6K / 10.0K  ! 12.3K ! 1.2K   ! 90.9%    \n"
         "groupCache  ! True    ! 2.03%  ! 812.0 / 40.0K ! 1.2M  ! 4.3K   ! 99.7%    \n"
         "localCache  ! True    ! 0.23%  ! 92.0 / 40.0K  ! 98.8K ! 321.0  ! 99.7%    \n"
         "objectCache ! True    ! 52.60% ! 21.0K / 40.0K ! 7.7M  ! 98.8K  ! 98.7%|" +
             healthy_perfdata(80, 90),
         0},
        {"fill levels at and above the thresholds", harness::canned_page(PLUGIN, "healthy.json", {"-w", "30", "-c", "35"}),
         "There are critical errors.\n\n"
         "Cache       ! Enabled ! Usage             ! Size          ! Hits  ! Misses ! HitRatio \n"
         "------------+---------+-------------------+---------------+-------+--------+----------\n"
         "postCache   ! True    ! 35.61% [CRITICAL] ! 3.6K / 10.0K  ! 12.3K ! 1.2K   ! 90.9%    \n"
         "groupCache  ! True    ! 2.03%             ! 812.0 / 40.0K ! 1.2M  ! 4.3K   ! 99.7%    \n"
         "localCache  ! True    ! 0.23%             ! 92.0 / 40.0K  ! 98.8K ! 321.0  ! 99.7%    \n"
         "objectCache ! True    ! 52.60% [CRITICAL] ! 21.0K / 40.0K ! 7.7M  ! 98.8K  ! 98.7%|" +
             healthy_perfdata(30, 35),
         2},
        // Figures as numbers; a disabled cache; a fill level equal to the warning threshold
        {"disabled cache, fill level at the warning threshold", harness::canned_page(PLUGIN, "strained.json"),
         "There are warnings.\n\n"
         "Cache       ! Enabled         ! Usage            ! Size          ! Hits  ! Misses ! HitRatio \n"
         "------------+-----------------+------------------+---------------+-------+--------+----------\n"
         "postCache   ! True            ! 35.61%           ! 3.6K / 10.0K  ! 999.0 ! 0.0    ! 100.0%   \n"
         "groupCache  ! True            ! 2.03%            ! 812.0 / 40.0K ! 1.2M  ! 4.3K   ! 99.7%    \n"
         "localCache  ! False [WARNING] ! 0.00%            ! 0.0 / 40.0K   ! 0.0   ! 0.0    ! 0.0%     \n"
         "objectCache ! True            ! 80.00% [WARNING] ! 32.0K / 40.0K ! 2.5K  ! 13.6K  ! 15.4%|" +
             STRAINED_PERFDATA,
         1},
        {"disabled cache is critical by --severity", harness::canned_page(PLUGIN, "strained.json", {"--severity", "crit"}),
         "There are critical errors.\n\n"
         "Cache       ! Enabled          ! Usage            ! Size          ! Hits  ! Misses ! HitRatio \n"
         "------------+------------------+------------------+---------------+-------+--------+----------\n"
         "postCache   ! True             ! 35.61%           ! 3.6K / 10.0K  ! 999.0 ! 0.0    ! 100.0%   \n"
         "groupCache  ! True             ! 2.03%            ! 812.0 / 40.0K ! 1.2M  ! 4.3K   ! 99.7%    \n"
         "localCache  ! False [CRITICAL] ! 0.00%            ! 0.0 / 40.0K   ! 0.0   ! 0.0    ! 0.0%     \n"
         "objectCache ! True             ! 80.00% [WARNING] ! 32.0K / 40.0K ! 2.5K  ! 13.6K  ! 15.4%|" +
             STRAINED_PERFDATA,
         2},
        {"missing cache", harness::canned_page(PLUGIN, "no-object-cache.json"),
         "lib::jsonpath::Missing: missing \"objectCache.hits\" in the answer\n", 3},
        {"counter that is no number", harness::canned_page(PLUGIN, "garbled-hits.json"),
         "lib::jsonpath::WrongType: \"postCache.hits\" is no number in the answer: 12,345 hits\n", 3},
        {"counter holding a line break", harness::canned_page(PLUGIN, "hits-with-break.json"),
         "lib::jsonpath::WrongType: \"postCache.hits\" is no number in the answer: 12,345\\nEverything is ok.\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);

    // Run outside the list because only the exit code and the end of the table matter here; the
    // full table of this fixture is already compared above. Without the option the same page gives
    // exit code 1.
    auto always = harness::run_plugin(PLUGIN, harness::canned_page(PLUGIN, "strained.json", {"--always-ok"}));
    EXPECT_EQ(always.code, 0);
    // The last table cell, the note and the bar are searched as one piece, which pins the note
    // between the table and the performance data. On failure the whole output is printed.
    EXPECT_NE(always.out.find("15.4% (always ok)|"), std::string::npos) << always.out;
}

// The path is spelled out here independently of the plugin's own constant, so changing one
// requires changing the other.
TEST(ForumMemcache, ReadsTheCachePage) { harness::check_served(PLUGIN, "/api/admin/advanced/cache", "healthy.json"); }

}  // namespace
