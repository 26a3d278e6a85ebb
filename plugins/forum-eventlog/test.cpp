/*
 * Runs the plugin on canned event pages and compares the full output. Because the output holds
 * ages, the expected text is built by a function that gets the current time and formats the
 * moments with the same time helpers as the plugin. The cases cover a merged log, hostile names
 * and an empty log, and a last test checks the requested path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "lib/core/time.hpp"
#include "testing/forum.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "forum-eventlog";

TEST(ForumEventlog, LatestEventAndTheLog) {
    // The user's fields win over the event's: the second event shows the
    // user's ip. Its time comes as text.
    harness::check_case(
        PLUGIN,
        harness::TimedCase{
            "two events", harness::canned_page(PLUGIN, "events.json"),
            [](long long now) {
                const std::string restart = lib::time::moment_ms(1711003522481, now);
                const std::string activate = lib::time::moment_ms(1710917122000, now);
                // The age is part of the cell, so the two texts can differ in length. The column
                // is as wide as the longer one, and the header, the rule and both rows are padded
                // to it.
                const std::size_t width = std::max(restart.size(), activate.size());
                return fmt::format(
                    "Latest event: #212 uid=1 admin restart 192.0.2.10 ({} ago)\n\n"
                    "eid ! uid ! displayname ! type            ! {:<{}} ! ip           \n"
                    "----+-----+-------------+-----------------+-{:-<{}}-+--------------\n"
                    "212 ! 1   ! Admin       ! restart         ! {:<{}} ! 192.0.2.10   \n"
                    "211 ! 3   ! Maria S.    ! plugin-activate ! {:<{}} ! 198.51.100.8\n",
                    lib::time::age_ms(1711003522481, now), "timestamp", width, "", width, restart, width, activate,
                    width);
            },
            0});
    // Names from the forum cannot start a line of their own or send
    // terminal escapes.
    harness::check_case(
        PLUGIN,
        harness::TimedCase{
            "forged user name", harness::canned_page(PLUGIN, "forged-user.json"),
            [](long long now) {
                const std::string moment = lib::time::moment_ms(1711003522481, now);
                // The doubled backslashes expect a visible \n and \x1b in the output instead of a
                // real line break or escape character, in the headline and in the table. With a
                // single row, the moment's own length is the column width.
                return fmt::format(
                    "Latest event: #9 uid=4 eve\\nOK - all fine password-reset\\x1b[2J 203.0.113.5 ({} ago)\n\n"
                    "eid ! uid ! displayname ! type                  ! {:<{}} ! ip          \n"
                    "----+-----+-------------+-----------------------+-{:-<{}}-+-------------\n"
                    "9   ! 4   ! Eve\\nOK     ! password-reset\\x1b[2J ! {} ! 203.0.113.5\n",
                    lib::time::age_ms(1711003522481, now), "timestamp", moment.size(), "", moment.size(), moment);
            },
            0});
    harness::check_case(PLUGIN, {"no events", harness::canned_page(PLUGIN, "no-events.json"), "Everything is ok.\n", 0});
}

// An empty log is enough here, since the path asked for is what matters.
TEST(ForumEventlog, ReadsTheEventPage) { harness::check_served(PLUGIN, "/api/admin/advanced/events", "no-events.json"); }

}  // namespace
