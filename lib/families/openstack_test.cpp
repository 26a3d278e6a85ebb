/*
 * Checks how OpenStack credentials are read, how a login is built, how endpoints are found in the
 * service catalog and how servers and containers are listed. The first tests feed literal input to
 * functions that need no connection. The later ones run against a local harness cloud: they log in
 * first, then pass the session with its token to the listing and head calls. Results carry ok,
 * value and error, and error texts are mostly compared in full, so rewording a message in the
 * library means changing it here too. Tests that must reach the cloud use the fixture, whose
 * member makes the cloud's certificate acceptable.
 */
#include "lib/families/openstack.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/openstack.hpp"
#include "testing/tls.hpp"

namespace os = lib::openstack;
using nlohmann::ordered_json;

namespace {

// A complete set without any domain variables: it must pass as it stands, and the failure cases
// are copies of it with one entry changed.
const std::map<std::string, std::string> RC = {
    {"OS_AUTH_URL", "https://keystone.test:5000/v3"}, {"OS_USERNAME", "monitor"}, {"OS_PASSWORD", "pw"},
    {"OS_PROJECT_NAME", "demo"}};

// Each required variable is first removed and then set to an empty text, and both must give the
// same error. The set names its project by name alone, so dropping OS_PROJECT_NAME leaves neither
// form and the message lists both.
TEST(Openstack, CredentialsNeedLoginAndProject) {
    const auto c = os::credentials(RC, "/etc/rc");
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.value.project_domain_name, "default");
    EXPECT_EQ(c.value.user_domain_name, "default");

    struct Case {
        const char* drop;
        const char* error;
    };
    for (const Case& t : {Case{"OS_AUTH_URL", "/etc/rc lacks OS_AUTH_URL."},
                          Case{"OS_USERNAME", "/etc/rc lacks OS_USERNAME."},
                          Case{"OS_PASSWORD", "/etc/rc lacks OS_PASSWORD."},
                          Case{"OS_PROJECT_NAME", "/etc/rc lacks OS_PROJECT_ID or OS_PROJECT_NAME."}}) {
        // A fresh copy for each case, so that a variable dropped in one round is back in the next
        // and the error can only come from the one under test.
        auto rc = RC;
        rc.erase(t.drop);
        const auto failed = os::credentials(rc, "/etc/rc");
        EXPECT_FALSE(failed.ok) << t.drop;
        EXPECT_EQ(failed.error, t.error);
        // The key was erased above, so this inserts it again with an empty value: present but
        // empty has to count as missing.
        rc[t.drop] = "";
        EXPECT_EQ(os::credentials(rc, "/etc/rc").error, t.error) << "empty " << t.drop;
    }
}

TEST(Openstack, TokenUrlAddsTheVersionOnlyWhenMissing) {
    for (const auto& [auth_url, expected] : std::vector<std::pair<std::string, std::string>>{
             {"https://k:5000/v3", "https://k:5000/v3/auth/tokens"},
             {"https://k:5000/v3/", "https://k:5000/v3/auth/tokens"},
             {"https://k:5000", "https://k:5000/v3/auth/tokens"},
             {"https://k/identity/", "https://k/identity/v3/auth/tokens"}})
        EXPECT_EQ(os::token_url(auth_url), expected) << auth_url;
}

TEST(Openstack, LoginIsScopedToTheProject) {
    // The user's domain is set to "users" and the project's is left at its default, so a request
    // that mixed up the two domains would fail one of the comparisons below.
    os::Credentials c{.auth_url = "u", .username = "monitor", .password = "pw", .project_name = "demo",
                      .user_domain_name = "users"};
    // ordered_json compares members in sequence, so the order name, domain, password is part of
    // what is expected.
    const ordered_json user = {{"name", "monitor"}, {"domain", {{"name", "users"}}}, {"password", "pw"}};
    auto body = os::auth_request(c);
    EXPECT_EQ(body["auth"]["identity"], (ordered_json{{"methods", {"password"}}, {"password", {{"user", user}}}}));
    EXPECT_EQ(body["auth"]["scope"]["project"], (ordered_json{{"name", "demo"}, {"domain", {{"name", "default"}}}}));

    // The domain's id takes the place of its name, which still holds "default"; the project itself
    // stays named by "demo".
    c.project_domain_id = "d1";
    EXPECT_EQ(os::auth_request(c)["auth"]["scope"]["project"],
              (ordered_json{{"name", "demo"}, {"domain", {{"id", "d1"}}}}));
    c.project_id = "p1";  // an id names the project alone
    // The project name and the domain id are still set in c. Comparing the whole scope shows that
    // neither is sent along with the project's id.
    EXPECT_EQ(os::auth_request(c)["auth"]["scope"], (ordered_json{{"project", {{"id", "p1"}}}}));
}

