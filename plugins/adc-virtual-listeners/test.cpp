// adc-virtual-listeners against a LoadMaster stand-in on loopback (HTTPS
// with the test CA, Basic authentication checked) and with canned answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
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

// A run against a LoadMaster stand-in that answers the listing in `file`
// with `content_type`, held within 64 MiB on the shipped build (not under
// the sanitizers, which take more of their own).
harness::RunResult bounded_run(const std::string& file, const char* content_type,
                               const std::vector<std::string>& more = {}) {
    harness::MemoryCgroup bound(64 << 20, harness::MemoryCgroup::Past::End);
    EXPECT_TRUE(bound.made());
    harness::RunOptions options;
    if (!harness::sanitized(PLUGIN)) options.cgroup = bound.procs();
    harness::HttpServer server{{.extra = json{{"request", {{"path", "/access/listvs"}}},
                                              {"answer", {{"body_file", file},
                                                          {"headers", {{"Content-Type", content_type}}}}}},
                                .tls = true}};
    std::vector<std::string> args{"-H", "127.0.0.1", "--port", std::to_string(server.port()), "-u", "bal",
                                  "--password", "x", "--insecure", "--timeout", "30"};
    args.insert(args.end(), more.begin(), more.end());
    return harness::run_plugin(PLUGIN, args, options);
}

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

// A listing of 16 MiB whose one NickName is all of it: the name is read
// where it is in the answer, in UTF-8 as it came and in Latin-1 once the
// answer is converted (half as much again: 24 MiB, counted in the answer's
// budget while the bytes are held), and shown cut to a field's width. The
// shipped program stays within 64 MiB (not measured under the sanitizers,
// which take more of their own).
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
    } cases[] = {
        {"Latin-1", "\xE9" "a", "text/xml; charset=ISO-8859-1"},
        {"UTF-8", "\xC3\xA9" "a", "text/xml; charset=utf-8"},
    };
    for (const auto& c : cases)
        harness::check_case(bounded_run(dir.write("listvs.xml", listing(c.unit)), c.content_type),
                            {c.name, {}, table, 0});
}

// Listings of many services, as a LoadMaster writes them (one element a
// line, every seventh service down): what the run holds at once counts in
// the answer's budget (its nodes, the texts of the service being read, the
// table), not every text it took out of the answer nor those of the
// services --filter leaves out. The shipped program stays within 64 MiB.
TEST(AdcVirtualListeners, ListingsOfManyServices) {
    // More elements of a service, after Status, Index, VSAddress and VSPort.
    static constexpr const char* FIELDS[] = {
        "Layer",       "Enable",         "SSLReverse",   "SSLReencrypt", "InterceptMode",  "Intercept",
        "InterceptOpts", "AlertThreshold", "Transactionlimit", "Transparent", "SubnetOriginating", "ServerInit",
        "StartTLSMode", "Idletime",      "Cache",        "Compress",     "Verify",         "UseforSnat",
        "ForceL4",     "ForceL7",        "MultiConnect", "ClientCert",   "ErrorCode",      "CheckUse1.1",
        "MatchLen",    "CheckUseGet",    "SSLRewrite",   "VStype",       "FollowVSID",     "Protocol",
        "Schedule",    "CheckType",      "PersistTimeout", "CheckPort",  "NRules"};
    const auto status = [](std::size_t i) { return i % 7 ? "Up" : "Down"; };
    // `count` services of `fields` elements, named by `name`: NickName and
    // Status alone, or up to 40 of them one a line.
    const auto listing = [&](std::size_t count, std::size_t fields, const auto& name) {
        const std::string line = fields > 2 ? "\n      " : "";
        const std::string end = fields > 2 ? "\n    " : "";
        std::string out = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Response stat=\"200\" code=\"ok\">"
                          "<Success><Data>";
        for (std::size_t i = 0; i < count; ++i) {
            out += fmt::format("<VS>{}<Status>{}</Status>", line, status(i));
            if (fields > 2)
                out += fmt::format("{0}<Index>{1}</Index>{0}<VSAddress>10.{2}.{3}.{4}</VSAddress>"
                                   "{0}<VSPort>443</VSPort>",
                                   line, i, i >> 16 & 255, i >> 8 & 255, i & 255);
            for (std::size_t f = 0; f + 6 <= fields; ++f) out += fmt::format("{0}<{1}>N</{1}>", line, FIELDS[f]);
            out += fmt::format("{0}<NickName>{1}</NickName>{2}</VS>{2}", line, name(i), end);
        }
        return out + "</Data></Success></Response>";
    };
    const auto svc = [](std::size_t i) { return fmt::format("svc-{:06}", i); };
    const auto long_name = [](std::size_t i) { return fmt::format("{}-{:06}", std::string(93, 'n'), i); };
    // The table of every service: its start, its last row and perfdata, and
    // a line for each service.
    const auto all = [](std::size_t count, std::size_t last) {
        return std::make_tuple(fmt::format("{} services checked. \n\nNickName   ! Status         \n"
                                           "-----------+----------------\nsvc-000000 ! Down [WARNING] \n"
                                           "svc-000001 ! Up             \n",
                                           count),
                               fmt::format("\nsvc-{:06} ! Up|'services'={};;;0;\n", last, count), count + 4);
    };
    harness::TempDir dir;
    const struct {
        const char* name;
        std::string listing;
        std::vector<std::string> more;
        std::tuple<std::string, std::string, std::size_t> out;  // start, end, lines
        int code;
    } cases[] = {
        {"60 000 services of one word", listing(60000, 2, svc), {}, all(60000, 59999), 1},
        {"9 000 services of forty fields", listing(9000, 40, svc), {}, all(9000, 8999), 1},
        {"100 000 names of 100 characters, all but one left out by --filter", listing(100000, 2, long_name),
         {"--filter", "-000043"},
         {"1 service checked. \n\nNickName" + std::string(92, ' ') + " ! Status \n", "\n" + long_name(43) +
              " ! Up|'services'=1;;;0;\n", 5},
         0},
    };
    for (const auto& c : cases) {
        const auto r = bounded_run(dir.write("listvs.xml", c.listing), "text/xml; charset=ISO-8859-1", c.more);
        const auto& [start, end, lines] = c.out;
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.out.substr(0, 200);
        EXPECT_EQ(r.out.substr(0, start.size()), start) << c.name;
        EXPECT_TRUE(r.out.ends_with(end)) << c.name << ": " << r.out.substr(r.out.size() - std::min(r.out.size(), 200ul));
        EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), lines) << c.name;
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
