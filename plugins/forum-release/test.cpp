/*
 * Covers the forum-release plugin in three ways: the verdict on canned pages, the HTTP request it
 * sends, and its reaction to an answer that is not JSON. Cases that show a restart age compute
 * their text from the current time, the others use fixed strings. The request tests use a small
 * served forum and inspect what it received.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "lib/core/time.hpp"
#include "testing/forum.hpp"
#include "testing/run.hpp"

namespace {

constexpr const char* PLUGIN = "forum-release";
// Starts with a slash because it is appended directly to the base URL.
constexpr const char* PAGE = "/api/admin/dashboard";

// lastrestart.timestamp of the fixture upgrade-available.json.
constexpr double RESTART_MS = 1711003522481;

std::string restarted(long long now) {
    // The date is fixed, as the timestamp is: 1711003522 seconds are 06:45:22 UTC on that day.
    // Only the age moves with the clock.
    return fmt::format(", Last restart: 2024-03-21 06:45:22 by admin <admin@forum.example> ({} ago)",
                       lib::time::age_ms(RESTART_MS, now));
}

TEST(ForumRelease, UpdateAndLastRestart) {
    const harness::TimedCase cases[] = {
        {"update available, restarted by the admin",
         harness::canned_page(PLUGIN, "upgrade-available.json"),
         [](long long now) {
             // The performance value joins the parts after the first dot, so 3.6.7 is expected as
             // 3.67.
             return "NodeBB v3.6.7 installed, NodeBB v3.7.1 available" + restarted(now) +
                    "|'forum-release'=3.67;;;0;\n";
         },
         1},
        {"always ok", harness::canned_page(PLUGIN, "upgrade-available.json", {"--always-ok"}),
         [](long long now) {
             return "NodeBB v3.6.7 installed, NodeBB v3.7.1 available" + restarted(now) +
                    " (always ok)|'forum-release'=3.67;;;0;\n";
         },
         0},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);

    // None of these outputs contains an age, so they need no clock. A failed lookup exits with 3
    // although the installed version is known.
    const harness::Case fixed[] = {
        {"up to date, no restart on record", harness::canned_page(PLUGIN, "up-to-date.json"),
         "NodeBB v3.7.1 is up to date|'forum-release'=3.71;;;0;\n", 0},
        {"the forum's own lookup failed", harness::canned_page(PLUGIN, "lookup-failed.json"),
         "NodeBB v3.7.1 installed, the latest version is unknown|'forum-release'=3.71;;;0;\n", 3},
        {"no installed version", harness::canned_page(PLUGIN, "no-version.json"),
         "lib::jsonpath::Missing: missing \"version\" in the answer\n", 3},
        {"canned answer that is no JSON", {"--token", "t", "--test", "<html>Login</html>,,0"},
         "ValueError: No JSON object could be decoded\n", 3},
    };
    for (const auto& c : fixed) harness::check_case(PLUGIN, c);
}

// The request every forum plugin makes, shown on this one: the page appended
// to --url as it is, JSON asked for, the token as a bearer token.
TEST(ForumRelease, ReadsTheDashboardWithTheBearerToken) {
    harness::Forum forum(PAGE, harness::fixture(PLUGIN, "up-to-date.json"));
    harness::check_case(PLUGIN, {"served", forum.args(), "NodeBB v3.7.1 is up to date|'forum-release'=3.71;;;0;\n", 0});
    // Needs the run above to have happened; at(0) throws if no request arrived.
    const auto seen = forum.server().requests().at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/forum/api/admin/dashboard");
    EXPECT_EQ(seen.header("accept"), "application/json");
    EXPECT_EQ(seen.header("authorization"), "Bearer s3cret");

    // The base has no trailing slash. Adding one yields "/forum//api/admin/dashboard", which the
    // server does not know, hence the 404 below.
    const std::string url = forum.server().url("/forum");
    const harness::Case failures[] = {
        {"wrong token", {"--url", url, "--token", "guessed"},
         "HTTP error \"401 Unauthorized\" while fetching " + url + PAGE + "\n", 3},
        {"no separator added", {"--url", url + "/", "--token", harness::FORUM_TOKEN},
         "HTTP error \"404 Not Found\" while fetching " + url + "/" + PAGE + "\n", 3},
    };
    for (const auto& c : failures) harness::check_case(PLUGIN, c);
}

TEST(ForumRelease, AnswerThatIsNoJson) {
    // Declared before the forum so that it is destroyed after it, and the page file exists as long
    // as the server does.
    harness::TempDir dir;
    harness::Forum forum(PAGE, dir.write("login.html", "<html><body>Login</body></html>"));
    harness::check_case(PLUGIN, {"login page", forum.args(), "ValueError: No JSON object could be decoded\n", 3});
}

}  // namespace