TEST(Openstack, EndpointByTypeInterfaceAndRegion) {
    // The catalog is uneven on purpose: one endpoint gives its region as "region_id", one URL ends
    // in a slash, and the last two entries are a plain string and a service without endpoints. The
    // lookup has to pass over such entries instead of failing on them.
    const ordered_json catalog = ordered_json::parse(R"([
      {"type": "compute", "endpoints": [
        {"interface": "internal", "region": "RegionOne", "url": "https://nova-int/v2.1"},
        {"interface": "public", "region": "RegionOne", "url": "https://nova-one/v2.1/"},
        {"interface": "public", "region_id": "RegionTwo", "url": "https://nova-two/v2.1"}]},
      {"type": "object-store", "endpoints": [
        {"interface": "public", "region": "RegionTwo", "url": "https://swift-two/v1/AUTH_p"}]},
      "garbage", {"type": "volume"}])");
    struct Case {
        const char* type;
        const char* interface;
        const char* region;
        const char* url;  // or the error
        bool ok;
    };
    // An empty region matches any region and the first fitting endpoint wins, so "compute" and
    // "public" give nova-one, not nova-two. "publicURL" counts as "public", and the closing slash
    // of nova-one is cut. The error names a region only when one was asked for.
    for (const Case& t : {
             Case{"compute", "public", "", "https://nova-one/v2.1", true},
             Case{"compute", "publicURL", "", "https://nova-one/v2.1", true},
             Case{"compute", "internal", "", "https://nova-int/v2.1", true},
             Case{"compute", "public", "RegionTwo", "https://nova-two/v2.1", true},
             Case{"object-store", "public", "", "https://swift-two/v1/AUTH_p", true},
             Case{"object-store", "public", "RegionOne",
                  "No \"object-store\" endpoint for interface \"public\" in region \"RegionOne\" in the service catalog.",
                  false},
             Case{"compute", "admin", "", "No \"compute\" endpoint for interface \"admin\" in the service catalog.",
                  false},
             Case{"volume", "public", "", "No \"volume\" endpoint for interface \"public\" in the service catalog.",
                  false}}) {
        const auto found = os::endpoint(catalog, t.type, t.interface, t.region);
        EXPECT_EQ(found.ok, t.ok) << t.type << " " << t.interface << " " << t.region;
        // The url column holds the value or the error, and t.ok picks which one is compared, so a
        // wrong message fails as surely as a wrong URL.
        EXPECT_EQ(t.ok ? found.value : found.error, t.url);
    }
}

// The name must stay one path segment: a bare "/" would split it, so it becomes %2F, and "%"
// becomes %25. The "ü" is encoded by its two UTF-8 bytes, C3 and BC, which needs this source to be
// stored as UTF-8.
TEST(Openstack, ContainerUrlEncodesTheWholeName) {
    EXPECT_EQ(os::container_url("https://s/v1/AUTH_p/", "a b/c%ü"), "https://s/v1/AUTH_p/a%20b%2Fc%25%C3%BC");
}

// Tests of this fixture speak TLS to a harness cloud. The trust member is built before a test's
// body runs and destroyed after it, so it covers the whole life of the cloud made there.
class OpenstackCloud : public ::testing::Test {
protected:
    harness::TrustTestCa trust;

    // The password is a parameter so that a test can also send a wrong one; the other fields fit
    // the harness cloud.
    static os::Credentials login(const harness::OpenStackCloud& cloud, std::string password) {
        return {.auth_url = cloud.url("/v3"), .username = harness::OpenStackCloud::USERNAME,
                .password = std::move(password), .project_name = "demo"};
    }
};

