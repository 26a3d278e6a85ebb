// What every program that talks HTTP shares: each run ends within its bound
// against a server that answers every request slowly or a name server that
// never answers, and no secret of a run reaches another host through a
// redirect.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/core/base64.hpp"
#include "testing/http.hpp"
#include "testing/netns.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;

// Every answer of the slow server comes this late: three of them fit into
// a run with --timeout 1 (a bound of 3 seconds), four do not.
constexpr double DELAY = 0.8;
// The bound of every run: 3 times --timeout 1, or QMP_RUN_TIMEOUT=3.
constexpr double BOUND = 3;
// What a busy test host may add to a run (start, sanitizers, the watchdog's
// grace): the run must end, not be fast.
constexpr double MARGIN = 12;

const std::string STOPPED = "The run was stopped after 3 seconds";

// One program and how it is pointed at the server. In arguments, the
// environment and files, "{url}" is the server's base URL, "{hostport}" its
// address and port, "{port}" the port alone and "{dir}" a folder of the
// run's own (its files, and {dir}/bin first on PATH).
struct Program {
    const char* name;
    std::vector<std::string> args;
    // Routes before the catch-all, answered as late as it: what a program
    // needs to go on to its next request.
    json routes = json::array();
    std::vector<std::pair<std::string, std::string>> files = {};  // name in {dir}, content
    std::vector<std::pair<std::string, std::string>> env = {};
    bool tls = false;
    // It needs more than its bound here (more than three answers, or pauses
    // between its tries), so the deadline must stop it.
    bool stops = false;
    // Bound over the named path for the run ({dir}/<file>, path).
    std::vector<std::pair<std::string, std::string>> binds = {};
};

std::string expand(std::string text, const harness::HttpServer& server, const std::string& dir) {
    const std::string url = server.url("");
    const std::string hostport = url.substr(url.find("://") + 3);
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{url}", url},
                                   {"{hostport}", hostport},
                                   {"{port}", std::to_string(server.port())},
                                   {"{dir}", dir}})
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

std::string lib_base64(const std::string& text) { return lib::base64::encode(text); }

json slow(json answer) {
    answer["delay"] = DELAY;
    return answer;
}

json route(const char* method, const char* path, json answer) {
    json request = {{"path", path}};
    if (*method) request["method"] = method;
    return {{"request", request}, {"answer", slow(std::move(answer))}};
}

// A shell script that prints `out` (to stderr with `to_err`).
std::string prints(const std::string& out, bool to_err = false) {
    return "#!/bin/sh\ncat <<'EOF'" + std::string(to_err ? " >&2" : "") + "\n" + out + "\nEOF\n";
}

std::string os_release(const char* id, const char* version) {
    return std::string("NAME=\"") + id + "\"\nID=" + id + "\nVERSION_ID=\"" + version + "\"\n";
}

const std::vector<std::string> TIMEOUT = {"--timeout", "1"};

std::vector<std::string> with_timeout(std::vector<std::string> args) {
    args.insert(args.end(), TIMEOUT.begin(), TIMEOUT.end());
    return args;
}

const json HUAWEI_LOGIN = route("POST", "/deviceManager/rest/dev1/sessions",
                                {{"json", {{"data", {{"iBaseToken", "t1"}}}, {"error", {{"code", 0}}}}}});
const json HUAWEI_BUSY = route("GET", "*", {{"json", {{"data", json::array()},
                                                      {"error", {{"code", 1077949002},
                                                                 {"description", "The system is busy."}}}}}});

std::vector<Program> flasharray() {
    std::vector<Program> all;
    for (const char* name : {"flasharray-bbu", "flasharray-controllers", "flasharray-cooling", "flasharray-drives",
                             "flasharray-initiators", "flasharray-mirror-domains", "flasharray-mirror-pairs",
                             "flasharray-ports", "flasharray-psu", "flasharray-shelves"})
        all.push_back({name,
                       with_timeout({"--url", "{url}", "--device-id", "dev1", "--username", "monitor", "--password",
                                     "pw-flash-1"}),
                       {HUAWEI_LOGIN, HUAWEI_BUSY},
                       {},
                       {},
                       false,
                       true});
    return all;
}

