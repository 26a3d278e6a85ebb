/*
 * Runs the cloud-object-store check as a separate program and compares its text, performance data
 * and exit code with literals. Canned cases hand it prepared answers through --test, while the
 * fixture tests start a Cloud, write an rc file for it and pass that with --rc-file. The routes
 * given to the Cloud decide what Swift answers, and the region and interface in the rc file decide
 * which account path is asked. Some tests then read the requests the server recorded, so those
 * checks have to come after the run they judge.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/openstack.hpp"
#include "testing/run.hpp"
#include "testing/tls.hpp"

namespace {

constexpr const char* PLUGIN = "cloud-object-store";
using nlohmann::ordered_json;
using Cloud = harness::OpenStackCloud;

// The value is a prefix rather than a file name: the plugin completes it for each answer it needs,
// as the "nothing-stat_account" path further down shows. canned("quota", {"-w", "5"}) gives
// --test, the fixture path followed by ",,0", then -w and 5.
std::vector<std::string> canned(const char* prefix, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--test", harness::fixture(PLUGIN, prefix) + ",,0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Blanks are part of the expectation. The last column is 17 wide because "40.0GiB [WARNING]" and
// "5.0GiB [CRITICAL]" are, and the final row has no padding at its end because the performance
// data follows it directly.
const std::string QUOTA_TABLE =
    "Container ! Items ! Quota    ! Used             ! Free              \n"
    "----------+-------+----------+------------------+-------------------\n"
    "backups   ! 1.2K  ! 100.0GiB ! 60.0GiB (60.0%)  ! 40.0GiB [WARNING] \n"
    "logs      ! 98.8K ! 100.0GiB ! 95.0GiB (95.0%)  ! 5.0GiB [CRITICAL] \n"
    "media     ! 1.0   ! 0.0B     ! 1.0GiB           !                   \n"
    "scratch   ! 7.0   ! 10.0GiB  ! 12.0GiB (120.0%) ! 0.0B [CRITICAL]";
// Raw numbers where the table shows rounded ones: 60 GiB is 60 * 1073741824 = 64424509440 bytes,
// and 98765 items read 98.8K. No thresholds appear here, so one string serves the default, the
// always-ok and the lower-threshold case.
const std::string QUOTA_PERFDATA =
    "|'backups_items'=1200;;;0; 'backups_used'=64424509440B;;;0; 'logs_items'=98765;;;0; "
    "'logs_used'=102005473280B;;;0; 'media_items'=1;;;0; 'media_used'=1073741824B;;;0; "
    "'scratch_items'=7;;;0; 'scratch_used'=12884901888B;;;0;\n";

// 40 GiB free warns at the default 50 and 5 GiB is critical at 10; a
// container beyond its quota shows 0.0B free and more than 100 %; one
// without a quota is not judged; one whose statistics failed is left out.
TEST(CloudObjectStore, CannedAnswersJudgedByFreeQuota) {
    // The totals are the account's own and not a sum over the rows: the four containers shown add
    // up to 60 + 95 + 1 + 12 = 168 GiB, while the account says 155. That is also why it counts 5
    // containers above a table of four.
    const std::string head = "Account: 5 containers, 12.3K objects, 155.0GiB used, 500.0GiB quota\n\n";
    harness::check_case(PLUGIN, {"defaults", canned("quota"), head + QUOTA_TABLE + QUOTA_PERFDATA, 2});
    // Only the exit code and the note change. The cells keep their [WARNING] and [CRITICAL], and
    // the note goes between the table and the performance data.
    harness::check_case(PLUGIN, {"always ok", canned("quota", {"--always-ok"}),
                                 head + QUOTA_TABLE + " (always ok)" + QUOTA_PERFDATA, 0});

    // The thresholds are GiB of free quota, at or below.
    const std::string low =
        "Container ! Items ! Quota    ! Used             ! Free             \n"
        "----------+-------+----------+------------------+------------------\n"
        "backups   ! 1.2K  ! 100.0GiB ! 60.0GiB (60.0%)  ! 40.0GiB          \n"
        "logs      ! 98.8K ! 100.0GiB ! 95.0GiB (95.0%)  ! 5.0GiB [WARNING] \n"
        "media     ! 1.0   ! 0.0B     ! 1.0GiB           !                  \n"
        "scratch   ! 7.0   ! 10.0GiB  ! 12.0GiB (120.0%) ! 0.0B [CRITICAL]";
    // Equality counts on both limits: logs with exactly 5 GiB free warns at -w 5, and scratch with
    // 0.0B free is critical at -c 0. Backups with 40 GiB is now fine, which makes the last column
    // one character narrower, and scratch alone brings the exit code to 2.
    harness::check_case(PLUGIN, {"lower thresholds", canned("quota", {"-w", "5", "-c", "0"}),
                                 head + low + QUOTA_PERFDATA, 2});
}

// An account without containers is a valid answer and exits 0. A refused login and an answer that
// cannot be read exit 3, so "nothing there" stays distinct from "could not find out".
TEST(CloudObjectStore, CannedEdges) {
    harness::check_case(PLUGIN, {"no container", canned("empty"), "Account: . Nothing checked.\n", 0});
    harness::check_case(PLUGIN, {"account error", canned("refused"),
                                 "Authorization Failure. Authorization failed: The request you have made requires "
                                 "authentication.\n", 3});
    // The account's statistics are the answer the message names, so this suffix has to match the
    // one the plugin adds to the prefix.
    const std::string missing = harness::fixture(PLUGIN, "nothing-stat_account");
    harness::check_case(PLUGIN, {"no answer file", canned("nothing"),
                                 "I/O error \"No such file or directory\" while opening or reading " + missing + "\n",
                                 3});
}

// The account and its containers as a Swift proxy behind Keystone answers
// them: the listing in two pages by marker, container names percent-encoded
// in the statistics requests, a container that vanished in between left out.
ordered_json swift(const std::string& account) {
    // The UTF-8 bytes of "photos 2024 ü&co" with the blank as %20, ü as %C3%BC and & as %26. Left
    // as it is, the & would end the marker parameter in the query. The same spelling serves as
    // marker and as path segment.
    const std::string photos = "photos%202024%20%C3%BC%26co";
    // Each page is asked for with the last name of the page before: no marker, then photos, then
    // gone, where the empty 204 ends the listing. No HEAD route exists for "gone", so its
    // statistics fail. The account still counts it (3 containers), while its objects and bytes are
    // those of the other two: 3 + 1500 = 1503, and 60 GiB + 2 GiB = 66571993088.
    return ordered_json::array({
        Cloud::route({{"path", account + "?format=json"}},
                     {{"json", {{{"name", "backups"}, {"count", 3}}, {{"name", "photos 2024 ü&co"}, {"count", 1500}}}}}),
        Cloud::route({{"path", account + "?format=json&marker=" + photos}}, {{"json", {{{"name", "gone"}}}}}),
        Cloud::route({{"path", account + "?format=json&marker=gone"}}, {{"status", 204}, {"body", ""}}),
        Cloud::route({{"method", "HEAD"}, {"path", account + "/backups"}},
                     {{"headers", {{"X-Container-Object-Count", "3"}, {"X-Container-Bytes-Used", "64424509440"},
                                   {"X-Container-Meta-Quota-Bytes", "107374182400"}}}}),
        Cloud::route({{"method", "HEAD"}, {"path", account + "/" + photos}},
                     {{"headers", {{"X-Container-Object-Count", "1500"}, {"X-Container-Bytes-Used", "2147483648"}}}}),
        Cloud::route({{"method", "HEAD"}, {"path", account}},
                     {{"headers", {{"X-Account-Container-Count", "3"}, {"X-Account-Object-Count", "1503"},
                                   {"X-Account-Bytes-Used", "66571993088"}}}}),
    });
}

// GoogleTest builds a new fixture object for each test, so the directory is not shared between
// tests and rc file names need to differ only within one.
class CloudObjectStoreCloud : public ::testing::Test {
protected:
    harness::TempDir dir;
    // Makes the test CA known to the plugin's run. Without these options the TLS connection to the
    // Cloud fails, which is what UntrustedCertificateIsRefused relies on.
    harness::RunOptions trusted{.binds = {harness::TestCa::shared().trusted()}};
};

TEST_F(CloudObjectStoreCloud, AccountAndContainersThroughKeystone) {
    // Public and internal endpoint serve the same account under different paths, so the output is
    // equal for both and only the recorded path tells which one was used.
    auto routes = swift("/swift/v1/AUTH_demo");
    // Appended one by one because the server wants a flat list; pushing the returned array as a
    // whole would nest it.
    for (auto& r : swift("/swift-internal/v1/AUTH_demo")) routes.push_back(r);
    // An account with a quota of 1073741824 bytes (1.0GiB) and nothing in it. The zero container
    // count is not printed, so the expected line names the quota alone.
    routes.push_back(Cloud::route({{"method", "HEAD"}, {"path", "/swift-two/v1/AUTH_demo"}},
                                  {{"headers", {{"X-Account-Container-Count", "0"},
                                                {"X-Account-Meta-Quota-Bytes", "1073741824"}}}}));
    routes.push_back(Cloud::route({{"path", "/swift-two/v1/AUTH_demo"}}, {{"json", ordered_json::array()}}));
    Cloud cloud(routes);

    // The name column is 16 wide, the length of "photos 2024 ü&co" in characters; in bytes it
    // would be 17, as ü takes two. Without a quota the photos row shows 0.0B and an empty last
    // cell, whose padding is cut before the performance data.
    const std::string full =
        "Account: 3 containers, 1.5K objects, 62.0GiB used\n\n"
        "Container        ! Items ! Quota    ! Used            ! Free              \n"
        "-----------------+-------+----------+-----------------+-------------------\n"
        "backups          ! 3.0   ! 100.0GiB ! 60.0GiB (60.0%) ! 40.0GiB [WARNING] \n"
        "photos 2024 ü&co ! 1.5K  ! 0.0B     ! 2.0GiB          !|"
        "'backups_items'=3;;;0; 'backups_used'=64424509440B;;;0; "
        "'photos 2024 ü&co_items'=1500;;;0; 'photos 2024 ü&co_used'=2147483648B;;;0;\n";
    struct Case {
        const char* name;
        const char* rc;
        std::string out;
        const char* prefix;  // where the Swift requests went
    };
    const std::string two = "Account: 1.0GiB quota. Nothing checked.\n";
    // The text alone cannot tell the first two cases apart, nor the last two, so each also names
    // the path its requests must have gone to.
    for (const Case& t : {Case{"public in its region", "OS_REGION_NAME=RegionOne\n", full, "/swift/"},
                          Case{"internal interface", "OS_INTERFACE=internalURL\nOS_REGION_NAME=RegionOne\n", full,
                               "/swift-internal/"},
                          Case{"other region", "OS_REGION_NAME=RegionTwo\n", two, "/swift-two/"},
                          Case{"no region: the first public endpoint", "", two, "/swift-two/"}}) {
        // The case name becomes the file name, which gives each case an rc file of its own.
        const std::string rc = cloud.rc_file(dir, t.rc, std::string(t.name) + ".cnf");
        // Backups has 40 GiB free, under the default warning limit of 50, hence 1 for the full
        // account; the empty one has nothing to judge and gives 0.
        harness::check_case(PLUGIN, {t.name, {"--rc-file", rc}, t.out, t.out == full ? 1 : 0}, trusted);
        // Login comes before Swift, so the last request recorded is a Swift request of the run
        // just made.
        const auto sent = cloud.server().requests();
        EXPECT_TRUE(sent.back().path.starts_with(t.prefix)) << t.name << ": " << sent.back().target;
    }

    // Every Swift request carries the token, none the password.
    for (const auto& r : cloud.server().requests()) {
        // The login is where the password is exchanged for the token, so neither rule can hold for
        // it.
        if (r.path == "/v3/auth/tokens") continue;
        EXPECT_EQ(r.header("X-Auth-Token"), Cloud::TOKEN) << r.target;
        EXPECT_EQ(r.body.find(Cloud::PASSWORD), std::string::npos) << r.target;
    }
}

// Whatever stops the run before there is something to judge, be it settings, login, catalog or
// Swift itself, has to end with 3 and a message that names the cause.
TEST_F(CloudObjectStoreCloud, FailuresEndUnknown) {
    // Made without Swift routes: login and catalog work, but the account path is answered with
    // 404, which is what "account refused" needs.
    Cloud cloud;
    const std::string tokens = cloud.url("/v3/auth/tokens");
    struct Case {
        const char* name;
        const char* rc;
        std::string out;
    };
    // The second field is added to the rc file, and an empty OS_PASSWORD there counts as a missing
    // one.
    for (const Case& t : {
             Case{"login refused", "OS_PASSWORD=wrong\n", "HTTP error \"401 Unauthorized\" while fetching " + tokens},
             Case{"no such region", "OS_REGION_NAME=RegionNine\n",
                  "No \"object-store\" endpoint for interface \"public\" in region \"RegionNine\" in the service "
                  "catalog."},
             Case{"auth version 1", "ST_AUTH_VERSION=1.0\n",
                  "Only version 3 of the Identity API is supported, not \"1.0\" (ST_AUTH_VERSION in " +
                      dir.path() + "/auth version 1.cnf)."},
             Case{"no password", "OS_PASSWORD=\n", dir.path() + "/no password.cnf lacks OS_PASSWORD."},
             Case{"account refused", "OS_REGION_NAME=RegionOne\n", "HTTP error \"404 Not Found\" while fetching " +
                                             cloud.url("/swift/v1/AUTH_demo")}}) {
        // Two expected messages quote this file name, so renaming "auth version 1" or "no
        // password" means changing their texts too.
        const std::string rc = cloud.rc_file(dir, t.rc, std::string(t.name) + ".cnf");
        harness::check_case(PLUGIN, {t.name, {"--rc-file", rc}, t.out + "\n", 3}, trusted);
    }
    harness::check_case(PLUGIN, {"no rc file", {"--rc-file", dir.path() + "/none"},
                                 "I/O error \"No such file or directory\" while opening or reading " + dir.path() +
                                     "/none\n", 3}, trusted);
}

TEST_F(CloudObjectStoreCloud, UntrustedCertificateIsRefused) {
    Cloud cloud;
    // No options are passed, so the test CA stays unknown to this run.
    const auto run = harness::run_plugin(PLUGIN, {"--rc-file", cloud.rc_file(dir)});
    EXPECT_EQ(run.code, 3);
    EXPECT_TRUE(run.out.starts_with("URL error ")) << run.out;
    // Either no request arrived or the first was the login. The empty() test has to stay in front,
    // as [0] on an empty list is undefined.
    EXPECT_TRUE(cloud.server().requests().empty() || cloud.server().requests()[0].path == "/v3/auth/tokens");
}

// Listings that never end: one alternating between two pages a, b, a, ...
// (each page new to the one before it) ends at the name seen before; one
// whose every page is new, each after a pause, ends at the run's deadline.
TEST_F(CloudObjectStoreCloud, EndlessListingsEnd) {
    const std::string account = "/swift/v1/AUTH_demo";
    // One listing page with a single container: names("a") is the answer {"json": [{"name":
    // "a"}]}.
    const auto names = [](const std::string& name) { return ordered_json{{"json", {{{"name", name}}}}}; };
    ordered_json fresh = ordered_json::array();
    // Thirty pages at 0.2 s each take about 6 s, far more than the one second the run gets, so the
    // deadline comes before the pages run out.
    for (int i = 0; i < 30; ++i) {
        auto answer = names("c" + std::to_string(i));
        answer["delay"] = 0.2;
        fresh.push_back(std::move(answer));
    }
    // The last route is spelled out because it needs a list of successive answers where the others
    // give one. Its path has no query, so it serves the listing whatever marker is asked for, and
    // it demands the same token.
    Cloud cloud(ordered_json::array({
        Cloud::route({{"method", "HEAD"}, {"path", account}}, {{"headers", {{"X-Account-Container-Count", "2"}}}}),
        Cloud::route({{"path", account + "?format=json"}}, names("a")),
        Cloud::route({{"path", account + "?format=json&marker=a"}}, names("b")),
        Cloud::route({{"path", account + "?format=json&marker=b"}}, names("a")),
        Cloud::route({{"method", "HEAD"}, {"path", "/swift-two/v1/AUTH_demo"}}, {{"headers", ordered_json::object()}}),
        {{"request", {{"path", "/swift-two/v1/AUTH_demo"}}},
         {"auth", {{"header", {{"X-Auth-Token", Cloud::TOKEN}}}}},
         {"answers", fresh}},
    }));
    // Goes a, then marker=a gives b, then marker=b gives a again. Comparing only with the previous
    // page would miss this, since a differs from b.
    harness::check_case(PLUGIN, {"a, b, a", {"--rc-file", cloud.rc_file(dir, "OS_REGION_NAME=RegionOne\n")},
                                 "Swift's container list does not advance past a.\n", 3},
                        trusted);

    // A copy, so that the short deadline applies to this run alone.
    auto options = trusted;
    options.env = {{"QMP_RUN_TIMEOUT", "1"}};
    const std::string two = cloud.rc_file(dir, "OS_REGION_NAME=RegionTwo\n", "two.cnf");
    const auto run = harness::run_plugin(PLUGIN, {"--rc-file", two}, options);
    EXPECT_EQ(run.code, 3) << run.out;
    EXPECT_TRUE(run.out.starts_with("The run was stopped after 1 second while waiting for the ")) << run.out;
    // The HEAD for the account's statistics goes to the same path, so only GET requests count as
    // pages.
    std::size_t pages = 0;
    for (const auto& r : cloud.requests("/swift-two/"))
        if (r.method == "GET" && r.path == "/swift-two/v1/AUTH_demo") ++pages;
    // About five pages fit into one second. The limit of 15 leaves room for timing and is still
    // half of the 30 on offer, so a run that ignored its deadline would exceed it.
    EXPECT_LT(pages, 15u);
}

}  // namespace
