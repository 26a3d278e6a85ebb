// The status-page, feed, generic, web-server, backup, cloud, container,
// tunnel, Windows and release plugins on an answer that lacks what they read:
// a missing section or key, an empty list where the check expects entries,
// an empty object. Each run ends with one status line that names what was
// missing (or says the list is empty), and none of them is OK for nothing
// read. Canned answers where a plugin has --test; loopback servers, stand-in
// tools, bound files and a network namespace where it has not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_tools.hpp"
#include "testing/http.hpp"
#include "testing/netns.hpp"
#include "testing/openstack.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"
#include "testing/teamchat.hpp"
#include "testing/tls.hpp"

namespace {

using json = nlohmann::ordered_json;

struct Row {
    const char* plugin;
    const char* answer;  // what the answer lacks
    // Passed to the plugin as they stand; whatever is left out falls to the plugin's own defaults.
    std::vector<std::string> args;
    std::string line;  // the first line, without performance data
    // Never 0: check() fails such a row even when the plugin does exit with 0.
    int code;
    // Left out by rows that need no extra environment, bind, temporary directory or network
    // namespace.
    harness::RunOptions options{};
};

// --test with `answer` as the canned standard output, kept in a file of `dir`.
std::vector<std::string> canned(const harness::TempDir& dir, const std::string& answer,
                                std::vector<std::string> more = {}) {
    // Counts across calls, so each answer gets a file of its own (answer-1, answer-2 and so on).
    // With a fixed name, a later row of the table would overwrite the answer of an earlier one
    // before either had run.
    static int n = 0;
    // The text before the first comma is the file with the output; rows that want no output at all
    // pass ",,0" directly. The pair goes in front of the row's further arguments.
    more.insert(more.begin(), {"--test", dir.write("answer-" + std::to_string(++n), answer) + ",,0"});
    return more;
}

// The line a plugin prints when a lookup by path fails and the exception's type stays in the
// message: missing("data") gives lib::jsonpath::Missing: missing "data" in the answer. Rows whose
// plugin words the gap itself spell out their text instead.
std::string missing(const char* path) {
    return "lib::jsonpath::Missing: missing \"" + std::string(path) + "\" in the answer";
}

// Runs one row and compares first line, exit code and standard error. The checks are all EXPECT,
// so a failing row does not keep the later rows of the table from running.
void check(const Row& row) {
    // The rows share these few checks, so only the trace tells which plugin and which answer
    // failed.
    SCOPED_TRACE(std::string(row.plugin) + ": " + row.answer);
    const auto r = harness::run_plugin(row.plugin, row.args, row.options);
    // Without a newline find() gives npos, and substr() then takes the whole output. The same
    // holds for the '|' below: a line without performance data is compared in full.
    const std::string line = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(line.substr(0, line.find('|')), row.line) << r.out;
    EXPECT_EQ(r.code, row.code) << r.out;
    // Guards the table itself: a row written with code 0 would pass the comparison above, although
    // no answer here may count as OK.
    EXPECT_NE(r.code, 0) << r.out;
    // Likewise for the text: a row with an empty expected line would otherwise match a plugin that
    // printed nothing.
    EXPECT_FALSE(line.empty()) << r.out;
    // A message on standard error fails the row even when the status line and code are right.
    EXPECT_EQ(r.err, "");
}

// Answers canned through --test, or read from a file.
TEST(AnswersWithoutData, CannedAndFiles) {
    // Holds every answer file of this test and is declared first, so it outlives the table and the
    // runs.
    harness::TempDir dir;
    const auto at = [&](const std::string& answer, std::vector<std::string> more = {}) {
        return canned(dir, answer, std::move(more));
    };
    const std::vector<std::string> hoster = {"--token", "t0k3n", "--account-id", "42"};
    // The hoster arguments are copied for each call, so hoster_at("[]") gives --test with its
    // file, then --token t0k3n --account-id 42, and the shared list stays unchanged.
    const auto hoster_at = [&](const std::string& answer) { return at(answer, hoster); };
    // cloud-object-store reads <prefix>-stat_account, <prefix>-list_account_part
    // and <prefix>-stat_container-<name>.
    const auto swift = [&](const char* prefix, const char* account, const char* listing) {
        // Each row needs a prefix of its own (bare, unlisted, listed), since all of them write to
        // one directory before the first plugin starts.
        dir.write(std::string(prefix) + "-stat_account", account);
        dir.write(std::string(prefix) + "-list_account_part", listing);
        // --test names no existing file here but the common prefix, to which the plugin adds the
        // suffix of each call: "bare" leads to bare-stat_account and bare-list_account_part.
        return std::vector<std::string>{"--test", dir.path() + "/" + prefix + ",,0"};
    };
    // ipsec-tunnels reads <prefix>-possible_connection_keys,
    // <prefix>-active_connection_keys and <prefix>-list_sas.
    const auto vici = [&](const char* prefix, const char* configured, const char* active, const char* sas) {
        // The three lists can contradict each other, which the row "nosa" uses: home is both
        // configured and active, yet the list of SAs is empty. In "none" all three are empty, so
        // the check ends at the missing configuration.
        dir.write(std::string(prefix) + "-possible_connection_keys", configured);
        dir.write(std::string(prefix) + "-active_connection_keys", active);
        dir.write(std::string(prefix) + "-list_sas", sas);
        return std::vector<std::string>{"--test", dir.path() + "/" + prefix + ",,0"};
    };
    // The row passes only --repo, so --latest=3 and the grouping by host and paths are the
    // plugin's defaults. Changing those defaults changes this expected text.
    const std::string restic_call = "`restic --json --repo=/srv/restic --latest=3 --group-by=host,paths snapshots`";
    // The expected line of the container-top row repeats this header with its exact spacing, so
    // both must change together. There the line break shows as a backslash and an n, which keeps
    // the message on one status line.
    const std::string stats_header = "CONTAINER ID   NAME      CPU %     MEM USAGE / LIMIT   MEM %     NET I/O\n";
    // A heading and its rule without any scope below. It must give another message than no output
    // at all: "listed no scope" against "returned nothing".
    const std::string scopes_header =
        "ScopeId    Free  InUse  PercentageInUse\n-------    ----  -----  ---------------\n";

    // Most rows end UNKNOWN (3). The exceptions are a report that itself says state 2, which stays
    // 2 though its message is missing, and the silent integrity check and ping page, which end
    // with 1.
    const std::vector<Row> rows = {
        {"structured-report", "neither state nor message", {"--filename", dir.write("none.json", "{}")},
         "missing \"state\" and \"message\" in the answer", 3},
        {"structured-report", "a state without a message", {"--filename", dir.write("state.json", R"({"state": 0})")},
         "missing \"message\" in the answer", 3},
        {"structured-report", "a CRIT without a message", {"--filename", dir.write("crit.json", R"({"state": 2})")},
         "missing \"message\" in the answer", 2},
        {"structured-report", "an empty message",
         {"--filename", dir.write("empty.json", R"({"state": 0, "message": ""})")},
         "The message under \"message\" is empty.", 3},
        {"tabular-query", "a column the CSV file lacks",
         {"--filename", dir.write("data.csv", "web1,3\nweb2,5\n"), "--columns-query", "host TEXT, load INTEGER",
          "--warning-query", "SELECT free FROM data", "-w", "10"},
         "Query failed: SELECT free FROM data, Error: no such column: free, Data: {}", 3},
        {"statuspage-summary", "an empty object", at("{}"),
         "Unexpected response from https://statuspal.io/api/v2/status_pages/statuspal/summary", 3},
        {"codehost-outages", "an empty object", at("{}"), missing("status.indicator"), 3},
        {"codehost-outages", "empty lists and no indicator", at(R"({"incidents": [], "components": []})"),
         missing("status.indicator"), 3},
        {"expense-cloud-incidents", "an empty object", at("{}", {"--datacenter", "eu"}), "No result for All@eu.", 3},
        {"expense-cloud-incidents", "none of the services", at(R"({"data": {"Payroll": {}}})", {"--datacenter", "us"}),
         "No result for All@us.", 3},
        {"hoster-incidents", "no data", at(R"({"result": "success"})", {"--token", "t0k3n"}), missing("data"), 3},
        {"hoster-incidents", "data that is no list", at(R"({"result": "success", "data": {}})", {"--token", "t0k3n"}),
         "lib::jsonpath::WrongType: \"data\" is no list in the answer: {}", 3},
        {"hoster-vault-plans", "no products", hoster_at(R"({"result": "success", "data": []})"),
         "No Swiss Backup product found for account 42.", 3},
        {"hoster-vault-plans", "no data", hoster_at(R"({"result": "success"})"), missing("data"), 3},
        {"hoster-vault-slots", "no products", hoster_at("[]"), "No Swiss Backup product found for account 42.", 3},
        {"hoster-vault-slots", "products without slots",
         hoster_at(R"([{"product_customer_name": "Backup", "product_tags": [], "data": []}])"),
         "No Swiss Backup slot found for account 42.", 3},
        {"hoster-vault-slots", "an empty object", hoster_at("{}"), "The slot listing is no list: {}", 3},
        {"cloud-object-store", "account statistics without headers", swift("bare", "{}", R"({"listing": []})"),
         missing("headers"), 3},
        {"cloud-object-store", "a listing without its list", swift("unlisted", R"({"headers": {}})", "{}"),
         missing("listing"), 3},
        {"cloud-object-store", "headers that are no object",
         swift("listed", R"({"headers": []})", R"({"listing": []})"),
         "lib::jsonpath::WrongType: \"headers\" is no object in the answer: []", 3},
        {"vmbackup-jobs", "an empty report record", at("{}", {"--username", "u", "--password", "p"}),
         missing("vms_overview.BackedUpVms"), 3},
        {"snaprepo-latest", "a group without snapshots",
         at(R"([{"group_key": {"hostname": "web1"}, "snapshots": []}])", {"--repo", "/srv/restic"}),
         "A snapshot group holds no snapshot.", 3},
        {"snaprepo-latest", "a group without its list", at(R"([{"group_key": {}}])", {"--repo", "/srv/restic"}),
         missing("snapshots"), 3},
        {"snaprepo-latest", "an empty object", at("{}", {"--repo", "/srv/restic"}),
         "The answer of " + restic_call + " is no list of snapshots: {}", 3},
        {"snaprepo-usage", "an empty object", at("{}", {"--repo", "/srv/restic"}), missing("total_file_count"), 3},
        {"snaprepo-integrity", "no output at all", {"--repo", "/srv/restic", "--test", ",,0"},
         "There are warnings.", 1},
        {"webqos-counters", "only the system load", at("b;system.load: 0.52\n"),
         "The mod_qos status page lists no limits.", 3},
        {"webqos-counters", "an empty page", {"--test", ",,0"}, "Malformed mod_qos status info.", 3},
        {"webserver-scoreboard", "a scoreboard without the worker counts", at("localhost\nScoreboard: __W_\n"),
         missing("BusyWorkers"), 3},
        {"revproxy-connections", "an empty page", {"--test", ",,0"},
         "Got no valuable response from http://localhost/server-status.", 3},
        {"fastcgi-alive", "an empty answer", {"--test", ",,0"}, "The ping page answered nothing [WARNING]", 1},
        {"fastcgi-pools", "an empty object", at("{}"), missing("listen queue"), 3},
        {"kvstore-info", "only the section header", at("# Server\n"),
         "std::runtime_error: INFO has no field \"redis_mode\"", 3},
        {"ipsec-tunnels", "no connection configured", vici("none", "[]", "[]", "[]"), "No connections configured.", 3},
        {"ipsec-tunnels", "an active connection without its SA", vici("nosa", R"(["home"])", R"(["home"])", "[]"),
         "home has no IKE SA in the answer [UNKNOWN].", 3},
        {"vpn-sessions", "no client list", {"--test", ",,0"},
         "The canned output holds no OpenVPN client list (status-version 1, 2 or 3).", 3},
        {"vpn-sessions", "a client line without its fields", at("CLIENT_LIST,alice\n"),
         "std::runtime_error: The client line \"CLIENT_LIST,alice\" has 2 fields instead of at least 8.", 3},
        {"container-engine", "an empty object", at("{}"), missing("store.containerStore.number"), 3},
        {"container-top", "rows without their columns", at(stats_header + "3f2a1b0c  web\n"),
         "The command \"docker stats\" returned nothing we recognise: \"" +
             std::string("CONTAINER ID   NAME      CPU %     MEM USAGE / LIMIT   MEM %     NET I/O\\n3f2a1b0c  web\"."),
         3},
        {"addrpool-fill", "no output", {"--test", ",,0"},
         "The command \"Get-DhcpServerv4ScopeStatistics\" returned nothing.", 3},
        {"addrpool-fill", "a table without a scope", at(scopes_header),
         "The command \"Get-DhcpServerv4ScopeStatistics\" listed no scope.", 3},
    };
    for (const auto& row : rows) check(row);
}

// Answers of loopback servers: a feed, OpenStack, GitHub's latest release
// and the end-of-life API.
TEST(AnswersWithoutData, Servers) {
    // Builds a route that has only its answer; the caller adds the request path. The argument
    // lands inside the channel after its title, so it can carry a channel date, items or both.
    const auto rss = [](const std::string& channel) {
        const std::string body =
            "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Advisories</title>" + channel +
            "</channel></rss>";
        return json{{"answer", {{"body", body},
                                {"headers", {{"Content-Type", "application/rss+xml"}}}}}};
    };
    // No date on the channel or on the item: the plugin must stop at the channel and say that the
    // items were not read.
    auto undated = rss("<item><title>Patch now</title><guid>a1</guid></item>");
    undated["request"] = {{"path", "/undated"}};
    // Here the channel has its date, so the plugin gets as far as the items and must fail on item
    // 1.
    auto item_undated = rss("<pubDate>Thu, 1 Feb 2024 10:00:00 +0100</pubDate>"
                            "<item><title>Patch now</title><guid>a1</guid></item>");
    item_undated["request"] = {{"path", "/item-undated"}};
    harness::HttpServer feeds{{.extra = {undated, item_undated}}};

    // The listing is valid JSON but an empty object, so it lacks the list of servers. That is not
    // the same as a cloud with an empty list.
    harness::OpenStackCloud cloud(json::array({harness::OpenStackCloud::route(
        {{"path", "/compute/v2.1/servers/detail"}}, {{"json", json::object()}})}));
    harness::TempDir rc_dir;
    // Used by the OpenStack row alone; the other rows run without this bind.
    harness::RunOptions trusted{.binds = {harness::TestCa::shared().trusted()}};

    // GitHub without a tag: an object that is no release, and an empty one.
    harness::HttpServer github{{.extra = {
        {{"request", {{"path", "/repos/matomo-org/matomo/releases/latest"}}},
         {"answer", {{"status", 200}, {"json", {{"message", "Not Found"}}}}}},
    }}};
    // The release and end-of-life rows each get a temporary directory of their own, so nothing one
    // run leaves there can answer for another.
    harness::TempDir release_dir;
    harness::TeamChat chat(harness::fixture("teamchat-release", "6.4.9.json"));
    // The same server plays both the chat server and the release API: the row points
    // QMP_GITHUB_API_URL at it.
    chat.server().add({{"request", {{"path", "/repos/RocketChat/Rocket.Chat/releases/latest"}}},
                       {"answer", {{"json", json::object()}}}});
    harness::TempDir chat_dir;

    // The end-of-life API lists records that name no cycle: they tell nothing
    // to judge by, so the built-in table judges, as for an empty answer.
    const json cycles = json::array({{{"releaseCycle", "2.7"}, {"eol", "2020-01-01"}}});
    // The records speak of 2.7 only, so the 3.12.3 in the expected line can come only from the
    // built-in table.
    harness::HttpServer eol_api{
        {.extra = {{{"request", {{"path", "/api/python.json"}}}, {"answer", {{"json", cycles}}}}}}};
    harness::TempDir eol_dir;
    // Mode 0755 lets the plugin execute the script given with --path; its output becomes the
    // v2.7.18 of the status line.
    const std::string python = eol_dir.write("bin/python", "#!/bin/sh\necho 'Python 2.7.18'\n", 0755);

    // Expected texts take their addresses from feeds.url(), and the environment variables send the
    // lookups to the loopback servers instead of the public APIs.
    const std::vector<Row> rows = {
        {"feed", "a channel without dates", {"--url", feeds.url("/undated")},
         "The RSS channel of " + feeds.url("/undated") + " has neither pubDate nor lastBuildDate, so its items are "
                                                         "not read.",
         3},
        {"feed", "an item without its date", {"--url", feeds.url("/item-undated")},
         "std::invalid_argument: the item 1 of the feed has no \"pubDate\" element", 3},
        {"cloud-compute-instances", "a server listing without servers", {"--rc-file", cloud.rc_file(rc_dir)},
         "An error occurred while getting the server list from Nova", 3, trusted},
        {"analytics-release", "a release answer without a tag",
         {"--path", harness::fixture("analytics-release", "current")}, missing("tag_name"), 3,
         {.env = {{"QMP_GITHUB_API_URL", github.url("")}}, .tmpdir = release_dir.path()}},
        {"teamchat-release", "an empty release answer", chat.args(),
         "No release of RocketChat/Rocket.Chat found.", 3,
         {.env = {{"QMP_GITHUB_API_URL", chat.server().url("")}}, .tmpdir = chat_dir.path()}},
        {"interpreter-eol", "cycle records without their cycle", {"--path", python},
         "Python v2.7.18 (EOL 2020-01-01 -30d [WARNING], major 3.12.3 available)", 1,
         {.env = {{"QMP_EOL_API_URL", eol_api.url("")}}, .tmpdir = eol_dir.path()}},
    };
    for (const auto& row : rows) check(row);
}

// Local tools and files: virsh and schtasks stand-ins first on PATH, the Borg
// log bound over its fixed path, and a DHCP server in another network
// namespace that answers with no offer.
TEST(AnswersWithoutData, ToolsFilesAndDatagrams) {
    harness::FakeTools virsh;
    // The guest line has an Id and a name but no state. The expected message quotes it without its
    // leading blank.
    virsh.script("virsh", "printf ' Id   Name   State\\n---------------------\\n 1    web1\\n'\n");
    harness::FakeTools schtasks;
    // The listing is well formed and holds the task Backup, while the row asks for \Nightly: the
    // task is missing, not the output.
    schtasks.script("schtasks", "printf '\"\\\\\\\\Backup\",\"N/A\",\"Ready\"\\n'\n");

    harness::TempDir logs;
    logs.write("borg/borg.log", "start: 2024-02-01 02:00:00\nRepository: /srv/borg\n");
    // The whole directory is bound, so the plugin finds the file at /var/log/borg/borg.log.
    harness::RunOptions borg{.binds = {{logs.path(), "/var/log"}}};

    const harness::NetnsPair net;
    harness::TempDir received;
    // Runs in namespace b while the plugin runs in a. It is declared after the namespaces and is
    // therefore destroyed before them.
    const harness::Background responder(std::vector<std::string>{
        "/usr/sbin/ip", "netns", "exec", net.b, "/usr/bin/python3",
        harness::fixture("lease-offer-probe", "responder.py"), "0.0.0.0", "short", received.path() + "/received"});
    harness::RunOptions in_a;
    in_a.netns = net.a;

    // The DHCP row expects the timeout text with code 1: replies that cannot be used count as no
    // reply, and --timeout 1 keeps the wait short.
    const std::vector<Row> rows = {
        {"hypervisor-guests", "a VM line without its state", {},
         "Unable to read the virsh line \"1    web1\": a VM line needs an Id, a name and a state.", 3,
         virsh.options()},
        {"win-cron-result", "a listing without the task", {"--task", "\\Nightly"}, "Scheduled Task \\Nightly not found",
         3, schtasks.options()},
        {"archiver-lastrun", "a log without its end and return codes", {},
         "Could not find all expected values in the logfile.", 3, borg},
        {"lease-offer-probe", "replies that are no DHCP message",
         {"-H", harness::NetnsPair::B_V4, "--mac", "aa:bb:cc:dd:ee:ff", "--timeout", "1"},
         "Socket timeout. Possibly DHCP pool is exhausted, does not exist, or similar.", 1, in_a},
    };
    for (const auto& row : rows) check(row);
}

}  // namespace