std::vector<Program> named(std::initializer_list<const char*> names, const std::vector<std::string>& args,
                           bool tls = false) {
    std::vector<Program> all;
    for (const char* name : names) all.push_back({name, args, json::array(), {}, {}, tls});
    return all;
}

// Every plugin that reaches a peer through lib::url (in the dynamic program),
// directly or through its family.
std::vector<Program> http_programs() {
    std::vector<Program> all = {
        {"vmbackup-jobs", with_timeout({"--url", "{url}", "--username", "monitor", "--password", "pw-veeam-1"}),
         {route("POST", "/api/sessionMngr/",
                {{"json", {{"SessionId", "e1"}}}, {"headers", {{"X-RestSvcSessionId", "s1"}}}})},
         {}, {}, false, true},
        {"webserver-scoreboard", with_timeout({"--url", "{url}/server-status"})},
        {"revproxy-connections", with_timeout({"--url", "{url}/nginx_status"})},
        {"loadbalancer-metrics", with_timeout({"--url", "{url}/stats"})},
        {"webqos-counters", with_timeout({"--url", "{url}/qos-viewer"})},
        {"host-profile", with_timeout({"--public-ip-url", "{url}/ip"})},
        {"nms-release", with_timeout({"--url", "{url}", "--token", "tok-nms-1"})},
        {"teamchat-release",
         with_timeout({"--url", "{url}/api/v1", "--username", "monitor", "--password", "pw-chat-1"})},
        {"teamchat-metrics",
         with_timeout({"--url", "{url}/api/v1", "--username", "monitor", "--password", "pw-chat-1"})},
        {"feed", with_timeout({"--url", "{url}/feed.xml"})},
        {"statuspage-summary", with_timeout({"--url", "{url}/summary.json"})},
        {"codehost-outages", TIMEOUT, json::array(), {}, {{"QMP_CODEHOST_STATUS_URL", "{url}/api/v2/summary.json"}}},
        {"expense-cloud-incidents", with_timeout({"--datacenter", "eu"}), json::array(), {},
         {{"QMP_EXPENSE_STATUS_URL", "{url}"}}},
        {"hoster-incidents", with_timeout({"--token", "tok-hoster-1"}), json::array(), {},
         {{"QMP_HOSTER_API_URL", "{url}"}}},
        {"hoster-vault-plans", with_timeout({"--token", "tok-hoster-1", "--account-id", "1"}), json::array(), {},
         {{"QMP_HOSTER_API_URL", "{url}"}}},
        {"hoster-vault-slots", with_timeout({"--token", "tok-hoster-1", "--account-id", "1"}), json::array(), {},
         {{"QMP_HOSTER_API_URL", "{url}"}}},
        {"websensor-channels", with_timeout({"--url", "{url}/values.json"})},
        {"adc-virtual-listeners",
         with_timeout({"-H", "127.0.0.1", "--port", "{port}", "-u", "bal", "--password", "pw-adc-1", "--insecure"}),
         json::array(), {}, {}, true},
        {"tabular-query", with_timeout({"--url", "{url}/data.csv", "--columns-query", "a TEXT", "--warning-query",
                                        "SELECT count(*) FROM data"})},
        {"structured-report", with_timeout({"--url", "{url}/report.json"})},
        {"fastcgi-alive", with_timeout({"--url", "{url}/fpm-ping"})},
        {"fastcgi-pools", with_timeout({"--url", "{url}/fpm-status"})},
        {"webscript-config-audit", with_timeout({"--url", "{url}/monitoring.php"})},
        {"confbridge-metrics", with_timeout({"--url", "{url}/colibri/stats"})},
        {"confbridge-health", with_timeout({"--url", "{url}/about/health"})},
        {"docserver-metrics", with_timeout({"--url", "{url}/info/info.json"})},
        {"filecloud-metrics",
         with_timeout({"--url", "{url}/ocs/v2.php/apps/serverinfo/api/v1/info", "--password", "tok-cloud-1"})},
        {"filecloud-hardening-rating", with_timeout({"--url", "https://cloud.example"}), json::array(), {},
         {{"QMP_HARDENING_SCAN_URL", "{url}"}}},
        {"addrpool-fill",
         {"-H", "dhcp01", "--winrm-hostname", "{url}/wsman", "--winrm-username", "monitor", "--winrm-password",
          "pw-winrm-1", "--winrm-transport", "ntlm"}},
        {"analytics-release", {"--path", "{dir}/matomo"}, json::array(),
         {{"matomo/core/Version.php", "<?php\nfinal class Version { const VERSION = '5.0.1'; }\n"}},
         {{"QMP_GITHUB_API_URL", "{url}"}}},
        {"analytics-report", with_timeout({"--url", "{url}", "--password", "tok-matomo-1"})},
        {"bi-activity", with_timeout({"--url", "{url}", "--username", "monitor", "--password", "pw-bi-1"}),
         {route("POST", "/api/session", {{"json", {{"id", "session-1"}}}})}, {}, {}, false, true},
        {"medpractice-metrics", with_timeout({"--url", "{url}"}), json::array(), {}, {}, false, true},
        {"diagcoding-probe", with_timeout({"--url", "{url}", "--login-name", "monitor", "--login-licence", "LIC-1"})},
        {"cloud-object-store", {"--rc-file", "{dir}/rc"}, json::array(),
         {{"rc", "export OS_AUTH_URL={url}/v3\nexport OS_USERNAME=monitor\nexport OS_PASSWORD=pw-keystone-1\n"
                 "export OS_PROJECT_NAME=demo\nexport OS_PROJECT_DOMAIN_ID=default\n"}}},
        {"cloud-compute-instances", {"--rc-file", "{dir}/rc"}, json::array(),
         {{"rc", "export OS_AUTH_URL={url}/v3\nexport OS_USERNAME=monitor\nexport OS_PASSWORD=pw-keystone-1\n"
                 "export OS_PROJECT_NAME=demo\nexport OS_PROJECT_DOMAIN_ID=default\n"}}},
        // The end-of-life checks ask the end-of-life API once they know the
        // version.
        {"blogcms-eol", with_timeout({"--path", "{dir}/wp"}), json::array(),
         {{"wp/wp-includes/version.php", "<?php\n$wp_version = '6.4.2';\n"}}},
        {"community-distro-eol", TIMEOUT, json::array(), {{"os-release", os_release("debian", "12")}}, {}, false, false,
         {{"os-release", "/etc/os-release"}}},
        {"enterprise-distro-eol", TIMEOUT, json::array(), {{"os-release", os_release("rhel", "9.3")}}, {}, false,
         false, {{"os-release", "/etc/os-release"}}},
        {"dashboards-eol", TIMEOUT, json::array(), {{"bin/grafana-server", prints("Version 10.2.3 (commit: abc)")}}},
        {"deptool-eol", with_timeout({"--path", "{dir}/bin/composer"}), json::array(),
         {{"bin/composer", prints("Composer version 2.6.5 2023-10-06 10:11:52")}}},
        {"filecloud-eol", with_timeout({"--path", "{dir}/nextcloud"}), json::array(),
         {{"nextcloud/config/config.php", "<?php\n"},
          {"bin/sudo", prints(R"({"system": {"version": "28.0.1.1"}})")}}},
        {"gateway-os-eol", with_timeout({"-H", "{hostport}", "--password", "tok-forti-1", "--insecure"}), json::array(),
         {}, {}, true},
        {"idp-eol", with_timeout({"--path", "{dir}/keycloak"}), json::array(),
         {{"keycloak/version.txt", "Keycloak - Version 22.0.5"}}},
        {"interpreter-eol", with_timeout({"--path", "{dir}/bin/python"}), json::array(),
         {{"bin/python", prints("Python 3.11.2")}}},
        {"jdk-eol", with_timeout({"--path", "{dir}/bin/java"}), json::array(),
         {{"bin/java", prints("openjdk version \"17.0.9\" 2023-10-17", true)}}},
        {"mta-eol", TIMEOUT, json::array(), {{"bin/postconf", prints("mail_version = 3.7.9")}}},
        {"ordbms-eol", TIMEOUT, json::array(), {{"bin/psql", prints(" PostgreSQL 15.5 on x86_64-pc-linux-gnu")}}},
        {"searchsrv-eol", with_timeout({"--path", "{dir}/bin/solr"}), json::array(), {{"bin/solr", prints("9.4.0")}}},
        {"sqldb-eol", TIMEOUT, json::array(), {{"bin/mysqld", prints("mysqld  Ver 10.11.6-MariaDB-0 for debian")}}},
        {"webscript-eol", with_timeout({"--path", "{dir}/bin/php"}), json::array(),
         {{"bin/php", prints("PHP 8.2.7 (cli) (built: Jun  9 2023)")}}},
        {"webserver-eol", TIMEOUT, json::array(), {{"bin/httpd", prints("Server version: Apache/2.4.57 (Debian)")}}},
        {"wikiengine-eol", with_timeout({"--path", "{dir}/Defines.php"}), json::array(),
         {{"Defines.php", "define( 'MW_VERSION', '1.39.5' );\n"}}},
    };
    const auto add = [&all](std::vector<Program> more) {
        for (auto& p : more) all.push_back(std::move(p));
    };
    add(named({"devforge-ready", "devforge-alive", "devforge-up"}, with_timeout({"--url", "{url}/-/health"})));
    add(named({"mgmtapi-chassis", "mgmtapi-eventlog", "mgmtapi-storage"},
              with_timeout({"--url", "{url}", "--username", "monitor", "--password", "pw-bmc-1"})));
    add(named({"fwgate-processor", "fwgate-ram", "fwgate-policy-counters", "fwgate-cluster", "fwgate-hwsensors",
               "fwgate-traffic"},
              with_timeout({"-H", "{hostport}", "--password", "tok-forti-1", "--insecure"}), true));
    add(named({"forum-release", "forum-memcache", "forum-members", "forum-datastore", "forum-teams", "forum-eventlog",
               "forum-runtime", "forum-failures"},
              with_timeout({"--url", "{url}", "--token", "tok-forum-1"})));
    add(flasharray());
    add(named({"nas-processor", "nas-ram", "nas-running-time", "nas-drive-health", "nas-thermal",
               "nas-firmware-release"},
              with_timeout({"--url", "{url}", "--username", "admin", "--password", "pw-nas-1"})));
    add(named({"jee-heap", "jee-runtime", "jee-collector", "jee-twophase-pools", "jee-plain-pools", "jee-deployments",
               "jee-node-state", "jee-workers"},
              with_timeout({"--url", "{url}", "--username", "monitor", "--password", "pw-jee-1"})));
    add(named({"signage-displays", "signage-clients", "signage-seats"},
              with_timeout({"-H", "127.0.0.1", "--port", "{port}", "--token", "tok-signage-1", "--insecure"}), true));
    return all;
}

