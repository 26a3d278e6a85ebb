/*
 * Feeds the forum-runtime plugin canned info pages and compares its full output and exit code. The
 * expected lines show the same figures twice, rounded in readable units and as raw values in the
 * performance data, so both have to be changed together when a fixture changes. Uptimes come from
 * the page and not from the clock, which is why fixed strings are enough.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/forum.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "forum-runtime";

TEST(ForumRuntime, HeapOfTheNodeProcesses) {
    // In the single process case 120 of 160 MiB give 75.0%, below the default 90 but above a
    // warning threshold of 70; with --always-ok the marker stays while the exit code is 0. In the
    // cluster, 152 of 160 MiB are exactly 95.0%, which is already critical, and the second process
    // at 50.0% does not soften the result.
    const harness::Case cases[] = {
        {"one process", harness::canned_page(PLUGIN, "one-process.json"),
         "NodeBB forum.example:4567, /usr/bin/node v20.11.1, Heap 75.0% used (120.0MiB of 160.0MiB), RSS 288.0MiB, "
         "Up 1D 2h|'nodebb_heap_used_percent'=75.0%;90;95;0;100 'nodebb_heap_used'=125829120B;;;0;167772160 "
         "'nodebb_rss'=301989888B;;;0; 'nodebb_uptime'=93784.5s;;;0;\n",
         0},
        {"own thresholds, always ok", harness::canned_page(PLUGIN, "one-process.json", {"-w", "70", "-c", "80", "--always-ok"}),
         "NodeBB forum.example:4567, /usr/bin/node v20.11.1, Heap 75.0% used (120.0MiB of 160.0MiB) [WARNING], "
         "RSS 288.0MiB, Up 1D 2h (always ok)|'nodebb_heap_used_percent'=75.0%;70;80;0;100 "
         "'nodebb_heap_used'=125829120B;;;0;167772160 'nodebb_rss'=301989888B;;;0; 'nodebb_uptime'=93784.5s;;;0;\n",
         0},
        // Other titles, a heap of 0, missing figures and entries without a
        // process are passed over; each counted process has a line and
        // labels ending in its id.
        {"cluster", harness::canned_page(PLUGIN, "cluster.json"),
         "NodeBB forum.example:4567, /usr/bin/node v20.11.1, Heap 95.0% used (152.0MiB of 160.0MiB) [CRITICAL], "
         "RSS 288.0MiB, Up 1D 2h\n"
         "NodeBB forum.example:4568, /usr/local/bin/node v20.11.1, Heap 50.0% used (40.0MiB of 80.0MiB), "
         "RSS 144.0MiB, Up 2m|'nodebb_heap_used_percent_forum.example:4567'=95.0%;90;95;0;100 "
         "'nodebb_heap_used_forum.example:4567'=159383552B;;;0;167772160 'nodebb_rss_forum.example:4567'=301989888B;;;0; "
         "'nodebb_uptime_forum.example:4567'=93784s;;;0; 'nodebb_heap_used_percent_forum.example:4568'=50.0%;90;95;0;100 "
         "'nodebb_heap_used_forum.example:4568'=41943040B;;;0;83886080 'nodebb_rss_forum.example:4568'=150994944B;;;0; "
         "'nodebb_uptime_forum.example:4568'=120s;;;0;\n",
         2},
        // Nothing to judge is no healthy forum.
        {"no forum process", harness::canned_page(PLUGIN, "no-node.json"),
         "The answer lists no NodeBB process: no entry of \"info\" has a process title ending in \"/node\".\n", 3},
        {"no process list", {"--token", "t", "--test", R"({"nodeCount": 0},,0)"},
         "lib::jsonpath::Missing: missing \"info\" in the answer\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

// Pins the path of the page, which has to match the constant in the plugin.
TEST(ForumRuntime, ReadsTheInfoPage) { harness::check_served(PLUGIN, "/api/admin/development/info", "one-process.json"); }

}  // namespace
