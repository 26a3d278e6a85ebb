/*
 * Feeds canned error pages to the plugin and compares output and exit code. The same busy page
 * serves three cases, so the differences between them come from the options alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/forum.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "forum-failures";

TEST(ForumFailures, TodaysTooBusyAndNotFoundAnswers) {
    // With 2 answers of 503 the default severity gives exit code 1 and "crit" gives 2. The case
    // without days names analytics.not-found.0 because that series is read before the 503 one.
    const harness::Case cases[] = {
        {"too busy today", harness::canned_page(PLUGIN, "busy.json"),
         "HTTP Status today: 2x 503 too busy [WARNING], 5x 404 not found|'err404'=5c;;;0; 'err503'=2c;;;0;\n", 1},
        {"critical by --severity", harness::canned_page(PLUGIN, "busy.json", {"--severity", "crit"}),
         "HTTP Status today: 2x 503 too busy [CRITICAL], 5x 404 not found|'err404'=5c;;;0; 'err503'=2c;;;0;\n", 2},
        {"always ok", harness::canned_page(PLUGIN, "busy.json", {"--always-ok"}),
         "HTTP Status today: 2x 503 too busy [WARNING], 5x 404 not found (always ok)|'err404'=5c;;;0; "
         "'err503'=2c;;;0;\n",
         0},
        // Not found alone is no alert; today's count may come as text
        {"only not found", harness::canned_page(PLUGIN, "quiet.json"),
         "HTTP Status today: 0x 503 too busy, 12x 404 not found|'err404'=12c;;;0; 'err503'=0c;;;0;\n", 0},
        {"no days counted", harness::canned_page(PLUGIN, "no-days.json"),
         "lib::jsonpath::Missing: missing \"analytics.not-found.0\" in the answer\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

// Checks the path the plugin asks for; the judgement is covered above.
TEST(ForumFailures, ReadsTheErrorPage) { harness::check_served(PLUGIN, "/api/admin/advanced/errors", "busy.json"); }

}  // namespace