// A run made ready: its servers and files exist before any run starts, so
// no script is still open for writing in this process when another run
// forks (exec would fail with "text file busy").
struct Prepared {
    std::unique_ptr<harness::HttpServer> server;
    std::unique_ptr<harness::HttpServer> second;  // the other host of a redirect
    harness::TempDir dir;
    std::vector<std::string> args;
    harness::RunOptions options{.unset = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}};
};

// The program's files, arguments and environment for a run against `server`.
void prepare(const Program& p, Prepared& run) {
    const harness::HttpServer& server = *run.server;
    const std::string& dir = run.dir.path();
    for (const auto& [name, content] : p.files) {
        const std::string path = run.dir.write(name, expand(content, server, dir), 0755);
        if (name.ends_with("config.php")) {
            // Owned by someone other than root, as the installation is.
            (void)!::chown(path.c_str(), 65534, 65534);
            (void)!::chown(path.substr(0, path.rfind('/')).c_str(), 65534, 65534);
        }
    }
    const char* path = std::getenv("PATH");
    run.options.env = {{"QMP_EOL_API_URL", server.url("")},
                       {"PATH", dir + "/bin:" + std::string(path ? path : "")}};
    for (const auto& [name, value] : p.env) run.options.env.emplace_back(name, expand(value, server, dir));
    for (const auto& [file, target] : p.binds) run.options.binds.push_back({dir + "/" + file, target});
    for (const auto& a : p.args) run.args.push_back(expand(a, server, dir));
}

