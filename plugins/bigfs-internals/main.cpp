// bigfs-internals: the XFS counters of the kernel as performance data.
#include <array>
#include <string>
#include <string_view>

#include "lib/check/thresholds.hpp"
#include "lib/cli/argparse.hpp"
#include "lib/cli/run.hpp"
#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"

#include <fmt/format.h>

namespace {

constexpr const char* VERSION = "2023112901";
constexpr const char* DESCRIPTION = "Publishes the XFS counters of the kernel as performance data.";

constexpr const char* STAT_FILE = "/proc/fs/xfs/stat";

struct Counter {
    const char* label;
    size_t field;  // the keyword is field 0
};

// The counter lines read, their field counts (keyword included), the message
// for a line of another length, and their perfdata items in output order.
struct Keyword {
    std::string_view keyword;
    // Each `field` in `counters` has to stay below this number, since main_ checks only the length
    // of the line before it indexes. With 5 fields the highest usable position is 4.
    size_t fields;
    const char* error;
    // Slots without an initialiser get a null label, which main_ tests for. The vnodes entry fills
    // all eight slots, so a group with nine items needs a larger array.
    std::array<Counter, 8> counters;  // up to the first empty label
};

// The order of these entries does not reach the output, because main_ walks the lines of the file
// first; the order of the counters inside an entry does. A line `extent_alloc 11 12 13 14` comes
// out as 12, 14, 11, 13.
constexpr Keyword KEYWORDS[] = {
    {"extent_alloc", 5, "Incorrect number of values for XFS extent allocation stats.",
     {{{"extent_allocation_blocks_allocated_total", 2},
       {"extent_allocation_blocks_freed_total", 4},
       {"extent_allocation_extents_allocated_total", 1},
       {"extent_allocation_extents_freed_total", 3}}}},
    {"abt", 5, "Incorrect number of values for XFS btree stats.",
     {{{"allocation_btree_compares_total", 2},
       {"allocation_btree_lookups_total", 1},
       {"allocation_btree_records_deleted_total", 4},
       {"allocation_btree_records_inserted_total", 3}}}},
    {"blk_map", 8, "Incorrect number of values for XFS block mapping stats.",
     {{{"block_mapping_extent_list_compares_total", 7},
       {"block_mapping_extent_list_deletions_total", 5},
       {"block_mapping_extent_list_insertions_total", 4},
       {"block_mapping_extent_list_lookups_total", 6},
       {"block_mapping_reads_total", 1},
       {"block_mapping_unmaps_total", 3},
       {"block_mapping_writes_total", 2}}}},
    {"bmbt", 5, "Incorrect number of values for XFS btree stats.",
     {{{"block_map_btree_compares_total", 2},
       {"block_map_btree_lookups_total", 1},
       {"block_map_btree_records_deleted_total", 4},
       {"block_map_btree_records_inserted_total", 3}}}},
    {"dir", 5, "Incorrect number of values for XFS directory operation stats.",
     {{{"directory_operation_create_total", 2},
       {"directory_operation_getdents_total", 4},
       {"directory_operation_lookup_total", 1},
       {"directory_operation_remove_total", 3}}}},
    {"ig", 8, "Incorrect number of values for XFS inode operation stats.",
     {{{"inode_operation_attempts_total", 1},
       {"inode_operation_attribute_changes_total", 7},
       {"inode_operation_duplicates_total", 5},
       {"inode_operation_found_total", 2},
       {"inode_operation_missed_total", 4},
       {"inode_operation_reclaims_total", 6},
       {"inode_operation_recycled_total", 3}}}},
    {"vnodes", 9, "Incorrect number of values for XFS vnode stats.",
     {{{"vnode_active_total", 1},
       {"vnode_allocate_total", 2},
       {"vnode_free_total", 8},
       {"vnode_get_total", 3},
       {"vnode_hold_total", 4},
       {"vnode_reclaim_total", 6},
       {"vnode_release_total", 5},
       {"vnode_remove_total", 7}}}},
    {"rw", 3, "Incorrect number of values for XFS read write stats.",
     {{{"read_calls_total", 2}, {"write_calls_total", 1}}}},
};

// Appends the items of the known lines to one string, so that a warning raised halfway can still
// publish what came before it. The values are handed on as the text found in the file, without a
// conversion to numbers here.
void main_(int argc, char** argv) {
    lib::argparse::Parser parser(DESCRIPTION, VERSION);
    parser.parse(argc, argv);

    if (!lib::disk::file_exists(STAT_FILE, true)) lib::base::cu("No mounted XFS filesystem found.");
    const std::string stat = lib::base::coe(lib::disk::read_file(STAT_FILE));

    std::string perfdata;
    for (auto line : lib::txt::split_lines(lib::txt::strip(stat))) {
        const auto fields = lib::txt::split(line, " ");
        for (const auto& k : KEYWORDS) {
            // The whole first field must be equal, so a line that starts with `abtb2` is not taken
            // for `abt`. A line whose keyword is not in the table matches no entry and adds
            // nothing.
            if (fields[0] != k.keyword) continue;
            // The length check has to come first and end the run, because the loop after it
            // indexes `fields` without a bounds check. An ig line with six values has 7 fields
            // instead of 8 and warns with the items gathered so far.
            if (fields.size() != k.fields) lib::base::oao(k.error, lib::base::STATE_WARN, perfdata);
            for (const auto& [label, field] : k.counters)
                if (label) perfdata += lib::base::get_perfdata(label, fields[field], "c", {}, {}, 0);
        }
    }
    // Also reached when the file holds only some of the keywords: the text is fixed, and a group
    // that is absent shows only by its missing perfdata items.
    lib::base::oao(
        "Everything is ok. Extent allocation, btree, block mapping, btree, directory operation, inode operation, "
        "vnode and read write stats collected.",
        lib::base::STATE_OK, perfdata);
}

}  // namespace

int main(int argc, char** argv) { return lib::base::run(main_, argc, argv); }
