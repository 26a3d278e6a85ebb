/*
 * Runs the forum-teams plugin against canned forum answers and compares its whole output and exit
 * code. Creation times are shown with an age, so the expected text of the cases with groups is
 * built by a function that receives the time of the run and calls the same lib::time helpers as
 * the plugin. The case without groups prints no time and is therefore a plain string. A separate
 * test checks which API path the plugin asks for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "lib/core/time.hpp"
#include "testing/forum.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "forum-teams";

TEST(ForumTeams, GroupsExemptFromThePostQueue) {
    const harness::TimedCase cases[] = {
        // "private" sent as 1, the newest group first
        {"two groups", harness::canned_page(PLUGIN, "two-groups.json"),
         [](long long now) {
             const std::string moderators = lib::time::moment_ms(1710917122000, now);
             const std::string admins = lib::time::moment_ms(1690000000000, now);
             // The first column is as wide as its longest cell, and the two time texts can differ
             // in length, so header, rule and rows are all padded to the longer one.
             const std::size_t width = std::max(moderators.size(), admins.size());
             return fmt::format(
                 "2 groups, newest group: \"Moderators\" (private) with 4 members (created {} ago)\n\n"
                 "{:<{}} ! slug           ! memberCount \n"
                 "{:-<{}}-+----------------+-------------\n"
                 "{:<{}} ! moderators     ! 4           \n"
                 "{:<{}} ! administrators ! 2|'posts'=2;;;0;\n",
                 lib::time::age_ms(1710917122000, now), "createtime", width, "", width, moderators, width, admins,
                 width);
         },
         0},
        {"one group", harness::canned_page(PLUGIN, "one-group.json"),
         [](long long now) {
             // With a single row its own time text sets the column width, so the row itself needs
             // no padding.
             const std::string created = lib::time::moment_ms(1711003522481, now);
             return fmt::format(
                 "1 group, newest group: \"Trusted Writers\" (public) with 1 members (created {} ago)\n\n"
                 "{:<{}} ! slug            ! memberCount \n"
                 "{:-<{}}-+-----------------+-------------\n"
                 "{} ! trusted-writers ! 1|'posts'=1;;;0;\n",
                 lib::time::age_ms(1711003522481, now), "createtime", created.size(), "", created.size(), created);
         },
         0},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
    harness::check_case(PLUGIN, {"no groups", harness::canned_page(PLUGIN, "no-groups.json"), "0 groups|'posts'=0;;;0;\n", 0});
}

TEST(ForumTeams, ReadsThePostSettings) { harness::check_served(PLUGIN, "/api/admin/settings/post", "no-groups.json"); }

}  // namespace