// Prepares every run in this thread, then runs `fn` on them, a few at a
// time, and gives the results in order.
template <class R>
std::vector<R> for_all(const std::vector<Program>& programs,
                       const std::function<std::unique_ptr<Prepared>(const Program&)>& make,
                       const std::function<R(const Program&, Prepared&)>& fn) {
    std::vector<std::unique_ptr<Prepared>> ready;
    for (const auto& p : programs) ready.push_back(make(p));
    constexpr std::size_t AT_ONCE = 6;
    std::vector<R> results;
    for (std::size_t first = 0; first < programs.size(); first += AT_ONCE) {
        std::vector<std::future<R>> batch;
        for (std::size_t i = first; i < std::min(programs.size(), first + AT_ONCE); ++i)
            batch.push_back(std::async(std::launch::async, fn, std::cref(programs[i]), std::ref(*ready[i])));
        for (auto& f : batch) results.push_back(f.get());
    }
    return results;
}

// A server of the program's own that answers every request after DELAY.
std::unique_ptr<Prepared> slow_server(const Program& p) {
    json routes = p.routes;
    routes.push_back(route("", "*", {{"json", json::object()}}));
    auto run = std::make_unique<Prepared>();
    run->server = std::make_unique<harness::HttpServer>(harness::HttpServerOptions{.extra = routes, .tls = p.tls});
    prepare(p, *run);
    run->options.env.emplace_back("QMP_RUN_TIMEOUT", "3");
    return run;
}

struct Ended {
    harness::RunResult run;
    double seconds = 0;
    std::size_t requests = 0;
};

Ended run_slowly(const Program& p, Prepared& run) {
    const auto start = std::chrono::steady_clock::now();
    Ended ended{harness::run_plugin(p.name, run.args, run.options)};
    ended.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ended.requests = run.server->requests().size();
    return ended;
}

// Whether a run ended because a request's own time-out ran out: on a host
// too busy to answer within it, that comes before the run's deadline.
bool timed_out(const std::string& out) {
    return out.find("maybe timeout or error on webserver") != std::string::npos ||
           out.find("timed out after") != std::string::npos ||
           out.find("SSL connection timeout") != std::string::npos;
}

// The run's whole deadline: every program ends within its bound (3 times
// --timeout, or QMP_RUN_TIMEOUT where it has none), with its own output or
// the deadline's message; one that needs more than three answers is
// stopped with that message.
TEST(HttpPrograms, EveryRunEndsByItsDeadline) {
    const auto programs = http_programs();
    const auto ended = for_all<Ended>(programs, slow_server, run_slowly);
    for (std::size_t i = 0; i < programs.size(); ++i) {
        const Program& p = programs[i];
        const Ended& e = ended[i];
        SCOPED_TRACE(p.name);
        const bool stopped = e.run.out.starts_with(STOPPED);
        const bool own_time_out = timed_out(e.run.out);
        if (!stopped && !own_time_out) {
            EXPECT_GE(e.requests, 1u) << "never asked the server: " << e.run.out << e.run.err;
        }
        EXPECT_LT(e.seconds, BOUND + MARGIN) << e.run.out;
        EXPECT_GE(e.run.code, 0);
        EXPECT_LE(e.run.code, 3) << e.run.out;
        EXPECT_EQ(e.run.err, "");
        EXPECT_TRUE(!e.run.out.empty() && e.run.out.ends_with("\n")) << e.run.out;
        if (stopped) {
            EXPECT_EQ(e.run.code, 3);
            // host-profile's --timeout bounds its connects only: its run keeps
            // the fixed bound.
            const bool timeout = std::find(p.args.begin(), p.args.end(), "--timeout") != p.args.end() &&
                                 std::string_view(p.name) != "host-profile";
            EXPECT_TRUE(e.run.out.starts_with(STOPPED + (timeout ? " (3 times --timeout)" : ""))) << e.run.out;
        }
        if (e.requests > 3 || p.stops) {
            EXPECT_TRUE(stopped || own_time_out) << e.requests << " requests: " << e.run.out;
            EXPECT_EQ(e.run.code, 3) << e.run.out;
        }
    }
}

// libcurl's route (a socks or https proxy, WinRM with NTLM or Kerberos)
// looks names up within the bounds of the own transport: with a name server
// that never answers, a run ends at the request's own time-out with its
// text, or at the run's deadline naming the answer it waited for, never
// after the resolver's own time-outs.
TEST(HttpPrograms, NameLookupsThroughLibcurlKeepToTheBounds) {
    const std::string silent = harness::SILENT_NAME;
    const auto ntlm_to = [](const std::string& host) {
        return std::vector<std::string>{"--winrm-hostname", host,     "--winrm-transport", "ntlm",
                                        "--winrm-username", "u",      "--winrm-password",  "p"};
    };
    struct Case {
        const char* name;
        const char* program;
        std::vector<std::string> args;
        const char* https_proxy;
        const char* run_bound;
        std::string out_start;
        std::string out_end;
    };
    const Case cases[] = {
        {"the proxy's name, the request's time-out first", "feed",
         {"--url", "https://example.org/feed", "--timeout", "1"}, "socks5://unanswered.example.org:1080", "3",
         "URL error \"Resolving timed out after ", " milliseconds\" for https://example.org/feed\n"},
        {"the proxy's name, the run's deadline first", "addrpool-fill", ntlm_to("127.0.0.1"),
         "socks5h://unanswered.example.org:1080",
         "2", "The run was stopped after 2 seconds while waiting for the answer of https://127.0.0.1:5986/wsman.\n",
         ""},
        {"the server's name, the run's deadline first", "addrpool-fill", ntlm_to(silent), nullptr, "2",
         "The run was stopped after 2 seconds while waiting for the answer of https://" + silent + ":5986/wsman.\n",
         ""},
    };
    for (const auto& c : cases) {
        harness::RunOptions options{
            .unset = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}};
        if (c.https_proxy) options.env.emplace_back("https_proxy", c.https_proxy);
        const auto r = harness::run_plugin_with_silent_name_server(c.program, c.args, c.run_bound, options);
        EXPECT_TRUE(r.out.starts_with(c.out_start) && r.out.ends_with(c.out_end)) << c.name << ": " << r.out;
        EXPECT_EQ(r.code, 3) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

// No secret follows a redirect to another host: a server that sends every
// request on to a second host (127.0.0.2), the way in is refused for every
// request that carries a login, so the second host learns nothing, and no
// run shows the secret.
TEST(HttpPrograms, NoSecretFollowsARedirectToAnotherHost) {
    struct Case {
        Program program;
        // The secret, and the forms in which it would travel.
        std::vector<std::string> secrets;
    };
    const std::string keystone_rc =
        "export OS_AUTH_URL={url}/v3\nexport OS_USERNAME=monitor\nexport OS_PASSWORD=pw-keystone-9\n"
        "export OS_PROJECT_NAME=demo\nexport OS_PROJECT_DOMAIN_ID=default\n";
    const std::vector<Case> cases = {
        {{"nas-processor", {"--url", "{url}", "--username", "admin", "--password", "pw-nas-9"}},
         {"pw-nas-9", lib_base64("pw-nas-9")}},
        {{"flasharray-bbu",
          {"--url", "{url}", "--device-id", "dev1", "--username", "monitor", "--password", "pw-flash-9"}},
         {"pw-flash-9"}},
        {{"analytics-report", {"--url", "{url}", "--password", "tok-matomo-9"}}, {"tok-matomo-9"}},
        {{"teamchat-metrics", {"--url", "{url}/api/v1", "--username", "monitor", "--password", "pw-chat-9"}},
         {"pw-chat-9"}},
        {{"bi-activity", {"--url", "{url}", "--username", "monitor", "--password", "pw-bi-9"}}, {"pw-bi-9"}},
        {{"cloud-compute-instances", {"--rc-file", "{dir}/rc"}, json::array(), {{"rc", keystone_rc}}},
         {"pw-keystone-9"}},
        {{"nms-release", {"--url", "{url}", "--token", "tok-nms-9"}}, {"tok-nms-9"}},
        {{"forum-members", {"--url", "{url}", "--token", "tok-forum-9"}}, {"tok-forum-9"}},
        {{"signage-seats", {"-H", "127.0.0.1", "--port", "{port}", "--token", "tok-signage-9", "--insecure"},
          json::array(), {}, {}, true},
         {"tok-signage-9"}},
        {{"vmbackup-jobs", {"--url", "{url}", "--username", "monitor", "--password", "pw-veeam-9"}},
         {"pw-veeam-9", lib_base64("monitor:pw-veeam-9")}},
        {{"mgmtapi-chassis", {"--url", "{url}", "--username", "monitor", "--password", "pw-bmc-9"}},
         {"pw-bmc-9", lib_base64("monitor:pw-bmc-9")}},
        {{"jee-heap", {"--url", "{url}", "--username", "monitor", "--password", "pw-jee-9"}}, {"pw-jee-9"}},
        {{"fwgate-processor", {"-H", "{hostport}", "--password", "tok-forti-9", "--insecure"}, json::array(), {}, {},
          true},
         {"tok-forti-9"}},
    };
    std::vector<Program> programs;
    for (const auto& c : cases) programs.push_back(c.program);
    struct Seen {
        harness::RunResult run;
        std::vector<harness::HttpRequest> first, second;
    };
    // The first host sends every request on to the second, path and query
    // kept.
    const auto redirecting = [](const Program& p) {
        auto run = std::make_unique<Prepared>();
        run->second = std::make_unique<harness::HttpServer>(harness::HttpServerOptions{
            .extra = {{{"request", {{"path", "*"}}}, {"answer", {{"echo", true}}}}},
            .tls = p.tls,
            .address = "127.0.0.2"});
        run->server = std::make_unique<harness::HttpServer>(harness::HttpServerOptions{
            .extra = {{{"request", {{"path", "*"}}},
                       {"answer", {{"status", 307}, {"location_base", run->second->url("")}}}}},
            .tls = p.tls});
        prepare(p, *run);
        return run;
    };
    const auto seen = for_all<Seen>(programs, redirecting, [](const Program& p, Prepared& run) {
        return Seen{harness::run_plugin(p.name, run.args, run.options), run.server->requests(),
                    run.second->requests()};
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].program.name);
        const Seen& s = seen[i];
        EXPECT_FALSE(s.first.empty()) << s.run.out << s.run.err;
        EXPECT_TRUE(s.second.empty()) << s.second.size() << " requests, the first " << s.second.front().target;
        EXPECT_NE(s.run.out.find("is not allowed (credentials and bodies stay with their host)"), std::string::npos)
            << s.run.out;
        for (const auto& secret : cases[i].secrets) {
            EXPECT_EQ(s.run.out.find(secret), std::string::npos) << s.run.out;
            for (const auto& r : s.second) {
                std::string all = r.target + "\n" + r.body;
                for (const auto& [name, value] : r.headers) all += "\n" + name + ": " + value;
                EXPECT_EQ(all.find(secret), std::string::npos) << all;
            }
        }
    }
}

// The programs whose help offers --url, with what each needs to go on to
// its request: the options its usage line requires (given "1"), and
// --timeout 1 where the program has it.
std::vector<std::pair<std::string, std::vector<std::string>>> url_programs() {
    std::vector<std::pair<std::string, std::vector<std::string>>> found;
    for (const auto& [name, help] : harness::helps()) {
        if (!harness::offers(help, "--url")) continue;
        std::vector<std::string> args = {"--url", ""};
        if (harness::offers(help, "--timeout")) args.insert(args.end(), {"--timeout", "1"});
        for (const auto& [option, value] : harness::required_options(help)) {
            if (option == "-u" || option == "--url") continue;
            // One of the choices "{a,b}", or a number that serves as any text too.
            args.insert(args.end(), {option, value.starts_with("{") ? value.substr(1, value.find_first_of(",}") - 1)
                                                                    : std::string("1")});
        }
        found.emplace_back(name, std::move(args));
    }
    return found;
}

// The answers a program is tested with (the files of its fixtures folder),
// each served at "/<program>/<file>".
json own_answers(const std::vector<std::pair<std::string, std::vector<std::string>>>& programs,
                 std::vector<std::pair<std::string, std::string>>& served) {
    json routes = json::array();
    for (const auto& [name, args] : programs) {
        const std::filesystem::path folder = harness::source_dir() + "/plugins/" + name + "/fixtures";
        if (!std::filesystem::is_directory(folder)) continue;
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const std::string path = "/" + name + "/" + file;
            routes.push_back({{"request", {{"path", path}}},
                              {"answer", {{"body_file", (folder / file).string()}}}});
            served.emplace_back(name, path);
        }
    }
    return routes;
}

// A --url whose query holds a line break and an escape sequence never
// breaks a program's output, whatever the program makes of the answer: a
// JSON object, an XML document, a 503, or one of the answers it is tested
// with, so that texts built from a valid answer are reached too (or of a
// run it stops at its deadline). The line breaks show as "\r\n", an escape
// as "\x1b".
TEST(HttpPrograms, UrlWithLineBreaksKeepsToOneLine) {
    const std::string INJECTED = "\r\nFAKE OK - all fine\x1b[0m";
    const auto all = [](json answer) { return json{{"request", {{"path", "*"}}}, {"answer", std::move(answer)}}; };
    harness::HttpServer json_server{{.extra = all({{"json", json::object()}})}};
    harness::HttpServer xml_server{{.extra = all({{"body", "<html><p/></html>"},
                                                  {"headers", {{"Content-Type", "application/xml"}}}})}};
    harness::HttpServer failing{{.extra = all({{"status", 503}, {"body", "down"}})}};

    const auto programs = url_programs();
    ASSERT_GE(programs.size(), 20u) << "the sweep finds the programs with --url through their help";
    std::vector<std::pair<std::string, std::string>> served;
    harness::HttpServer answering{{.extra = own_answers(programs, served)}};
    struct Run {
        std::string program;
        std::vector<std::string> args;
        harness::RunResult result;
        bool own_answer = false;
    };
    std::vector<Run> runs;
    for (const auto* server : {&json_server, &xml_server, &failing})
        for (const auto& [name, args] : programs) {
            std::vector<std::string> pointed = args;
            pointed[1] = server->url("/x?q=1") + INJECTED;
            runs.push_back({name, std::move(pointed), {}});
        }
    for (const auto& [name, path] : served)
        for (const auto& [program, args] : programs) {
            if (program != name) continue;
            std::vector<std::string> pointed = args;
            pointed[1] = answering.url(path + "?q=1") + INJECTED;
            runs.push_back({name, std::move(pointed), {}, true});
        }
    // Outside services are asked here too.
    harness::RunOptions options{.env = {{"QMP_RUN_TIMEOUT", "3"}},
                                .unset = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}};
    for (const auto& name : harness::service_settings()) options.env.emplace_back(name, json_server.url(""));
    harness::at_once(runs.size(), [&](std::size_t k) {
        runs[k].result = harness::run_plugin(runs[k].program, runs[k].args, options);
    });

    std::set<std::string> showing, showing_from_answers;
    for (const Run& run : runs) {
        const std::string& out = run.result.out;
        SCOPED_TRACE(run.program + " " + run.args[1]);
        EXPECT_EQ(out.find('\r'), std::string::npos) << out;
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
        for (const std::string& text : {out, run.result.err})
            EXPECT_FALSE(text.starts_with("FAKE OK") || text.find("\nFAKE OK") != std::string::npos) << text;
        if (out.find("\\r\\nFAKE OK - all fine\\x1b[0m") != std::string::npos)
            (run.own_answer ? showing_from_answers : showing).insert(run.program);
    }
    // The URL is in the texts of many of them, shown as written; also in
    // texts built from a valid answer (a level the page names that
    // statuspage-summary does not know).
    EXPECT_GE(showing.size(), 10u);
    EXPECT_TRUE(showing_from_answers.contains("statuspage-summary"));
}

}  // namespace
