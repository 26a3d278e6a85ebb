/*
 * Checks the plugin frame from option rows to decoded answers and kept sessions. The request tests
 * hand harness::HttpServer a list of routes, each pairing a request pattern with its answer, then
 * call ask() and compare the decoded value or the exact error text. The session tests work on one
 * cache file whose entries carry over from step to step, so the order of their statements matters.
 * The option rows, the empty-answer rules and endpoint() are tested as plain calls that need no
 * server.
 */
#include "lib/frames/api.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/net/url.hpp"
#include "testing/env.hpp"
#include "testing/http.hpp"

namespace {

namespace api = lib::api;
using nlohmann::ordered_json;

// The pointers in argv lead into the strings of args, so "prog", which stands in for the program
// name, has to be inserted before they are taken: a later insertion would move the strings and
// leave them dangling.
void parse(lib::argparse::Parser& parser, std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    parser.parse(static_cast<int>(argv.size()), argv.data());
}

TEST(Api, RowsBindTheirFieldsWithUsualOrGivenNamesAndTexts) {
    // Set before the rows are added, because the help texts pick up these values as defaults: the
    // 5 comes back below as "Seconds. Default: 5".
    api::Connection c{.TIMEOUT = 5, .URL = "http://localhost:3000"};
    lib::argparse::Parser parser("d", "1");
    // The rows mix the ways to fill one in: field alone (usual name and text), {} as names with a
    // text of its own, and both given.
    api::add_options(parser, c,
                     {{api::Field::AlwaysOk},
                      {api::Field::Insecure},
                      {api::Field::NoProxy, {}, "No proxy, please."},
                      {api::Field::Password, {"-p", "--password"}, "The password."},
                      {api::Field::Timeout, {}, "Seconds. Default: %(default)s"},
                      {api::Field::Url, {"-u", "--url"}, "Base URL. Default: %(default)s"},
                      {api::Field::Username, {}, "The user."}});
    const std::string help = parser.format_help("prog");
    for (const char* text : {"Always returns OK.", "This option explicitly allows insecure SSL",
                             "No proxy, please.", "-p PASSWORD, --password PASSWORD", "Seconds. Default: 5",
                             "Base URL. Default: http://localhost:3000", "--username USERNAME"})
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
    // A row's own text replaces the usual one instead of being added to it.
    EXPECT_EQ(help.find("Do not use a proxy."), std::string::npos);

    // The password goes in by its short name and the URL by its long one, so both names of a row
    // are seen to reach the same field.
    parse(parser, {"--insecure", "-p", "s3cret", "--url", "https://chat", "--timeout", "9", "--username", "bot"});
    EXPECT_TRUE(c.INSECURE);
    // NoProxy has a row but was not on the command line, so the default stands; TOKEN below has no
    // row at all and stays unset.
    EXPECT_FALSE(c.NO_PROXY);
    EXPECT_EQ(c.PASSWORD, "s3cret");
    EXPECT_EQ(c.URL, "https://chat");
    EXPECT_EQ(c.TIMEOUT, 9);
    EXPECT_EQ(c.USERNAME, "bot");
    EXPECT_FALSE(c.TOKEN);
}

TEST(Api, EmptyAnswerRules) {
    struct Case {
        ordered_json value;
        bool container, falsy_but_zero, falsy;
    };
    // Each rule takes in what the one before it does and adds to it: an empty string or false is a
    // value for Container but not for FalsyButZero, and only Falsy adds 0 and 0.0. A blank string,
    // an array holding null and an object whose one member is null count as values under all
    // three.
    const Case cases[] = {
        {nullptr, true, true, true},
        {ordered_json::object(), true, true, true},
        {ordered_json::array(), true, true, true},
        {"", false, true, true},
        {false, false, true, true},
        {0, false, false, true},
        {0.0, false, false, true},
        {" ", false, false, false},
        {true, false, false, false},
        {1, false, false, false},
        {ordered_json::array({nullptr}), false, false, false},
        {{{"a", nullptr}}, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api::empty(api::Empty::Container, c.value), c.container) << c.value.dump();
        EXPECT_EQ(api::empty(api::Empty::FalsyButZero, c.value), c.falsy_but_zero) << c.value.dump();
        EXPECT_EQ(api::empty(api::Empty::Falsy, c.value), c.falsy) << c.value.dump();
        // Never and Blank stay false even for null and "", since Blank looks at the raw body
        // before decoding, which ask() has to do itself.
        EXPECT_FALSE(api::empty(api::Empty::Never, c.value)) << c.value.dump();
        EXPECT_FALSE(api::empty(api::Empty::Blank, c.value)) << c.value.dump();
    }
}

TEST(Api, EmptyAnswerFailsNamingTheMaskedUrl) {
    harness::HttpServer server{{.extra = {
                                    {{"request", {{"path", "/list"}}}, {"answer", {{"json", ordered_json::array()}}}},
                                    {{"request", {{"path", "/blank"}}}, {"answer", {{"body", " \n"}}}},
                                    {{"request", {{"path", "/zero"}}}, {"answer", {{"json", 0}}}},
                                }}};
    const api::Connection c;
    const std::string list = server.url("/list?token=abc");
    // The expected text is built with the same masking function, so this test holds ask() to that
    // function's form without spelling it out; DecodesJsonXmlAndText has the literal form.
    const std::string masked = lib::url::shown(list);
    EXPECT_EQ(api::ask(c, {.url = list, .empty = api::Empty::Container}).error,
              "There was no result from " + masked + ".");
    // The same [] passes here because a request's empty rule is Never unless it is set.
    EXPECT_TRUE(api::ask(c, {.url = list}).ok);
    EXPECT_EQ(api::ask(c, {.url = server.url("/blank"), .decode = api::Decode::Text, .empty = api::Empty::Blank}).error,
              "There was no result from " + server.url("/blank") + ".");
    // A decoded 0 is where the two rules part: a counter at zero is an answer for FalsyButZero and
    // no result for Falsy.
    EXPECT_TRUE(api::ask(c, {.url = server.url("/zero"), .empty = api::Empty::FalsyButZero}).ok);
    EXPECT_FALSE(api::ask(c, {.url = server.url("/zero"), .empty = api::Empty::Falsy}).ok);
}

TEST(Api, LoginOfTheConnectionGoesOutAsTheRequestAsks) {
    // Each route demands one login, so an accepted answer proves that the right one was sent.
    // "bot:" is the user name, the colon and an empty password.
    harness::HttpServer server{{.extra = {
                                    {{"request", {{"path", "/basic"}}},
                                     {"auth", {{"basic", "bot:"}}},
                                     {"answer", {{"json", {{"ok", true}}}}}},
                                    {{"request", {{"path", "/bearer"}}},
                                     {"auth", {{"bearer", "t0k"}}},
                                     {"answer", {{"json", {{"ok", true}}}}}},
                                    {{"request", {{"path", "/digest"}}},
                                     {"auth", {{"digest", "bot:pw"}}},
                                     {"answer", {{"json", {{"ok", true}}}}}},
                                }}};
    // Token and user name are both set, so it is the request's auth field that picks the login,
    // not which credentials happen to be there.
    api::Connection c{.TOKEN = "t0k", .USERNAME = "bot"};
    // Basic with no password given sends an empty one.
    EXPECT_TRUE(api::ask(c, {.url = server.url("/basic"), .auth = api::Auth::Basic}).ok);
    EXPECT_TRUE(api::ask(c, {.url = server.url("/bearer"), .auth = api::Auth::Bearer}).ok);
    // The connection still holds the token, but a request that leaves auth at None does not send
    // it, and the route refuses.
    EXPECT_FALSE(api::ask(c, {.url = server.url("/bearer")}).ok);
    c.PASSWORD = "pw";
    EXPECT_TRUE(api::ask(c, {.url = server.url("/digest"), .auth = api::Auth::Digest}).ok);
    // Without a user name, Basic sends nothing.
    c.USERNAME.reset();
    (void)api::ask(c, {.url = server.url("/basic"), .auth = api::Auth::Basic});
    // Looks at the last request received rather than at the answer, which is discarded above,
    // because the point is what was sent.
    EXPECT_FALSE(server.requests().back().header("Authorization"));
}

TEST(Api, DecodesJsonXmlAndText) {
    // Three bodies that grow when decoded. At 3 bytes per element many_texts reaches 500,000 empty
    // strings in 1.5 million bytes; at 4 bytes each many_elements gets 625,000 elements;
    // long_texts takes 107 bytes per element. All are smaller than the limits they break below, so
    // it is the decoded size that counts, not the length of the body. The closing bracket or tag
    // is added in the route.
    std::string many_texts = "[\"\"", many_elements = "<r>", long_texts = "<r>";
    while (many_texts.size() < 1500000) many_texts += ",\"\"";
    while (many_elements.size() < 2500000) many_elements += "<a/>";
    while (long_texts.size() < 12500000) long_texts += "<a>" + std::string(100, 'x') + "</a>";
    const auto route = [](const char* path, const std::string& body) {
        return ordered_json{{"request", {{"path", path}}}, {"answer", {{"body", body}}}};
    };
    harness::HttpServer server{{.extra = {
                                    route("/x", "<r><a>1</a><a>2</a><b/></r>"),
                                    route("/bad", "<r>"),
                                    route("/many-texts", many_texts + "]"),
                                    route("/many-elements", many_elements + "</r>"),
                                    route("/long-texts", long_texts + "</r>"),
                                }}};
    const api::Connection c;
    const auto xml = api::ask(c, {.url = server.url("/x"), .decode = api::Decode::Xml});
    ASSERT_TRUE(xml.ok) << xml.error;
    // Repeated elements become an array of their texts, an empty element becomes null, and the
    // name of the root element does not appear.
    EXPECT_EQ(xml.value.json, (ordered_json{{"a", {"1", "2"}}, {"b", nullptr}}));
    EXPECT_EQ(xml.value.status, 200);
    // Only the start is compared, as the rest is the XML parser's own wording.
    EXPECT_TRUE(api::ask(c, {.url = server.url("/bad"), .decode = api::Decode::Xml}).error.starts_with("XML error"));
    // With decode left at its default, Json, the same body fails with the JSON error; read as Text
    // on the next line it is accepted, since nothing is parsed.
    EXPECT_EQ(api::ask(c, {.url = server.url("/bad")}).error, "ValueError: No JSON object could be decoded");
    EXPECT_EQ(api::ask(c, {.url = server.url("/bad"), .decode = api::Decode::Text}).value.body, "<r>");
    // Past the budget of what an answer decodes into, by its document or its
    // dictionary view, the failure names the URL, masked.
    const auto past = [&](const char* path, api::Decode decode) {
        // The query is there to be masked: "?token=t" has to show as "?token********". The routes
        // name only the path and still match.
        return api::ask(c, {.url = server.url(path) + "?token=t", .decode = decode}).error;
    };
    // JSON has a budget of 36 MiB, XML one of 24 MiB.
    EXPECT_EQ(past("/many-texts", api::Decode::Json),
              "The answer of " + server.url("/many-texts") + "?token******** takes more than 36 MiB to decode");
    EXPECT_EQ(past("/many-elements", api::Decode::Xml),
              "The answer of " + server.url("/many-elements") + "?token******** takes more than 24 MiB to decode");
    EXPECT_EQ(past("/long-texts", api::Decode::Xml),
              "The answer of " + server.url("/long-texts") + "?token******** takes more than 24 MiB to decode");
}

// An XML answer is read in the charset its bytes carry: a byte order mark
// first, then the charset of its Content-Type, then its declaration. A
// canned answer names no charset. Decode::None gives the bytes as they
// came and the charset, for a reader that decodes them itself.
TEST(Api, XmlAnswersAreReadInTheCharsetTheyCarry) {
    // The parameter only sets what the declaration claims. The text is the same each time, and the
    // bytes it is sent in are chosen by the route's charset.
    const auto document = [](const char* encoding) {
        return fmt::format("<?xml version=\"1.0\" encoding=\"{}\"?><r><t>Café</t></r>", encoding);
    };
    // `charset` is how the body is really encoded and `content_type` what the header says about
    // it; they are separate so that a route can make them disagree.
    const auto route = [](const char* path, const std::string& body, const char* charset, const char* content_type) {
        return ordered_json{{"request", {{"path", path}}},
                            {"answer",
                             {{"body", body}, {"charset", charset}, {"headers", {{"Content-Type", content_type}}}}}};
    };
    // The last three routes settle which source wins. "/utf8-named" declares ISO-8859-1 but sends
    // UTF-8 as its header says; going by the declaration would turn the two bytes of "é" into two
    // characters. "/utf16-marked" has a header naming ISO-8859-1, which must give way to the byte
    // order mark. "/latin1-declared" has no charset in its header, so the declaration decides.
    harness::HttpServer server{{.extra = {
                                    route("/latin1-named", document("ISO-8859-1"), "ISO-8859-1",
                                          "text/xml; charset=ISO-8859-1"),
                                    route("/latin1-declared", document("ISO-8859-1"), "ISO-8859-1", "text/xml"),
                                    route("/utf8-named", document("ISO-8859-1"), "UTF-8", "text/xml; charset=utf-8"),
                                    route("/utf16-named", document("UTF-16"), "UTF-16", "text/xml; charset=UTF-16"),
                                    route("/utf16-marked", document("UTF-16"), "UTF-16", "text/xml; charset=ISO-8859-1"),
                                }}};
    for (const char* path : {"/latin1-named", "/latin1-declared", "/utf8-named", "/utf16-named", "/utf16-marked"}) {
        const auto answer = api::ask(api::Connection{}, {.url = server.url(path), .decode = api::Decode::Xml});
        ASSERT_TRUE(answer.ok) << path << ": " << answer.error;
        EXPECT_EQ(answer.value.json, (ordered_json{{"t", "Café"}})) << path;
    }
    const auto named = api::ask(api::Connection{}, {.url = server.url("/latin1-named"), .decode = api::Decode::None});
    // The name is given in lower case although the header writes it in capitals.
    EXPECT_EQ(named.value.charset, "iso-8859-1");
    // "é" is still the single byte E9, so nothing was converted on the way.
    EXPECT_EQ(named.value.body, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><t>Caf\xE9</t></r>");

    // The first entry is the canned body. It comes with no header, so the declaration alone tells
    // how to read the byte E9.
    const api::Connection canned{.TEST = std::vector<std::string>{
                                     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><t>Caf\xE9</t></r>", "", "0"}};
    const auto read = api::ask(canned, {.url = "https://nas.example.com/", .decode = api::Decode::Xml});
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.value.json, (ordered_json{{"t", "Café"}}));
    EXPECT_EQ(read.value.charset, "");
}

TEST(Api, CannedAnswerSendsNothingAndChecksNoScheme) {
    harness::HttpServer server;
    const api::Connection c{.TEST = std::vector<std::string>{"{\"a\": 1}", "", "0"}};
    const auto answer = api::ask(c, {.url = "ftp://" + server.url("/").substr(7), .check_scheme = true});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value.json, (ordered_json{{"a", 1}}));
    EXPECT_TRUE(server.requests().empty());
    // The same kind of URL without canned output is refused, which shows that TEST was what
    // skipped the check above.
    EXPECT_EQ(api::ask(api::Connection{}, {.url = "ftp://localhost/", .check_scheme = true}).error,
              lib::url::SCHEME_ERROR);
}

TEST(Api, SessionsAreKeptPerLoginUntilDropped) {
    harness::TestEnvironment env;
    // The two identities differ in the user name alone, which must be enough for different keys.
    const std::string alice = api::session_key("svc-", ordered_json::array({"https://a", "alice"}));
    const std::string bob = api::session_key("svc-", ordered_json::array({"https://a", "bob"}));
    EXPECT_NE(alice, bob);
    EXPECT_TRUE(alice.starts_with("svc-"));
    // 4 characters of "svc-" and 16 hex digits.
    EXPECT_EQ(alice.size(), 4u + 16u);

    // Both sessions share one file, so the key alone keeps them apart.
    const api::SessionCache a{alice, "api-test.db"}, b{bob, "api-test.db"};
    api::keep_session(a, "s-1", 3600);
    EXPECT_EQ(api::cached_session(a), "s-1");
    EXPECT_FALSE(api::cached_session(b));
    // The unit is left at 1, so this is 5 seconds in the past: the entry has expired by the time
    // it is read.
    api::keep_session(b, "s-2", -5);
    EXPECT_FALSE(api::cached_session(b));
    api::drop_session(a);
    EXPECT_FALSE(api::cached_session(a));
    // Hours beyond the clock's range keep the session for good.
    api::keep_session(b, "s-3", LLONG_MAX / 2, 3600);
    EXPECT_EQ(api::cached_session(b), "s-3");
    // The product lies far below the range of a long long. It must count as long past rather than
    // wrap round to a future time, and it must replace "s-3", which was kept for good.
    api::keep_session(b, "s-4", LLONG_MIN / 2, 3600);
    EXPECT_FALSE(api::cached_session(b));
}

TEST(Api, SessionPartsStandOrGoTogether) {
    harness::TestEnvironment env;
    const api::SessionCache array{api::session_key("array-", ordered_json::array({"https://a", "alice"})),
                                  "api-test.db"};
    using Parts = std::vector<std::string>;
    // Nothing has been kept yet, which reads as no session rather than as a list of empty parts.
    EXPECT_FALSE(api::cached_session(array, {"token", "cookie"}));

    // 60 times 60 seconds, so the parts stay valid for an hour, well beyond the test.
    api::keep_session(array, {{"token", "t-1"}, {"cookie", "session=c1"}}, 60, 60);
    EXPECT_EQ(api::cached_session(array, {"token", "cookie"}), (Parts{"t-1", "session=c1"}));
    // Each part under its own key: the single-part reader sees one of them.
    EXPECT_EQ(api::cached_session(api::SessionCache{array.key + "-cookie", array.file}), "session=c1");

    // A later part missing reads as empty; a first part missing or empty is no session.
    api::keep_session(array, {{"token", "t-2"}}, 60, 60);
    // Removes the cookie kept with "t-1", so that the read below meets a missing part and not the
    // old "session=c1".
    api::drop_session(api::SessionCache{array.key + "-cookie", array.file});
    EXPECT_EQ(api::cached_session(array, {"token", "cookie"}), (Parts{"t-2", ""}));
    api::keep_session(array, {{"token", ""}, {"cookie", "session=c3"}}, 60, 60);
    // The cookie is there and valid, but the first part decides whether there is a session.
    EXPECT_FALSE(api::cached_session(array, {"token", "cookie"}));

    api::keep_session(array, {{"token", "t-4"}, {"cookie", "session=c4"}}, 60, 60);
    api::drop_session(array, {"token", "cookie"});
    EXPECT_FALSE(api::cached_session(array, {"token", "cookie"}));
    // The check above would pass with only the token gone, so the cookie is looked up by its own
    // key to prove that both were dropped.
    EXPECT_FALSE(api::cached_session(api::SessionCache{array.key + "-cookie", array.file}));

    // Minus 60 seconds: the expiry applies to parts as it does to a single session.
    api::keep_session(array, {{"token", "t-5"}, {"cookie", "session=c5"}}, -1, 60);
    EXPECT_FALSE(api::cached_session(array, {"token", "cookie"}));
}

TEST(Api, Endpoint) {
    EXPECT_EQ(api::endpoint("http://h/api/v1", "login"), "http://h/api/v1/login");
    EXPECT_EQ(api::endpoint("http://h/api/v1/login", "login"), "http://h/api/v1/login");
    // A slash at the end of the base is not trimmed, so callers who pass one get two in a row.
    EXPECT_EQ(api::endpoint("http://h/api/v1/", "login"), "http://h/api/v1//login");
}

}  // namespace
