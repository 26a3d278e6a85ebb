#include "lib/core/txt.hpp"
#include "lib/net/url.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/cli/run.hpp"
#include "lib/core/base64.hpp"
#include "lib/core/jsonpath.hpp"
#include "lib/io/disk.hpp"
#include "lib/net/http_wire.hpp"
#include "lib/net/transport.hpp"
#include "lib/cli/deadline.hpp"
#include "testing/apache.hpp"
#include "testing/env.hpp"
#include "testing/http.hpp"
#include "testing/netns.hpp"
#include "testing/run.hpp"
#include "testing/server.hpp"
#include "testing/tls.hpp"

namespace {

using nlohmann::ordered_json;
namespace url = lib::url;
using harness::as_run;

ordered_json route(const char* path, ordered_json answer) {
    return {{"request", {{"path", path}}}, {"answer", std::move(answer)}};
}

std::string_view redirect_reason(int status) {
    switch (status) {
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
    }
    return "";
}

// The routes every test server answers.
const ordered_json ROUTES = {
    route("/plain", {{"body", "hello"}, {"headers", {{"Content-Type", "text/plain"}}}}),
    route("/latin1",
          {{"body", "Grüße, Ärger"},
           {"charset", "iso-8859-1"},
           {"headers", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}}}),
    route("/cp1252",
          {{"body", "€uro"}, {"charset", "cp1252"}, {"headers", {{"Content-Type", "text/html; Charset=\"windows-1252\""}}}}),
    route("/bad-utf8", {{"body_hex", "41ff42"}, {"headers", {{"Content-Type", "text/plain"}}}}),
    route("/utf8", {{"body", "Grüße"}, {"headers", {{"Content-Type", "text/plain; charset=UTF-8"}}}}),
    route("/unknown-charset", {{"body", "x"}, {"headers", {{"Content-Type", "text/plain; charset=x-no-such"}}}}),
    route("/status/201", {{"status", 201}, {"body", "made"}}),
    route("/status/204", {{"status", 204}}),
    route("/status/401", {{"status", 401}}),
    route("/status/500", {{"status", 500}, {"body", "trace"}}),
    route("/status/503", {{"status", 503}, {"reason", "Down For Maintenance"}}),
    route("/headers", {{"body", "h"}, {"headers", {{"Set-Cookie", "a=1"}, {"X-Session", "abc"}, {"set-cookie", "b=2"}}}}),
    route("/json/list", {{"body", "[]"}}),
    route("/json/empty", {{"body", ""}}),
    route("/json/null", {{"body", "null"}}),
    route("/json/html", {{"body", "<html><body>Login</body></html>"}}),
    route("/json/cut", {{"body", "{\"a\": [1,"}}),
    route("/json/object", {{"body", "{\"a\": {\"b\": [1, {\"c\": \"x\"}]}, \"z\": 1}"}}),
    route("/redirect/ok", {{"status", 302}, {"headers", {{"Location", "/plain"}}}}),
    route("/redirect/relative/x", {{"status", 301}, {"headers", {{"Location", "../../plain?from=x#top"}}}}),
    route("/redirect/ftp", {{"status", 302}, {"headers", {{"Location", "ftp://127.0.0.1/x"}}}}),
    route("/redirect/file", {{"status", 301}, {"headers", {{"Location", "file:///etc/passwd"}}}}),
    {{"request", {{"path", "/secret"}}}, {"auth", {{"digest", "admin:s3cret"}}}, {"answer", {{"body", "inside"}}}},
    route("/stall", {{"stall", true}, {"body", "part"}}),
    route("/stall/500", {{"stall", true}, {"status", 500}, {"body", "part"}}),
    route("/echo", {{"body", "{}"}}),
};

class Url : public ::testing::Test {
protected:
    harness::EnvGuard env;
    harness::HttpServer server{{.extra = ROUTES}};

    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"})
            env.set(name, std::nullopt);
    }

    [[nodiscard]] std::string at(std::string_view path) const { return server.url(path); }

    // What the server saw of a request sent to /echo.
    harness::HttpRequest echo(const url::FetchOptions& options) const {
        auto r = url::fetch(at("/echo"), options);
        EXPECT_TRUE(r.ok) << r.error;
        return server.requests().back();
    }
};

// The values of the headers sent with exactly this name, joined by " | ".
std::string header_of(const harness::HttpRequest& seen, std::string_view name) {
    std::string found;
    for (const auto& [n, value] : seen.headers)
        if (n == name) {
            if (!found.empty()) found += " | ";
            found += value;
        }
    return found;
}

TEST_F(Url, GetReturnsTheBodyAndTheExtendedAnswer) {
    auto body = url::fetch(at("/plain"));
    ASSERT_TRUE(body.ok) << body.error;
    EXPECT_EQ(body.value, "hello");

    auto ext = url::fetch_extended(at("/status/201"));
    ASSERT_TRUE(ext.ok) << ext.error;
    EXPECT_EQ(ext.value.response, "made");
    EXPECT_EQ(ext.value.status_code, 201);
    EXPECT_EQ(ext.value.response_header.get("content-length"), "4");

    auto empty = url::fetch_extended(at("/status/204"));
    ASSERT_TRUE(empty.ok) << empty.error;
    EXPECT_EQ(empty.value.status_code, 204);
    EXPECT_EQ(empty.value.response, "");
}

TEST_F(Url, StatusOutsideTwoHundredsIsAnHttpError) {
    const std::pair<const char*, const char*> cases[] = {
        {"/status/401", "401 Unauthorized"},
        {"/nowhere", "404 Not Found"},
        {"/status/500", "500 Internal Server Error"},
        {"/status/503", "503 Down For Maintenance"},
    };
    for (const auto& [path, status] : cases) {
        auto r = url::fetch_extended(at(path));
        EXPECT_FALSE(r.ok) << path;
        EXPECT_EQ(r.error, std::string("HTTP error \"") + status + "\" while fetching " + at(path));
        EXPECT_EQ(url::fetch_json(at(path)).error, r.error);
    }
}

TEST_F(Url, ReadStatusGivesBackTheAnswerOfThoseStatusesOnly) {
    const url::FetchOptions read_503{.read_status = {503}};
    auto down = url::fetch_extended(at("/status/503"), read_503);
    ASSERT_TRUE(down.ok) << down.error;
    EXPECT_EQ(down.value.status_code, 503);
    auto failed = url::fetch_extended(at("/status/500"), read_503);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "HTTP error \"500 Internal Server Error\" while fetching " + at("/status/500"));
    auto body = url::fetch(at("/status/500"), {.read_status = {500, 503}});
    ASSERT_TRUE(body.ok) << body.error;
    EXPECT_EQ(body.value, "trace");
}

TEST_F(Url, ResponseHeadersAreFoundInAnyCaseFirstOccurrenceFirst) {
    auto r = url::fetch_extended(at("/headers"));
    ASSERT_TRUE(r.ok) << r.error;
    const auto& h = r.value.response_header;
    EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
    EXPECT_EQ(h.get("x-session"), "abc");
    EXPECT_EQ(h.find("X-Missing"), nullptr);
    EXPECT_EQ(h.get("X-Missing", "none"), "none");
    int cookies = 0;
    for (const auto& [name, value] : h.items) cookies += (name == "Set-Cookie" || name == "set-cookie");
    EXPECT_EQ(cookies, 2);
}

// The answer names the charset its Content-Type named, also when its body
// is kept as bytes, for a reader that decodes them itself.
TEST_F(Url, BodyIsDecodedByTheCharsetOfItsContentType) {
    struct Case {
        const char* path;
        bool to_text;
        std::string body;
        std::string charset;
    };
    const Case cases[] = {
        {"/latin1", true, "Grüße, Ärger", "iso-8859-1"},
        {"/latin1", false, "Gr\xfc\xdf" "e, \xc4rger", "iso-8859-1"},
        {"/cp1252", true, "€uro", "windows-1252"},
        {"/bad-utf8", true, "A\xff" "B", ""},
        {"/utf8", true, "Grüße", "utf-8"},
        {"/utf8", false, "Grüße", "utf-8"},
    };
    for (const auto& c : cases) {
        auto r = url::fetch(at(c.path), {.to_text = c.to_text});
        ASSERT_TRUE(r.ok) << c.path << ": " << r.error;
        EXPECT_EQ(r.value, c.body) << c.path;
        auto extended = url::fetch_extended(at(c.path), {.to_text = c.to_text});
        ASSERT_TRUE(extended.ok) << c.path << ": " << extended.error;
        EXPECT_EQ(extended.value.response, c.body) << c.path;
        EXPECT_EQ(extended.value.charset, c.charset) << c.path << (c.to_text ? "" : " as bytes");
    }
    EXPECT_EQ(url::fetch(at("/unknown-charset")).error,
              "Unknown error while fetching " + at("/unknown-charset") + ", maybe timeout or error on webserver");
    EXPECT_TRUE(url::fetch(at("/unknown-charset"), {.to_text = false}).ok);
}

