/*
 * Runs the filecloud-metrics plugin against a local HTTP server with canned answers and hands the
 * expected output and exit code of every case to the harness. The server's routes differ in a path
 * prefix, so a case chooses its scenario through the URL it passes to the plugin. One test covers
 * answers that yield statistics, the other covers refused options, refused requests and unusable
 * answers, which end with code 3. The second test also counts the requests that reached the
 * server, which shows which errors are found before the network is used.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;
constexpr const char* PLUGIN = "filecloud-metrics";
// Ends in "/info", which the plugin demands of --url. Scenario prefixes therefore go in front of
// this path and leave its ending alone.
constexpr const char* PATH = "/nextcloud/ocs/v2.php/apps/serverinfo/api/v1/info";
// The blank is deliberate test data: the password has to survive as one argument and inside the
// basic authentication.
constexpr const char* PASSWORD = "s3cret pw";

// Ties one path to one answer and states what the request must carry: both query parameters, basic
// authentication as admin and the OCS header. The test's arguments name no user, so the plugin has
// to supply "admin" itself. With prefix "/older" the route's path becomes
// "/older/nextcloud/ocs/...".
json info_route(const std::string& prefix, json answer) {
    return {{"request", {{"method", "GET"}, {"path", prefix + PATH}, {"query", {{"format", "json"}, {"skipApps", "false"}}}}},
            {"auth", {{"basic", std::string("admin:") + PASSWORD}, {"header", {{"OCS-APIRequest", "true"}}}}},
            {"answer", std::move(answer)}};
}
// The answer refers to a fixture file of this plugin; info_route also takes a literal body, as the
// "/html" route does.
json file(const char* name) { return {{"body_file", harness::fixture(PLUGIN, name)}}; }

class FilecloudMetrics : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for every test, so the server and its request count
    // start afresh and Failures can check an absolute number.
    harness::HttpServer server{{.extra = {info_route("", file("serverinfo.json")),
                                          info_route("/older", file("older-server.json")),
                                          info_route("/failure", file("failure.json")),
                                          info_route("/partial", file("no-active-users.json")),
                                          info_route("/html", {{"body", "<html>Login</html>"}})}}};

    // The URL is passed without a query, since the plugin appends "?format=json&skipApps=false" on
    // its own, as the expected 401 message shows.
    [[nodiscard]] std::vector<std::string> args(const std::string& prefix = "",
                                                const std::string& password = PASSWORD) const {
        return {"--url", server.url(prefix + PATH), "--password", password};
    }
};

TEST_F(FilecloudMetrics, Statistics) {
    // Text and performance data render the same numbers differently: 1234567 files appear as 1.2M,
    // and 2254857830 bytes as 2.1GiB (divided by 1024 three times). The older answer keeps 425
    // shares although its listed parts add up to far less, so the total has to come from the
    // answer and not from a sum.
    const harness::Case cases[] = {
        {"full answer", args(),
         "147 users (9/31/102 in the last 5min/1h/24h), 1.2M files, 52 apps (3 updates available), v28.0.4.1\n"
         "* Shares: 425 (41 groups, 120 links [17 w/o password], 12 mails, 30 rooms, 210 users, 12 federated sent)\n"
         "* Federated Shares: 4 received\n"
         "* Storages: 160 (150 home, 8 other, 2 local)\n"
         "* PHP: v8.2.18, upload_max_filesize=16.0GiB, max_execution_time=3600s, memory_limit=512.0MiB\n"
         "* DB: mysql v10.11.6, size=2.1GiB\n"
         "* Web: Apache/2.4.57 (Debian), local memcache: Memcache\\APCu, locking memcache: Memcache\\Redis|"
         "'nc_system_apps_num_installed'=52;;;0; 'nc_storage_num_users'=147;;;0; "
         "'nc_storage_num_files'=1234567;;;0; 'nc_storage_num_storages'=160;;;0; "
         "'nc_storage_num_storages_local'=2;;;0; 'nc_storage_num_storages_home'=150;;;0; "
         "'nc_storage_num_storages_other'=8;;;0; 'nc_shares_num_fed_shares_received'=4;;;0; "
         "'nc_shares_num_fed_shares_sent'=12;;;0; 'nc_shares_num_shares'=425;;;0; "
         "'nc_shares_num_shares_groups'=41;;;0; 'nc_shares_num_shares_link'=120;;;0; "
         "'nc_shares_num_shares_link_no_password'=17;;;0; 'nc_shares_num_shares_mail'=12;;;0; "
         "'nc_shares_num_shares_room'=30;;;0; 'nc_shares_num_shares_user'=210;;;0; "
         "'nc_server_database_size'=2254857830B;;;0; 'nc_active_users_last5min'=9;;;0; "
         "'nc_active_users_last1h'=31;;;0; 'nc_active_users_last24h'=102;;;0;\n",
         0},
        // Without mail and room share counts (older servers): n/a, plural,
        // and undetermined in the performance data; single counts singular;
        // the database size sent as text.
        {"older server", args("/older"),
         "147 users (9/31/102 in the last 5min/1h/24h), 1.2M files, 52 apps (1 update available), v28.0.4.1\n"
         "* Shares: 425 (1 group, 1 link [17 w/o password], n/a mails, n/a rooms, 1 user, 12 federated sent)\n"
         "* Federated Shares: 4 received\n"
         "* Storages: 160 (150 home, 8 other, 2 local)\n"
         "* PHP: v8.2.18, upload_max_filesize=16.0GiB, max_execution_time=3600s, memory_limit=512.0MiB\n"
         "* DB: mysql v10.11.6, size=2.1GiB\n"
         "* Web: Apache/2.4.57 (Debian), local memcache: Memcache\\APCu, locking memcache: Memcache\\Redis|"
         "'nc_system_apps_num_installed'=52;;;0; 'nc_storage_num_users'=147;;;0; "
         "'nc_storage_num_files'=1234567;;;0; 'nc_storage_num_storages'=160;;;0; "
         "'nc_storage_num_storages_local'=2;;;0; 'nc_storage_num_storages_home'=150;;;0; "
         "'nc_storage_num_storages_other'=8;;;0; 'nc_shares_num_fed_shares_received'=4;;;0; "
         "'nc_shares_num_fed_shares_sent'=12;;;0; 'nc_shares_num_shares'=425;;;0; "
         "'nc_shares_num_shares_groups'=1;;;0; 'nc_shares_num_shares_link'=1;;;0; "
         "'nc_shares_num_shares_link_no_password'=17;;;0; 'nc_shares_num_shares_mail'=U;;;0; "
         "'nc_shares_num_shares_room'=U;;;0; 'nc_shares_num_shares_user'=1;;;0; "
         "'nc_server_database_size'=2254857830B;;;0; 'nc_active_users_last5min'=9;;;0; "
         "'nc_active_users_last1h'=31;;;0; 'nc_active_users_last24h'=102;;;0;\n",
         0},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
}

TEST_F(FilecloudMetrics, Failures) {
    // The address belongs to the running server, so the expected 401 message has to be assembled
    // here; it also contains the query that the plugin added.
    const std::string at = server.url(PATH);
    const harness::Case cases[] = {
        {"wrong password", args("", "wrong"),
         "HTTP error \"401 Unauthorized\" while fetching " + at + "?format=json&skipApps=false\n", 3},
        {"status not ok", args("/failure"), "Sorry, something went wrong - no \"ok\" state returned.\n", 3},
        {"no JSON", args("/html"), "ValueError: No JSON object could be decoded\n", 3},
        {"a field missing", args("/partial"),
         "lib::jsonpath::Missing: missing \"activeUsers.last5minutes\" in the answer\n", 3},
        {"not the info endpoint", {"--url", server.url("/nextcloud/status.php"), "--password", PASSWORD},
         "--url parameter has to end in \"/info\".\n", 3},
        {"not http", {"--url", "ftp://localhost/info", "--password", PASSWORD},
         "--url parameter has to start with \"http://\" or https://\".\n", 3},
    };
    // Four cases reach the server: the wrong password, "/failure", "/html" and "/partial". The
    // refused login counts as a request too, and a plugin that asked twice in one run would break
    // the count below.
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
    // The form errors end before any request.
    EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace
