// adc-virtual-listeners against a LoadMaster stand-in on loopback (HTTPS
// with the test CA, Basic authentication checked) and with canned answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/txt.hpp"
#include "testing/cgroup.hpp"
#include "testing/http.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;
using json = nlohmann::ordered_json;

constexpr const char* PLUGIN = "adc-virtual-listeners";

const std::string ALL =
    "4 services checked. \n\n"
    "NickName     ! Status         \n"
    "-------------+----------------\n"
    "web-prod     ! Up             \n"
    "web-test     ! Down [WARNING] \n"
    "mail         ! DOWN [WARNING] \n"
    "web-redirect ! Up|'services'=4;;;0;\n";

// A LoadMaster stand-in listening on `address`, which is its --hostname.
struct LoadMaster {
    explicit LoadMaster(std::string address = "127.0.0.1")
        : server({.extra = json{{"request", {{"method", "GET"}, {"path", "/access/listvs"}}},
                                {"auth", {{"basic", "bal:s3cr:et"}}},
                                {"answer", {{"body_file", harness::fixture(PLUGIN, "listvs.xml")},
                                            {"headers", {{"Content-Type", "text/xml"}}}}}},
                  .tls = true,
                  .address = address}),
          host(std::move(address)) {}
    harness::HttpServer server;
    std::string host;
    [[nodiscard]] std::vector<std::string> args(std::vector<std::string> more = {},
                                                const std::string& password = "s3cr:et") const {
        std::vector<std::string> all{"-H", host, "--port", std::to_string(server.port()), "-u", "bal",
                                     "--password", password, "--insecure"};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

TEST(AdcVirtualListeners, OverHttpsWithBasicAuthentication) {
    LoadMaster lm;
    const Case cases[] = {
        {"all", lm.args(), ALL, 1},
        {"severity crit", lm.args({"--severity", "crit", "--filter", "web-t"}),
         "1 service checked. \n\nNickName ! Status          \n---------+-----------------\nweb-test ! Down [CRITICAL]"
         "|'services'=1;;;0;\n",
         2},
        {"filter: others neither counted nor judged", lm.args({"--filter", "web-"}),
         "3 services checked. \n\n"
         "NickName     ! Status         \n"
         "-------------+----------------\n"
         "web-prod     ! Up             \n"
         "web-test     ! Down [WARNING] \n"
         "web-redirect ! Up|'services'=3;;;0;\n",
         1},
        {"filter is case-sensitive", lm.args({"--filter", "WEB"}), "0 services checked.|'services'=0;;;0;\n", 0},
        {"wrong password", lm.args({}, "wrong"),
         "HTTP error \"401 Unauthorized\" while fetching https://127.0.0.1:" + std::to_string(lm.server.port()) +
             "/access/listvs\n",
         3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);
    const auto requests = lm.server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("Authorization").value_or(""), "Basic YmFsOnMzY3I6ZXQ=");
}

// An IPv6 address goes into the URL in brackets.
TEST(AdcVirtualListeners, AnIpv6Address) {
    LoadMaster lm("::1");
    harness::check_case(PLUGIN, {"::1", lm.args(), ALL, 1});
    harness::check_case(PLUGIN, {"wrong password on ::1", lm.args({}, "wrong"),
                                 "HTTP error \"401 Unauthorized\" while fetching https://[::1]:" +
                                     std::to_string(lm.server.port()) + "/access/listvs\n",
                                 3});
}

// The LoadMaster declares its answers ISO-8859-1. An answer is read in the
// charset it carries: a byte order mark first, then the charset its
// Content-Type names, then its declaration; a canned one by its mark or
// declaration.
TEST(AdcVirtualListeners, NamesAreReadInTheCharsetTheirAnswerCarries) {
    const auto listing = [](const char* encoding) {
        return fmt::format("<?xml version=\"1.0\" encoding=\"{}\"?>\n<Response stat=\"200\" code=\"ok\"><Success>"
                           "<Data><VS><Status>Up</Status><NickName>Café</NickName></VS></Data></Success></Response>",
                           encoding);
    };
    const std::string cafe =
        "1 service checked. \n\nNickName ! Status \n---------+--------\nCafé     ! Up|'services'=1;;;0;\n";
    const struct {
        const char* name;
        const char* declared;
        const char* encoding;  // of the bytes
        const char* content_type;
    } cases[] = {
        {"Latin-1, named and declared", "ISO-8859-1", "ISO-8859-1", "text/xml; charset=ISO-8859-1"},
        {"Latin-1, declared only", "ISO-8859-1", "ISO-8859-1", "text/xml"},
        {"UTF-8, named and declared", "UTF-8", "UTF-8", "text/xml; charset=utf-8"},
        {"UTF-8 named over a Latin-1 declaration", "ISO-8859-1", "UTF-8", "text/xml; charset=utf-8"},
        {"UTF-16, named and declared", "UTF-16", "UTF-16", "text/xml; charset=UTF-16"},
        {"UTF-16 by its byte order mark", "UTF-16", "UTF-16", "text/xml"},
    };
    for (const auto& c : cases) {
        harness::HttpServer server{{.extra = json{{"request", {{"method", "GET"}, {"path", "/access/listvs"}}},
                                                  {"answer", {{"body", listing(c.declared)},
                                                              {"charset", c.encoding},
                                                              {"headers", {{"Content-Type", c.content_type}}}}}},
                                    .tls = true}};
        harness::check_case(PLUGIN, {c.name,
                                     {"-H", "127.0.0.1", "--port", std::to_string(server.port()), "-u", "bal",
                                      "--password", "x", "--insecure", "--filter", "Café"},
                                     cafe, 0});
    }
    harness::TempDir dir;
    const std::string canned = dir.write("latin1.xml", lib::txt::to_bytes(listing("ISO-8859-1"), "latin-1"));
    harness::check_case(PLUGIN, {"canned Latin-1",
                                 {"--test", canned + ",,0", "-H", "lm", "-u", "bal", "--password", "x"}, cafe, 0});
}

// A listing of 16 MiB whose one NickName is all of it: what the plugin reads
// out of the answer (the texts, its table) counts in the answer's budget.
// In UTF-8 the name is read and shown cut to a field's width; in Latin-1,
// where it takes half as much again once converted, it is refused on one
// line. The shipped program stays within 64 MiB either way (not measured
// under the sanitizers, which take more of their own).
TEST(AdcVirtualListeners, ANameOfSixteenMegabytes) {
    // A listing of 16 MiB, all of it but its markup `unit` over and over in one name.
    const auto listing = [](const std::string& unit) {
        const std::string head = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Response stat=\"200\" code=\"ok\">"
                                 "<Success><Data><VS><Status>Up</Status><NickName>";
        const std::string tail = "</NickName></VS></Data></Success></Response>";
        std::string body = head;
        body.reserve(std::size_t{16} << 20);
        while (body.size() + unit.size() + tail.size() <= (std::size_t{16} << 20)) body += unit;
        return body + tail;
    };
    // The name as the table shows it: 509 characters and "...".
    std::string shown;
    for (int i = 0; i < 509; ++i) shown += i % 2 ? "a" : "\xC3\xA9";
    const std::string table = "1 service checked. \n\nNickName" + std::string(504, ' ') + " ! Status \n" +
                              std::string(513, '-') + "+--------\n" + shown + "... ! Up|'services'=1;;;0;\n";
    harness::TempDir dir;
    const struct {
        const char* name;
        std::string unit;
        const char* content_type;
        std::string out;  // "{}" stands for the answer's URL
        int code;
    } cases[] = {
        {"Latin-1", "\xE9" "a", "text/xml; charset=ISO-8859-1", "The answer of {} takes more than 24 MiB to decode\n", 3},
        {"UTF-8", "\xC3\xA9" "a", "text/xml; charset=utf-8", table, 0},
    };
    harness::MemoryCgroup bound(64 << 20, harness::MemoryCgroup::Past::End);
    ASSERT_TRUE(bound.made());
    harness::RunOptions options;
    if (!harness::sanitized(PLUGIN)) options.cgroup = bound.procs();
    for (const auto& c : cases) {
        harness::HttpServer server{
            {.extra = json{{"request", {{"path", "/access/listvs"}}},
                           {"answer", {{"body_file", dir.write("listvs.xml", listing(c.unit))},
                                       {"headers", {{"Content-Type", c.content_type}}}}}},
             .tls = true}};
        const std::string out = fmt::format(fmt::runtime(c.out), server.url("/access/listvs"));
        harness::check_case(PLUGIN,
                            {c.name,
                             {"-H", "127.0.0.1", "--port", std::to_string(server.port()), "-u", "bal", "--password",
                              "x", "--insecure", "--timeout", "30"},
                             out, c.code},
                            options);
    }
}

TEST(AdcVirtualListeners, CannedAnswers) {
    const auto canned = [](const char* name, std::vector<std::string> more = {}) {
        auto args = harness::canned(PLUGIN, name, {"-H", "lm", "-u", "bal", "--password", "x"});
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const Case cases[] = {
        {"always ok", canned("listvs.xml", {"--always-ok"}),
         ALL.substr(0, ALL.find('|')) + " (always ok)|'services'=4;;;0;\n", 0},
        {"no services", canned("empty.xml"), "0 services checked.|'services'=0;;;0;\n", 0},
        // An error document is no empty list.
        {"error document", canned("error.xml"),
         "The LoadMaster answered with an error (status 422): Command not available\n", 3},
        // A status with a line break stays on the status line.
        {"line break in the status", canned("error-line-break.xml"),
         "The LoadMaster answered with an error (status 422\\nUp): Command not available\n", 3},
        // Without a status, the missing Success alone tells it is one.
        {"no Success", canned("no-success.xml"),
         "The LoadMaster answered with an error (status none): Incorrect username or password\n", 3},
    };
    for (const auto& c : cases) harness::check_case(PLUGIN, c);

    for (const std::string& broken : {harness::fixture(PLUGIN, "no-nickname.xml"), std::string("not xml")}) {
        const auto r = harness::run_plugin(PLUGIN, {"--test", broken + ",,0", "-H", "lm", "-u", "bal", "--password", "x"});
        EXPECT_EQ(r.code, 3) << broken << ": " << r.out;
    }

    // An error answer nested 50 000 levels deep ends naming the limit, no
    // crash on the way to its text.
    harness::TempDir dir;
    std::string deep = "<Response stat=\"422\"><Error>";
    for (int i = 0; i < 50000; ++i) deep += "<b>";
    for (int i = 0; i < 50000; ++i) deep += "</b>";
    const std::string file = dir.write("deep.xml", deep + "</Error></Response>");
    harness::check_case(PLUGIN, {"deep", {"--test", file + ",,0", "-H", "lm", "-u", "bal", "--password", "x"},
                                 "lib::jsonpath::TooDeep: XML nested deeper than 100 levels\n", 3});

    // An answer that takes more than the budget to decode ends naming the
    // URL it came from.
    std::string many = "<Response stat=\"200\"><Success>";
    while (many.size() < 2500000) many += "<a/>";
    const std::string large = dir.write("many.xml", many + "</Success></Response>");
    harness::check_case(PLUGIN, {"too large", {"--test", large + ",,0", "-H", "lm", "-u", "bal", "--password", "x"},
                                 "The answer of https://lm:443/access/listvs takes more than 24 MiB to decode\n", 3});
}

}  // namespace