TEST_F(OpenstackCloud, AuthenticateGivesTokenAndCatalog) {
    harness::OpenStackCloud cloud;
    const auto session = os::authenticate(login(cloud, harness::OpenStackCloud::PASSWORD));
    ASSERT_TRUE(session.ok) << session.error;
    EXPECT_EQ(session.value.token, harness::OpenStackCloud::TOKEN);
    EXPECT_EQ(os::endpoint(session.value.catalog, "compute", "public").value, cloud.url("/compute/v2.1"));
    // Read before the second login below, so the count of one proves that a single request brought
    // both the token and the catalog.
    const auto sent = cloud.server().requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

    // Only the password differs from the login above, so the refusal can come from nothing else.
    // The expected text names the token URL that was built, not the one configured.
    const auto refused = os::authenticate(login(cloud, "wrong"));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "HTTP error \"401 Unauthorized\" while fetching " + cloud.url("/v3/auth/tokens"));
}

TEST_F(OpenstackCloud, AnAnswerWithoutTokenFails) {
    harness::OpenStackCloud cloud;
    // The answer has a success status and a token object, but no header that carries the token
    // itself. Success must therefore not be judged by the status alone.
    cloud.server().add(ordered_json::parse(R"({"request": {"method": "POST", "path": "/bare/v3/auth/tokens"},
        "answer": {"status": 201, "json": {"token": {}}}})"));
    const auto c = login(cloud, "x");
    auto bare = c;
    // This address has no version, so the request goes to "/bare/v3/auth/tokens", the path of the
    // route added above.
    bare.auth_url = cloud.url("/bare");
    EXPECT_EQ(os::authenticate(bare).error,
              "The Identity service at " + cloud.url("/bare/v3/auth/tokens") + " sent no token.");
}

// A plain TEST without the fixture, so nothing makes the harness's CA acceptable. Moving it into
// the fixture would defeat its purpose.
TEST(OpenstackTls, CertificatesAreAlwaysVerified) {
    harness::OpenStackCloud cloud;  // its CA is not trusted here
    const auto session = os::authenticate(
        {.auth_url = cloud.url("/v3"), .username = "monitor", .password = "x", .project_name = "demo"});
    EXPECT_FALSE(session.ok);
    // The prefix matters more than the failure: a refused login would fail too, but with "HTTP
    // error". The rest of the text depends on the TLS library and is only shown.
    EXPECT_TRUE(session.error.starts_with("URL error ")) << session.error;
}

TEST_F(OpenstackCloud, ServersOverTwoPagesByMarker) {
    using C = harness::OpenStackCloud;
    // The next link points to another host, yet the second page must come from this cloud: the
    // link only says that there is more, and the marker is the last id, "id 2", encoded as
    // "id%202". The "/loop" route has no query and has to answer "?marker=a" as well, with the
    // same page again.
    harness::OpenStackCloud cloud(ordered_json::array({
        C::route({{"path", "/compute/v2.1/servers/detail?marker=id%202"}},
                 {{"json", {{"servers", {{{"id", "id 3"}}}}}}}),
        C::route({{"path", "/compute/v2.1/servers/detail"}},
                 {{"json", {{"servers", {{{"id", "id 1"}}, {{"id", "id 2"}}}},
                            {"servers_links", {{{"rel", "next"}, {"href", "https://elsewhere.test/x"}}}}}}}),
        C::route({{"path", "/loop/servers/detail"}},
                 {{"json", {{"servers", {{{"id", "a"}}}}, {"servers_links", {{{"rel", "next"}}}}}}}),
        C::route({{"path", "/none/servers/detail"}}, {{"json", {{"error", "x"}}}})}));
    const auto session = os::authenticate(login(cloud, C::PASSWORD));
    ASSERT_TRUE(session.ok) << session.error;

    ordered_json servers = ordered_json::array();
    std::vector<std::size_t> page_sizes;
    // Called once per page with that page's servers, so the sizes show how the listing was handed
    // over and not just its sum.
    const auto keep = [&](const ordered_json& page) {
        page_sizes.push_back(page.size());
        for (const auto& s : page) servers.push_back(s);
    };
    const auto listed = os::list_servers(session.value, cloud.url("/compute/v2.1/"), keep);
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(servers, (ordered_json{{{"id", "id 1"}}, {{"id", "id 2"}}, {{"id", "id 3"}}}));
    EXPECT_EQ(page_sizes, (std::vector<std::size_t>{2, 1}));
    // The login is outside "/compute" and not counted. The second page has no servers_links, so no
    // third request may follow.
    const auto pages = cloud.requests("/compute");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[1].target, "/compute/v2.1/servers/detail?marker=id%202");
    EXPECT_EQ(pages[1].header("X-Auth-Token"), C::TOKEN);

    auto ignore = [](const ordered_json&) {};
    // The first page ends at "a"; asking after "a" brings "a" once more, so the listing stops with
    // an error instead of asking forever.
    EXPECT_EQ(os::list_servers(session.value, cloud.url("/loop"), ignore).error,
              "Nova's server list does not advance past a.");
    EXPECT_EQ(os::list_servers(session.value, cloud.url("/none"), ignore).error, "Nova sent no server list.");
    // This session has a token but no catalog: the listing works from the URL it is given. The
    // cloud refuses the foreign token on the first page, so the URL in the error has no marker.
    const auto stranger = os::list_servers({.token = "other"}, cloud.url("/compute/v2.1"), ignore);
    EXPECT_EQ(stranger.error,
              "HTTP error \"401 Unauthorized\" while fetching " + cloud.url("/compute/v2.1/servers/detail"));
}