// Bytes that cannot be decoded are kept as they are, or with
// Invalid::Replace (an XML reader's text) each becomes U+FFFD, one for each
// maximal part of a UTF-8 character cut short.
TEST(UrlCharset, UndecodableBytesAreKeptOrReplaced) {
    using lib::txt::Invalid;
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    struct Case {
        const char* charset;
        std::string bytes;
        std::optional<std::string> text;
        std::optional<std::string> replaced;
    };
    const Case cases[] = {
        {"UTF-8", "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff", "caf\xc3\xa9 " + r},
        {"UTF-8", "\xe2\x82" "a\xed\xa0\x80", "\xe2\x82" "a\xed\xa0\x80", r + "a" + r + r + r},
        {"us-ascii", "a\xe9", "a\xe9", "a" + r},
        {"us-ascii", "a\xc3\xa9", "a\xc3\xa9", "a" + r + r},
        {"Latin1", "caf\xe9", "café", "café"},
        {"iso-8859-15", "\xa4", "€", "€"},
        {"utf-16le", std::string("h\0i\0", 4), "hi", "hi"},
        {"shift_jis", "\x82\xa0\xff", "\xe3\x81\x82\xff", "\xe3\x81\x82" + r},
        {"windows-1252", "\x81\x80", "\x81\xe2\x82\xac", r + "\xe2\x82\xac"},
        {"utf-16le", std::string("h\0i", 3), "hi", "h" + r},
        {"koi8-r", "", "", ""},
        {"x-no-such", "a", std::nullopt, std::nullopt},
        {"utf-8//IGNORE", "a", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        for (const auto& [invalid, expected] : {std::pair{Invalid::Keep, c.text}, std::pair{Invalid::Replace, c.replaced}}) {
            const char* how = invalid == Invalid::Keep ? " kept" : " replaced";
            EXPECT_EQ(lib::txt::decode(c.bytes, c.charset, invalid), expected) << c.charset << how;
            // The size of the text is counted before it is built.
            const auto size = lib::txt::decoded_size(c.bytes, c.charset, invalid);
            EXPECT_EQ(size, expected ? std::optional(expected->size()) : std::nullopt) << c.charset << how;
            EXPECT_EQ(lib::txt::decode(std::string(c.bytes), c.charset, invalid), expected) << c.charset << how;
        }
    }
    EXPECT_EQ(lib::txt::valid_utf8("a\xf0\x9f\x98" "b\xc3\xa9"), "a" + r + "b\xc3\xa9");
}

TEST_F(Url, RequestCarriesTitleCaseHeadersAndTheFixedOnes) {
    auto seen = echo({.header = {{"x-auth-TOKEN", "t1"},
                                 {"user-agent", "curl/8"},
                                 {"CONNECTION", "keep-alive"},
                                 {"accept", "application/json"},
                                 {"x-api2key", ""}}});
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(header_of(seen, "X-Auth-Token"), "t1");
    EXPECT_EQ(header_of(seen, "User-Agent"), "Quorvane Monitoring Plugins");
    EXPECT_EQ(header_of(seen, "Connection"), "close");
    EXPECT_EQ(header_of(seen, "Accept"), "application/json");
    EXPECT_EQ(header_of(seen, "X-Api2Key"), "");
    EXPECT_EQ(header_of(seen, "Content-Type"), "");
    for (const auto& [name, _] : seen.headers) EXPECT_NE(name, "user-agent");

    auto plain = echo({});
    EXPECT_EQ(header_of(plain, "User-Agent"), "Quorvane Monitoring Plugins");
    EXPECT_EQ(header_of(plain, "Connection"), "close");
}

TEST_F(Url, BodyMakesAPostInItsEncoding) {
    struct Case {
        const char* name;
        url::FetchOptions options;
        const char* method;
        const char* body;
        const char* content_type;
    };
    const Case cases[] = {
        {"form",
         {.data = {{"user", "jo doe"}, {"password", "p&s=s/ü"}, {"n", 5}, {"f", 1.5}, {"yes", true}, {"no", nullptr}}},
         "POST",
         "user=jo+doe&password=p%26s%3Ds%2F%C3%BC&n=5&f=1.5&yes=True&no=None",
         "application/x-www-form-urlencoded"},
        {"json keeps the form type",
         {.data = {{"a", "ü"}, {"b", {1, 2}}, {"c", {{"d", nullptr}}}}, .encoding = url::Encoding::SerializedJson},
         "POST",
         R"({"a": "\u00fc", "b": [1, 2], "c": {"d": null}})",
         "application/x-www-form-urlencoded"},
        {"json with the caller's type",
         {.header = {{"content-type", "application/json"}},
          .data = {{"x", 1}},
          .encoding = url::Encoding::SerializedJson},
         "POST",
         R"({"x": 1})",
         "application/json"},
        {"text", {.data = "<xml>ä</xml>", .encoding = url::Encoding::Text}, "POST", "<xml>ä</xml>",
         "application/x-www-form-urlencoded"},
        {"empty map is a get", {.data = ordered_json::object()}, "GET", "", ""},
        {"explicit post without body", {.method = "POST"}, "POST", "", "application/x-www-form-urlencoded"},
        {"explicit put", {.data = {{"k", "v"}}, .method = "PUT"}, "PUT", "k=v", "application/x-www-form-urlencoded"},
    };
    for (const auto& c : cases) {
        auto seen = echo(c.options);
        EXPECT_EQ(seen.method, c.method) << c.name;
        EXPECT_EQ(seen.body, c.body) << c.name;
        EXPECT_EQ(header_of(seen, "Content-Type"), c.content_type) << c.name;
        EXPECT_EQ(header_of(seen, "Expect"), "") << c.name;
    }
    auto head = url::fetch_extended(at("/plain"), {.method = "HEAD"});
    ASSERT_TRUE(head.ok) << head.error;
    EXPECT_EQ(head.value.response, "");
    EXPECT_EQ(head.value.response_header.get("Content-Length"), "5");
}

TEST_F(Url, BodyThatCannotBeEncodedIsATypeErrorWithoutTheBody) {
    auto text_as_form = url::fetch(at("/echo"), {.data = "secret=1"});
    EXPECT_EQ(text_as_form.error, "Type error \"a form body must be a map of fields\"");
    auto map_as_text = url::fetch(at("/echo"), {.data = {{"secret", "1"}}, .encoding = url::Encoding::Text});
    EXPECT_EQ(map_as_text.error, "Type error \"a map or list body needs the encoding urlencode or serialized-json\"");
}

TEST_F(Url, HeaderThatWouldSplitTheRequestIsRefused) {
    auto r = url::fetch(at("/echo"), {.header = {{"X-A", "1\r\nX-Injected: 2"}}});
    EXPECT_EQ(r.error, "Unknown error while fetching " + at("/echo") + ", maybe timeout or error on webserver");
}

TEST_F(Url, RedirectsFollowOnlyToHttpAndHttps) {
    auto ok = url::fetch(at("/redirect/ok"));
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.value, "hello");

    EXPECT_EQ(url::fetch(at("/redirect/ftp")).error,
              "HTTP error \"302 Found - Redirection to url 'ftp://127.0.0.1/x' is not allowed\" while fetching " +
                  at("/redirect/ftp"));
    EXPECT_EQ(url::fetch(at("/redirect/file")).error,
              "HTTP error \"301 Moved Permanently - Redirection to url 'file:///etc/passwd' is not allowed\" while "
              "fetching " +
                  at("/redirect/file"));
}

// Redirects: what the next hop carries, and what never leaves for another
// host. The second host is a server on 127.0.0.2.
TEST(UrlRedirect, SecretsAndBodiesStayWithTheirHost) {
    harness::HttpServer there{{.extra = {{{"request", {{"path", "/landing"}}}, {"answer", {{"body", "landed"}}}}},
                               .address = "127.0.0.2"}};
    ordered_json routes = ordered_json::array();
    for (int status : {301, 302, 303, 307, 308}) {
        const std::string code = std::to_string(status);
        const auto to = [&](std::string location) {
            return ordered_json{{"status", status}, {"headers", {{"Location", std::move(location)}}}};
        };
        routes.push_back(route(("/same/" + code).c_str(), to("/landing")));
        routes.push_back(route(("/other/" + code).c_str(), to(there.url("/landing"))));
    }
    routes.push_back({{"request", {{"path", "/landing"}}}, {"answer", {{"body", "landed"}}}});
    harness::HttpServer here{{.extra = routes}};

    const url::Headers token = {{"X-Auth-Token", "tok-123456"}};
    struct Case {
        const char* name;
        std::string path;  // on `here`
        url::FetchOptions options;
        // Followed: the method, body and token the landing got. Refused: the
        // reason in the error text after the target.
        const char* method;
        const char* body;
        const char* token;
        const char* refused;
    };
    const char* CREDENTIALS = " (credentials and bodies stay with their host)";
    const Case cases[] = {
        {"307 keeps a POST with its body and token", "/same/307",
         {.header = token, .data = {{"password", "pw"}}}, "POST", "password=pw", "tok-123456", nullptr},
        {"308 keeps a PUT", "/same/308", {.data = {{"a", "1"}}, .method = "PUT"}, "PUT", "a=1", nullptr, nullptr},
        {"303 turns a POST into a GET, token kept", "/same/303", {.header = token, .data = {{"a", "1"}}}, "GET", "",
         "tok-123456", nullptr},
        {"303 turns a DELETE into a GET", "/same/303", {.method = "DELETE"}, "GET", "", nullptr, nullptr},
        {"301 turns a POST into a GET", "/same/301", {.data = {{"a", "1"}}}, "GET", "", nullptr, nullptr},
        {"302 keeps a DELETE", "/same/302", {.header = token, .method = "DELETE"}, "DELETE", "", "tok-123456", nullptr},
        {"another host: a plain GET follows", "/other/302",
         {.header = {{"Accept", "application/json"}, {"OCS-APIRequest", "true"}}}, "GET", "", nullptr, nullptr},
        {"another host: a HEAD stays a HEAD", "/other/303", {.method = "HEAD"}, "HEAD", "", nullptr, nullptr},
        {"another host: no token", "/other/302", {.header = token}, nullptr, nullptr, nullptr, CREDENTIALS},
        {"another host: no token on a 307 POST", "/other/307", {.header = token, .data = {{"password", "pw"}}},
         nullptr, nullptr, nullptr, CREDENTIALS},
        {"another host: no body on a 308", "/other/308", {.data = {{"password", "pw"}}}, nullptr, nullptr, nullptr,
         CREDENTIALS},
        {"another host: no body, even where the POST would become a GET", "/other/303",
         {.data = {{"token_auth", "t"}}}, nullptr, nullptr, nullptr, CREDENTIALS},
        {"another host: no Basic header", "/other/301", {.header = {url::basic_auth("admin", "secret")}}, nullptr,
         nullptr, nullptr, CREDENTIALS},
        {"another host: no cookie", "/other/302", {.header = {{"Cookie", "sid=s1"}}}, nullptr, nullptr, nullptr,
         CREDENTIALS},
        {"another host: no custom header", "/other/302", {.header = {{"X-User-Id", "u1"}}}, nullptr, nullptr, nullptr,
         CREDENTIALS},
        {"another host: no digest user", "/other/302", {.digest_auth_user = "admin", .digest_auth_password = "pw"},
         nullptr, nullptr, nullptr, CREDENTIALS},
        {"another host: no access token in the query", "/other/302?access_token=tok-123456", {}, nullptr, nullptr,
         nullptr, CREDENTIALS},
        {"another host: a query without secrets follows", "/other/302?page=2", {}, "GET", "", nullptr, nullptr},
        {"another host: no NTLM user", "/other/302",
         {.connection_auth = url::ConnectionAuth::Ntlm, .connection_auth_user = "u", .connection_auth_password = "p"},
         nullptr, nullptr, nullptr, CREDENTIALS},
    };
    for (const auto& c : cases) {
        const std::size_t before_here = here.requests().size(), before_there = there.requests().size();
        auto r = url::fetch_extended(here.url(c.path), c.options);
        const auto seen_here = here.requests(), seen_there = there.requests();
        if (c.refused) {
            const std::string status = c.path.substr(c.path.rfind('/') + 1, 3);
            EXPECT_EQ(r.error, "HTTP error \"" + status + " " + std::string(redirect_reason(std::stoi(status))) +
                                   " - Redirection to url '" + there.url("/landing") + "' is not allowed" + c.refused +
                                   "\" while fetching " + url::shown(here.url(c.path)))
                << c.name;
            EXPECT_EQ(seen_there.size(), before_there) << c.name << ": the second host was asked";
            continue;
        }
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        const bool same = c.path.starts_with("/same/");
        const auto& landing = same ? seen_here.back() : seen_there.back();
        EXPECT_EQ((same ? seen_here.size() - before_here : seen_there.size() - before_there), same ? 2u : 1u) << c.name;
        EXPECT_EQ(landing.path, "/landing") << c.name;
        EXPECT_EQ(landing.method, c.method) << c.name;
        EXPECT_EQ(landing.body, c.body) << c.name;
        const auto token_seen = c.token ? std::optional<std::string>(c.token) : std::nullopt;
        EXPECT_EQ(landing.header("X-Auth-Token"), token_seen) << c.name;
        if (std::string_view(c.body).empty()) {
            EXPECT_EQ(landing.header("Content-Type"), std::nullopt) << c.name;
        }
        if (std::string_view(c.method) != "HEAD") {
            EXPECT_EQ(r.value.response, "landed") << c.name;
        }
    }
}

