// The scripted HTTP(S) server, seen through the project's HTTP client.
#include "testing/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lib/net/url.hpp"
#include "testing/run.hpp"

namespace {

using json = nlohmann::ordered_json;
namespace url = lib::url;

// Initialized before main runs, so source_dir() must not depend on anything that main sets up.
const std::string APPLIANCE = harness::source_dir() + "/testing/fixtures/appliance";

// The client's message when a transfer ends without an HTTP answer. It is expected after a timeout
// and after a closed connection alike, so the text does not tell the two apart.
std::string timed_out(const std::string& address) {
    return "Unknown error while fetching " + address + ", maybe timeout or error on webserver";
}

TEST(HttpServer, RoutesFromAFolderOfFixtures) {
    harness::HttpServer server({.routes = {APPLIANCE}});
    const url::FetchOptions session{.header = {{"x-auth-token", "t-123"}, {"Cookie", "lang=en; sid=s-456"}}};

    // fetch_extended is needed here because the checks below read the answer's headers as well as
    // its body.
    auto login = url::fetch_extended(server.url("/api/login"),
                                     {.header = {{"Content-Type", "application/json"}},
                                      .data = {{"password", "pw"}, {"user", "admin"}, {"remember", true}},
                                      .encoding = url::Encoding::SerializedJson});
    ASSERT_TRUE(login.ok) << login.error;
    EXPECT_EQ(url::decode_json(login.value.response).value, json({{"result", "ok"}}));
    EXPECT_EQ(login.value.response_header.get("X-Auth-Token"), "t-123");
    EXPECT_EQ(login.value.response_header.get("Set-Cookie"), "sid=s-456; Path=/");
    EXPECT_EQ(login.value.response_header.get("Content-Type"), "application/json");

    auto status = url::fetch_json(server.url("/api/status?lang=en&vdom=root"), session);
    ASSERT_TRUE(status.ok) << status.error;
    EXPECT_EQ(status.value["version"], "v7.2.5");

    struct Case {
        const char* name;
        std::string address;
        url::FetchOptions options;
        std::string error;
    };
    // The status tells which step turned a request away: 404 when no route matches, 400 from the
    // next route for vdom=other, 403 when the route matched but the session did not. The body that
    // is not JSON goes out form-encoded, as user=admin&password=pw, and so misses the login route.
    const Case refused[] = {
        {"wrong password: no route", server.url("/api/login"),
         {.data = R"({"user": "admin", "password": "x"})", .encoding = url::Encoding::Text},
         "HTTP error \"404 Not Found\" while fetching " + server.url("/api/login")},
        {"body not JSON", server.url("/api/login"), {.data = {{"user", "admin"}, {"password", "pw"}}},
         "HTTP error \"404 Not Found\" while fetching " + server.url("/api/login")},
        {"GET route only", server.url("/api/status?vdom=root"), {.header = session.header, .method = "DELETE"},
         "HTTP error \"404 Not Found\" while fetching " + server.url("/api/status?vdom=root")},
        {"query value differs: the next route", server.url("/api/status?vdom=other"), session,
         "HTTP error \"400 Bad Request\" while fetching " + server.url("/api/status?vdom=other")},
        {"no session cookie: refused as the route says", server.url("/api/status?vdom=root"),
         {.header = {{"X-Auth-Token", "t-123"}}},
         "HTTP error \"403 Forbidden\" while fetching " + server.url("/api/status?vdom=root")},
        {"wrong token", server.url("/api/status?vdom=root"),
         {.header = {{"X-Auth-Token", "t-124"}, {"Cookie", "sid=s-456"}}},
         "HTTP error \"403 Forbidden\" while fetching " + server.url("/api/status?vdom=root")},
    };
    for (const auto& c : refused) EXPECT_EQ(url::fetch(c.address, c.options).error, c.error) << c.name;
}

TEST(HttpServer, AuthenticationAcceptedAndRefused) {
    // The Basic password contains a colon itself: user and password part at the first one, giving
    // admin and pa:ss. A split at the last colon would fail the first row below.
    harness::HttpServer server({.extra = {
                                    {{"request", {{"path", "/basic"}}}, {"auth", {{"basic", "admin:pa:ss"}}}},
                                    {{"request", {{"path", "/bearer"}}}, {"auth", {{"bearer", "tok"}}}},
                                    {{"request", {{"path", "/key"}}}, {"auth", {{"header", {{"X-API-Key", "k1"}}}}}},
                                    {{"request", {{"path", "/digest"}}}, {"auth", {{"digest", "admin:s3cret"}}}},
                                }});
    struct Case {
        const char* name;
        const char* path;
        url::FetchOptions options;
        bool accepted;
    };
    // In "bearer token as basic" the token is right and the scheme wrong, so comparing the
    // credentials alone would let it pass. The digest rows give a user and a password instead of a
    // header, because the client has to compute its reply from the server's challenge.
    const Case cases[] = {
        {"basic", "/basic", {.header = {{"Authorization", "Basic YWRtaW46cGE6c3M="}}}, true},
        {"basic, scheme in any case", "/basic", {.header = {{"Authorization", "BASIC YWRtaW46cGE6c3M="}}}, true},
        {"basic, wrong password", "/basic", {.header = {{"Authorization", "Basic YWRtaW46cGE="}}}, false},
        {"basic, none", "/basic", {}, false},
        {"bearer", "/bearer", {.header = {{"Authorization", "Bearer tok"}}}, true},
        {"bearer, another token", "/bearer", {.header = {{"Authorization", "Bearer tok2"}}}, false},
        {"bearer token as basic", "/bearer", {.header = {{"Authorization", "Basic tok"}}}, false},
        {"API key, header name in any case", "/key", {.header = {{"x-api-key", "k1"}}}, true},
        {"API key, wrong value", "/key", {.header = {{"X-API-Key", "k2"}}}, false},
        {"digest", "/digest", {.digest_auth_user = "admin", .digest_auth_password = "s3cret"}, true},
        {"digest, wrong password", "/digest", {.digest_auth_user = "admin", .digest_auth_password = "x"}, false},
        {"digest, other user", "/digest", {.digest_auth_user = "root", .digest_auth_password = "s3cret"}, false},
    };
    for (const auto& c : cases) {
        auto r = url::fetch_extended(server.url(c.path), c.options);
        EXPECT_EQ(r.ok, c.accepted) << c.name << ": " << r.error;
        // A refused row must end in 401 exactly; a path without a route would fail too, but with
        // 404.
        if (!c.accepted) {
            EXPECT_EQ(r.error, "HTTP error \"401 Unauthorized\" while fetching " + server.url(c.path)) << c.name;
        }
    }
}

// The answers in order are 401 (no token, not counted), 503, running, done, done. The fourth
// authorized request finds the three entries used up and gets the last one again.
TEST(HttpServer, SequenceGivesTheNthAnswerToTheNthRequestAndRepeatsTheLast) {
    harness::HttpServer server({.extra = {{"request", {{"path", "/job"}}},
                                          {"auth", {{"bearer", "t"}}},
                                          {"answers",
                                           {{{"status", 503}, {"reason", "Busy"}},
                                            {{"json", {{"state", "running"}}}},
                                            {{"json", {{"state", "done"}}}}}}}});
    const url::FetchOptions bearer{.header = {{"Authorization", "Bearer t"}}};
    const std::string job = server.url("/job");
    // Sent before the first authorized request: if it counted, it would use up the 503 and the
    // next check would see the running state.
    EXPECT_EQ(url::fetch(job).error, "HTTP error \"401 Unauthorized\" while fetching " + job)
        << "refused requests do not count";
    EXPECT_EQ(url::fetch(job, bearer).error, "HTTP error \"503 Busy\" while fetching " + job);
    EXPECT_EQ(url::fetch_json(job, bearer).value, json({{"state", "running"}}));
    EXPECT_EQ(url::fetch_json(job, bearer).value, json({{"state", "done"}}));
    EXPECT_EQ(url::fetch_json(job, bearer).value, json({{"state", "done"}}));
    // The log counts differently from the sequence: it includes the refused request, so 1 + 4 = 5.
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST(HttpServer, LogsEveryRequestBeforeAnsweringIt) {
    harness::HttpServer server({.extra = {{"request", {{"path", "/items"}}}, {"answer", {{"status", 201}}}}});
    // The route answers 201, which the client must count as success. The two encoded spaces end up
    // differently: %20 in the query stays as written in the log, while the space in the form value
    // is sent as a plus sign.
    ASSERT_TRUE(url::fetch(server.url("/items?a=1&b=x%20y"),
                           {.header = {{"X-Secret", "in header"}}, .data = {{"name", "n 1"}}, .method = "PUT"})
                    .ok);
    (void)url::fetch(server.url("/nowhere"));
    // Read after both fetches have returned. As a request is logged before its answer goes out,
    // both entries are there by then and no waiting is needed.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& put = requests[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/items?a=1&b=x%20y");
    EXPECT_EQ(put.path, "/items");
    EXPECT_EQ(put.query, "a=1&b=x%20y");
    EXPECT_EQ(put.body, "name=n+1");
    EXPECT_EQ(put.header("x-secret"), "in header");
    EXPECT_EQ(put.header("CONTENT-TYPE"), "application/x-www-form-urlencoded");
    EXPECT_EQ(put.header("X-Missing"), std::nullopt);
    // header() ignores case and so cannot show how the name was spelled; walking the raw list
    // does.
    bool sent_as_is = false;
    for (const auto& [name, value] : put.headers) sent_as_is = sent_as_is || name == "X-Secret";
    EXPECT_TRUE(sent_as_is) << "names are logged as sent";
    EXPECT_EQ(requests[1].path, "/nowhere");
    const std::string log = harness::read_file(server.log_path());
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "one JSON line a request";
}

TEST(HttpServer, AnswersSlowlyHangsOrCloses) {
    // The delay of 0.2 s fits well inside the 5 s limit below, while hang and stall each run into
    // a limit of 1 s. The stalled route does have a body, yet the fetch must end in the timeout
    // error and not pass off a partial answer as a success.
    harness::HttpServer server({.extra = {
                                    {{"request", {{"path", "/slow"}}}, {"answer", {{"delay", 0.2}, {"body", "late"}}}},
                                    {{"request", {{"path", "/hang"}}}, {"answer", {{"hang", true}}}},
                                    {{"request", {{"path", "/close"}}}, {"answer", {{"close", true}}}},
                                    {{"request", {{"path", "/stall"}}}, {"answer", {{"stall", true}, {"body", "part"}}}},
                                }});
    EXPECT_EQ(url::fetch(server.url("/slow"), {.timeout = 5}).value, "late");
    for (const char* path : {"/hang", "/stall"})
        EXPECT_EQ(url::fetch(server.url(path), {.timeout = 1}).error, timed_out(server.url(path))) << path;
    auto closed = url::fetch(server.url("/close"), {.timeout = 5});
    EXPECT_FALSE(closed.ok);
    EXPECT_EQ(closed.error, timed_out(server.url("/close")));
    // One log entry for each of the four fetches, even those that got no answer; a client that
    // tried again would raise the count.
    EXPECT_EQ(server.requests().size(), 4u);
}

// A catch-all route that echoes the request, and one that redirects every
// path, query kept, to a second host.
TEST(HttpServer, EchoesAndRedirectsEveryPath) {
    // This server has to start before the other, whose route contains its address. It listens on
    // another loopback address, so the redirect changes the host and not just the port.
    harness::HttpServer second({.extra = {{{"request", {{"path", "*"}}}, {"answer", {{"echo", true}}}}},
                                .address = "127.0.0.2"});
    // location_base is joined with the target of the request, so /x/y?z=2 leads to the same path
    // and query on the second server.
    harness::HttpServer first({.extra = {{{"request", {{"method", "GET"}, {"path", "*"}}},
                                          {"answer", {{"status", 302}, {"location_base", second.url("")}}}}}});
    // No method is given, yet the server sees POST: the client chooses it when there is data to
    // send.
    auto echoed = url::fetch_json(second.url("/a/b?c=1"), {.header = {{"X-Key", "k1"}}, .data = {{"f", "v"}}});
    ASSERT_TRUE(echoed.ok) << echoed.error;
    EXPECT_EQ(echoed.value["method"], "POST");
    EXPECT_EQ(echoed.value["target"], "/a/b?c=1");
    EXPECT_EQ(echoed.value["headers"]["X-Key"], "k1");
    EXPECT_EQ(echoed.value["body"], "f=v");

    auto followed = url::fetch_json(first.url("/x/y?z=2"));
    ASSERT_TRUE(followed.ok) << followed.error;
    EXPECT_EQ(followed.value["target"], "/x/y?z=2");
    EXPECT_EQ(first.requests().size(), 1u);
}

class HttpServerTls : public ::testing::Test {
protected:
    harness::HttpServer server{{.extra = {{"request", {{"path", "/"}}}, {"answer", {{"body", "secure"}}}}, .tls = true}};
};

TEST_F(HttpServerTls, VerifiedWithTheTestCaOnly) {
    const std::string address = server.url("/");
    EXPECT_TRUE(address.starts_with("https://127.0.0.1:"));
    auto untrusted = url::fetch(address);
    EXPECT_TRUE(untrusted.error.starts_with("URL error \"SSL certificate problem: unable to get local issuer "
                                            "certificate\""))
        << untrusted.error;
    EXPECT_EQ(url::fetch(address, {.insecure = true}).value, "secure");

    // From here on the same address verifies without the insecure option. The refused fetch above
    // has to come before this object exists, or it would succeed.
    harness::TrustTestCa trust;
    EXPECT_EQ(url::fetch(address).value, "secure");
    const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/";
    EXPECT_EQ(url::fetch(by_name).value, "secure");
}

TEST(HttpServerTlsNames, HostNameMismatchFailsEvenWithTheCa) {
    const auto& ca = harness::TestCa::shared();
    // The certificate names just appliance.test, while url() uses 127.0.0.1. With its CA trusted
    // below, the chain verifies and the name is what is left to fail.
    harness::HttpServer server({.extra = {{"request", {{"path", "/"}}}, {"answer", {{"body", "secure"}}}},
                                .tls = true,
                                .certificate = ca.issue({"DNS:appliance.test"})});
    harness::TrustTestCa trust(ca);
    auto r = url::fetch(server.url("/"));
    EXPECT_TRUE(r.error.starts_with("URL error \"SSL: no alternative certificate subject name matches target host "
                                    "name '127.0.0.1'\""))
        << r.error;
    EXPECT_EQ(url::fetch(server.url("/"), {.insecure = true}).value, "secure");
}

TEST(HttpServerRoutes, MistakesInRoutesAreErrors) {
    harness::TempDir dir;
    // Each pair is a route with one mistake and a part of the message it must cause. An empty list
    // of answers is a mistake too, as it has no last answer to repeat.
    const std::pair<json, std::string> cases[] = {
        {{{"request", {{"path", "/"}}}, {"answer", {{"staus", 200}}}}, "unknown field \"staus\""},
        {{{"answer", {{"body", "x"}}}}, "request.path is missing"},
        {{{"request", {{"path", "/"}}}, {"answer", {{"body", "x"}, {"json", 1}}}}, "only one of body"},
        {{{"request", {{"path", "/"}}}, {"answer", {{"body_file", "none.json"}}}}, "no body file"},
        {{{"request", {{"path", "/"}}}, {"answers", json::array()}}, "answers must be a list"},
        {{{"request", {{"path", "/"}}}, {"auth", {{"token", "x"}}}}, "unknown field \"token\""},
    };
    for (const auto& [route, error] : cases) {
        // The same file name is written in each pass, so the folder holds one bad route and the
        // error comes from the case at hand.
        const std::string file = dir.write("bad.route.json", route.dump());
        try {
            harness::HttpServer server({.routes = {dir.path()}});
            ADD_FAILURE() << "accepted: " << route.dump();
        } catch (const std::runtime_error& e) {
            // A part of the text is enough for the mistake itself, but the message must also name
            // the file, so that the bad route can be found among many.
            EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
        }
    }
}

}  // namespace
