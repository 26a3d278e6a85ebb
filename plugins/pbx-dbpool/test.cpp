/*
 * Checks the complete output and exit code of pbx-dbpool for answers with counters, with an empty
 * idle count, and without anything usable. One table pairs the plugin's arguments with the
 * expected text and code, and each row goes to harness::check_case().
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"

namespace {

TEST(PbxDbpool, WholeOutput) {
    // The second row lists idle before closed, which pins that the output keeps the order of the
    // lines. The rows that end with code 3 tell a missing section from a section without counters.
    const harness::Case cases[] = {
        {"counters", harness::canned("pbx-dbpool", "pool"),
         "Connections: 123.5K opened, 123.4K closed, 6.0 active, 50.0 idle|'opened_connections'=123456c;;;0; "
         "'closed_connections'=123400c;;;0; 'active_connections'=6;;;0; 'idle_connections'=50;;;0;\n",
         0},
        {"an empty idle count is 0", harness::canned("pbx-dbpool", "empty-idle"),
         "Connections: 3.0 opened, 0.0 idle, 1.0 closed|'opened_connections'=3c;;;0; "
         "'idle_connections'=0;;;0; 'closed_connections'=1c;;;0;\n",
         0},
        {"section missing", {"--test", "<<<starface>>>,,0"},
         "The PBX's answer has no section \"starface_database\".\n", 3},
        {"no counter in the section", {"--test", "<<<starface_database>>>\nversion 8,,0"},
         "The PBX's answer has no connection counter in section \"starface_database\".\n", 3},
        {"a line of three words", harness::canned("pbx-dbpool", "three-words"),
         "std::invalid_argument: Expected \"key value\" in the line \"active_connections 6 7\"\n", 3},
    };
    for (const auto& c : cases) harness::check_case("pbx-dbpool", c);
}

}  // namespace
