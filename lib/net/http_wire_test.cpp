#include "lib/net/http_wire.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <tuple>

#include "lib/net/tls.hpp"

namespace wire = lib::http_wire;

namespace {

struct Parsed {
    bool ok = false;        // every feed accepted
    bool complete = false;  // after the end of the stream
    bool too_large = false;
    wire::Exceeded exceeded = wire::Exceeded::None;
    long status = 0;
    std::string reason;
    std::string body;
    std::vector<wire::Header> headers;
};

// The answer fed in pieces of `step` bytes, then the end of the stream;
// `limit` bounds the body and the head alike.
Parsed parse(std::string_view answer, std::size_t step, bool head = false, std::size_t limit = 1 << 20,
             std::size_t header_lines = wire::HEADER_LINES) {
    wire::Parser p(head, limit, limit, header_lines);
    Parsed out;
    out.ok = true;
    for (std::size_t i = 0; i < answer.size() && out.ok; i += step) out.ok = p.feed(answer.substr(i, step));
    out.complete = out.ok && p.finish();
    out.too_large = p.too_large();
    out.exceeded = p.exceeded();
    out.status = p.status();
    out.reason = p.reason();
    out.body = p.body();
    out.headers = p.headers();
    return out;
}

TEST(HttpWireParser, FramesOfTheBody) {
    struct Case {
        const char* name;
        std::string answer;
        bool head;
        bool complete;
        std::string body;
    };
    const Case cases[] = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, true, "hello"},
        {"bytes after the length are not the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", false,
         true, "he"},
        {"length not reached", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false, false, "hello"},
        {"until the stream ends", "HTTP/1.0 200 OK\r\n\r\nall of it\n", false, true, "all of it\n"},
        {"chunked, extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n1A\r\n, abcdefghijklmnopqrstuvwx\r\n"
         "0\r\nX-Trailer: t\r\n\r\n",
         false, true, "hello, abcdefghijklmnopqrstuvwx"},
        {"chunked wins over a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false,
         true, "ok"},
        {"chunked cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false, false, "hel"},
        {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", false, false, "ok"},
        {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, true, ""},
        {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, true, ""},
        {"interim answers are skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false, true, "ok"},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, true, "ok"},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {std::size_t(1), std::size_t(7), c.answer.size()}) {
            const Parsed p = parse(c.answer, step, c.head);
            EXPECT_EQ(p.complete, c.complete) << c.name << ", step " << step;
            EXPECT_EQ(p.body, c.body) << c.name << ", step " << step;
            EXPECT_EQ(p.status, c.name == std::string("204 has no body") ? 204 : 200) << c.name;
        }
    }
}

TEST(HttpWireParser, StatusLineAndHeaders) {
    const Parsed p = parse(
        "HTTP/1.1 404 Not  Found \r\nX-A: 1\r\nX-Long: first\r\n  second\r\nno colon here\r\nx-a: 2\r\n"
        "Content-Length: 0\r\n\r\n",
        3);
    EXPECT_TRUE(p.complete);
    EXPECT_EQ(p.status, 404);
    EXPECT_EQ(p.reason, "Not  Found");
    const std::vector<wire::Header> expected{
        {"X-A", "1"}, {"X-Long", "first second"}, {"x-a", "2"}, {"Content-Length", "0"}};
    EXPECT_EQ(p.headers, expected);
    EXPECT_EQ(parse("HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 100).reason, "");
}

TEST(HttpWireParser, MalformedAnswersFail) {
    const std::pair<const char*, std::string> cases[] = {
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n"},
        {"no status code", "HTTP/1.1 OK\r\n\r\n"},
        {"status code too long", "HTTP/1.1 2000 OK\r\n\r\n"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"chunk not ended by a line break", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n"},
        {"unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx"},
        {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx"},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
        {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n"},
    };
    for (const auto& [name, answer] : cases) {
        const Parsed p = parse(answer, 4);
        EXPECT_FALSE(p.ok) << name;
        EXPECT_FALSE(p.complete) << name;
        EXPECT_FALSE(p.too_large) << name;
    }
}

TEST(HttpWireParser, LimitsBoundTheHeadAndTheBody) {
    const std::size_t limit = 64;
    const std::string big(65, 'x');
    using E = wire::Exceeded;
    const std::tuple<const char*, std::string, E> cases[] = {
        {"a long header line", "HTTP/1.1 200 OK\r\nX: " + big + "\r\n\r\n", E::HeaderBytes},
        {"a header line without end", "HTTP/1.1 200 OK\r\nX: " + big, E::HeaderBytes},
        {"interim answers share the head's budget",
         "HTTP/1.1 100 Continue\r\nX: " + std::string(20, 'x') + "\r\n\r\nHTTP/1.1 200 OK\r\nX: " +
             std::string(20, 'x') + "\r\n\r\n",
         E::HeaderBytes},
        {"trailers count to the head", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " +
                                           std::string(20, 't') + "\r\n\r\n",
         E::HeaderBytes},
        {"more header lines than allowed", "HTTP/1.1 200 OK\r\n:\r\n:\r\n\t:\r\n:\r\n\r\n", E::HeaderLines},
        {"a length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", E::Body},
        {"a body until the end past the limit", "HTTP/1.1 200 OK\r\n\r\n" + big, E::Body},
        {"chunks past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" +
                                      std::string(32, 'a') + "\r\n21\r\n",
         E::Body},
        {"a chunk size past any limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
         E::Body},
    };
    for (const auto& [name, answer, exceeded] : cases) {
        const Parsed p = parse(answer, 5, false, limit, 3);
        EXPECT_FALSE(p.complete) << name;
        EXPECT_TRUE(p.too_large) << name;
        EXPECT_EQ(p.exceeded, exceeded) << name;
    }
    EXPECT_TRUE(parse("HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'y'), 9, false, 80).complete);
    EXPECT_TRUE(parse("HTTP/1.1 200 OK\r\n:\r\n:\r\n:\r\n\r\n", 2, false, limit, 3).complete);
}

// The same bytes give the same verdict whether they come whole or in two
// pieces cut anywhere: lines of the head and chunk-size lines are measured
// by one rule in both cases.
TEST(HttpWireParser, SameVerdictWholeOrCutAnywhere) {
    const std::size_t limit = 64;
    // 61 bytes of head (with the trailers' blank line 63): a chunk-size line
    // comes within a few bytes of the limit.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: abcdefghi\r\n\r\n";
    struct Case {
        const char* name;
        std::string answer;
        bool complete;
        bool too_large;
    };
    const Case cases[] = {
        {"a chunk-size line near the header limit", head + "2;ext=abcdef\r\nok\r\n0\r\n\r\n", true, false},
        {"a chunk-size line without end", head + "2;ext=" + std::string(100, 'e'), false, true},
        {"a header line at the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(40, 'a') + "\r\n\r\n", true, false},
        {"a header line past the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(41, 'a') + "\r\n\r\n", false, true},
    };
    for (const auto& c : cases) {
        const Parsed whole = parse(c.answer, c.answer.size(), false, limit);
        EXPECT_EQ(whole.complete, c.complete) << c.name;
        EXPECT_EQ(whole.too_large, c.too_large) << c.name;
        for (std::size_t cut = 1; cut < c.answer.size(); ++cut) {
            wire::Parser p(false, limit, limit);
            const bool fed = p.feed(std::string_view(c.answer).substr(0, cut)) &&
                             p.feed(std::string_view(c.answer).substr(cut));
            EXPECT_EQ(fed && p.finish(), whole.complete) << c.name << ", cut at " << cut;
            EXPECT_EQ(p.too_large(), whole.too_large) << c.name << ", cut at " << cut;
            EXPECT_EQ(p.body(), whole.body) << c.name << ", cut at " << cut;
        }
    }
}

// One reading of a URL as written: a password typed as it is (holding "#",
// "/", "?", "@", blanks) belongs to the user information, also when the URL
// cannot be used; what is left over is never read as a host.
TEST(HttpWireUrl, ReadAsWritten) {
    struct Case {
        const char* url;
        const char* scheme;
        std::optional<std::string_view> userinfo;
        const char* host;
        std::optional<std::string_view> port;
        const char* rest;
        bool well_formed;
    };
    const auto none = std::nullopt;
    const Case cases[] = {
        {"https://h/x", "https", none, "h", none, "/x", true},
        {"HTTP://h", "HTTP", none, "h", none, "", true},
        {"https://admin:secret@h:8443/x?y#z", "https", "admin:secret", "h", "8443", "/x?y#z", true},
        {"https://admin@h:/", "https", "admin", "h", "", "/", true},
        {"https://a:b@c@h/", "https", "a:b@c", "h", none, "/", true},
        {"https://u:pa ss\r\n@h?q", "https", "u:pa ss\r\n", "h", none, "?q", true},
        {"https://u:p%40x@h/", "https", "u:p%40x", "h", none, "/", true},
        {"https://[::1]:81/x", "https", none, "::1", "81", "/x", true},
        {"https://u:p@[2001:db8::1]/", "https", "u:p", "2001:db8::1", none, "/", true},
        // An "@" after the authority is the path's or the query's.
        {"https://h:8443/a@b?m=c@d", "https", none, "h", "8443", "/a@b?m=c@d", true},
        // A password of digits before its "#" reads as a port (masking reads
        // it as user information: read_url_to_mask).
        {"https://monitor:2024#Spring@status.example/", "https", none, "monitor", "2024", "#Spring@status.example/", true},
        // Not well formed: the password ends the authority early.
        {"https://monitor:Pa55#word@status.invalid/", "https", "monitor:Pa55#word", "status.invalid", none, "/", false},
        {"https://u:pa/ss@h/x", "https", "u:pa/ss", "h", none, "/x", false},
        {"https://u:pa?ss@h:81?q", "https", "u:pa?ss", "h", "81", "?q", false},
        {"https://u:a#b/c?d@e@h/", "https", "u:a#b/c?d@e", "h", none, "/", false},
        {"https://u:p#w@[::1]:8443/x", "https", "u:p#w", "::1", "8443", "/x", false},
        // The last "@" a host follows: rather too much than too little.
        {"https://u:p#w@h/?mail=a@b.c", "https", "u:p#w@h/?mail=a", "b.c", none, "", false},
        // No host follows any "@": the last one ends the user information.
        {"https://u:p#w@bad host/", "https", "u:p#w", "bad host", none, "/", false},
        {"https://u:p/w@/x", "https", "u:p/w", "", none, "/x", false},
        {"https://h:99999/", "https", none, "h", "99999", "/", false},
        // A port is digits alone: a sign makes none.
        {"http://h:-0/", "http", none, "h", "-0", "/", false},
        {"http://h:+80/", "http", none, "h", "+80", "/", false},
        {"http://h:-80/", "http", none, "h", "-80", "/", false},
        {"http://fe80::1/", "http", none, "fe80::1", none, "/", false},
        {"http://[::1/", "http", none, "::1", none, "/", false},
        {"", "", none, "", none, "", false},
        // No scheme: the authority comes first (SMB paths, proxies).
        {"fileserver/share/dir", "", none, "fileserver", none, "/share/dir", true},
        {"admin:pw@fileserver:4450/share", "", "admin:pw", "fileserver", "4450", "/share", true},
        {"admin:pw#1@fileserver/share", "", "admin:pw#1", "fileserver", none, "/share", false},
        {"//h/x", "", none, "h", none, "/x", true},
        {"srv/share/a://b", "", none, "srv", none, "/share/a://b", true},
        {"u:p@smb://srv", "", "u:p", "smb", "", "//srv", true},
    };
    for (const auto& c : cases) {
        const wire::UrlParts parts = wire::read_url(c.url);
        EXPECT_EQ(parts.scheme, c.scheme) << c.url;
        EXPECT_EQ(parts.userinfo, c.userinfo) << c.url;
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(parts.rest, c.rest) << c.url;
        EXPECT_EQ(parts.well_formed, c.well_formed) << c.url;
    }
}

// Masking reads a URL as the request does, so the host shown is the host
// asked; where the port and what follows it may be a password typed as it
// is (a later "@" before a usable host), that text is marked to be hidden
// in place. A URL that is not well formed, and so never asked for, is read
// as before; where more than one "@" could end its user information, the
// reading says so.
TEST(HttpWireUrl, MaskingKeepsTheHostAsked) {
    struct Case {
        const char* url;
        const char* host;
        std::optional<std::string_view> ambiguous;
        bool several_logins;
    };
    const auto none = std::nullopt;
    const Case cases[] = {
        {"http://127.0.0.1:8080/users/admin@example.com/summary.json", "127.0.0.1",
         "8080/users/admin@example.com/summary.json", false},
        {"http://127.0.0.1:8080/s?subscriber=ops@status.example.com", "127.0.0.1",
         "8080/s?subscriber=ops@status.example.com", false},
        {"https://monitor:2024#Spring@status.example/", "monitor", "2024#Spring@status.example/", false},
        {"https://admin:/x@host/", "admin", "/x@host/", false},
        // No usable host after the "@", no port, or user information read:
        // nothing is ambiguous.
        {"https://h:443/a@b:c", "h", none, false},
        {"https://h/users/admin@example.com/", "h", none, false},
        {"https://u:p@h:8443/a@b.example/", "h", none, false},
        // Not well formed: never asked for; the last "@" a host follows.
        {"https://u:pa/ss@h/x", "h", none, false},
        {"smb://admin:pa/ss@127.0.0.1:1/share/snap@127.0.0.1:2/report.csv", "127.0.0.1", none, true},
        {"admin:pa/ss@srv1/share/snap@srv2/f", "srv2", none, true},
        {"monitor:Test/Secret@42%;x@127.0.0.1:1/data/hello.txt", "127.0.0.1", none, false},
        {"admin:pa/ss@srv1/share/snap@bad host/f", "srv1", none, false},
    };
    for (const auto& c : cases) {
        const wire::UrlParts parts = wire::read_url_to_mask(c.url);
        EXPECT_EQ(parts.host, c.host) << c.url;
        EXPECT_EQ(parts.ambiguous, c.ambiguous) << c.url;
        EXPECT_EQ(parts.several_logins, c.several_logins) << c.url;
        const wire::UrlParts asked = wire::read_url(c.url);
        EXPECT_EQ(asked.host, parts.host) << c.url;
        EXPECT_EQ(asked.several_logins, c.several_logins) << c.url;
        EXPECT_FALSE(asked.ambiguous) << c.url;
    }
}

TEST(HttpWireTarget, PartsOfTheUrl) {
    struct Case {
        const char* url;
        const char* host;
        long port;
        const char* path;
        const char* authority;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"http://Example.COM", "example.com", 80, "/", "example.com", "", ""},
        {"https://h:8443/a/b?x=1#frag", "h", 8443, "/a/b?x=1", "h:8443", "", ""},
        {"HTTPS://h:443/", "h", 443, "/", "h", "", ""},
        {"http://h?q=1", "h", 80, "/?q=1", "h", "", ""},
        {"http://[::1]:81/x", "::1", 81, "/x", "[::1]:81", "", ""},
        {"http://admin:p%40ss:w@h/", "h", 80, "/", "h", "admin", "p@ss:w"},
        {"http://h/a b\x01", "h", 80, "/a%20b%01", "h", "", ""},
        {"http://h:/", "h", 80, "/", "h", "", ""},
        {"HtTp://h:0080/", "h", 80, "/", "h", "", ""},
        {"http://a_b.example/", "a_b.example", 80, "/", "a_b.example", "", ""},
        {"http://mon:p@ss1@127.0.0.1:81/", "127.0.0.1", 81, "/", "127.0.0.1:81", "mon", "p@ss1"},
    };
    for (const auto& c : cases) {
        const auto t = wire::parse_target(c.url);
        ASSERT_TRUE(t) << c.url;
        EXPECT_EQ(t->host, c.host) << c.url;
        EXPECT_EQ(t->port, c.port) << c.url;
        EXPECT_EQ(t->path, c.path) << c.url;
        EXPECT_EQ(t->authority(), c.authority) << c.url;
        EXPECT_EQ(t->user, c.user) << c.url;
        EXPECT_EQ(t->password, c.password) << c.url;
    }
    for (const char* bad : {"ftp://h/", "http://", "http://h:99999/", "http://h:8x/", "http://a b/", "h/x",
                            "http://[::1/", "http://a\x01b/", "http://a\x7f/", "http://a\tb/", "http://fe80::1/",
                            "http://h:80:90/", "https://monitor:Pa55#word@h/", "https://u:pa/ss@h/",
                            "http://h:-0/", "http://h:+80/",
                            // A host libcurl would read otherwise, or refuse.
                            "http://%67ood.test/", "http://a%25b/", "http://a!b/", "http://a$b/", "http://a,b/",
                            "http://[zz]/", "http://[::1%25eth0]/"})
        EXPECT_FALSE(wire::parse_target(bad)) << bad;
}

TEST(HttpWireHeader, OneRuleForEveryLine) {
    struct Case {
        const char* name;
        std::string header_name;
        std::string value;
        bool safe;
    };
    const Case cases[] = {
        {"plain", "X-Auth-Token", "abc 123", true},
        {"a tab in a value", "X-A", "a\tb", true},
        {"bytes past ASCII", "X-A", "gr\xc3\xbc\xc3\x9f", true},
        {"an empty value", "X-A", "", true},
        {"CR LF in a value", "X-A", "a\r\nX-Injected: 1", false},
        {"a bare CR", "X-A", "a\rb", false},
        {"a bare LF", "X-A", "a\nb", false},
        {"a vertical tab", "X-A", "a\x0b", false},
        {"a NUL", "X-A", std::string("a\0b", 3), false},
        {"DEL", "X-A", "a\x7f", false},
        {"no name", "", "v", false},
        {"a colon in the name", "X:A", "v", false},
        {"a tab in the name", "X\tA", "v", false},
        {"a line break in the name", "X\r\nA", "v", false},
    };
    for (const auto& c : cases) EXPECT_EQ(wire::header_safe(c.header_name, c.value), c.safe) << c.name;
}

TEST(HttpWireTarget, RedirectTargetsResolved) {
    const std::string base = "http://h:81/a/b/c?q=1#f";
    const std::pair<const char*, const char*> cases[] = {
        {"https://other/x", "https://other/x"},
        {"//other:82/y", "http://other:82/y"},
        {"/top?z=2", "http://h:81/top?z=2"},
        {"d", "http://h:81/a/b/d"},
        {"../d", "http://h:81/a/d"},
        {"../../../../d", "http://h:81/d"},
        {"./", "http://h:81/a/b/"},
        {"?p=2", "http://h:81/a/b/c?p=2"},
        {"d#frag", "http://h:81/a/b/d"},
        {" /padded ", "http://h:81/padded"},
        {"ftp://files/x", "ftp://files/x"},
    };
    for (const auto& [location, expected] : cases) EXPECT_EQ(wire::resolve(base, location), expected) << location;
    EXPECT_EQ(wire::resolve("http://h", "x"), "http://h/x");
}

TEST(HttpWireProxy, NoProxyMatching) {
    struct Case {
        const char* list;
        const char* host;
        bool bypassed;
    };
    const Case cases[] = {
        {"*", "anything", true},
        {"example.com", "example.com", true},
        {"example.com", "www.EXAMPLE.com", true},
        {".example.com", "example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil", false},
        {"a.test, example.com", "example.com", true},
        {"a.test example.com", "example.com", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.0/8", "10.1.2.3", true},
        {"10.0.0.0/8", "11.1.2.3", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"fd00::/8", "fd12::1", true},
        {"127.0.0.1", "localhost", false},
        {"localhost", "127.0.0.1", false},
        {"*.example.com", "www.example.com", false},
        {"", "example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(wire::bypasses(c.list, c.host), c.bypassed) << c.list << " / " << c.host;
}

TEST(HttpWireProxy, VariablesByScheme) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* url;
        std::optional<std::string> proxy;  // host:port of the proxy chosen
    };
    const Case cases[] = {
        {"http_proxy for http", {{"http_proxy", "http://p:3128"}}, "http://h/", "p:3128"},
        {"HTTP_PROXY is never read", {{"HTTP_PROXY", "http://p:3128"}}, "http://h/", std::nullopt},
        {"http_proxy not for https", {{"http_proxy", "http://p:3128"}}, "https://h/", std::nullopt},
        {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "p2:8080"}}, "https://h/", "p2:8080"},
        {"https_proxy before HTTPS_PROXY", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "https://h/", "a:1"},
        {"all_proxy as the fallback", {{"ALL_PROXY", "http://q"}}, "http://h/", "q:1080"},
        {"scheme's own first", {{"all_proxy", "q:1"}, {"http_proxy", "p:2"}}, "http://h/", "p:2"},
        {"no_proxy bypasses", {{"http_proxy", "p:1"}, {"no_proxy", "h"}}, "http://h/", std::nullopt},
        {"NO_PROXY bypasses", {{"http_proxy", "p:1"}, {"NO_PROXY", ".h"}}, "http://www.h/", std::nullopt},
        {"no_proxy before NO_PROXY", {{"http_proxy", "p:1"}, {"no_proxy", "x"}, {"NO_PROXY", "h"}}, "http://h/",
         "p:1"},
    };
    for (const auto& c : cases) {
        const auto env = [&c](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        const auto proxy = wire::proxy_for(*wire::parse_target(c.url), env);
        ASSERT_EQ(proxy.has_value(), c.proxy.has_value()) << c.name;
        if (proxy) {
            EXPECT_EQ(proxy->host + ":" + std::to_string(proxy->port), *c.proxy) << c.name;
        }
    }
    const auto env = [](const char*) -> std::optional<std::string> { return "socks5h://u%3A1:p%40w@[::1]:9050"; };
    const auto socks = wire::proxy_for(*wire::parse_target("https://h/"), env);
    ASSERT_TRUE(socks);
    EXPECT_EQ(socks->scheme, "socks5h");
    EXPECT_EQ(socks->host, "::1");
    EXPECT_EQ(socks->port, 9050);
    EXPECT_EQ(socks->user, "u:1");
    EXPECT_EQ(socks->password, "p@w");
}

TEST(HttpWireDigest, ChallengeAmongOthers) {
    const auto c = wire::digest_challenge(
        R"(Basic realm="b", Digest realm="test \"realm\"", qop="auth-int, auth", nonce="n1", )"
        R"(algorithm=SHA-256, opaque="o", userhash=true, Negotiate)");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->realm, "test \"realm\"");
    EXPECT_EQ(c->nonce, "n1");
    EXPECT_EQ(c->opaque, "o");
    EXPECT_EQ(c->algorithm, "SHA-256");
    EXPECT_TRUE(c->qop_auth);
    EXPECT_TRUE(c->userhash);
    EXPECT_FALSE(wire::digest_challenge(R"(Basic realm="digest", Bearer)"));
    EXPECT_FALSE(wire::digest_challenge(R"(Digest realm="r", qop="auth-int", nonce="n")")->qop_auth);
}

// The examples of RFC 2617 (3.5) and RFC 7616 (3.9.1).
TEST(HttpWireDigest, AnswersOfTheRfcExamples) {
    wire::Challenge md5{.realm = "testrealm@host.com",
                        .nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093",
                        .opaque = "5ccc069c403ebaf9f0171e9517f40e41",
                        .qop_auth = true};
    EXPECT_EQ(wire::digest_authorization(md5, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b",
                                         lib::tls::hex_digest),
              R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
              R"(uri="/dir/index.html", cnonce="0a4f113b", nc=00000001, qop=auth, )"
              R"(response="6629fae49393a05397450978507c4ef1", opaque="5ccc069c403ebaf9f0171e9517f40e41", )"
              R"(algorithm=MD5)");
    wire::Challenge sha{.realm = "http-auth@example.org",
                        .nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                        .opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS",
                        .algorithm = "SHA-256",
                        .qop_auth = true};
    const auto answer = wire::digest_authorization(sha, "Mufasa", "Circle of Life", "GET", "/dir/index.html",
                                                   "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", lib::tls::hex_digest);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"(response="753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1")"),
              std::string::npos)
        << *answer;
    sha.algorithm = "SHA-1";
    EXPECT_FALSE(wire::digest_authorization(sha, "u", "p", "GET", "/", "c", lib::tls::hex_digest));
}

// An answer whose header line would carry a line break or another control
// byte, from the user or from the server's challenge, is none.
TEST(HttpWireDigest, NoAnswerABrokenHeaderWouldCarry) {
    const wire::Challenge plain{.realm = "r", .nonce = "n", .qop_auth = true};
    EXPECT_TRUE(wire::digest_authorization(plain, "u", "p", "GET", "/", "c", lib::tls::hex_digest));
    EXPECT_FALSE(wire::digest_authorization(plain, "u\r\nX-Injected: 1", "p", "GET", "/", "c", lib::tls::hex_digest));
    for (auto broken : {wire::Challenge{.realm = "r\rX", .nonce = "n"}, wire::Challenge{.realm = "r", .nonce = "n\x01"},
                        wire::Challenge{.realm = "r", .nonce = "n", .opaque = "o\n"}})
        EXPECT_FALSE(wire::digest_authorization(broken, "u", "p", "GET", "/", "c", lib::tls::hex_digest));
    // The password is hashed, never written.
    EXPECT_TRUE(wire::digest_authorization(plain, "u", "p\r\n", "GET", "/", "c", lib::tls::hex_digest));
}

}  // namespace