// The user information of the URL goes along within its host, never to another.
TEST(UrlRedirect, UserInformationStaysWithItsHost) {
    harness::HttpServer there{{.extra = {{{"request", {{"path", "/landing"}}}, {"answer", {{"body", "landed"}}}}},
                               .address = "127.0.0.2"}};
    harness::HttpServer here{{.extra = {
                                  route("/same", {{"status", 302}, {"headers", {{"Location", "/landing"}}}}),
                                  route("/other",
                                        {{"status", 302}, {"headers", {{"Location", there.url("/landing")}}}}),
                                  {{"request", {{"path", "/landing"}}}, {"auth", {{"basic", "admin:pw-123456"}}},
                                   {"answer", {{"body", "inside"}}}},
                              }}};
    const auto with_user = [](std::string address) {
        return address.insert(address.find("://") + 3, "admin:pw-123456@");
    };
    auto same = url::fetch(with_user(here.url("/same")));
    ASSERT_TRUE(same.ok) << same.error;
    EXPECT_EQ(same.value, "inside");

    auto other = url::fetch(with_user(here.url("/other")));
    EXPECT_EQ(other.error, "HTTP error \"302 Found - Redirection to url '" + there.url("/landing") +
                               "' is not allowed (credentials and bodies stay with their host)\" while fetching " +
                               url::shown(with_user(here.url("/other"))));
    EXPECT_TRUE(there.requests().empty());
}

// https never goes down to http, not even without credentials; the target
// is named without its secrets.
TEST(UrlRedirect, HttpsNeverGoesDownToHttp) {
    harness::HttpServer plain{{.extra = {route("/landing", {{"body", "landed"}})}}};
    const std::string target = plain.url("/landing?token=abc&page=2");
    harness::HttpServer tls{{.extra = {route("/down", {{"status", 301}, {"headers", {{"Location", target}}}}),
                                       route("/up", {{"status", 302}, {"headers", {{"Location", "/landing"}}}}),
                                       route("/landing", {{"body", "secure"}})},
                             .tls = true}};
    auto down = url::fetch(tls.url("/down"), {.insecure = true});
    EXPECT_EQ(down.error, "HTTP error \"301 Moved Permanently - Redirection to url '" +
                              plain.url("/landing?token********&page=2") +
                              "' is not allowed (from https down to http)\" while fetching " + tls.url("/down"));
    EXPECT_TRUE(plain.requests().empty());

    harness::HttpServer upward{
        {.extra = {route("/up", {{"status", 302}, {"headers", {{"Location", tls.url("/landing")}}}})}}};
    auto up = url::fetch(upward.url("/up"), {.insecure = true});
    ASSERT_TRUE(up.ok) << up.error;
    EXPECT_EQ(up.value, "secure");
}

// A redirect's target never brings credentials of its own: user
// information in the Location is dropped, also within the host (the
// request's own stays with it there). An empty Location is no redirect.
TEST(UrlRedirect, TargetsBringNoCredentials) {
    harness::HttpServer here;
    const std::string port = std::to_string(here.port());
    here.add({route("/evil", {{"status", 302}, {"headers", {{"Location", "http://evil:pw@127.0.0.1:" + port + "/landing"}}}}),
              route("/evil-relative", {{"status", 307}, {"headers", {{"Location", "//evil:pw@127.0.0.1:" + port + "/landing"}}}}),
              route("/empty", {{"status", 302}, {"headers", {{"Location", ""}}}}),
              route("/blank", {{"status", 301}, {"headers", {{"Location", "  "}}}}),
              route("/landing", {{"body", "landed"}})});
    const auto with_user = [](std::string address) {
        return address.insert(address.find("://") + 3, "admin:pw-123456@");
    };
    struct Case {
        const char* name;
        std::string address;
        std::optional<std::string> authorization;  // what the landing got
    };
    const Case cases[] = {
        {"no credentials of the server's choosing", here.url("/evil"), std::nullopt},
        {"nor in a scheme-relative target", here.url("/evil-relative"), std::nullopt},
        {"the request's own stay", with_user(here.url("/evil")),
         "Basic " + lib::base64::encode("admin:pw-123456")},
    };
    for (const auto& c : cases) {
        auto r = url::fetch(c.address);
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        EXPECT_EQ(r.value, "landed") << c.name;
        const auto landing = here.requests().back();
        EXPECT_EQ(landing.path, "/landing") << c.name;
        EXPECT_EQ(landing.header("Authorization"), c.authorization) << c.name;
    }
    for (const auto& [path, status] : {std::pair{"/empty", "302 Found"}, std::pair{"/blank", "301 Moved Permanently"}}) {
        const std::size_t before = here.requests().size();
        EXPECT_EQ(url::fetch(here.url(path)).error,
                  "HTTP error \"" + std::string(status) + "\" while fetching " + here.url(path));
        EXPECT_EQ(here.requests().size(), before + 1) << path;
    }
}

TEST(UrlRedirect, AtMostTenHops) {
    harness::HttpServer server{{.extra = {route("/loop", {{"status", 302}, {"headers", {{"Location", "/loop"}}}})}}};
    EXPECT_EQ(url::fetch(server.url("/loop")).error,
              "HTTP error \"302 Found - Redirected more than 10 times\" while fetching " + server.url("/loop"));
    EXPECT_EQ(server.requests().size(), 11u);
}

TEST(UrlUnreachable, NeverSentRequestsAreUrlErrors) {
    std::string refused = "http://127.0.0.1:" + std::to_string(harness::closed_port()) + "/";
    harness::SilentPort silent;
    std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    harness::HttpServer server{{.extra = {route("/away", {{"status", 302}, {"headers", {{"Location", refused}}}}),
                                          route("/away-silent", {{"status", 302}, {"headers", {{"Location", silent_url}}}})}}};

    // Also when a redirect leads there: the request it leads to was never sent.
    for (const auto& address :
         {refused, std::string("ftp://127.0.0.1/"), std::string("file:///etc/passwd"), server.url("/away")}) {
        auto r = url::fetch(address, {.no_proxy = true});
        EXPECT_TRUE(r.error.starts_with("URL error \"")) << r.error;
        EXPECT_TRUE(r.error.ends_with("\" for " + address)) << r.error;
    }
    // A redirect to a server that takes the request and never answers.
    EXPECT_EQ(url::fetch(server.url("/away-silent"), {.timeout = 1}).error,
              "Unknown error while fetching " + server.url("/away-silent") +
                  ", maybe timeout or error on webserver");
}

TEST(UrlLibrary, MissingLibraryIsNamed) {
    auto r = url::load("libcurl-missing.so.4");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error,
              "The HTTP client library \"libcurl-missing.so.4\" could not be loaded: "
              "libcurl-missing.so.4: cannot open shared object file: No such file or directory");
    EXPECT_TRUE(url::load().ok);
}

TEST_F(Url, FetchJsonDecodesTheBody) {
    auto list = url::fetch_json(at("/json/list"));
    ASSERT_TRUE(list.ok) << list.error;
    EXPECT_EQ(list.value, ordered_json::array());

    auto null = url::fetch_json(at("/json/null"));
    ASSERT_TRUE(null.ok) << null.error;
    EXPECT_TRUE(null.value.is_null());

    for (const char* path : {"/json/empty", "/json/html", "/json/cut", "/latin1"}) {
        auto r = url::fetch_json(at(path));
        EXPECT_FALSE(r.ok) << path;
        EXPECT_EQ(r.error, "ValueError: No JSON object could be decoded") << path;
    }

    // Always read as text, in the order of the answer.
    auto object = url::fetch_json(at("/json/object"), {.to_text = false});
    ASSERT_TRUE(object.ok) << object.error;
    EXPECT_EQ(lib::jsonpath::get(object.value, "a.b.1.c"), "x");
    EXPECT_EQ(object.value.begin().key(), "a");
}

