/*
 * Compares the output and exit code of the forum-members plugin with expected text for canned
 * pages. The ages in the table depend on the clock, so each case that lists users builds its text
 * from the time it is handed, and the column widths are computed from the same strings. The case
 * without users has no age in it and uses a plain string.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "lib/core/time.hpp"
#include "testing/forum.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "forum-members";

// The users of users.json, the latest active first; the third one banned.
// The width of the lastonline column follows the length of the ages.
std::string users(long long now, const std::string& banned) {
    const std::string maria = lib::time::moment_ms(1711003522481, now);
    const std::string admin = lib::time::moment_ms(1710917122000, now);
    const std::string spammer = lib::time::moment_ms(1710010000000, now);
    // The longest age sets the column width. The header text is not measured, so this relies on an
    // age being at least as long as the ten characters of "lastonline". The banned column likewise
    // takes its width from the marked cell: "True [WARNING]" makes it 14 wide, "True [CRITICAL]"
    // 15.
    const std::size_t width = std::max({maria.size(), admin.size(), spammer.size()});
    return fmt::format(
        "3 users, latest active user: maria <maria@forum.example>, online {0}\n\n"
        "uid ! userslug ! {3:<{5}} ! {9:<{6}} ! admin ! ip           \n"
        "----+----------+-{7:-<{5}}-+-{7:-<{6}}-+-------+--------------\n"
        "3   ! maria    ! {0:<{5}} ! {8:<{6}} ! False ! 198.51.100.7 \n"
        "1   ! admin    ! {1:<{5}} ! {8:<{6}} ! True  ! 192.0.2.10   \n"
        "7   ! spammer  ! {2:<{5}} ! {4:<{6}} ! False ! 203.0.113.99",
        maria, admin, spammer, "lastonline", banned, width, banned.size(), "", "False", "banned");
}

TEST(ForumMembers, UsersAndBannedOnes) {
    const harness::TimedCase cases[] = {
        {"a banned user warns", harness::canned_page(PLUGIN, "users.json"),
         [](long long now) { return users(now, "True [WARNING]") + "|'users'=3;;;0;\n"; }, 1},
        {"critical by --severity", harness::canned_page(PLUGIN, "users.json", {"--severity", "crit"}),
         [](long long now) { return users(now, "True [CRITICAL]") + "|'users'=3;;;0;\n"; }, 2},
        {"always ok", harness::canned_page(PLUGIN, "users.json", {"--always-ok"}),
         [](long long now) {
             // The cell keeps its [WARNING] marker; only the exit code drops to 0, and the note
             // goes between the last cell and the performance data.
             return users(now, "True [WARNING]") + " (always ok)|'users'=3;;;0;\n";
         },
         0},
        // Times as text; flags as numbers, shown as sent
        {"one user", harness::canned_page(PLUGIN, "one-user.json"),
         [](long long now) {
             // With a single row the column is exactly as wide as this one age.
             const std::string online = lib::time::moment_ms(1710917122000, now);
             return fmt::format(
                 "1 user, latest active user: admin <admin@forum.example>, online {0}\n\n"
                 "uid ! userslug ! {1:<{2}} ! banned ! admin ! ip         \n"
                 "----+----------+-{3:-<{2}}-+--------+-------+------------\n"
                 "1   ! admin    ! {0} ! 0      ! True  ! 192.0.2.10|'users'=1;;;0;\n",
                 online, "lastonline", online.size(), "");
         },
         0},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
    harness::check_case(PLUGIN, {"no users", harness::canned_page(PLUGIN, "no-users.json"), "0 users|'users'=0;;;0;\n", 0});
}

TEST(ForumMembers, ReadsTheUserList) { harness::check_served(PLUGIN, "/api/admin/manage/users", "no-users.json"); }

}  // namespace
