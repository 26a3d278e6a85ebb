/*
 * Runs the plugin on canned database pages and compares the whole output and the exit code. The
 * expected text for the nearly full page comes from one helper, which takes the markers and limits
 * that differ between cases. A last test checks which path is requested.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/forum.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "forum-datastore";

// 21474836480 of 107374182400 bytes is 20.0%, below both default limits.
const std::string HEALTHY =
    "MongoDB \"nodebb\": 20.0% Disk Usage (20.0GiB/100.0GiB), 1 collection, 14 indexes, 123.5K objects|"
    "'db_collections'=1;;;0; 'db_fs_total'=107374182400B;;;0; 'db_fs_used'=21474836480B;;;0; "
    "'db_fs_used_percent'=20.0%;90;95;0;100 'db_indexes'=14;;;0; 'db_objects'=123456;;;0;\n";

// The two pairs of braces stand for the warning and critical limits and are filled by
// nearly_full().
const std::string NEARLY_FULL_PERFDATA =
    "'db_collections'=2;;;0; 'db_fs_total'=107374182400B;;;0; 'db_fs_used'=99321118720B;;;0; "
    "'db_fs_used_percent'=92.5%;{};{};0;100 'db_indexes'=1;;;0; 'db_objects'=1;;;0;\n";

// Order matters: the first replace uses up the first pair of braces, so the second find() meets
// the one for the critical limit.
std::string nearly_full(const std::string& connection, const std::string& disk, const char* warn, const char* crit) {
    std::string perfdata = NEARLY_FULL_PERFDATA;
    perfdata.replace(perfdata.find("{}"), 2, warn);
    perfdata.replace(perfdata.find("{}"), 2, crit);
    return "MongoDB \"forum\"" + connection + ": 92.5% Disk Usage (92.5GiB/100.0GiB)" + disk +
           ", 2 collections, 1 index, 1.0 object|" + perfdata;
}

TEST(ForumDatastore, DiskUsageAndConnection) {
    // In "own thresholds" 92.5 passes the limit of 92, and the critical disk outweighs the
    // connection warning. In "always ok" a usage of 20.0 with -c 20 is already critical, so
    // reaching a limit counts; the marker stays while the exit code becomes 0.
    const harness::Case cases[] = {
        {"healthy", harness::canned_page(PLUGIN, "healthy.json"), HEALTHY, 0},
        {"nearly full and not ok", harness::canned_page(PLUGIN, "nearly-full.json"),
         nearly_full(" [WARNING]", " [WARNING]", "90", "95"), 1},
        {"not ok is critical by --severity", harness::canned_page(PLUGIN, "nearly-full.json", {"--severity", "crit"}),
         nearly_full(" [CRITICAL]", " [WARNING]", "90", "95"), 2},
        {"own thresholds", harness::canned_page(PLUGIN, "nearly-full.json", {"-w", "80", "-c", "92"}),
         nearly_full(" [WARNING]", " [CRITICAL]", "80", "92"), 2},
        {"always ok", harness::canned_page(PLUGIN, "healthy.json", {"--always-ok", "-c", "20"}),
         "MongoDB \"nodebb\": 20.0% Disk Usage (20.0GiB/100.0GiB) [CRITICAL], 1 collection, 14 indexes, "
         "123.5K objects (always ok)|'db_collections'=1;;;0; 'db_fs_total'=107374182400B;;;0; "
         "'db_fs_used'=21474836480B;;;0; 'db_fs_used_percent'=20.0%;90;20;0;100 'db_indexes'=14;;;0; "
         "'db_objects'=123456;;;0;\n",
         0},
        {"file system of no size", harness::canned_page(PLUGIN, "no-file-system.json"),
         "MongoDB reports a file system size of 0 bytes.\n", 3},
        {"a forum on Redis", harness::canned_page(PLUGIN, "redis.json"),
         "lib::jsonpath::Missing: missing \"mongo\" in the answer\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

TEST(ForumDatastore, ReadsTheDatabasePage) {
    harness::check_served(PLUGIN, "/api/admin/advanced/database", "healthy.json");
}

}  // namespace