// A hostile server: an answer beyond the bound ends the transfer instead of
// filling the memory, an answer whose charset makes its text larger than
// the bound is refused before the text is built, JSON nested 100 000 deep
// is refused instead of crashing whoever writes it out again, and JSON that
// would decode into hundreds of MB is refused while it is decoded.
TEST_F(Url, HostileAnswersAreRefused) {
    harness::TempDir files;
    const std::string at_bound = files.write("at-bound", ""), beyond = files.write("beyond", "");
    ASSERT_EQ(::truncate(at_bound.c_str(), lib::disk::MAX_READ_BYTES), 0);
    ASSERT_EQ(::truncate(beyond.c_str(), lib::disk::MAX_READ_BYTES + 1), 0);
    const std::string latin1_at_bound = files.write("latin1-at-bound", std::string(lib::disk::MAX_READ_BYTES / 2, '\xE9'));
    const std::string latin1_beyond = files.write("latin1-beyond", std::string(lib::disk::MAX_READ_BYTES / 2 + 1, '\xE9'));
    const nlohmann::ordered_json latin1 = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
    std::string many = "[\"\"";
    while (many.size() < 1500000) many += ",\"\"";
    harness::HttpServer hostile{{.extra = {route("/at-bound", {{"body_file", at_bound}}),
                                           route("/beyond", {{"body_file", beyond}}),
                                           route("/latin1-at-bound", {{"body_file", latin1_at_bound}, {"headers", latin1}}),
                                           route("/latin1-beyond", {{"body_file", latin1_beyond}, {"headers", latin1}}),
                                           route("/deep", {{"body", std::string(100000, '[') + std::string(100000, ']')}}),
                                           route("/many", {{"body", many + "]"}})}}};
    // 16 MiB take a while in a sanitized build on a busy host.
    const long long slow = 300;
    EXPECT_EQ(url::fetch(hostile.url("/at-bound"), {.timeout = slow, .to_text = false}).value.size(),
              lib::disk::MAX_READ_BYTES);
    EXPECT_EQ(url::fetch(hostile.url("/beyond?token=t"), {.timeout = slow}).error,
              "The answer of " + hostile.url("/beyond?token********") + " is larger than 16 MiB");
    const auto text = url::fetch(hostile.url("/latin1-at-bound"), {.timeout = slow});
    ASSERT_TRUE(text.ok) << text.error;
    EXPECT_EQ(text.value.size(), lib::disk::MAX_READ_BYTES);
    EXPECT_EQ(text.value.substr(0, 4), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(url::fetch(hostile.url("/latin1-beyond?token=t"), {.timeout = slow}).error,
              "The answer of " + hostile.url("/latin1-beyond?token********") + " takes more than 16 MiB to decode");
    try {
        (void)url::fetch_json(hostile.url("/deep"));
        ADD_FAILURE() << "deep JSON decoded";
    } catch (const lib::jsonpath::TooDeep& e) {
        EXPECT_EQ(std::string(e.what()), "JSON nested deeper than 100 levels");
    }
    EXPECT_EQ(url::fetch_json(hostile.url("/many?token=t")).error,
              "The answer of " + hostile.url("/many?token********") + " takes more than 36 MiB to decode");
}

TEST(UrlSetting, EnvironmentOverridesTheBuiltInValue) {
    harness::EnvGuard env;
    const char* name = "QMP_TEST_SERVICE_URL";
    env.set(name, std::nullopt);
    EXPECT_EQ(url::setting(name, "https://service.example/"), "https://service.example");
    env.set(name, "");
    EXPECT_EQ(url::setting(name, "https://service.example"), "https://service.example");
    env.set(name, "http://127.0.0.1:8080/api/");
    EXPECT_EQ(url::setting(name, "https://service.example"), "http://127.0.0.1:8080/api");
}

TEST(UrlQuote, PercentEncodesAllButUnreservedAndSafeCharacters) {
    EXPECT_EQ(url::quote("abc-XYZ_0.9~"), "abc-XYZ_0.9~");
    EXPECT_EQ(url::quote("a/b c+d&e=f%"), "a/b%20c%2Bd%26e%3Df%25");
    EXPECT_EQ(url::quote("a/b", ""), "a%2Fb");
    EXPECT_EQ(url::quote("a:b@c", ":@"), "a:b@c");
    EXPECT_EQ(url::quote("\xc3\xa4\n"), "%C3%A4%0A");
}

TEST(UrlOrigin, BracketsABareIpv6AddressOnly) {
    const struct {
        const char* host;
        const char* port;
        const char* origin;
        const char* read_host;  // as the client reads the URL back
        int read_port;
    } cases[] = {
        {"lb.example", "8443", "https://lb.example:8443", "lb.example", 8443},
        {"192.0.2.1", "", "https://192.0.2.1", "192.0.2.1", 443},
        {"::1", "8443", "https://[::1]:8443", "::1", 8443},
        {"2001:db8::7", "", "https://[2001:db8::7]", "2001:db8::7", 443},
        {"[2001:db8::7]", "8443", "https://[2001:db8::7]:8443", "2001:db8::7", 8443},
        {"[::1]:4443", "", "https://[::1]:4443", "::1", 4443},
        {"fw.example:4443", "", "https://fw.example:4443", "fw.example", 4443},
    };
    for (const auto& c : cases) {
        const std::string origin = url::origin("https", c.host, c.port);
        EXPECT_EQ(origin, c.origin) << c.host;
        const auto target = lib::http_wire::parse_target(origin + "/x");
        ASSERT_TRUE(target) << c.host;
        EXPECT_EQ(target->host, c.read_host);
        EXPECT_EQ(target->port, c.read_port) << c.host;
    }
}

TEST(UrlShown, SecretsMaskedControlCharactersVisible) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://h/api?token=abc&page=2", "https://h/api?token********&page=2"},
        {"https://h/api?page=2&password=p%40ss", "https://h/api?page=2&password********"},
        {"https://h/?sid=1&x=y&sid=2", "https://h/?sid********&x=y&sid********"},
        {"https://h/?access_token=abc&isid=9", "https://h/?access_token********&isid********"},
        {"https://h/?token=&a=1", "https://h/?token********&a=1"},
        {"https://h/?Token=abc&PASSWORD=x", "https://h/?Token=abc&PASSWORD=x"},
        {"https://h/path/token/x", "https://h/path/token/x"},
        {"https://h/?password=sid=x&b", "https://h/?password********&b"},
        {"https://admin:secret@h/x", "https://admin:********@h/x"},
        {"http://u:p%40ss:w@h:8080/?token=t", "http://u:********@h:8080/?token********"},
        {"https://admin:@h", "https://admin:********@h"},
        {"https://admin@h:443/", "https://admin@h:443/"},
        {"https://h:443/a@b:c", "https://h:443/a@b:c"},
        {"https://h/x", "https://h/x"},
        {"https://u:p@[::1]:8443/x", "https://u:********@[::1]:8443/x"},
        {"https://[2001:db8::1]/?token=t", "https://[2001:db8::1]/?token********"},
        // Also what cannot be requested, whatever the password holds.
        {"https://u:p#w@[::1]:8443/x", "https://u:********@[::1]:8443/x"},
        {"https://u:a#b/c?d@e@h/", "https://u:********@h/"},
        {"https://u:p#w@h/?mail=a@b.c", "https://u:********@b.c"},
        {"https://u:p#w@bad host/", "https://u:********@bad host/"},
        {"https://h:bad/?token=a@b.c", "https://h:********"},
        {"ftp://u:p/w@h/", "ftp://u:********@h/"},
        // A password beginning with digits reads as a port by RFC 3986, and
        // the request goes to the host before it: from the port on, all is
        // hidden in place.
        {"https://monitor:2024#Spring@status.example/", "https://monitor:********"},
        {"https://admin:1234/abcd@host/x", "https://admin:********"},
        {"https://admin:7?x@[::1]:8443/", "https://admin:********"},
        {"https://admin:/x@host/", "https://admin:********"},
        {"https://h:8443/login?mail=a@b.example", "https://h:********"},
        {"admin:secret@host/path", "admin:********@host/path"},
        {"fileserver/share/token=x", "fileserver/share/token********"},
        // URLs within the URL.
        {"https://h/?next=https://u:p@x/&a=1", "https://h/?next=https://u:********@x/&a=1"},
        // Control characters written visibly, never cut.
        {"https://h/x?a=1\r\nFAKE OK - all fine\x1b[31m", "https://h/x?a=1\\r\\nFAKE OK - all fine\\x1b[31m"},
        {"https://u:p\r\nw@h/\t", "https://u:********@h/\\t"},
        {"https://h/" + std::string(600, 'a'), "https://h/" + std::string(600, 'a')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url::shown(in), out) << in;

    // Each character a password may hold, typed as it is, after letters or
    // after digits alone (which, up to a "#", "/" or "?", read as the port of
    // the host "monitor": hidden from there on).
    for (const char c : std::string("#/?@%: &='\"\\\r\n\t\x1b[]")) {
        for (const char* start : {"Pa55", "2024"}) {
            const std::string password = std::string(start) + c + "word";
            const bool port = start == std::string_view("2024") && std::string_view("#/?").find(c) != std::string_view::npos;
            for (const std::string& host : {std::string("status.invalid"), std::string("[::1]:8443")}) {
                const std::string url = "https://monitor:" + password + "@" + host + "/";
                EXPECT_EQ(url::shown(url), port ? "https://monitor:********" : "https://monitor:********@" + host + "/")
                    << url;
            }
        }
    }
}

// Texts that may hold URLs anywhere: each URL's password, each masked value.
TEST(UrlShown, UrlsInOtherTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"URL error \"x\" for https://a:b@h and ftp://c:d@e/", "URL error \"x\" for https://a:********@h and ftp://c:********@e/"},
        {"'https://u:p#w@h/' refused", "'https://u:********@h/' refused"},
        {"Could not resolve proxy: p (token=abc&x)", "Could not resolve proxy: p (token********&x)"},
        {"user@example.com: a:b@c", "user@example.com: a:b@c"},
        {"for https://monitor:2024#Spring@status.example/ and https://h:1/a", "for https://monitor:******** and https://h:1/a"},
        {"https://h:1/?u=https://v:2/x https://w:3/y@i/", "https://h:1/?u=https://v:2/x https://w:********"},
        {"at https://u:p#w@h\r\nthen https://v:q@i/?next=ftp://w:r@j/", "at https://u:********@h\r\nthen https://v:********@i/?next=ftp://w:********@j/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(url::detail::mask_text(in), out) << in;
}

TEST(UrlSourceProtocol, OneProtocolBeforeOneSeparator) {
    const struct {
        const char* url;
        std::initializer_list<std::string_view> protocols;
        const char* out;  // the protocol, or the error
    } cases[] = {
        {"https://h/data.csv", {"http", "https", "smb"}, "https"},
        {"smb://u:p#w@srv/share/f", {"smb"}, "smb"},
        {"ftp://h/x", {"http", "https", "smb"}, "The protocol \"ftp\" is not supported."},
        {"https://h/x", {"smb"}, "The protocol \"https\" is not supported."},
        {"status.json", {"http", "https", "smb"}, "Could not parse the protocol of the url \"status.json\"."},
        {"http://a://b", {"http"}, "Could not parse the protocol of the url \"http://a://b\"."},
        {"u:Pa55/w@smb://srv", {"smb"}, "Could not parse the protocol of the url \"u:********@smb://srv\"."},
        {"srv/share\r\nFAKE OK", {"smb"}, "Could not parse the protocol of the url \"srv/share\\r\\nFAKE OK\"."},
    };
    for (const auto& c : cases) {
        const auto r = url::source_protocol(c.url, c.protocols);
        EXPECT_EQ(r.ok ? r.value : r.error, c.out) << c.url;
    }
}

TEST_F(Url, ErrorTextsNeverShowMaskedValues) {
    std::string address = at("/nowhere?token=abc&page=2&password=pw&sid=s1&token_auth=ta");
    auto r = url::fetch(address);
    EXPECT_EQ(r.error, "HTTP error \"404 Not Found\" while fetching " + at("/nowhere") +
                           "?token********&page=2&password********&sid********&token_auth=ta");

    url::add_masked_key("token_auth");
    url::add_masked_key("token_auth");
    EXPECT_EQ(url::masked_keys(), (std::vector<std::string>{"token", "password", "sid", "token_auth"}));
    EXPECT_TRUE(url::fetch(address).error.ends_with("&token_auth********"));

    std::string with_user = at("/nowhere");
    with_user.insert(with_user.find("://") + 3, "admin:secret@");
    EXPECT_EQ(url::fetch(with_user).error, "HTTP error \"404 Not Found\" while fetching " +
                                                 std::string(with_user).replace(with_user.find("secret"), 6, "********"));

    harness::SilentPort silent;
    std::string slow = "http://127.0.0.1:" + std::to_string(silent.port()) + "/?password=hunter2";
    EXPECT_EQ(url::fetch(slow, {.timeout = 1}).error,
              "Unknown error while fetching http://127.0.0.1:" + std::to_string(silent.port()) +
                  "/?password********, maybe timeout or error on webserver");
}

class UrlTls : public Url {
protected:
    harness::HttpServer tls{{.extra = ROUTES, .tls = true}};
    [[nodiscard]] std::string tls_at(std::string_view path) const { return tls.url(path); }
};

TEST_F(UrlTls, UntrustedCertificateFailsUnlessInsecure) {
    std::string address = tls_at("/plain");
    auto verified = url::fetch(address);
    EXPECT_TRUE(verified.error.starts_with("URL error \"SSL certificate problem: unable to get local issuer"))
        << verified.error;
    EXPECT_TRUE(verified.error.ends_with("\" for " + address)) << verified.error;
    EXPECT_EQ(url::fetch(address, {.no_proxy = true}).error, verified.error);

    EXPECT_EQ(url::fetch(address, {.insecure = true}).value, "hello");
    EXPECT_EQ(url::fetch(address, {.insecure = true, .no_proxy = true}).value, "hello");
    // The digest route always verifies.
    auto digest = url::fetch(tls_at("/secret"),
                             {.insecure = true, .digest_auth_user = "admin", .digest_auth_password = "s3cret"});
    EXPECT_TRUE(digest.error.starts_with("URL error \"SSL certificate problem")) << digest.error;
    // Without proxies it is the caller's choice, as on every direct request.
    EXPECT_EQ(url::fetch(tls_at("/secret"), {.insecure = true,
                                             .no_proxy = true,
                                             .digest_auth_user = "admin",
                                             .digest_auth_password = "s3cret"})
                  .value,
              "inside");
    // A redirect from https to https stays within the rules.
    EXPECT_EQ(url::fetch(tls_at("/redirect/ok"), {.insecure = true}).value, "hello");
}

