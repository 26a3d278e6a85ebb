/*
 * Runs the plugin as a whole and compares its complete output and exit code. Most cases put a
 * prepared counter file in place of the kernel's, one hides the kernel's file, and the last reads
 * the live one. The expected perfdata is built from label and value pairs, so a case states only
 * the numbers and their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/core/txt.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* STAT = "/proc/fs/xfs/stat";
// Has to equal the OK message in main.cpp character for character, as the cases compare the full
// output.
constexpr const char* OK =
    "Everything is ok. Extent allocation, btree, block mapping, btree, directory operation, inode operation, vnode "
    "and read write stats collected.";

// Renders the pairs as the plugin prints them, for example `'read_calls_total'=1102c;;;0`. Each
// item brings a space behind it and the last one is removed again, so `counters` must hold at
// least one pair: pop_back needs a non-empty string.
std::string items(const std::vector<std::pair<std::string, std::string>>& counters) {
    std::string out;
    for (const auto& [label, value] : counters) out += fmt::format("'{}'={}c;;;0; ", label, value);
    out.pop_back();
    return out;
}

// The values tell where they come from: the tens digit is the place of the keyword in the plugin's
// table, the units digit the field in the line. So 24 is field 4 of abt, and a mixed-up position
// shows in the result.
const std::vector<std::pair<std::string, std::string>> EXTENT_AND_ABT{
    {"extent_allocation_blocks_allocated_total", "12"}, {"extent_allocation_blocks_freed_total", "14"},
    {"extent_allocation_extents_allocated_total", "11"}, {"extent_allocation_extents_freed_total", "13"},
    {"allocation_btree_compares_total", "22"},           {"allocation_btree_lookups_total", "21"},
    {"allocation_btree_records_deleted_total", "24"},    {"allocation_btree_records_inserted_total", "23"},
};

harness::RunOptions bound(const char* fixture) {
    return {.binds = {{harness::fixture("bigfs-internals", fixture), STAT}}};
}

TEST(BigfsInternals, CountersInTableOrderLinesInFileOrder) {
    // A copy, because the warning test below needs the shared list unchanged.
    auto counters = EXTENT_AND_ABT;
    // The rw items are expected first although rw is the last entry of the plugin's table, which
    // shows that the lines keep the order of the file. Within the line the table decides: field 2
    // (1102) comes before field 1 (1101).
    counters.insert(counters.begin(), {{"read_calls_total", "1102"}, {"write_calls_total", "1101"}});
    counters.insert(counters.end(), {
        {"block_mapping_extent_list_compares_total", "37"}, {"block_mapping_extent_list_deletions_total", "35"},
        {"block_mapping_extent_list_insertions_total", "34"}, {"block_mapping_extent_list_lookups_total", "36"},
        {"block_mapping_reads_total", "31"}, {"block_mapping_unmaps_total", "33"},
        {"block_mapping_writes_total", "32"},
        {"block_map_btree_compares_total", "42"}, {"block_map_btree_lookups_total", "41"},
        {"block_map_btree_records_deleted_total", "44"}, {"block_map_btree_records_inserted_total", "43"},
        {"directory_operation_create_total", "52"}, {"directory_operation_getdents_total", "54"},
        {"directory_operation_lookup_total", "51"}, {"directory_operation_remove_total", "53"},
        {"inode_operation_attempts_total", "61"}, {"inode_operation_attribute_changes_total", "67"},
        {"inode_operation_duplicates_total", "65"}, {"inode_operation_found_total", "62"},
        {"inode_operation_missed_total", "64"}, {"inode_operation_reclaims_total", "66"},
        {"inode_operation_recycled_total", "63"},
        {"vnode_active_total", "71"}, {"vnode_allocate_total", "72"}, {"vnode_free_total", "78"},
        {"vnode_get_total", "73"}, {"vnode_hold_total", "74"}, {"vnode_reclaim_total", "76"},
        {"vnode_release_total", "75"}, {"vnode_remove_total", "77"},
    });
    harness::check_case("bigfs-internals", {"all", {}, fmt::format("{}|{}\n", OK, items(counters)), 0},
                        bound("counters"));
    // A file with a single known line still gives the full OK message and exit code 0; only the
    // perfdata shrinks.
    harness::check_case("bigfs-internals",
                        {"one keyword", {}, fmt::format("{}|{}\n", OK, items({{"directory_operation_create_total", "2"},
                                                                              {"directory_operation_getdents_total", "4"},
                                                                              {"directory_operation_lookup_total", "1"},
                                                                              {"directory_operation_remove_total", "3"}})),
                         0},
                        bound("only-dir"));
}

// Six values and the keyword make 7 fields where ig needs 8. No ig item is expected, since the
// length is checked before the first of them is added, and the exit code is 1.
TEST(BigfsInternals, WrongFieldCountWarnsWithTheItemsBefore) {
    harness::check_case("bigfs-internals",
                        {"ig with six values",
                         {},
                         fmt::format("Incorrect number of values for XFS inode operation stats.|{}\n",
                                     items(EXTENT_AND_ABT)),
                         1},
                        bound("ig-six-values"));
}

// The empty tmpfs covers the directory, so the stat file cannot be found. The output then has no
// perfdata part and the exit code is 3.
TEST(BigfsInternals, NoXfs) {
    harness::check_case("bigfs-internals", {"no xfs", {}, "No mounted XFS filesystem found.\n", 3},
                        {.setup = "mount -t tmpfs tmpfs /proc/fs/xfs"});
}

// Needs a machine whose kernel offers the XFS counters; elsewhere the plugin exits with 3 and the
// first assertion stops the test.
TEST(BigfsInternals, LiveCounters) {
    // The kernel's own file: the items of the eight groups, each a counter.
    auto r = harness::run_plugin("bigfs-internals", {});
    ASSERT_EQ(r.code, 0) << r.out;
    const auto bar = r.out.find('|');
    // Must stop here without a bar: npos + 1 wraps to 0, and the whole output would be taken for
    // perfdata.
    ASSERT_NE(bar, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(0, bar), OK);
    // Anchored at both ends, so an item with a threshold, a maximum or a value that is not all
    // digits does not match.
    auto compiled = lib::txt::compile_regex(R"(\A'[a-z_]+_total'=\d+c;;;0;\z)");
    ASSERT_TRUE(compiled.ok);
    size_t count = 0;
    const std::string perfdata = r.out.substr(bar + 1);
    for (auto item : lib::txt::split(lib::txt::strip(perfdata), " ")) {
        EXPECT_TRUE(compiled.value.found_in(item)) << item;
        ++count;
    }
    // extent_alloc, abt, blk_map, bmbt, dir, ig, rw and vnodes: 4+4+7+4+4+7+2+8 items.
    EXPECT_EQ(count, 40u) << r.out;
}

}  // namespace