// Peers whose pages never run out: one that alternates between two pages
// (each new to the page before it, not to the listing), and one whose every
// page is new, which ends at the most items a listing reads.
TEST_F(OpenstackCloud, ListingsThatNeverEnd) {
    using C = harness::OpenStackCloud;
    // The link has no href, so "rel" alone must be enough to make the listing go on.
    const ordered_json next = {{{"rel", "next"}}};
    // Each page made here claims a next one, so a server listing cannot end on it by itself.
    const auto servers = [&](std::initializer_list<const char*> ids) {
        ordered_json page = ordered_json::array();
        for (const char* id : ids) page.push_back({{"id", id}});
        return ordered_json{{"json", {{"servers", page}, {"servers_links", next}}}};
    };
    // Container pages are bare arrays without links; their listing goes on until a page is empty.
    const auto names = [](std::initializer_list<const char*> names) {
        ordered_json page = ordered_json::array();
        for (const char* name : names) page.push_back({{"name", name}});
        return ordered_json{{"json", page}};
    };
    // In "/flip" the markers lead from a to b and back to a. In "/many" two pages of two items
    // follow each other, and the server listing then gets an empty page after "4".
    harness::OpenStackCloud cloud(ordered_json::array({
        C::route({{"path", "/flip/servers/detail?marker=a"}}, servers({"b"})),
        C::route({{"path", "/flip/servers/detail?marker=b"}}, servers({"a"})),
        C::route({{"path", "/flip/servers/detail"}}, servers({"a"})),
        C::route({{"path", "/flip/v1?format=json"}}, names({"a"})),
        C::route({{"path", "/flip/v1?format=json&marker=a"}}, names({"b"})),
        C::route({{"path", "/flip/v1?format=json&marker=b"}}, names({"a"})),
        C::route({{"path", "/many/servers/detail?marker=2"}}, servers({"3", "4"})),
        C::route({{"path", "/many/servers/detail?marker=4"}}, {{"json", {{"servers", ordered_json::array()}}}}),
        C::route({{"path", "/many/servers/detail"}}, servers({"1", "2"})),
        C::route({{"path", "/many/v1?format=json"}}, names({"1", "2"})),
        C::route({{"path", "/many/v1?format=json&marker=2"}}, names({"3", "4"})),
        C::route({{"path", "/nameless/v1?format=json"}}, names({"", "z"}))}));
    const auto session = os::authenticate(login(cloud, C::PASSWORD));
    ASSERT_TRUE(session.ok) << session.error;
    auto ignore = [](const ordered_json&) {};

    EXPECT_EQ(os::list_servers(session.value, cloud.url("/flip"), ignore).error,
              "Nova's server list does not advance past a.");
    EXPECT_EQ(os::list_containers(session.value, cloud.url("/flip/v1"), ignore).error,
              "Swift's container list does not advance past a.");
    // Three requests for each listing: the pages a, b and a again. Comparing a page only with the
    // one before it would miss the repeat and ask on.
    EXPECT_EQ(cloud.requests("/flip").size(), 6u);

    // The first page brings two items, the second makes four, which is beyond the limit of 3.
    EXPECT_EQ(os::list_servers(session.value, cloud.url("/many"), ignore, 3).error,
              "Nova lists more than 3 servers, more than this check reads.");
    EXPECT_EQ(os::list_containers(session.value, cloud.url("/many/v1"), ignore, 3).error,
              "Swift lists more than 3 containers, more than this check reads.");
    // Exactly as many servers as the limit allows is no error; the page after marker 4 is empty
    // and ends the listing.
    EXPECT_TRUE(os::list_servers(session.value, cloud.url("/many"), ignore, 4).ok);
    // The nameless container comes first and "z" would serve as a marker, so checking only the
    // last name of a page would not find it.
    EXPECT_EQ(os::list_containers(session.value, cloud.url("/nameless/v1"), ignore).error,
              "Swift sent a container without a name.");
}