TEST_F(UrlTls, TrustedCertificateVerifiesOnEveryRoute) {
    harness::TrustTestCa trust;
    EXPECT_EQ(url::fetch(tls_at("/plain")).value, "hello");
    EXPECT_EQ(url::fetch(tls_at("/plain"), {.no_proxy = true}).value, "hello");
    EXPECT_EQ(url::fetch(tls_at("/secret"), {.digest_auth_user = "admin", .digest_auth_password = "s3cret"}).value,
              "inside");
}

TEST_F(Url, DigestAuthenticationWithOrWithoutProxies) {
    auto in = url::fetch(at("/secret"), {.digest_auth_user = "admin", .digest_auth_password = "s3cret"});
    ASSERT_TRUE(in.ok) << in.error;
    EXPECT_EQ(in.value, "inside");
    auto direct =
        url::fetch(at("/secret"), {.no_proxy = true, .digest_auth_user = "admin", .digest_auth_password = "s3cret"});
    ASSERT_TRUE(direct.ok) << direct.error;
    EXPECT_EQ(direct.value, "inside");

    // Through libcurl (a socks proxy) with the same rounds.
    harness::SocksProxy socks;
    env.set("http_proxy", socks.url());
    auto proxied = url::fetch(at("/secret"), {.digest_auth_user = "admin", .digest_auth_password = "s3cret"});
    EXPECT_EQ(proxied.value, "inside") << proxied.error;
    EXPECT_FALSE(socks.targets().empty());

    std::string refused = "HTTP error \"401 Unauthorized\" while fetching " + at("/secret");
    EXPECT_EQ(url::fetch(at("/secret"), {.digest_auth_user = "admin", .digest_auth_password = "wrong"}).error, refused);
    env.set("http_proxy", std::nullopt);
    EXPECT_EQ(
        url::fetch(at("/secret"), {.no_proxy = true, .digest_auth_user = "admin", .digest_auth_password = "wrong"})
            .error,
        refused);
    EXPECT_EQ(url::fetch(at("/secret"), {.digest_auth_user = "admin"}).error, refused);
    EXPECT_EQ(url::fetch(at("/secret")).error, refused);
}

TEST_F(Url, ProxyFromTheEnvironmentUnlessBypassed) {
    harness::HttpServer proxy;
    env.set("http_proxy", proxy.url(""));
    std::string address = at("/plain");
    std::string proxied = "proxy GET " + address;
    // A proxy sees the whole URL as the request target.
    proxy.add({{"request", {{"path", address}}}, {"answer", {{"body", proxied}}}});

    EXPECT_EQ(url::fetch(address).value, proxied);
    EXPECT_EQ(url::fetch(address, {.digest_auth_user = "admin", .digest_auth_password = "s3cret"}).value, proxied);
    EXPECT_EQ(url::fetch(address, {.no_proxy = true}).value, "hello");

    env.set("no_proxy", "localhost,127.0.0.1");
    EXPECT_EQ(url::fetch(address).value, "hello");
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", "127.0.0.1");
    EXPECT_EQ(url::fetch(address).value, "hello");
}

// libcurl goes by the hop's proxy, or goes directly without one, whatever
// the environment names: the names it looks up are the ones the caller
// looked up for it.
TEST_F(Url, LibcurlGoesByTheHopsProxyNotTheEnvironments) {
    const std::string closed = "127.0.0.1:" + std::to_string(harness::closed_port());
    env.set("http_proxy", "socks5h://" + closed);
    auto send = lib::transport::curl({.body_limit = 1 << 20});
    ASSERT_TRUE(send.ok) << send.error;
    const auto target = lib::http_wire::parse_target(at("/plain"));
    ASSERT_TRUE(target);

    harness::SocksProxy socks;
    const auto proxy_of = [](const std::string& url) {
        harness::EnvGuard only;
        only.set("http_proxy", url);
        only.set("no_proxy", std::nullopt);
        return lib::http_wire::proxy_for(lib::http_wire::Target{.scheme = "http", .host = "h"});
    };
    const struct {
        const char* name;
        std::optional<lib::http_wire::Proxy> proxy;
        std::optional<std::string> no_proxy;  // of the environment
        bool through_socks;
    } cases[] = {
        {"no proxy, although the environment names one", std::nullopt, std::nullopt, false},
        {"the hop's socks proxy, although no_proxy names the host", proxy_of(socks.url("socks5h")), "127.0.0.1",
         true},
        {"a proxy with credentials", proxy_of("socks5h://u:p%40ss@" + socks.url("").substr(3)), "127.0.0.1", true},
    };
    for (const auto& c : cases) {
        env.set("no_proxy", c.no_proxy);
        const std::size_t before = socks.targets().size();
        lib::transport::Hop hop{.target = *target, .method = "GET", .headers = {{"Host", target->authority()}},
                                .proxy = c.proxy};
        const lib::deadline::Wait wait("the answer", 10);
        const lib::transport::Exchange x = send.value(hop, wait);
        EXPECT_TRUE(x.complete) << c.name << ": " << x.failure;
        EXPECT_EQ(x.body, "hello") << c.name;
        EXPECT_EQ(socks.targets().size(), before + (c.through_socks ? 1 : 0)) << c.name;
    }
}

TEST_F(Url, TimeOutOnEveryRoute) {
    harness::SilentPort silent;
    std::string address = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
    std::string timed_out = "Unknown error while fetching " + address + ", maybe timeout or error on webserver";
    const std::pair<const char*, url::FetchOptions> routes[] = {
        {"no proxy", {.no_proxy = true, .timeout = 1}},
        {"digest", {.timeout = 1, .digest_auth_user = "admin", .digest_auth_password = "s3cret"}},
        {"default", {.timeout = 1}},
    };
    for (const auto& [name, options] : routes) EXPECT_EQ(url::fetch(address, options).error, timed_out) << name;
}

// Within a run a request never waits past the run's deadline: when the time
// left is the shorter limit, the run ends naming the answer it waited for,
// with the run's bound in fractions; a request's own time-out keeps its text.
TEST(UrlDeadline, RequestTakesAtMostTheTimeLeftOfTheRun) {
    harness::SilentPort silent;
    const std::string address = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x?token=abc";
    const std::string shown = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x?token********";
    struct Case {
        const char* name;
        const char* run_bound;
        long long timeout;
        std::string out;
    };
    const Case cases[] = {
        {"the run's deadline comes first", "1.5", 8,
         "The run was stopped after 1.5 seconds while waiting for the answer of " + shown + ".\n"},
        {"no time-out of its own", "1.5", 0,
         "The run was stopped after 1.5 seconds while waiting for the answer of " + shown + ".\n"},
        {"its own time-out comes first", "30", 1,
         "Unknown error while fetching " + shown + ", maybe timeout or error on webserver\n"},
    };
    for (const auto& c : cases) {
        auto r = as_run([&] { (void)lib::base::coe(url::fetch(address, {.timeout = c.timeout})); }, c.run_bound);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.code, 3) << c.name;
    }
}

// Looking up a name is part of the request: a name server that never answers
// holds it no longer than the request's time-out or the run's deadline (the
// resolver alone would wait 5 seconds a try), with the texts of any other
// wait. So on libcurl's route too (a socks proxy), whose own lookup would
// hold the run until the resolver gives up: a socks5 proxy is given the
// server's address, looked up here; a socks5h proxy is given the name and
// looks it up itself. Run in this process, a lookup left to the watchdog
// would end the test runner.
TEST(UrlDeadline, NameLookupKeepsToTheTimeOutAndTheDeadline) {
    const std::string address = std::string("http://") + harness::SILENT_NAME + ":8080/x?token=abc";
    const std::string shown = std::string("http://") + harness::SILENT_NAME + ":8080/x?token********";
    const std::string stopped =
        "The run was stopped after 1.5 seconds while waiting for the answer of " + shown + ".\n";
    const std::string resolving = "URL error \"Resolving timed out after ";
    const std::string resolving_end = " milliseconds\" for " + shown + "\n";
    struct Case {
        const char* name;
        const char* run_bound;
        long long timeout;
        const char* proxy;  // "{socks}": a socks proxy on loopback
        std::string out_start;
        std::string out_end;
    };
    const Case cases[] = {
        {"the run's deadline comes first", "1.5", 8, nullptr, stopped, ""},
        {"the proxy's name", "1.5", 8, "http://nowhere.example:3128", stopped, ""},
        {"its own time-out comes first", "30", 1, nullptr, resolving, resolving_end},
        {"a socks proxy's name", "1.5", 8, "socks5h://nowhere.example:1080", stopped, ""},
        {"a socks proxy's name, its own time-out first", "30", 1, "socks5://nowhere.example:1080", resolving,
         resolving_end},
        {"the server's name for a socks5 proxy", "1.5", 8, "{socks}", stopped, ""},
        {"the server's name for a socks5 proxy, its own time-out first", "30", 1, "{socks}", resolving,
         resolving_end},
    };
    for (const auto& c : cases) {
        harness::RunResult r;
        harness::with_silent_name_server([&] {
            harness::SocksProxy socks;
            harness::EnvGuard env;
            for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                     "no_proxy", "NO_PROXY"})
                env.set(name, std::nullopt);
            if (c.proxy) env.set("http_proxy", c.proxy == std::string_view("{socks}") ? socks.url() : c.proxy);
            r = as_run([&] { (void)lib::base::coe(url::fetch(address, {.timeout = c.timeout})); }, c.run_bound);
        });
        EXPECT_TRUE(r.out.starts_with(c.out_start) && r.out.ends_with(c.out_end)) << c.name << ": " << r.out;
        EXPECT_EQ(r.code, 3) << c.name;
    }

    harness::with_silent_name_server([&] {
        harness::SocksProxy socks;
        harness::RawPeer server([](int fd) {
            (void)harness::read_head(fd);
            harness::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        });
        harness::EnvGuard env;
        env.set("http_proxy", socks.url("socks5h"));
        const std::string by_name = std::string("http://") + harness::SILENT_NAME + ":" + std::to_string(server.port());
        EXPECT_EQ(url::fetch(by_name + "/x", {.timeout = 30}).value, "ok");
        EXPECT_EQ(socks.targets(), std::vector<std::string>{by_name.substr(7)});
    });
}

// The time-out bounds a request with all its hops, not each hop.
TEST_F(Url, RedirectHopsShareTheRequestsTime) {
    server.add({route("/slow-hop", {{"status", 302}, {"headers", {{"Location", "/slow-end"}}}, {"delay", 0.7}}),
                route("/slow-end", {{"body", "end"}, {"delay", 0.7}})});
    EXPECT_EQ(url::fetch(at("/slow-hop"), {.timeout = 1}).error,
              "Unknown error while fetching " + at("/slow-hop") + ", maybe timeout or error on webserver");
    EXPECT_EQ(url::fetch(at("/slow-hop"), {.timeout = 5}).value, "end");
}

// What a request carries is a secret of the run: a server that echoes the
// request cannot make the run print it.
TEST_F(Url, CredentialsSentAreNeverPrinted) {
    server.add({route("/echo-back", {{"echo", true}})});
    struct Case {
        const char* name;
        std::string address;
        url::FetchOptions options;
        const char* secret;
    };
    std::string with_user = at("/echo-back");
    with_user.insert(with_user.find("://") + 3, "admin:pass%40word1@");
    // As the echo shows them.
    const Case cases[] = {
        {"a bearer token", at("/echo-back"), {.header = {url::bearer("bearer-7f3a9")}}, "bearer-7f3a9"},
        {"an API key", at("/echo-back"), {.header = {url::api_key("key-0c1d2e", "X-ApiKey")}}, "key-0c1d2e"},
        {"a session cookie", at("/echo-back"), {.header = {{"Cookie", "lang=en; sid=sess-99aa11"}}}, "sess-99aa11"},
        {"Basic", at("/echo-back"), {.header = {url::basic_auth("admin", "basic-pw-42")}},
         "YWRtaW46YmFzaWMtcHctNDI="},
        {"a masked query value", at("/echo-back?token=query-tok-5&page=2"), {}, "query-tok-5"},
        {"a form field", at("/echo-back"), {.data = {{"user", "admin"}, {"password", "form pw&1"}}}, "form+pw%261"},
        {"a nested JSON field", at("/echo-back"),
         {.data = {{"auth", {{"identity", {{"password", {{"user", {{"password", "keystone-pw"}}}}}}}}}},
          .encoding = url::Encoding::SerializedJson},
         "keystone-pw"},
        {"user information", with_user, {}, "YWRtaW46cGFzc0B3b3JkMQ=="},
    };
    for (const auto& c : cases) {
        std::string answer;
        auto r = as_run([&] {
            answer = lib::base::coe(url::fetch(c.address, c.options));
            lib::base::oao(answer);
        });
        EXPECT_NE(answer.find(c.secret), std::string::npos) << c.name << ": the echo lacks it: " << answer;
        EXPECT_EQ(r.code, 0) << c.name;
        EXPECT_EQ(r.out.find(c.secret), std::string::npos) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find("********"), std::string::npos) << c.name << ": " << r.out;
    }
    // Outside a run nothing is kept.
    (void)url::fetch(at("/echo-back"), {.header = {url::bearer("bearer-7f3a9")}});
    EXPECT_EQ(lib::base::hide_secrets("bearer-7f3a9"), "bearer-7f3a9");
}

TEST_F(Url, TimeOutInTheMiddleOfAnAnswer) {
    // Cut off in the middle of the body.
    EXPECT_EQ(url::fetch(at("/stall"), {.timeout = 1}).error,
              "Unknown error while fetching " + at("/stall") + ", maybe timeout or error on webserver");
    // An error status stays the error when its body then stalls.
    EXPECT_EQ(url::fetch(at("/stall/500"), {.timeout = 1}).error,
              "HTTP error \"500 Internal Server Error\" while fetching " + at("/stall/500"));
    // A TLS handshake that never ends: the request was never sent.
    harness::SilentPort silent;
    std::string tls = "https://127.0.0.1:" + std::to_string(silent.port()) + "/x";
    auto handshake = url::fetch(tls, {.timeout = 1});
    EXPECT_TRUE(handshake.error.starts_with("URL error \"")) << handshake.error;
}

}  // namespace