TEST_F(OpenstackCloud, ContainersByMarkerAndStatisticsByHead) {
    using C = harness::OpenStackCloud;
    const std::string account = "/swift/v1/AUTH_demo";
    // The second marker is the UTF-8 name "b c/ü", encoded in full. A 204 with an empty body ends
    // the listing, so it must not be parsed as JSON. "/stuck/v1" gives the same page whatever the
    // query, and "/odd/v1" gives an object where an array is due.
    harness::OpenStackCloud cloud(ordered_json::array({
        C::route({{"path", account + "?format=json"}},
                 {{"json", {{{"name", "alpha"}, {"count", 1}}, {{"name", "b c/ü"}, {"count", 2}}}}}),
        C::route({{"path", account + "?format=json&marker=b%20c%2F%C3%BC"}}, {{"json", {{{"name", "zeta"}}}}}),
        C::route({{"path", account + "?format=json&marker=zeta"}}, {{"status", 204}, {"body", ""}}),
        C::route({{"path", account + "/b%20c%2F%C3%BC"}},
                 {{"headers", {{"X-Container-Object-Count", "2"}, {"X-Container-Meta-Quota-Bytes", "100"}}}}),
        C::route({{"path", "/stuck/v1"}}, {{"json", {{{"name", "same"}}}}}),
        C::route({{"path", "/odd/v1?format=json"}}, {{"json", {{"name", "x"}}}})}));
    const auto session = os::authenticate(login(cloud, C::PASSWORD));
    ASSERT_TRUE(session.ok) << session.error;

    std::vector<std::string> names;
    std::vector<size_t> page_sizes;
    const auto listed = os::list_containers(session.value, cloud.url(account), [&](const ordered_json& page) {
        page_sizes.push_back(page.size());
        for (const auto& c : page) names.push_back(c["name"]);
    });
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "b c/ü", "zeta"}));
    // Two pages, not three: the empty answer at the end is not handed to the callback.
    EXPECT_EQ(page_sizes, (std::vector<size_t>{2, 1}));

    const auto stat = os::head(session.value, os::container_url(cloud.url(account), "b c/ü"));
    ASSERT_TRUE(stat.ok) << stat.error;
    // The route sends these headers in mixed case; the lookup by lower-case names must find them
    // all the same.
    EXPECT_EQ(stat.value.get("x-container-object-count"), "2");
    EXPECT_EQ(stat.value.get("x-container-meta-quota-bytes"), "100");
    // The slash after the account leaves out the listing requests, whose path ends at the account
    // itself.
    EXPECT_EQ(cloud.requests(account + "/").back().method, "HEAD");

    auto ignore = [](const ordered_json&) {};
    EXPECT_EQ(os::list_containers(session.value, cloud.url("/stuck/v1"), ignore).error,
              "Swift's container list does not advance past same.");
    EXPECT_EQ(os::list_containers(session.value, cloud.url("/odd/v1"), ignore).error, "Swift sent no container list.");
    // No route answers for this container, so head has to report a failure rather than empty
    // headers.
    EXPECT_FALSE(os::head(session.value, os::container_url(cloud.url(account), "missing")).ok);
}

}  // namespace