namespace {

using harness::read_head;
using harness::send_all;
using harness::RawPeer;

// A request's outcome: `expected` is the body, or the error text with
// "<url>" for the URL.
void expect_outcome(const lib::Result<std::string>& r, std::string expected, const std::string& address,
                    const char* name) {
    if (const auto at = expected.find("<url>"); at != std::string::npos) {
        expected.replace(at, 5, address);
        EXPECT_EQ(r.error, expected) << name;
    } else {
        EXPECT_EQ(r.value, expected) << name << ": " << r.error;
    }
}

// Answers framed in every way a server frames them, written in pieces that
// cut lines and chunks apart.
TEST(UrlWire, AnswersInEveryFraming) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string expected;  // the body, or the error text with <url> for the URL
    };
    const Case cases[] = {
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-", "Encoding: chunked\r\n\r\n4\r\nWi", "ki\r\n5;ext=1\r\npedia\r\nE\r\n in\r\n\r\nchunks.",
          "\r\n0\r\nTrailer: x\r\n\r\n"},
         "Wikipedia in\r\n\r\nchunks."},
        {"until the connection closes", {"HTTP/1.0 200 OK\r\n", "\r\nno length", ", all of it"}, "no length, all of it"},
        {"interim answer first", {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
         "ok"},
        {"chunks cut off",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort"},
         "Unknown error while fetching <url>, maybe timeout or error on webserver"},
        {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n"}, "Unknown error while fetching <url>, maybe timeout or error on webserver"},
        {"a chunk past the answer limit",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n"},
         "The answer of <url> is larger than 16 MiB"},
        {"an error status cut off", {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 10\r\n\r\nshort"},
         "HTTP error \"502 Bad Gateway\" while fetching <url>"},
    };
    for (const auto& c : cases) {
        RawPeer peer([&c](int fd) {
            (void)read_head(fd);
            for (const auto& piece : c.pieces) {
                send_all(fd, piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const std::string address = peer.url("/x");
        auto r = url::fetch(address, {.no_proxy = true, .timeout = 5});
        expect_outcome(r, c.expected, address, c.name);
    }
}

// A server's headers have a budget of their own, far below the 16 MiB of a
// body, and a number of lines: a run stays within a few MB whatever the
// server sends, and says what was too much. libcurl's route (an NTLM user)
// keeps the same count of lines.
TEST(UrlWire, HeadersHaveABudgetOfTheirOwn) {
    const std::string end = "Content-Length: 2\r\n\r\nok";
    std::string lines;
    for (int i = 0; i < 999; ++i) lines += "X-H" + std::to_string(i) + ": v\r\n";
    std::string empty_lines;
    for (int i = 0; i < 5'500'000; ++i) empty_lines += ":\n";
    const std::string too_many = "The answer of <url> has more than 1000 header lines";
    const std::string too_large = "The headers of the answer of <url> are larger than 300 KiB";
    struct Case {
        const char* name;
        std::string answer;
        std::string expected;  // the body, or the error text with <url> for the URL
        bool through_curl;
    };
    const Case cases[] = {
        {"16 MiB of empty header lines", "HTTP/1.1 200 OK\r\n" + empty_lines + end, too_many, false},
        {"as many header lines as allowed", "HTTP/1.1 200 OK\r\n" + lines + end, "ok", false},
        {"one line more", "HTTP/1.1 200 OK\r\n" + lines + "X-Over: v\r\n" + end, too_many, false},
        {"one line more, through libcurl", "HTTP/1.1 200 OK\r\n" + lines + "X-Over: v\r\n" + end, too_many, true},
        {"a header line beyond the budget", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(310 * 1024, 'b') + "\r\n" + end,
         too_large, false},
        {"interim answers count",
         "HTTP/1.1 100 Continue\r\nX-Big: " + std::string(200 * 1024, 'b') + "\r\n\r\nHTTP/1.1 200 OK\r\nX-Big: " +
             std::string(200 * 1024, 'b') + "\r\n" + end,
         too_large, false},
    };
    for (const auto& c : cases) {
        RawPeer peer([&c](int fd) {
            (void)read_head(fd);
            send_all(fd, c.answer);
        });
        const std::string address = peer.url("/x");
        url::FetchOptions options{.no_proxy = true, .timeout = 30};
        if (c.through_curl) {
            options.connection_auth = url::ConnectionAuth::Ntlm;
            options.connection_auth_user = "u";
            options.connection_auth_password = "p";
        }
        auto r = url::fetch(address, options);
        expect_outcome(r, c.expected, address, c.name);
    }
}

// The value of a header line in a request's head; empty without one.
std::string head_value(std::string_view head, std::string_view name) {
    const std::string prefix = "\r\n" + std::string(name) + ": ";
    const auto at = head.find(prefix);
    if (at == std::string_view::npos) return {};
    const auto start = at + prefix.size();
    return std::string(head.substr(start, head.find("\r\n", start) - start));
}

// Both routes send what the one reader read: the same host, the same
// credentials, the same request target, the same result, directly (the own
// transport) and through socks proxies (libcurl, handed the user and the
// password by their own options and the host and path as read).
TEST(UrlWire, BothRoutesSendWhatWasRead) {
    struct Seen {
        std::string request_line;
        std::string authorization;
    };
    std::vector<Seen> seen;
    RawPeer peer([&](int fd) {
        const std::string head = read_head(fd);
        seen.push_back({head.substr(0, head.find("\r\n")), head_value(head, "Authorization")});
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    const std::string port = std::to_string(peer.port());
    const std::string bad = "URL error \"URL using bad/illegal format or missing URL\" for ";
    struct Case {
        std::string url;
        std::string target;  // the request target the peer sees; empty: nothing is sent
        std::string credentials;  // "user:password" of Basic authentication, if any
        std::string error;
    };
    const auto basic = [](std::string_view credentials) { return "Basic " + lib::base64::encode(credentials); };
    const Case cases[] = {
        {"http://mon:p@ss1@127.0.0.1:" + port + "/", "/", "mon:p@ss1", ""},
        {"http://mon:p ss@127.0.0.1:" + port + "/x", "/x", "mon:p ss", ""},
        {"http://mon:p\x1bss@127.0.0.1:" + port + "/x", "/x", "mon:p\x1bss", ""},
        {"http://mon:p%40ss%3a1@127.0.0.1:" + port + "/x?a=b", "/x?a=b", "mon:p@ss:1", ""},
        {"http://mon@127.0.0.1:" + port + "/", "/", "mon:", ""},
        {"HTTP://127.0.0.1:" + port + "/a/../b/./c?d=../e", "/a/../b/./c?d=../e", "", ""},
        {"http://127.0.0.1:" + port + "/a b\x01%41", "/a%20b%01%41", "", ""},
        // A host is not percent-decoded: it names no host on either route.
        {"http://%67ood.test:" + port + "/", "", "", bad + "http://%67ood.test:" + port + "/"},
        {"http://mon:pw@%31%32%37.0.0.1:" + port + "/", "", "", bad + "http://mon:********@%31%32%37.0.0.1:" + port + "/"},
        {"http://127.0.0.1:-" + port + "/", "", "", bad + "http://127.0.0.1:-" + port + "/"},
    };
    harness::SocksProxy socks;
    harness::EnvGuard env;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        env.set(name, std::nullopt);
    for (const auto& c : cases) {
        for (const char* route : {"direct", "socks5", "socks5h"}) {
            const std::string name = c.url + " (" + route + ")";
            const bool direct = route == std::string_view("direct");
            env.set("http_proxy", direct ? std::nullopt : std::optional<std::string>(socks.url(route)));
            seen.clear();
            const std::size_t asked = socks.targets().size();
            const auto r = url::fetch(c.url, {.no_proxy = direct, .timeout = 30});
            if (c.target.empty()) {
                EXPECT_EQ(r.error, c.error) << name;
                EXPECT_TRUE(seen.empty()) << name;
                EXPECT_EQ(socks.targets().size(), asked) << name;
                continue;
            }
            EXPECT_EQ(r.value, "ok") << name << ": " << r.error;
            ASSERT_EQ(seen.size(), 1u) << name;
            EXPECT_EQ(seen[0].request_line, "GET " + c.target + " HTTP/1.1") << name;
            EXPECT_EQ(seen[0].authorization, c.credentials.empty() ? "" : basic(c.credentials)) << name;
            if (!direct) {
                ASSERT_EQ(socks.targets().size(), asked + 1) << name;
                EXPECT_EQ(socks.targets().back(), "127.0.0.1:" + port) << name;
            }
        }
    }
}

// Whether every line of a request's head ends with CR LF and no line
// names the header a test tried to smuggle in.
bool clean_head(std::string_view head) {
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return false;
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
    }
    return head.find("\nX-Injected") == std::string_view::npos;
}

// One rule for every header line the client writes, whoever gave its text:
// a line break or another control byte in a caller's header (a token, a
// cookie), in the digest user, or in a server's digest challenge never
// reaches the wire. A caller's text stops the request before anything is
// sent; a challenge that cannot be answered leaves the server's 401. The
// same on libcurl's route (through a socks proxy).
TEST(UrlWire, EveryHeaderWrittenPassesOneRule) {
    struct Case {
        const char* name;
        url::FetchOptions options;
        std::string challenge;  // the WWW-Authenticate of the server's 401
        bool refused;           // before any request; else the 401 stands
        std::size_t requests;
    };
    const std::string digest = R"(Digest realm="r", nonce="n", qop="auth")";
    const Case cases[] = {
        {"a digest user with a line break",
         {.digest_auth_user = "us\r\nX-Injected: 1", .digest_auth_password = "pw"}, digest, true, 0},
        {"a realm with a bare CR", {.digest_auth_user = "us", .digest_auth_password = "pw"},
         "Digest realm=\"r\rX-Injected: 1\", nonce=\"n\", qop=\"auth\"", false, 1},
        {"a nonce with a bare CR", {.digest_auth_user = "us", .digest_auth_password = "pw"},
         "Digest realm=\"r\", nonce=\"n\rX-Injected: 1\", qop=\"auth\"", false, 1},
        {"an opaque value with a control byte", {.digest_auth_user = "us", .digest_auth_password = "pw"},
         "Digest realm=\"r\", nonce=\"n\", opaque=\"o\x01\", qop=\"auth\"", false, 1},
        {"a nonce with a control byte", {.digest_auth_user = "us", .digest_auth_password = "pw"},
         "Digest realm=\"r\", nonce=\"n\x01\", qop=\"auth\"", false, 1},
        {"an opaque value with DEL", {.digest_auth_user = "us", .digest_auth_password = "pw"},
         "Digest realm=\"r\", nonce=\"n\", opaque=\"o\x7f\", qop=\"auth\"", false, 1},
        {"a token with a vertical tab", {.header = {url::bearer("tok\x0bX-Injected: 1")}}, digest, true, 0},
        {"a token with a control byte", {.header = {url::bearer("tok\x01")}}, digest, true, 0},
        {"an API key with DEL", {.header = {url::api_key("key\x7f")}}, digest, true, 0},
        {"a cookie with a line break", {.header = {{"Cookie", "sid=1\r\nX-Injected: 1"}}}, digest, true, 0},
        {"a tab is no control byte here", {.header = {{"X-A", "a\tb"}}}, digest, false, 1},
    };
    harness::SocksProxy socks;
    harness::EnvGuard env;
    for (const char* name : {"all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) env.set(name, std::nullopt);
    env.set("http_proxy", socks.url());
    for (const bool through_curl : {false, true}) {
        for (const auto& c : cases) {
            std::vector<std::string> heads;
            RawPeer peer([&](int fd) {
                heads.push_back(read_head(fd));
                send_all(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + c.challenge +
                                 "\r\nContent-Length: 0\r\n\r\n");
            });
            const std::string address = peer.url("/x");
            url::FetchOptions options = c.options;
            options.no_proxy = !through_curl;
            auto r = url::fetch(address, options);
            const std::string name = std::string(c.name) + (through_curl ? ", through libcurl" : "");
            EXPECT_EQ(r.error, c.refused ? "Unknown error while fetching " + address +
                                               ", maybe timeout or error on webserver"
                                         : "HTTP error \"401 Unauthorized\" while fetching " + address)
                << name;
            EXPECT_EQ(heads.size(), c.requests) << name;
            for (const auto& head : heads) EXPECT_TRUE(clean_head(head)) << name << ": " << head;
        }
    }
    EXPECT_FALSE(socks.targets().empty());
}

// The URL of a text goes through the one rule for outside text: a line
// break in --url (sent percent-encoded) is shown as "\r\n", in every text
// that names the URL, the run's deadline included.
TEST(UrlOutput, UrlsInTextsKeepToOneLine) {
    harness::HttpServer server;
    const std::string missing = server.url("/nowhere\r\nX: y");
    EXPECT_EQ(url::fetch(missing).error,
              "HTTP error \"404 Not Found\" while fetching " + server.url("/nowhere\\r\\nX: y"));
    EXPECT_EQ(server.requests().back().target, "/nowhere%0D%0AX:%20y");

    const std::string closed = "http://127.0.0.1:" + std::to_string(harness::closed_port());
    auto refused = url::fetch(closed + "/a\nb", {.no_proxy = true});
    EXPECT_TRUE(refused.error.starts_with("URL error \"Failed to connect to 127.0.0.1 port ")) << refused.error;
    EXPECT_TRUE(refused.error.ends_with("\" for " + closed + "/a\\nb")) << refused.error;

    harness::SilentPort silent;
    const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x\r\n";
    auto r = as_run([&] { (void)lib::base::coe(url::fetch(silent_url, {.timeout = 8})); }, "1.5");
    EXPECT_EQ(r.out, "The run was stopped after 1.5 seconds while waiting for the answer of http://127.0.0.1:" +
                         std::to_string(silent.port()) + "/x\\r\\n.\n");
}

// A URL that cannot be requested is shown masked too, whatever its
// password holds; nothing is sent.
TEST(UrlOutput, RefusedUrlsShowNoPassword) {
    const std::string bad = "URL error \"URL using bad/illegal format or missing URL\" for ";
    const std::pair<const char*, std::string> cases[] = {
        {"https://monitor:Pa55#word@status.invalid/", bad + "https://monitor:********@status.invalid/"},
        {"https://monitor:Pa55/word@127.0.0.1:1/x", bad + "https://monitor:********@127.0.0.1:1/x"},
        {"https://monitor:Pa55?word@[::1]:1/", bad + "https://monitor:********@[::1]:1/"},
        {"monitor:Pa55word@status.invalid/", bad + "monitor:********@status.invalid/"},
        {"ftp://monitor:Pa55#word@h/", bad + "ftp://monitor:********@h/"},
        {"ftp://monitor:Pa55word@h/", "URL error \"Protocol \"ftp\" not supported\" for ftp://monitor:********@h/"},
    };
    for (const auto& [address, error] : cases) EXPECT_EQ(url::fetch(address, {.no_proxy = true}).error, error) << address;
}

// A shown URL names the host the request went to, whatever its path or
// query holds: where the port and what follows it could be a password
// typed as it is (an "@" before a host further on), they are hidden in
// place. So in every text: an HTTP error, a failed lookup, the deadline.
TEST(UrlOutput, ShownUrlNamesTheHostAsked) {
    harness::HttpServer server;
    const std::string hidden = "http://127.0.0.1:********";
    for (const std::string path : {"/users/admin@example.com/summary.json", "/s?subscriber=ops@status.example.com",
                                   "/u:p@b.example:8443/?token=abc"}) {
        EXPECT_EQ(url::fetch(server.url(path), {.no_proxy = true}).error,
                  "HTTP error \"404 Not Found\" while fetching " + hidden)
            << path;
        ASSERT_FALSE(server.requests().empty()) << path;
        EXPECT_EQ(server.requests().back().target, path);
    }
    // Not every "@" makes a URL ambiguous: none with a host after it, none
    // with user information read.
    for (const std::string path : {"/mail/a@b:c", "/a@/x"}) {
        EXPECT_EQ(url::fetch(server.url(path), {.no_proxy = true}).error,
                  "HTTP error \"404 Not Found\" while fetching " + server.url(path))
            << path;
    }
    std::string with_user = server.url("/x@example.com/");
    with_user.insert(with_user.find("://") + 3, "mon:pw1@");
    EXPECT_EQ(url::fetch(with_user, {.no_proxy = true}).error,
              "HTTP error \"404 Not Found\" while fetching http://mon:********@127.0.0.1:" +
                  std::to_string(server.port()) + "/x@example.com/");

    harness::SilentPort silent;
    const std::string silent_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/users/admin@example.com/x";
    auto r = as_run([&] { (void)lib::base::coe(url::fetch(silent_url, {.timeout = 8})); }, "1.5");
    EXPECT_EQ(r.out, "The run was stopped after 1.5 seconds while waiting for the answer of " + hidden + ".\n");

    const std::string by_name = std::string("http://") + harness::SILENT_NAME + ":8080/users/admin@example.com/x";
    harness::with_silent_name_server(
        [&] { r = as_run([&] { (void)lib::base::coe(url::fetch(by_name, {.timeout = 1})); }, "30"); });
    EXPECT_TRUE(r.out.starts_with("URL error \"Resolving timed out after ")) << r.out;
    EXPECT_TRUE(r.out.ends_with(std::string(" milliseconds\" for http://") + harness::SILENT_NAME + ":********\n"))
        << r.out;
}

// A scheme is read in any case, as curl reads it; a port is digits alone.
TEST_F(Url, SchemeInAnyCasePortOfDigits) {
    for (const char* address : {"HTTPS://h/x", "Http://h", "hTTp://h:80/"}) EXPECT_TRUE(url::check_scheme(address).ok) << address;
    for (const char* address : {"ftp://h/", "https:/h", " http://h/", "httpx://h/"})
        EXPECT_EQ(url::check_scheme(address).error, url::SCHEME_ERROR) << address;
    EXPECT_EQ(url::source_protocol("SMB://srv/share/f", {"smb"}).value, "smb");
    EXPECT_EQ(url::source_protocol("HTTPS://h/x").value, "https");
    EXPECT_EQ(url::source_protocol("Ftp://h/x").error, "The protocol \"Ftp\" is not supported.");

    std::string upper = at("/plain");
    upper.replace(0, 4, "HTTP");
    EXPECT_EQ(url::fetch(upper).value, "hello");
    const std::string port = std::to_string(server.port());
    for (const std::string sign : {"-", "+"}) {
        for (const std::string& number : {std::string("0"), port}) {
            const std::string address = "http://127.0.0.1:" + sign + number + "/plain";
            EXPECT_EQ(url::fetch(address, {.no_proxy = true}).error,
                      "URL error \"URL using bad/illegal format or missing URL\" for " + address);
        }
    }
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Url, RelativeRedirectsResolveAgainstTheRequest) {
    auto r = url::fetch(at("/redirect/relative/x"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, "hello");
    EXPECT_EQ(server.requests().back().target, "/plain?from=x");
}

using harness::ConnectProxy;

TEST_F(UrlTls, HttpsGoesThroughAConnectProxyFromTheEnvironment) {
    const std::string target = "127.0.0.1:" + std::to_string(tls.port());
    struct Case {
        const char* variable;
        bool with_user;
    };
    const Case cases[] = {{"https_proxy", false}, {"HTTPS_PROXY", true}, {"all_proxy", false}, {"ALL_PROXY", false}};
    for (const auto& c : cases) {
        ConnectProxy proxy;
        env.set(c.variable, c.with_user ? "http://user:p%40ss@" + proxy.authority() : proxy.authority());
        EXPECT_EQ(url::fetch(tls_at("/plain"), {.insecure = true}).value, "hello") << c.variable;
        EXPECT_EQ(url::fetch(tls_at("/plain"), {.insecure = true, .no_proxy = true}).value, "hello") << c.variable;
        env.set(c.variable, std::nullopt);
        ASSERT_EQ(proxy.heads().size(), 1u) << c.variable;
        const std::string head = proxy.heads()[0];
        EXPECT_TRUE(head.starts_with("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n")) << head;
        EXPECT_EQ(head.find("Proxy-Authorization: Basic " + lib::base64::encode("user:p@ss") + "\r\n") !=
                      std::string::npos,
                  c.with_user)
            << head;
        // The tunnel carries the request itself: the proxy sees no path.
        EXPECT_EQ(head.find("/plain"), std::string::npos) << head;
    }

    ConnectProxy bypassed;
    env.set("https_proxy", bypassed.url());
    env.set("no_proxy", "localhost, 127.0.0.0/8");
    EXPECT_EQ(url::fetch(tls_at("/plain"), {.insecure = true}).value, "hello");
    env.set("no_proxy", std::nullopt);
    ConnectProxy refusing(403);
    env.set("https_proxy", refusing.url());
    EXPECT_EQ(url::fetch(tls_at("/plain"), {.insecure = true}).error,
              "URL error \"CONNECT tunnel failed, response 403\" for " + tls_at("/plain"));
    env.set("https_proxy", "http://127.0.0.1:" + std::to_string(harness::closed_port()));
    EXPECT_TRUE(url::fetch(tls_at("/plain"), {.insecure = true}).error.starts_with("URL error \"Failed to connect to "));
    EXPECT_TRUE(bypassed.heads().empty());
}

TEST_F(UrlTls, CertificateIsCheckedThroughTheProxyToo) {
    ConnectProxy proxy;
    env.set("https_proxy", proxy.url());
    EXPECT_TRUE(url::fetch(tls_at("/plain")).error.starts_with(
        "URL error \"SSL certificate problem: unable to get local issuer certificate\""));
    harness::TrustTestCa trust;
    EXPECT_EQ(url::fetch(tls_at("/plain")).value, "hello");
    EXPECT_EQ(proxy.heads().size(), 2u);
}

// Debian's nginx on loopback, over http and https (a certificate of the test
// CA for localhost and 127.0.0.1): its status page, and a page that nginx
// rewrites on the fly (sub_filter), which it can only send in chunks.
class RealNginxTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nginx_ = new harness::Nginx("    location = /basic_status { stub_status; }\n"
                                    "    location = /page.html { sub_filter 'of the' 'OF THE'; sub_filter_once off; }",
                                    true);
        plain_ = nginx_->port();
        tls_ = nginx_->tls_port();
        std::string page;
        for (int i = 0; i < 5000; ++i) page += "line " + std::to_string(i) + " of the page\n";
        nginx_->page("page.html", page);
    }
    static void TearDownTestSuite() { delete nginx_; }

    static inline harness::Nginx* nginx_ = nullptr;
    static inline int plain_ = 0;
    static inline int tls_ = 0;
};

TEST_F(RealNginxTls, StatusAndChunkedPagesOverHttpAndHttps) {
    harness::TrustTestCa trust;
    std::string expected;
    for (int i = 0; i < 5000; ++i) expected += "line " + std::to_string(i) + " OF THE page\n";
    for (const std::string& base :
         {"http://127.0.0.1:" + std::to_string(plain_), "https://localhost:" + std::to_string(tls_),
          "https://127.0.0.1:" + std::to_string(tls_)}) {
        auto status = url::fetch(base + "/basic_status", {.no_proxy = true});
        ASSERT_TRUE(status.ok) << base << ": " << status.error;
        EXPECT_TRUE(status.value.starts_with("Active connections: 1 \nserver accepts handled requests\n"))
            << status.value;
        auto page = url::fetch_extended(base + "/page.html", {.no_proxy = true});
        ASSERT_TRUE(page.ok) << base << ": " << page.error;
        EXPECT_EQ(page.value.response_header.get("Transfer-Encoding"), "chunked") << base;
        EXPECT_EQ(page.value.response, expected) << base;
        auto missing = url::fetch(base + "/missing?token=abc", {.no_proxy = true});
        EXPECT_EQ(missing.error, "HTTP error \"404 Not Found\" while fetching " + base + "/missing?token********");
    }
}

TEST_F(RealNginxTls, HttpsToThePlainPortIsAUrlError) {
    const std::string address = "https://127.0.0.1:" + std::to_string(plain_) + "/basic_status";
    EXPECT_EQ(url::fetch(address, {.no_proxy = true}).error,
              "URL error \"OpenSSL SSL_connect: error:0A00010B:SSL routines::wrong version number in connection "
              "to 127.0.0.1:" + std::to_string(plain_) + "\" for " + address);
}

// Debian's Apache httpd with mod_ssl on loopback (a certificate of the test
// CA for localhost and 127.0.0.1), its status page behind digest
// authentication (mod_auth_digest) on the TLS port, and its plain port a
// forward proxy that tunnels to the TLS port (mod_proxy_connect).
class ApacheTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new harness::TempDir;
        tls_ = harness::closed_port();
        const auto& cert = harness::TestCa::shared().server();
        std::string conf;
        for (const char* module : {"ssl", "authn_core", "authn_file", "authz_user", "authz_host", "auth_digest",
                                   "proxy", "proxy_connect"})
            conf += fmt::format("LoadModule {0}_module \"${{QMP_MODULES}}/mod_{0}.so\"\n", module);
        conf += fmt::format(
            "CustomLog \"${{QMP_ROOT}}/logs/access.log\" \"%r\"\n"
            "ProxyRequests On\nAllowCONNECT {0}\n<Proxy \"*\">\n  Require ip 127.0.0.1\n</Proxy>\n"
            "Listen 127.0.0.1:{0}\n<VirtualHost 127.0.0.1:{0}>\n  SSLEngine on\n"
            "  SSLCertificateFile \"{1}\"\n  SSLCertificateKeyFile \"{2}\"\n"
            "  <Location /digest-status>\n    SetHandler server-status\n    AuthType Digest\n"
            "    AuthName \"monitoring\"\n    AuthDigestProvider file\n"
            "    AuthUserFile \"${{QMP_ROOT}}/htdigest\"\n    Require valid-user\n  </Location>\n"
            "</VirtualHost>\n",
            tls_, cert.cert, cert.key);
        // mod_qos (a feature of the shared server) refuses CONNECT requests.
        apache_ = new harness::OwnApache(dir_->write("tls.conf", conf), "qos");
        // The password file as htdigest writes it, read by the workers on
        // each request.
        auto written = harness::run(
            "/usr/bin/python3",
            {"-c",
             "import hashlib, sys\n"
             "ha1 = hashlib.md5(b'admin:monitoring:s3cret pass').hexdigest()\n"
             "open(sys.argv[1], 'w').write('admin:monitoring:' + ha1 + '\\n')",
             apache_->server().root + "/htdigest"});
        ASSERT_EQ(written.code, 0) << written.err;
    }
    static void TearDownTestSuite() {
        delete apache_;
        delete dir_;
    }

    harness::EnvGuard env;
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"})
            env.set(name, std::nullopt);
    }
    [[nodiscard]] static std::string tls_url(std::string_view host, std::string_view path) {
        return fmt::format("https://{}:{}{}", host, tls_, path);
    }
    [[nodiscard]] static std::string access_log() {
        return harness::read_file(apache_->server().root + "/logs/access.log");
    }
    // Whether the access log holds `line` after `from`; a tunnel is logged
    // once it closes, shortly after the answer came through it.
    [[nodiscard]] static bool logged(const std::string& line, std::size_t from = 0) {
        for (int i = 0; i < 100; ++i) {
            if (access_log().find(line, from) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static inline harness::TempDir* dir_ = nullptr;
    static inline harness::OwnApache* apache_ = nullptr;
    static inline int tls_ = 0;
};

TEST_F(ApacheTls, StatusPageVerifiedAgainstTheTrustedCaOnly) {
    const std::string address = tls_url("localhost", "/server-status?auto");
    auto untrusted = url::fetch(address);
    EXPECT_EQ(untrusted.error, "URL error \"SSL certificate problem: unable to get local issuer certificate\" for " +
                                   address);
    auto insecure = url::fetch(address, {.insecure = true});
    EXPECT_NE(insecure.value.find("\nScoreboard: "), std::string::npos) << insecure.error;

    harness::TrustTestCa trust;
    for (const std::string& verified : {address, tls_url("127.0.0.1", "/server-status?auto")}) {
        auto page = url::fetch_extended(verified);
        ASSERT_TRUE(page.ok) << page.error;
        EXPECT_NE(page.value.response.find("\nScoreboard: "), std::string::npos) << page.value.response;
        EXPECT_EQ(page.value.response_header.get("Server").rfind("Apache", 0), 0u);
    }
}

TEST_F(ApacheTls, DigestAuthenticationOfModAuthDigest) {
    harness::TrustTestCa trust;
    const std::string address = tls_url("localhost", "/digest-status?auto");
    auto in = url::fetch(address, {.digest_auth_user = "admin", .digest_auth_password = "s3cret pass"});
    EXPECT_NE(in.value.find("\nScoreboard: "), std::string::npos) << in.error;
    EXPECT_EQ(url::fetch(address, {.digest_auth_user = "admin", .digest_auth_password = "wrong pass"}).error,
              "HTTP error \"401 Unauthorized\" while fetching " + address);
    EXPECT_EQ(url::fetch(address).error, "HTTP error \"401 Unauthorized\" while fetching " + address);
}

// Apache as the proxy of the environment: the request goes through its
// CONNECT tunnel, and the certificate is still the server's to prove.
TEST_F(ApacheTls, ThroughApacheAsConnectProxy) {
    env.set("https_proxy", apache_->server().url(""));
    const std::string address = tls_url("localhost", "/digest-status?auto");
    const url::FetchOptions digest{.digest_auth_user = "admin", .digest_auth_password = "s3cret pass"};
    EXPECT_TRUE(url::fetch(address, digest).error.starts_with("URL error \"SSL certificate problem"));

    harness::TrustTestCa trust;
    auto in = url::fetch(address, digest);
    EXPECT_NE(in.value.find("\nScoreboard: "), std::string::npos) << in.error;
    EXPECT_TRUE(logged(fmt::format("CONNECT localhost:{} HTTP/1.1\n", tls_))) << access_log();
    // --no-proxy goes straight to the server. A tunnel is logged only once it
    // closes, so the proxied requests' lines may still come in: the direct
    // request names the server by its address, which no tunnel above did.
    const std::string direct = tls_url("127.0.0.1", "/digest-status?auto&direct");
    EXPECT_TRUE(url::fetch(direct, {.no_proxy = true, .digest_auth_user = "admin",
                                    .digest_auth_password = "s3cret pass"}).ok);
    EXPECT_TRUE(logged("GET /digest-status?auto&direct HTTP/1.1\n")) << access_log();
    EXPECT_EQ(access_log().find("CONNECT 127.0.0.1"), std::string::npos) << access_log();
}

}  // namespace
